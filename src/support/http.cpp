#include "support/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <memory>

namespace http {

namespace {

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

// What one transfer collects while it runs.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  curl_off_t down = -1;
  curl_off_t up = -1;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool stalled = false;
};

size_t keep_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const size_t cap = t->request->body_cap;
  std::string& body = t->response.body;
  if (body.capacity() < std::min<size_t>(cap, 64 * 1024)) body.reserve(std::min<size_t>(cap, 64 * 1024));
  body.append(data, std::min(n, cap + 1 - body.size()));  // body.size() <= cap here
  if (body.size() > cap) {
    t->response.over_cap = true;
    return 0;  // ends the transfer
  }
  return n;
}

// Ends a transfer whose reading or writing makes no progress for the time-out.
int check_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = std::chrono::steady_clock::now();
  if (down != t->down || up != t->up) {
    t->down = down;
    t->up = up;
    t->last = now;
    return 0;
  }
  t->stalled = now - t->last >= t->request->stall_timeout;
  return t->stalled ? 1 : 0;
}

std::string duration_text(std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms";
}

}  // namespace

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

bool is_header_safe(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string redact_url(std::string_view url) {
  std::string out;
  const size_t scheme_end = url.find("://");
  size_t authority_start = 0;
  if (scheme_end != std::string_view::npos && url.find_first_of("/?#") > scheme_end) {
    authority_start = scheme_end + 3;
    out.append(url.substr(0, authority_start));
  }
  const size_t authority_end = std::min(url.size(), url.find_first_of("/?#", authority_start));
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  if (authority_start > 0) {
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  }
  out.append(authority);
  const std::string_view rest = url.substr(authority_end);
  const size_t query = rest.find_first_of("?#");
  out.append(rest.substr(0, query));
  if (query != std::string_view::npos) out += "?<redacted>";
  return out;
}

namespace {

CURLcode global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

support::Status prepare() {
  if (const CURLcode code = global_init(); code != CURLE_OK) return support::Error(curl_easy_strerror(code));
  return {};
}

support::Result<Response> perform(const Request& request) {
  if (auto ready = prepare(); !ready) return std::move(ready).error();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return support::Error("cannot create an HTTP client");
  curl_slist* raw_headers = nullptr;
  for (const std::string& h : request.headers) raw_headers = curl_slist_append(raw_headers, h.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, &curl_slist_free_all);
  char error_text[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.request = &request;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.transfer_timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keep_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(h);
  Response& response = transfer.response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // A time-out before the connection was made is the connect time-out's,
  // unless the whole transfer had less time.
  const auto whole_transfer_timed_out = [&] {
    if (rc != CURLE_OPERATION_TIMEDOUT || request.transfer_timeout.count() <= 0) return false;
    curl_off_t connected_us = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected_us);
    return connected_us > 0 || request.transfer_timeout < request.connect_timeout;
  };
  const auto failure = [&]() -> std::string {
    if (transfer.stalled) return "timed out: nothing read or written for " + duration_text(request.stall_timeout);
    if (whole_transfer_timed_out()) {
      return "timed out: the transfer did not finish within " + duration_text(request.transfer_timeout);
    }
    return error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  };
  if (response.status == 0) return support::Error(rc == CURLE_OK ? std::string("no response") : failure());
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type != nullptr) {
    response.content_type = content_type;
  }
  if (rc != CURLE_OK && !response.over_cap) response.body_error = failure();
  return std::move(response);
}

}  // namespace http
