#include "graph/walk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "testenv/test_env.hpp"

namespace walk {
namespace {

// What a walk saw: "rel kind" per entry, sorted; the directories named
// "skip" are seen but not entered.
template <class Walk>
std::vector<std::string> seen(const std::filesystem::path& root, Walk walk) {
  std::vector<std::string> out;
  std::mutex m;
  walk(root, [&](const Entry& e) {
    if (e.path != root / std::string(e.rel)) ADD_FAILURE() << e.path << " is not root joined with " << e.rel;
    const char* kind = e.kind == Kind::Directory ? "dir" : e.kind == Kind::File ? "file" : "other";
    std::lock_guard lock(m);
    out.push_back(std::string(e.rel) + " " + kind);
    return e.name != "skip";
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Walk, ParallelWalkSeesWhatTheWalkSees) {
  testenv::TempDir tmp;
  const auto root = tmp / "repo";
  for (const char* f : {"a.py", "src/b.py", "src/deep/er/c.txt", "skip/hidden.py", "src/skip/x.py", "e/f/g/h/i.go"}) {
    testenv::write_file(root / f, "x");
  }
  for (int i = 0; i < 300; ++i) testenv::write_file(root / "many" / ("file_with_a_long_name_" + std::to_string(i)), "");
  std::filesystem::create_symlink(root / "src/b.py", root / "link.py");
  std::filesystem::create_directory_symlink(root / "src", root / "linkdir");

  const std::vector<std::string> serial = seen(root, walk_tree);
  EXPECT_EQ(seen(root, walk_tree_parallel), serial);
  EXPECT_EQ(serial.size(), 4u + 300u + 2u + 10u);  // files outside skip/, many/*, links, directories
  for (const char* entry : {"link.py other", "linkdir other", "skip dir", "src/skip dir", "src/deep/er/c.txt file"}) {
    EXPECT_TRUE(std::binary_search(serial.begin(), serial.end(), entry)) << entry;
  }
  EXPECT_FALSE(std::binary_search(serial.begin(), serial.end(), "skip/hidden.py file"));
  EXPECT_TRUE(seen(tmp / "missing", walk_tree_parallel).empty());
}

// Entries sorted by their places come in the order walk_tree visits them,
// from either walk.
TEST(Walk, PlacesGiveTheWalkOrder) {
  testenv::TempDir tmp;
  const auto root = tmp / "repo";
  for (const char* f : {"a.py", "src/b.py", "src/deep/er/c.txt", "src/deep/d.py", "e/f/g/h/i.go", "z/y.py"}) {
    testenv::write_file(root / f, "x");
  }
  for (int i = 0; i < 200; ++i) testenv::write_file(root / ("d" + std::to_string(i % 7)) / std::to_string(i), "");
  std::vector<std::string> visited;
  walk_tree(root, [&](const Entry& e) {
    visited.emplace_back(e.rel);
    return true;
  });
  for (const auto walk : {walk_tree, walk_tree_parallel}) {
    std::vector<std::pair<std::vector<uint32_t>, std::string>> placed;
    std::mutex m;
    walk(root, [&](const Entry& e) {
      std::lock_guard lock(m);
      placed.emplace_back(std::vector<uint32_t>(e.place.begin(), e.place.end()), std::string(e.rel));
      return true;
    });
    std::sort(placed.begin(), placed.end());
    std::vector<std::string> ordered;
    for (const auto& [place, rel] : placed) ordered.push_back(rel);
    EXPECT_EQ(ordered, visited);
  }
}

// A linked worktree of the walked repository below the root is a checkout
// of its own, not part of the work tree: neither visited nor entered,
// whether its .git file names its directory absolutely or relatively, also
// when the root is itself a linked worktree. A submodule, a nested
// repository, a linked worktree of another repository and a directory that
// only looks like one of ours (its registry entry removed, or its .git file
// copied from one) are walked.
// A listing holds what the walk's visit entered and took, in walk_tree's
// order: links and what visit refused are left out.
TEST(Walk, ListingHoldsTheEnteredDirectoriesAndTakenFilesInWalkOrder) {
  testenv::TempDir tmp;
  const auto root = tmp / "repo";
  for (const char* f : {"a.py", "src/b.py", "src/deep/er/c.txt", "src/deep/d.py", "skip/hidden.py", "e/f/g/i.go",
                        "e/no.txt"}) {
    testenv::write_file(root / f, "x");
  }
  for (int i = 0; i < 100; ++i) testenv::write_file(root / ("d" + std::to_string(i % 7)) / std::to_string(i), "");
  std::filesystem::create_symlink(root / "src/b.py", root / "link.py");
  std::filesystem::create_directory_symlink(root / "src", root / "linkdir");
  const auto visit = [](const Entry& e) { return e.name != "skip" && e.name != "no.txt"; };
  std::vector<std::string> directories;
  std::vector<std::string> files;
  walk_tree(root, [&](const Entry& e) {
    const bool taken = visit(e);
    if (taken && e.kind == Kind::Directory) directories.emplace_back(e.rel);
    if (taken && e.kind == Kind::File) files.emplace_back(e.rel);
    return taken;
  });
  const Listing listing = list_tree(root, visit);
  EXPECT_EQ(listing.directories, directories);
  EXPECT_EQ(listing.files, files);
  EXPECT_EQ(files.size(), 5u + 100u);
  EXPECT_EQ(std::count(directories.begin(), directories.end(), "skip"), 0);
  EXPECT_TRUE(list_tree(tmp / "missing", visit).files.empty());
}

TEST(Walk, LinkedWorktreesOfTheWalkedRepositoryAreLeftOut) {
  testenv::TempDir tmp;
  const auto repo = tmp / "repo";
  testenv::write_file(repo / "a.py", "x");
  testenv::init_repo(repo);
  testenv::git(repo, {"worktree", "add", "-q", "-b", "one", "wt/one"});
  testenv::git(repo, {"worktree", "add", "-q", "-b", "two", "wt/two"});
  testenv::write_file(repo / "wt/two/.git", "gitdir: ../../.git/worktrees/two\n");
  testenv::git(repo / "wt/one", {"worktree", "add", "-q", "-b", "inner", "deep/inner"});
  std::filesystem::create_directories(repo / ".git/modules/sub");
  testenv::write_file(repo / "sub/.git", "gitdir: ../.git/modules/sub\n");
  testenv::write_file(repo / "sub/s.py", "x");
  testenv::write_file(repo / "nested/n.py", "x");
  testenv::init_repo(repo / "nested");
  const auto other = tmp / "other";
  testenv::write_file(other / "o.py", "x");
  testenv::init_repo(other);
  testenv::git(other, {"worktree", "add", "-q", "-b", "side", (repo / "side").string()});
  testenv::git(repo, {"worktree", "add", "-q", "-b", "gone", "wt/gone"});
  std::filesystem::remove_all(repo / ".git/worktrees/gone");
  testenv::write_file(repo / "copy/c.py", "x");
  testenv::write_file(repo / "copy/.git", testenv::read_file(repo / "wt/one/.git"));

  const auto walked_files = [](const std::filesystem::path& root, auto walk) {
    std::vector<std::string> files;
    for (const std::string& entry : seen(root, walk)) {
      if (entry.ends_with(".py file")) files.push_back(entry);
    }
    return files;
  };
  for (const auto walk : {walk_tree, walk_tree_parallel}) {
    EXPECT_EQ(walked_files(repo, walk),
              (std::vector<std::string>{"a.py file", "copy/c.py file", "nested/n.py file", "side/o.py file",
                                        "sub/s.py file", "wt/gone/a.py file"}));
    const std::vector<std::string> from_repo = seen(repo, walk);
    EXPECT_TRUE(std::binary_search(from_repo.begin(), from_repo.end(), "wt dir"));
    EXPECT_FALSE(std::binary_search(from_repo.begin(), from_repo.end(), "wt/one dir"));
    EXPECT_EQ(walked_files(repo / "wt/one", walk), std::vector<std::string>{"a.py file"});
  }
}

}  // namespace
}  // namespace walk
