// The commit a repository's HEAD names, read from the files git keeps it in
// (HEAD, a loose ref, packed-refs) and asked of git only for other layouts;
// read again only when one of those files has another identity than before.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/repo.hpp"

namespace repo_head {

// HEAD as `git rev-parse HEAD --abbrev-ref HEAD` names it: the commit and
// the branch's short name ("HEAD" when detached); neither outside a
// repository.
struct HeadNames {
  std::optional<std::string> commit;
  std::optional<std::string> branch;
};

// HeadNames of the repository of dir, from its files alone (starting no
// process) where its layout is an ordinary one, HEAD names a commit and the
// branch's short name is unambiguous; nullopt where git must be asked.
std::optional<HeadNames> read_head_names(const std::filesystem::path& dir);

class HeadReader {
 public:
  // root: the work tree's top level; dirs: its git and common directories.
  HeadReader(std::filesystem::path root, std::optional<repo::RepoDirs> dirs);

  // The commit HEAD names now; nullopt before the first commit.
  std::optional<std::string> head();

 private:
  struct Identity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  using Key = std::vector<std::optional<Identity>>;
  static std::optional<Identity> identify(const std::filesystem::path& path);

  std::filesystem::path root_;
  std::optional<repo::RepoDirs> dirs_;
  std::optional<Key> key_;
  std::optional<std::string> head_;
};

}  // namespace repo_head
