// The per-repository set-up commands: `enable` (interactive: git hooks,
// registry entry, first index build), `auto-enable` (its silent, idempotent
// form for agent session hooks, which also refreshes the user's priming file
// and agent settings) and `disable` (hooks, repository settings items and
// registry entry taken out again).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "support/error.hpp"

namespace cli {

struct EnableArgs {
  std::optional<std::string> cwd;
  std::optional<std::string> cli_bin;
  std::optional<std::string> claude_scope;
  std::optional<std::string> codex_scope;
  bool skip_initial_build = false;
};
// Fails with "unknown arg: {}".
support::Result<EnableArgs> parse_enable_args(const std::vector<std::string>& args);

// Exits 0 once enabled; fails with exit status 1 when not logged in, the
// first build fails, an argument or scope is bad or the hooks cannot be
// installed, and 2 outside a git repository.
CommandResult cmd_enable(const std::vector<std::string>& args);
// Does its work only in a repository not yet registered; whatever happens,
// the entry exits 0.
CommandResult cmd_auto_enable(const std::vector<std::string>& args);
// Exits 0; fails with exit status 2 outside a git repository, 1 for a bad
// argument or a hook or settings file that cannot be changed.
CommandResult cmd_disable(const std::vector<std::string>& args);

}  // namespace cli
