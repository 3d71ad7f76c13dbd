/*
 * Checks that a Watch reports each changed entry once, tagged with its directory's last path part,
 * and reports a loss when a watched directory is removed.
 */
#include "support/dir_watch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// Keys each change as "dir-basename/entry" so changes in the temporary directories compare as
// short fixed strings; the set folds repeats together.
std::set<std::string> changed(dir_watch::Watch& w, bool& whole) {
  std::set<std::string> names;
  whole = w.drain([&](const std::string& dir, std::string_view name) { names.insert(fs::path(dir).filename().string() + "/" + std::string(name)); });
  return names;
}

TEST(DirWatch, TellsWhichEntriesChanged) {
  testenv::TempDir tmp;
  const fs::path a = tmp / "a";
  const fs::path b = tmp / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  testenv::write_file(a / "one.py", "1\n");
  auto w = dir_watch::Watch::open();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->add(a.string()));
  ASSERT_TRUE(w->add(b.string()));
  // A directory that does not exist cannot be watched.
  EXPECT_FALSE(w->add((tmp / "none").string()));
  bool whole = false;
  EXPECT_TRUE(changed(*w, whole).empty());
  EXPECT_TRUE(whole);

  testenv::write_file(a / "one.py", "2\n");                       // content
  fs::last_write_time(a / "one.py", fs::file_time_type{});         // time
  testenv::write_file(b / "new.py", "3\n");                       // creation
  fs::rename(b / "new.py", b / "moved.py");                       // rename
  // one.py changed twice shows up once, and the rename reports both the old name and the new one.
  EXPECT_EQ(changed(*w, whole), (std::set<std::string>{"a/one.py", "b/new.py", "b/moved.py"}));
  EXPECT_TRUE(whole);
  EXPECT_TRUE(changed(*w, whole).empty());  // each change told once

  // A watched directory gone: anything may have changed.
  fs::remove_all(b);
  // Removing b sends IN_DELETE_SELF, which makes drain report the changes as not whole.
  changed(*w, whole);
  EXPECT_FALSE(whole);
}

}  // namespace
