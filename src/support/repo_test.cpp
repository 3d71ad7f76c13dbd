#include "support/repo.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/paths.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Paths, CacheDirTable) {
  struct Case {
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::string want;
  };
  const Case cases[] = {
      {"/tmp/c", "/home/u", "/tmp/c"},
      // An empty value counts as unset: no cache relative to the current directory.
      {"", "/home/u", "/home/u/.cache/quorvel-code"},
      {std::nullopt, "/home/u", "/home/u/.cache/quorvel-code"},
      {std::nullopt, std::nullopt, ".cache/quorvel-code"},
      {std::nullopt, "", ".cache/quorvel-code"},
  };
  for (const auto& c : cases) {
    testenv::ScopedEnv cache("QUORVEL_CACHE_DIR", c.cache);
    testenv::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(paths::cache_dir().string(), c.want);
  }
  testenv::ScopedEnv cache("QUORVEL_CACHE_DIR", "/tmp/c");
  EXPECT_EQ(paths::shim_path("rg").string(), "/tmp/c/shim/rg");
}

TEST(Paths, AtomicWriteUsesTheProcessTemporaryName) {
  testenv::TempDir dir;
  const fs::path target = dir / "x/y/settings.json";
  ASSERT_TRUE(paths::atomic_write(target, "{}\n").ok());
  EXPECT_EQ(testenv::read_file(target), "{}\n");
  EXPECT_FALSE(fs::exists(dir / ("x/y/settings.json.tmp-" + std::to_string(::getpid()))));
  EXPECT_EQ(fs::directory_iterator(dir / "x/y")->path(), target);
}

TEST(Repo, DiscoverRepo) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  fs::create_directories(dir / "r/src/pkg");
  auto top = repo::discover_repo(dir / "r");
  ASSERT_TRUE(top.ok()) << top.error().chain();
  EXPECT_EQ(top->toplevel, (dir / "r").string());
  EXPECT_EQ(top->git_dir, dir / "r/.git");
  auto sub = repo::discover_repo(dir / "r/src/pkg");
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub->toplevel, (dir / "r").string());
  EXPECT_EQ(sub->git_dir, dir / "r/.git");
  fs::create_directories(dir / "outside");
  auto out = repo::discover_repo(dir / "outside");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().chain(), "not inside a git repository: " + (dir / "outside").string());
}

TEST(Repo, DiscoverRepoInLinkedWorktree) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "main");
  testenv::git(dir / "main", {"worktree", "add", "-q", (dir / "wt").string()});
  auto loc = repo::discover_repo(dir / "wt");
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->toplevel, (dir / "wt").string());
  EXPECT_EQ(loc->git_dir, dir / "main/.git/worktrees/wt");
}

void mark_indexed(const fs::path& repo_dir) { testenv::write_file(repo_dir / ".git/quorvel-code/kg.json", "{}"); }

TEST(Repo, FindIndexedRepoWalksUpAtMost64Directories) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  mark_indexed(dir / "r");
  fs::create_directories(dir / "r/src/pkg");
  EXPECT_EQ(repo::find_indexed_repo(dir / "r/src/pkg"), dir / "r");
  EXPECT_EQ(repo::find_indexed_repo(dir / "r"), dir / "r");
  EXPECT_EQ(repo::find_indexed_repo(dir / "r/src/pkg/missing/file.py"), dir / "r");

  fs::path deep = dir / "r";
  for (int i = 0; i < 63; ++i) deep /= "d";
  EXPECT_EQ(repo::find_indexed_repo(deep), dir / "r") << "63 levels below";
  EXPECT_EQ(repo::find_indexed_repo(deep / "d"), std::nullopt) << "64 levels below";

  fs::create_directories(dir / "plain");
  EXPECT_EQ(repo::find_indexed_repo(dir / "plain"), std::nullopt);
}

TEST(Repo, FindIndexedRepoThroughLinksAndRelativePaths) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  mark_indexed(dir / "r");
  fs::create_directories(dir / "r/pkg");
  fs::create_directory_symlink(dir / "r/pkg", dir / "link");
  // An absolute start is used as given: the link's own parents hold no index.
  EXPECT_EQ(repo::find_indexed_repo(dir / "link"), std::nullopt);
  const auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // A relative start is resolved first, through the link.
  EXPECT_EQ(repo::find_indexed_repo("link"), dir / "r");
  // A missing relative start is checked with its textual parents, down to
  // "", the current directory itself.
  fs::current_path(dir / "r");
  EXPECT_EQ(repo::find_indexed_repo("no/such/dir"), fs::path(""));
  fs::current_path(dir / "r/pkg");
  EXPECT_EQ(repo::find_indexed_repo("no/such/dir"), std::nullopt);
  fs::current_path(cwd);
}

TEST(Repo, LinkedWorktreeNeverMatches) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "main");
  testenv::git(dir / "main", {"worktree", "add", "-q", (dir / "wt").string()});
  mark_indexed(dir / "main");
  EXPECT_EQ(repo::find_indexed_repo(dir / "wt"), std::nullopt);
}

}  // namespace
