// The per-repository set-up commands: `enable` (interactive: git hooks,
// registry entry, first index build), `auto-enable` (its silent, idempotent
// form for agent session hooks, which also refreshes the user's priming file
// and agent settings) and `disable` (hooks, repository settings items and
// registry entry taken out again).
#pragma once

#include <optional>
#include <string>
#include <vector>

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

// Exit status 0 (enabled), 1 (not logged in, or the first build failed), 2
// (not inside a git repository); an error for a bad argument or scope, or
// hooks that cannot be installed.
support::Result<int> cmd_enable(const std::vector<std::string>& args);
// Always 0; does its work only in a repository not yet registered.
support::Result<int> cmd_auto_enable(const std::vector<std::string>& args);
// Exit status 0, or 2 outside a git repository; an error for a bad argument
// or a hook or settings file that cannot be changed.
support::Result<int> cmd_disable(const std::vector<std::string>& args);

}  // namespace cli
