/*
 * Sends the one authenticated POST and reports either the HTTP status that came back or the
 * transport error message.
 */
#include "account/telemetry_post.hpp"

#include <chrono>

#include "support/http.hpp"
#include "support/version.hpp"

namespace telemetry {

namespace {
constexpr auto kHttpTimeout = std::chrono::seconds(5);
}  // namespace

PostOutcome post_json(const std::string& url, const std::string& token, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {"Authorization: Bearer " + token, "Content-Type: application/json", "Accept: application/json",
                     "Expect:"};
  request.body = body;
  request.user_agent = "quorvel-code/" + std::string(version::kVersion);
  request.connect_timeout = kHttpTimeout;
  // Connecting and stalling share the same 5-second limit.
  request.stall_timeout = kHttpTimeout;
  auto response = http::perform(request);
  // Any status counts as a response. Only a failed transport leaves status empty and fills error.
  if (!response) return {std::nullopt, response.error().message()};
  return {response->status, {}};
}

}  // namespace telemetry
