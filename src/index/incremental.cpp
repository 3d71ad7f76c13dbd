#include "index/incremental.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "index/change_set.hpp"
#include "index/manifest.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace incremental {

using support::Error;
using support::Result;

namespace fs = std::filesystem;

bool has_git_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == ".git" || part == ".github") return true;
    start = end + 1;
  }
  return false;
}

std::string_view mode_text(UpdateMode mode) {
  switch (mode) {
    case UpdateMode::Full: return "full";
    case UpdateMode::IncrementalGit: return "incremental-git";
    case UpdateMode::IncrementalMtime: return "incremental-mtime";
  }
  return "full";
}

}  // namespace incremental
