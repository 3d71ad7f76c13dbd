// meta.json in an index directory: the record of the last build (the
// program's version, the repository, its commit, how the graph was brought
// up to date and when).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace build_meta {

// The word that names this indexing engine in meta.json and in the build's
// start line.
inline constexpr std::string_view kEngine = "cpp";

struct BuildMeta {
  std::string repo_name;
  std::string repo_root;
  std::optional<std::string> git_head;
  std::string mode;
  int64_t n_changed = 0;
  int64_t built_at = 0;  // seconds since the Unix epoch
};

// meta.json: two-space indented JSON without a final newline.
std::string serialize_build_meta(const BuildMeta& meta);

// Replaces the file through a uniquely named sibling temporary file and a
// rename.
support::Status write_build_meta(const std::filesystem::path& file, const BuildMeta& meta);

}  // namespace build_meta
