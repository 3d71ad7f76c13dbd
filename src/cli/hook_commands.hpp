// The command front ends of the related-file lookup: the agent hooks
// (claude-hook, codex-hook), the search enrichment commands (post-grep,
// rg-shim) and query. Each reads its input, calls its core once and prints
// the core's answer in the shape its caller expects. The hooks fail open:
// no output on any problem, never a word on standard error, exit 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hooks/post_grep.hpp"
#include "support/error.hpp"

namespace cli {

int cmd_claude_hook(const std::vector<std::string>& args);
int cmd_codex_hook(const std::vector<std::string>& args);
int cmd_post_grep(const std::vector<std::string>& args);
// Exits with the --exit-code value (its low eight bits).
int cmd_rg_shim(const std::vector<std::string>& args);
support::Result<int> cmd_query(const std::vector<std::string>& args);

// What usage telemetry gets of one hook run.
struct HookUsage {
  std::string cmd;    // "claude-hook" or "codex-hook" (also for rg-shim)
  std::string agent;  // "claude" or "codex"
  std::string cwd;
  std::optional<std::string> session_id;
  post_grep::HookMetrics metrics;
  uint64_t latency_ms = 0;
  uint64_t tokens_processed = 0;
};

// A quarter of the number of characters (UTF-8 lead bytes) of the context.
uint64_t token_estimate(std::string_view context);

// The --exit-code value: an optional sign and decimal digits within 32 bits;
// anything else gives 0.
int parse_exit_code(std::string_view value);

}  // namespace cli
