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

#include "cli/command.hpp"

namespace cli {

// Always exit 0.
CommandResult cmd_claude_hook(const std::vector<std::string>& args);
CommandResult cmd_codex_hook(const std::vector<std::string>& args);
// Fails with exit status 2 on empty or unreadable input.
CommandResult cmd_post_grep(const std::vector<std::string>& args);
// Passes the search output on unchanged but for the lines that show our own
// index files, then the block when one is found; exits with the --exit-code
// value (its low eight bits), which tells the shell shims it is done.
CommandResult cmd_rg_shim(const std::vector<std::string>& args);
// Fails on a second file (exit status 1), and without a file with its usage
// line alone (2).
CommandResult cmd_query(const std::vector<std::string>& args);

// A quarter of the number of characters (UTF-8 lead bytes) of the context.
uint64_t token_estimate(std::string_view context);

// The --exit-code value: an optional sign and decimal digits within 32 bits;
// anything else gives 0.
int parse_exit_code(std::string_view value);

}  // namespace cli
