// The one HTTP request of usage telemetry: the event posted as JSON with the
// account's bearer token.
#pragma once

#include <optional>
#include <string>

namespace telemetry {

struct PostOutcome {
  std::optional<long> status;  // a response arrived
  std::string error;           // otherwise, what failed
};

// POSTs the body; no redirect is followed and no proxy used, and a request
// that connects or makes progress no faster than 5 seconds is given up.
PostOutcome post_json(const std::string& url, const std::string& token, const std::string& body);

}  // namespace telemetry
