// The directory walk of the graph build, of the multi-language passes and
// of the file times of an incremental build: depth first, each directory
// before its contents, entries in the order the system lists them, symbolic
// links reported but never followed. A linked worktree of the walked
// repository below the root (repo::LinkedWorktrees), which agents like to
// make inside the work tree, is a checkout of its own: it is neither
// reported nor entered.
#pragma once

#include <filesystem>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace walk {

enum class Kind { Directory, File, Other };  // Other: links, sockets, devices, ...

struct Entry {
  const std::filesystem::path& path;  // root joined with the path below it
  std::string_view rel;               // that path below root as text, "/"-separated (a backslash is kept)
  std::string_view name;              // the entry's own name as text
  Kind kind;
  // Where walk_tree visits the entry: its index among its directory's
  // entries, after those of the directories above it. Places compared
  // lexicographically give walk_tree's order.
  std::span<const uint32_t> place = {};
};

// Which files below the root a reader of the tree takes, by their path
// below it as the walk gives it (Entry::rel); an empty filter takes every
// file. Called from several threads at once.
using FileFilter = std::function<bool(std::string_view rel)>;

// Visits every entry below root (not root itself), linked worktrees of
// root's repository left out. For a directory, visit returns whether to
// enter it. Entries that cannot be read are passed over.
void walk_tree(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit);

// As walk_tree, with the directories listed on the worker pool: visit is
// called from several threads at once, in no fixed order, and must be safe
// to call so.
void walk_tree_parallel(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit);

// What one walk of a tree found, for the readers of one build to share
// instead of each walking the tree again: the directories entered and the
// regular files taken, each as its path below the root (Entry::rel), in
// walk_tree's order.
struct Listing {
  std::vector<std::string> directories;
  std::vector<std::string> files;
};

// Walks as walk_tree_parallel does and lists the directories that visit
// enters and the files (Kind::File) for which it returns true; visit is
// called from several threads at once.
Listing list_tree(const std::filesystem::path& root, const std::function<bool(const Entry&)>& visit);

// True when one "/"-separated component of the repository-relative path is
// exactly ".git" or ".github".
bool has_git_component(std::string_view path);

}  // namespace walk
