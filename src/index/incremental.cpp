#include "index/incremental.hpp"

namespace incremental {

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

}  // namespace incremental
