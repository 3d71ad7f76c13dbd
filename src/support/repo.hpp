// Which git repository a directory belongs to, found in one place, and the
// one function that runs git.
#pragma once

#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/process.hpp"

namespace repo {

struct RepoLocation {
  std::string toplevel;             // the working-tree root as git prints it
  std::filesystem::path git_dir;    // absolute whenever toplevel is
};

// A repository's directories. In a linked worktree git_dir is the
// worktree's own and common_dir the main repository's; elsewhere the two
// are the same. Each work tree has an index of its own, in its git_dir (see
// own_index_dir), as its checkout is its own.
struct RepoDirs {
  std::string toplevel;
  std::filesystem::path git_dir;     // absolute whenever toplevel is
  std::filesystem::path common_dir;  // absolute, or relative to the start directory
};

enum class Probe {
  // Asks git (one run): what git would use, links resolved.
  Git,
  // Reads the file system only, starting no process: walks up from the start
  // directory to a `.git` directory, or a `.git` file whose "gitdir:" line
  // and that directory's `commondir` lead to the common directory.
  Paths,
  // The path probe where it gives git's answers: no variable that moves or
  // bounds git's search is set, and the layout found is an ordinary one
  // (owned by this user, on one file system, a work tree that is neither
  // bare nor moved by its configuration, the start outside any `.git`).
  // Git anywhere else.
  PathsWhereGitAgrees,
};

struct LocateOptions {
  Probe probe = Probe::Git;
  // Only a repository with an index to read counts (see
  // readable_index_dir); the path probe walks on upwards past one without.
  bool require_index = false;
  // Directories the path probe examines at most, the start included.
  int max_levels = 64;
  // The path probe finds nothing for a start directory this long or longer
  // (the system's path limit).
  size_t max_path_bytes = PATH_MAX;
};

// The repository of dir. With the git probe the errors are "running git
// rev-parse: <system error>" and "not inside a git repository: <dir>"; with
// the path probe, "no repository at or above <dir>".
support::Result<RepoDirs> locate(const std::filesystem::path& dir, const LocateOptions& options = {});

// The path probe's answer where it is git's (as Probe::PathsWhereGitAgrees
// takes it); nullopt where only git can tell. Starts no process.
std::optional<support::Result<RepoDirs>> locate_without_git(const std::filesystem::path& dir,
                                                             const LocateOptions& options = {});

// `git <args>` run in dir (empty: the current directory) with standard input
// from the null device and standard error discarded unless asked for. Fails
// only when git cannot be started. Every git run of the program goes here.
support::Result<process::Outcome> run_git(const std::string& dir, const std::vector<std::string>& args,
                                          bool capture_stderr = false);

// The standard output of `git <args>` run in dir, decoded as UTF-8 (invalid
// sequences replaced) with the white space around it removed; an error when
// dir is empty, git cannot start or does not exit with 0.
support::Result<std::string> git_output(const std::string& dir, const std::vector<std::string>& args);

// The common directory of dir's repository, asked of git; it must exist.
support::Result<std::filesystem::path> git_common_dir(const std::string& dir);

// The top level and the git directory of dir's repository, asked of git.
support::Result<RepoLocation> discover_repo(const std::filesystem::path& dir);

// The nearest directory at or above dir (at most 64 examined) whose
// repository has an index to read; none for a dir longer than the system's
// path limit. Checks paths only; starts no process.
std::optional<std::filesystem::path> find_indexed_repo(const std::filesystem::path& dir);

// The linked worktrees of the repository that a directory belongs to, told
// from the files alone: a directory whose `.git` file names an entry of
// that repository's `worktrees` directory whose `gitdir` names the
// directory back, as `git worktree add` makes them. Such a directory inside a work tree is a checkout of its own, not
// part of it. A submodule, a nested repository and a worktree of another
// repository are none of them.
class LinkedWorktrees {
 public:
  // Those of dir's repository (found by the path probe); none when dir lies
  // in no repository.
  explicit LinkedWorktrees(const std::filesystem::path& dir);
  bool is_one(const std::filesystem::path& dir) const;

 private:
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
  };
  std::optional<Identity> common_dir_;
};

// Where the builds of the work tree with this git directory write its
// index: <git dir>/quorvel-code.
std::filesystem::path own_index_dir(const std::filesystem::path& git_dir);

// The index directory a lookup reads: the work tree's own once it holds a
// kg.json; before that, in a linked worktree, the main repository's (which
// may describe another branch, but is better than nothing); none when
// neither holds one.
std::optional<std::filesystem::path> readable_index_dir(const RepoDirs& dirs);

}  // namespace repo
