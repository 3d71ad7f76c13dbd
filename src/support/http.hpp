// The program's HTTP client (libcurl, loaded on first use): one request per
// fresh client, over http or https only, with TLS verification, no proxy
// from the environment, no redirects followed, a time-out for connecting, one
// for a transfer that makes no progress and one for the whole transfer. Also the rule for where an
// access token may be sent, and the form of an address fit for messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace http {

// Whether a bearer token may be sent to this address: https, or plain http
// to a loopback host.
bool allows_bearer_token(const std::string& url);

// Whether a header value cannot end its header line (no control characters).
bool is_header_safe(std::string_view value);

// The address without user name, password and query, for messages and logs:
// "https://u:p@h/x?token=1" gives "https://h/x?<redacted>".
std::string redact_url(std::string_view url);

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;                  // sent with POST
  std::string user_agent;            // empty: the library sends none
  std::chrono::milliseconds connect_timeout{15000};
  // The longest time reading or writing may go without progress.
  std::chrono::milliseconds stall_timeout{15000};
  // The longest the whole exchange may take, however steadily bytes arrive;
  // zero: no limit.
  std::chrono::milliseconds transfer_timeout{0};
  // At most this many body bytes plus one are kept; more ends the transfer.
  size_t body_cap = 0;
};

struct Response {
  long status = 0;
  std::optional<std::string> content_type;  // the header's value, when sent
  std::string body;                         // at most body_cap + 1 bytes
  bool over_cap = false;                    // more than body_cap bytes arrived
  // The transfer broke off after the status line arrived (not over_cap).
  std::optional<std::string> body_error;
};

// Sends the request. An error only when no response arrived (name
// resolution, connection, TLS, time-out, an invalid address), with the
// library's text.
support::Result<Response> perform(const Request& request);

// Loads and sets up the HTTP library now, once for the process, as
// perform() does at its first call: a long-lived process that fetches later
// does it while memory is plenty (a load that failed for want of it would
// fail every fetch after).
support::Status prepare();

}  // namespace http
