#include "support/http.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

TEST(Http, BearerTokenGoesOnlyOverHttpsOrToLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://portal.example/v1/telemetry", true},
      {"HTTPS://portal.example:8443/v1/telemetry", true},
      {"http://127.0.0.1:8080/v1/telemetry", true},
      {"http://127.1.2.3/v1/telemetry", true},
      {"http://localhost:9/v1/telemetry", true},
      {"http://[::1]:9/v1/telemetry", true},
      {"http://portal.example/v1/telemetry", false},
      {"http://10.0.0.1/v1/telemetry", false},
      {"http://127.0.0.1.example.com/v1/telemetry", false},
      {"http://localhost.example.com/v1/telemetry", false},
      {"ftp://127.0.0.1/v1/telemetry", false},
      {"/v1/telemetry", false},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(http::allows_bearer_token(url), allowed) << url;
}

TEST(Http, RedactedAddressesCarryNoCredentials) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://wm.example/api/topology", "https://wm.example/api/topology"},
      {"https://user:secret@wm.example:8443/t", "https://wm.example:8443/t"},
      {"https://wm.example/t?token=secret&after=1", "https://wm.example/t?<redacted>"},
      {"https://wm.example/t#access_token=secret", "https://wm.example/t?<redacted>"},
      {"http://a@b@127.0.0.1/x?y", "http://127.0.0.1/x?<redacted>"},
      {"https://wm.example", "https://wm.example"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(http::redact_url(url), shown) << url;
}

TEST(Http, HeaderValuesWithControlCharactersAreUnsafe) {
  EXPECT_TRUE(http::is_header_safe("abc.DEF-123_~+/="));
  EXPECT_FALSE(http::is_header_safe("abc\r\nX-Injected: 1"));
  EXPECT_FALSE(http::is_header_safe(std::string("a\0b", 3)));
  EXPECT_FALSE(http::is_header_safe("a\x7f"));
}

}  // namespace
