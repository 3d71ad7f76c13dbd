#include "graph/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/text.hpp"

namespace walk {

namespace {

struct Listed {
  std::string name;
  Kind kind;
};

// The directory's entries, read whole so that no handle stays open while
// the walk goes deeper.
std::vector<Listed> list_dir(const std::filesystem::path& dir) {
  std::vector<Listed> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::Other;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) kind = Kind::Directory;
    if (type == DT_REG) kind = Kind::File;
    out.push_back({std::string(name), kind});
  }
  ::closedir(d);
  return out;
}

void walk_dir(const std::filesystem::path& dir, const std::string& rel,
              const std::function<bool(const Entry&)>& visit) {
  for (const Listed& e : list_dir(dir)) {
    const std::filesystem::path path = dir / e.name;
    std::string name = text::decode_lossy(e.name);
    // A backslash is an ordinary character of a name here, kept as it is
    // so that the graph and the manifest name a file alike.
    const std::string child = rel.empty() ? name : rel + "/" + name;
    const bool enter = visit(Entry{path, child, name, e.kind});
    if (e.kind == Kind::Directory && enter) walk_dir(path, child, visit);
  }
}

}  // namespace

void walk_tree(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit) {
  walk_dir(root, "", visit);
}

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

}  // namespace walk
