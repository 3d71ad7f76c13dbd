// Usage telemetry: the record a hook run hands to the detached
// `telemetry-emit` process, the usage event that process posts to the
// account's portal, and the per-user telemetry-state.json that keeps the
// installation id and the repository-hash salt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// "quorvel-code telemetry: <message>" on standard error while
// QUORVEL_TELEMETRY_DEBUG is "1".
void debug_log(std::string_view message);

// telemetry-state.json in the quorvel home, or an empty object.
json::Value load_state();
// Sets one string key and rewrites the file (mode 0600); failures are ignored.
void save_state_value(std::string_view key, std::string_view value);

// 2n lowercase hex digits (n from 1 to 32) from the system's random source.
std::string random_hex(size_t n);


// The `telemetry-emit` command: reads one RawHookEvent from standard input
// and posts its usage event. Every failure drops the event.
void cmd_telemetry_emit();

}  // namespace telemetry
