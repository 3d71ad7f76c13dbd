// The one HTTP request of usage telemetry: a JSON POST with the account's
// bearer token, sent only where the token may go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telemetry {

struct PostOutcome {
  std::optional<long> status;  // a response arrived
  std::string error;           // otherwise, what failed
};

// POSTs the body; no redirect is followed and no proxy used, and a request
// that makes no progress for 5 seconds is given up.
PostOutcome post_json(const std::string& url, const std::string& token, const std::string& body);

// A header value must not be able to end the header line.
bool is_header_safe(std::string_view value);

// Whether a bearer token may be sent to this address: https, or plain http
// to a loopback host.
bool allows_bearer_token(const std::string& url);

}  // namespace telemetry
