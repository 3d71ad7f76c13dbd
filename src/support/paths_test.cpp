/*
 * Tests checked_cache_dir against the environment. A table of cases sets or removes
 * QUORVEL_CACHE_DIR and HOME and expects either acceptance or an exact error chain. A second test
 * creates a missing directory with owner-only permissions, and a third, run only as root, gives a
 * directory to another uid and expects it refused.
 */
#include "support/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CheckedCacheDir, RefusesWhatOthersCouldUseToReachUs) {
  testenv::TempDir root;
  testenv::write_file(root / "file", "x");
  fs::create_directory(root / "open");
  ::chmod((root / "open").c_str(), 0777);
  fs::create_directory(root / "group");
  ::chmod((root / "group").c_str(), 0770);
  fs::create_directory(root / "mine");
  ::chmod((root / "mine").c_str(), 0755);
  const std::string r = root.path().string();
  struct Case {
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::string error;  // empty: accepted
  };
  // std::nullopt removes a variable and "" sets it empty; the first two cases reach the same
  // error, since an empty QUORVEL_CACHE_DIR counts as unset and an empty HOME builds a relative
  // path.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "no cache directory: HOME and QUORVEL_CACHE_DIR are both unset (set one of them)"},
      {"", "", "no cache directory: HOME and QUORVEL_CACHE_DIR are both unset (set one of them)"},
      {std::nullopt, "rel",
       "the cache directory rel/.cache/quorvel-code is not an absolute path (set QUORVEL_CACHE_DIR or HOME to an "
       "absolute path)"},
      {r + "/file", std::nullopt, "the cache directory " + r + "/file is not a directory"},
      {r + "/open", std::nullopt,
       "the cache directory " + r + "/open is writable by other users (mode 0777); refusing to use it (chmod go-w " +
           r + "/open)"},
      {r + "/group", std::nullopt,
       "the cache directory " + r + "/group is writable by other users (mode 0770); refusing to use it (chmod go-w " +
           r + "/group)"},
      {r + "/mine", std::nullopt, ""},
      {r + "/missing", std::nullopt, ""},  // made private by whoever needs it first
      {std::nullopt, r, ""},
  };
  for (const auto& c : cases) {
    testenv::ScopedEnv env({{"QUORVEL_CACHE_DIR", c.cache}, {"HOME", c.home}});
    auto dir = paths::checked_cache_dir();
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is read only on a
      // failed result, and the accepted path is printed only when a refusal was expected.
      EXPECT_TRUE(dir.ok()) << dir.error().chain();
    } else {
      ASSERT_FALSE(dir.ok()) << *dir;
      EXPECT_EQ(dir.error().chain(), c.error);
    }
  }
  // The "missing" case was accepted without create, and the default call must leave the directory
  // unmade.
  EXPECT_FALSE(fs::exists(root / "missing")) << "checking creates nothing";
}

TEST(CheckedCacheDir, CreatesAMissingOnePrivate) {
  testenv::TempDir root;
  testenv::ScopedEnv env("QUORVEL_CACHE_DIR", (root / "a" / "cache").string());
  auto dir = paths::checked_cache_dir(true);
  ASSERT_TRUE(dir.ok()) << dir.error().chain();
  EXPECT_EQ(*dir, root / "a" / "cache");
  // owner_all is 0700; both the new parent "a" and the cache itself get it, whatever the test's
  // umask.
  EXPECT_EQ(fs::status(root / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(root / "a" / "cache").permissions(), fs::perms::owner_all);
}

TEST(CheckedCacheDir, RefusesAnotherUsersDirectory) {
  // Only root can give a directory to another user, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  testenv::TempDir root;
  fs::create_directory(root / "theirs");
  ASSERT_EQ(::chown((root / "theirs").c_str(), 65534, 65534), 0);
  testenv::ScopedEnv env("QUORVEL_CACHE_DIR", (root / "theirs").string());
  auto dir = paths::checked_cache_dir(true);
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().chain(),
            "the cache directory " + (root / "theirs").string() + " belongs to another user (uid 65534); refusing "
            "to use it");
}

}  // namespace
