// The `build` command: its arguments, and with --verbose its progress on
// standard error; the build itself is index_update::run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"
#include "support/error.hpp"

namespace cli {

struct BuildArgs {
  std::string repo_path;
  std::filesystem::path out_dir;
  std::optional<std::string> repo_name;
  bool force = false;
  bool verbose = false;
  bool no_cluster = false;
  // --quiet, as the git hooks pass it: a background build of theirs that
  // finds another build running leaves the work to it.
  bool quiet = false;
  std::optional<std::string> python_parser;
};

// The options after the word "build". Fails with the usage message and no
// cause.
support::Result<BuildArgs> parse_build_args(const std::vector<std::string>& args);

// The last normal component of the path, or "repo" when there is none.
std::string repo_name_of(std::string_view repo_path);

// Whether --python-parser selects tree-sitter only; an unknown name fails.
support::Result<bool> tree_sitter_only_for(const std::optional<std::string>& python_parser);

// The command itself: exits 0, or fails with the reason (exit status 1).
CommandResult cmd_build(const std::vector<std::string>& args);

}  // namespace cli
