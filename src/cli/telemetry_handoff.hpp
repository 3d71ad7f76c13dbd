// Hands one hook run's usage record to a detached `telemetry-emit` process,
// so that the hook returns at once and never waits for the network: both
// ends, the start and the command the process runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "hooks/kg_lookup.hpp"

namespace cli {

// Does nothing when QUORVEL_TELEMETRY_DISABLED is "1" or no connector file
// exists; otherwise starts this program's `telemetry-emit` with the event on
// its standard input. Never fails, never waits.
void spawn_telemetry_emit(const std::string& cmd, const std::string& agent, const std::string& cwd,
                          const std::optional<std::string>& session_id, const kg_lookup::HookMetrics& metrics,
                          uint64_t latency_ms, uint64_t tokens_processed);

// Starts `<exe> telemetry-emit` in its own session with nothing inherited but
// a pipe on standard input, writes the bytes to it and closes it.
void start_telemetry_child(const std::filesystem::path& exe, std::string_view event_json);

// `telemetry-emit`: posts the event on standard input. Always exits 0.
CommandResult cmd_telemetry_emit(const std::vector<std::string>& args);

}  // namespace cli
