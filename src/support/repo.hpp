// Which git repository a directory belongs to, and which directory above a
// file holds a built index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace repo {

struct RepoLocation {
  std::string toplevel;             // the working-tree root as git prints it
  std::filesystem::path git_dir;    // absolute whenever toplevel is
};

// `git <args>` run in dir, standard input from the null device and standard
// error discarded: its standard output decoded as UTF-8 (invalid sequences
// replaced), or an error when git cannot start or does not exit with 0.
support::Result<std::string> git_output(const std::string& dir, const std::vector<std::string>& args);

// The common directory git printed for dir (absolute, or joined onto dir;
// empty means dir); it must exist.
support::Result<std::filesystem::path> existing_common_dir(const std::string& dir, const std::string& printed);
// The repository's git common directory, from `git rev-parse --git-common-dir`.
support::Result<std::filesystem::path> git_common_dir(const std::string& dir);

// Asks git (twice) for the top level and the git directory of dir.
support::Result<RepoLocation> discover_repo(const std::filesystem::path& dir);

// The nearest directory at or above dir (at most 64 examined) holding
// .git/quorvel-code/kg.json. Checks paths only; starts no process.
std::optional<std::filesystem::path> find_indexed_repo(const std::filesystem::path& dir);

}  // namespace repo
