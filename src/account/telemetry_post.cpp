#include "account/telemetry_post.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <chrono>
#include <memory>

#include "support/version.hpp"

namespace telemetry {

namespace {

constexpr auto kHttpTimeout = std::chrono::seconds(5);

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (::strcasecmp(host.c_str(), "localhost") == 0) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Ends a request whose reading or writing makes no progress for the time-out.
struct Progress {
  curl_off_t down = -1;
  curl_off_t up = -1;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool stalled = false;
};

int check_progress(void* data, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* p = static_cast<Progress*>(data);
  const auto now = std::chrono::steady_clock::now();
  if (down != p->down || up != p->up) {
    p->down = down;
    p->up = up;
    p->last = now;
    return 0;
  }
  p->stalled = now - p->last >= kHttpTimeout;
  return p->stalled ? 1 : 0;
}

}  // namespace

PostOutcome post_json(const std::string& url, const std::string& token, const std::string& body) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) return {std::nullopt, curl_easy_strerror(global_init)};
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {std::nullopt, "cannot create an HTTP client"};
  curl_slist* raw_headers = nullptr;
  for (const std::string& h : {"Authorization: Bearer " + token, std::string("Content-Type: application/json"),
                               std::string("Accept: application/json"), std::string("Expect:")}) {
    raw_headers = curl_slist_append(raw_headers, h.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);
  const std::string user_agent = "quorvel-code/" + std::string(version::kVersion);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpTimeout / std::chrono::milliseconds(1)));
  Progress progress;
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard_body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || status != 0) return {status, {}};
  if (progress.stalled) return {std::nullopt, "timed out: nothing read or written for 5 seconds"};
  return {std::nullopt, error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc))};
}


// A header value must not be able to end the header line.
bool is_header_safe(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool allows_bearer_token(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool allowed = false;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    allowed = ::strcasecmp(scheme, "https") == 0 || (::strcasecmp(scheme, "http") == 0 && is_loopback_host(host));
  }
  curl_free(scheme);
  curl_free(host);
  return allowed;
}

}  // namespace telemetry
