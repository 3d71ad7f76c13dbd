// Which git repository a directory belongs to, and which directory above a
// file holds a built index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/error.hpp"

namespace repo {

struct RepoLocation {
  std::string toplevel;             // the working-tree root as git prints it
  std::filesystem::path git_dir;    // absolute whenever toplevel is
};

// Asks git (twice) for the top level and the git directory of dir.
support::Result<RepoLocation> discover_repo(const std::filesystem::path& dir);

// The nearest directory at or above dir (at most 64 examined) holding
// .git/quorvel-code/kg.json. Checks paths only; starts no process.
std::optional<std::filesystem::path> find_indexed_repo(const std::filesystem::path& dir);

}  // namespace repo
