// The git hooks that keep a repository's index current: post-merge,
// post-checkout and post-rewrite scripts that rebuild the index after
// merges, branch switches and history rewrites, each chaining to the hook
// the user had before, which it keeps aside under ".quorvel-previous".
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/repo.hpp"
#include "support/error.hpp"

namespace git_hooks {

inline constexpr std::array<std::string_view, 3> kHookNames = {"post-merge", "post-checkout", "post-rewrite"};
// A hook file is this program's when its text holds this line.
inline constexpr std::string_view kMarker = "# quorvel-code-hook v1";
inline constexpr std::string_view kPreviousSuffix = ".quorvel-previous";

// The directory git runs the repository's hooks from (core.hooksPath and
// linked worktrees honoured), and whether it is this program's to write:
// inside the repository's git directory. A directory elsewhere (in the
// working tree, or shared by every repository) belongs to a hook manager
// or the user.
struct HooksDir {
  std::filesystem::path path;
  bool ours = false;
};
support::Result<HooksDir> hooks_dir(const repo::RepoLocation& repo);

enum class GitHookStatus {
  installed,          // no hook was there
  already_installed,  // this program's script was there and is rewritten
  chained_existing,   // the user's hook was moved aside and is chained
  kept_existing,      // the user's hook stays: the aside name holds another one
};
std::string_view status_text(GitHookStatus status);

struct GitHookResult {
  std::string name;
  GitHookStatus status = GitHookStatus::installed;
  // <hooks dir>/<name>.quorvel-previous when that file exists afterwards.
  std::optional<std::filesystem::path> previous;
};

enum class GitHookRemoval { removed, restored_previous, not_ours, absent };
std::string_view removal_text(GitHookRemoval removal);

struct GitHookRemovalResult {
  std::string name;
  GitHookRemoval removal = GitHookRemoval::absent;
};

// The script of one hook, running `program` (quoted for the shell).
std::string hook_script(std::string_view name, std::string_view program);

// True when the file reads as UTF-8 text holding the marker.
bool is_ours(const std::filesystem::path& path);

// Installs the three hooks in the directory git runs them from, when it is
// this program's (else writes nothing and returns no result); stops at the
// first file-system error. install_all and uninstall_all lock the directory
// against each other across processes (waiting QUORVEL_HOOKS_LOCK_WAIT
// seconds at most), and no hook is ever moved or written over a file that
// was not expected there. Both take out the temporary copies of our scripts
// that a killed enable left in the directory.
support::Result<std::vector<GitHookResult>> install_all(const HooksDir& dir, std::string_view program);
support::Result<GitHookResult> install_one(const std::filesystem::path& hooks, std::string_view program,
                                           std::string_view name);

// Removes this program's hooks and puts back what the user had, exactly.
support::Result<std::vector<GitHookRemovalResult>> uninstall_all(const HooksDir& dir);
// The same in the directory git runs the repository's hooks from.
support::Result<std::vector<GitHookRemovalResult>> uninstall_all(const repo::RepoLocation& repo);
support::Result<GitHookRemoval> uninstall_one(const std::filesystem::path& hooks, std::string_view name);

}  // namespace git_hooks
