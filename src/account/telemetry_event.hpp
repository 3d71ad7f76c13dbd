// The usage record of one hook run, as a hook hands it to the detached
// `telemetry-emit` process (compact JSON on its standard input), and the
// usage event that process makes of it for the account's portal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace telemetry {

// What one hook run reports.
struct RawHookEvent {
  std::string cmd;
  std::string agent;
  std::string cwd;
  std::optional<std::string> session_id;
  uint64_t files_surfaced = 0;
  uint64_t relationship_callers = 0;
  uint64_t relationship_callees = 0;
  uint64_t relationship_imports = 0;
  uint64_t tokens_processed = 0;
  std::optional<std::string> repo_language;
  uint64_t latency_ms = 0;
};

// Compact JSON, keys in fixed order, optional keys left out when absent.
std::string encode_raw_event(const RawHookEvent& event);
// Every key but session_id and repo_language is required; any order;
// unknown keys are ignored. Messages name line and column.
support::Result<RawHookEvent> parse_raw_event(std::string_view text);

// The 21-key usage event for one hook run. May create telemetry-state.json
// (a new installation id or salt).
json::Value build_event(const RawHookEvent& raw, const std::optional<std::string>& installation_id);

// "lt25", "lt50", "lt100" or "gte100".
std::string_view latency_bucket(uint64_t latency_ms);
// The first 16 hex digits of SHA-256("<salt>:<identity>").
std::string repo_hash(std::string_view salt, std::string_view identity);

// 2n lowercase hex digits (n from 1 to 32) from the system's random source.
std::string random_hex(size_t n);

}  // namespace telemetry
