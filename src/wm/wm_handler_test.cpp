#include "wm/wm_handler.hpp"

#include <gtest/gtest.h>

namespace {

// What a complete line asks for: nothing, the error answered as malformed,
// or a request.
TEST(WmHandler, RequestLinesBecomeRequestsOrTheReasonTheyAreMalformed) {
  struct Case {
    std::string line;
    size_t max;
    std::optional<std::string> cmd;    // the request's
    std::optional<std::string> error;  // else why it is malformed; neither: a blank line
  };
  const Case cases[] = {
      {"{\"cmd\":\"ping\"}\n", 64, "ping", std::nullopt},
      {" {\"cmd\":\"__bad\"} \r\n", 64, "__bad", std::nullopt},
      {" \t\n", 64, std::nullopt, std::nullopt},
      {"", 64, std::nullopt, std::nullopt},
      {"{\"args\":[]}\n", 64, std::nullopt, "missing field `cmd` at line 1 column 11"},
      {"{\"cmd\":\"p\xFFng\"}\n", 64, std::nullopt, "stream did not contain valid UTF-8"},
      {"{\"cmd\":\"ping\"}\n", 8, std::nullopt, "request line longer than 8 bytes"},
  };
  for (const auto& c : cases) {
    wm_socket::LineBuffer line(c.max);
    (void)line.take(c.line);
    const auto request = wm_handler::parse_request_line(line);
    if (!c.cmd && !c.error) {
      EXPECT_FALSE(request.has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(request.has_value()) << c.line;
    if (c.cmd) {
      ASSERT_TRUE(request->ok()) << c.line;
      EXPECT_EQ((*request)->cmd, *c.cmd);
    } else {
      ASSERT_FALSE(request->ok()) << c.line;
      EXPECT_EQ(request->error().chain(), *c.error);
    }
  }
}

TEST(WmHandler, CommandOutputBecomesAReplyWithInvalidUtf8Replaced) {
  const auto r = wm_handler::to_response({"ok \xFF\n", "", 3});
  EXPECT_EQ(r.exit, 3);
  EXPECT_EQ(r.out, "ok \xEF\xBF\xBD\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(wm_protocol::encode_response(wm_handler::to_response({"", "bad \xC3", 1})),
            "{\"exit\":1,\"stdout\":\"\",\"stderr\":\"bad \xEF\xBF\xBD\"}");
}

}  // namespace
