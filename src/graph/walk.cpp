#include "graph/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "support/repo.hpp"
#include "support/text.hpp"

namespace walk {

namespace {

struct Listed {
  std::string name;
  Kind kind;
};

// Calls each(name, type, directory handle) for the entries of dir in the
// order the system lists them, "." and ".." included.
template <class Each>
void read_entries(const std::filesystem::path& dir, Each each) {
#if defined(__linux__)
  // Read into a buffer on the stack: opendir takes a block of the heap for
  // each directory, which costs much once the heap is large and split.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  alignas(struct dirent64) char buf[32768];
  while (true) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      each(e->d_name, e->d_type, fd);
    }
  }
  ::close(fd);
#else
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) each(e->d_name, e->d_type, ::dirfd(d));
  ::closedir(d);
#endif
}

// The directory's entries, read whole so that no handle stays open while
// the walk goes deeper.
std::vector<Listed> list_dir(const std::filesystem::path& dir) {
  std::vector<Listed> out;
  read_entries(dir, [&](const char* entry_name, unsigned char type, int fd) {
    const std::string_view name = entry_name;
    if (name == "." || name == "..") return;
    Kind kind = Kind::Other;
    if (type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(fd, entry_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) kind = Kind::Directory;
    if (type == DT_REG) kind = Kind::File;
    out.push_back({std::string(name), kind});
  });
  return out;
}

// What every directory of one walk is visited with: the caller's visit, and
// the linked worktrees of the repository walked, which are left out.
struct Walk {
  Walk(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit_entry)
      : visit(visit_entry), worktrees(root) {}
  const std::function<bool(const Entry&)>& visit;
  const repo::LinkedWorktrees worktrees;
};

// Visits the entries of dir (whose place is place) and hands each directory
// that visit enters to enter(path, rel, place).
template <class Enter>
void visit_dir(const std::filesystem::path& dir, const std::string& rel, std::vector<uint32_t>& place,
               const Walk& walk, Enter enter) {
  const std::vector<Listed> listed = list_dir(dir);
  place.push_back(0);
  for (uint32_t i = 0; i < listed.size(); ++i) {
    const Listed& e = listed[i];
    place.back() = i;
    std::filesystem::path path = dir / e.name;
    if (e.kind == Kind::Directory && walk.worktrees.is_one(path)) continue;
    std::string name = text::decode_lossy(e.name);
    // A backslash is an ordinary character of a name here, kept as it is
    // so that the graph and the manifest name a file alike.
    std::string child = rel.empty() ? name : rel + "/" + name;
    const bool entered = walk.visit(Entry{path, child, name, e.kind, place});
    if (e.kind == Kind::Directory && entered) enter(std::move(path), std::move(child), place);
  }
  place.pop_back();
}

void walk_dir(const std::filesystem::path& dir, const std::string& rel, std::vector<uint32_t>& place,
              const Walk& walk) {
  visit_dir(dir, rel, place, walk,
            [&](const std::filesystem::path& path, const std::string& child, std::vector<uint32_t>& at) {
              walk_dir(path, child, at, walk);
            });
}

void walk_dir_parallel(tbb::task_group& tasks, const std::filesystem::path& dir, const std::string& rel,
                       std::vector<uint32_t> place, const Walk& walk) {
  const auto enter = [&](std::filesystem::path path, std::string child, const std::vector<uint32_t>& at) {
    tasks.run([&tasks, &walk, path = std::move(path), child = std::move(child), at] {
      walk_dir_parallel(tasks, path, child, at, walk);
    });
  };
  visit_dir(dir, rel, place, walk, enter);
}

}  // namespace

void walk_tree(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit) {
  const Walk walk(root, visit);
  std::vector<uint32_t> place;
  walk_dir(root, "", place, walk);
}

void walk_tree_parallel(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit) {
  const Walk walk(root, visit);
  tbb::task_group tasks;
  walk_dir_parallel(tasks, root, "", {}, walk);
  tasks.wait();
}

Listing list_tree(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit) {
  struct Found {
    std::vector<uint32_t> place;
    std::string rel;
    bool directory;
  };
  tbb::enumerable_thread_specific<std::vector<Found>> found_by_thread;
  walk_tree_parallel(root, [&](const Entry& e) {
    const bool taken = visit(e);
    if (taken && (e.kind == Kind::Directory || e.kind == Kind::File)) {
      found_by_thread.local().push_back(
          {std::vector<uint32_t>(e.place.begin(), e.place.end()), std::string(e.rel), e.kind == Kind::Directory});
    }
    return taken;
  });
  std::vector<Found> found;
  for (auto& part : found_by_thread) std::move(part.begin(), part.end(), std::back_inserter(found));
  // A directory's place is a prefix of its entries': it sorts before them.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.place < b.place; });
  Listing out;
  for (Found& f : found) (f.directory ? out.directories : out.files).push_back(std::move(f.rel));
  return out;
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
