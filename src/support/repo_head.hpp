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
