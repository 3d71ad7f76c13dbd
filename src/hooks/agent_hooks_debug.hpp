// Switches for inspecting the agent hooks: a test marker added to the hook's
// context (QUORVEL_HOOK_TEST_MARKER), a copy of the raw input
// (QUORVEL_HOOK_DUMP_STDIN) and a JSON-lines log with one record per run
// (QUORVEL_HOOK_DEBUG_LOG). The commands read them once and pass them down.
// None of them ever reports a failure.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace agent_hooks {

struct HookDebugRecord {
  std::string agent;  // "claude" or "codex"
  std::optional<std::string> session_id;
  std::optional<std::string> tool_name;
  std::optional<std::string> cwd;
  bool hook_invoked = true;
  bool kg_applied = false;
  uint64_t additional_context_len = 0;
  bool test_marker_injected = false;
  std::optional<std::string> raw_stdin;
};

// Each switch is on when its variable is set and not empty.
struct DebugSwitches {
  std::optional<std::string> test_marker = std::nullopt;  // QUORVEL_HOOK_TEST_MARKER
  bool dump_stdin = false;                                // QUORVEL_HOOK_DUMP_STDIN
  std::optional<std::string> debug_log = std::nullopt;    // QUORVEL_HOOK_DEBUG_LOG

  static DebugSwitches from_environment();
};

// A copy of the input when dump_stdin is on.
std::optional<std::string> dump_stdin(std::string_view stdin_text, const DebugSwitches& debug);
// Appends the record as one JSON line to the debug log, when there is one.
// The log is created readable by its owner only: it may hold whole tool
// outputs.
void write_debug_record(const HookDebugRecord& record, const DebugSwitches& debug);

// The record's line (without the newline), with `ts` for the given time
// ("YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC; times before 1970 count as 1970).
std::string debug_record_json(const HookDebugRecord& record, const timespec& now);

}  // namespace agent_hooks
