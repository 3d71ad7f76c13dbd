// The `install` command: wires the program into the user's coding agents
// once per account (the workload-topology skill, the user-scope hook
// settings, Codex's priming block and hooks feature) and makes sure the
// workload daemon runs. Every step is idempotent; --dry-run only lists them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "support/error.hpp"

namespace cli {

enum class InstallTarget { all, claude, codex };

// "all", "claude" or "claude-code", "codex"; anything else is an error
// naming the value in double quotes.
support::Result<InstallTarget> parse_install_target(std::string_view text);
std::string_view install_target_name(InstallTarget target);

// Whether the arguments after `install` ask for a dry run, which must not
// read or write anything (start-up skips its migrations for it).
bool is_install_dry_run(const std::vector<std::string>& args);

// Exits 0, or fails with the reason (exit status 1).
CommandResult cmd_install(const std::vector<std::string>& args);

}  // namespace cli
