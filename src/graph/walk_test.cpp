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

}  // namespace
}  // namespace walk
