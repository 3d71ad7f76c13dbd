/*
 * Tests the path helpers and repository location: the cache directory taken from the environment,
 * atomic writes, discovery of the top level and git directory, the upward walk to an indexed
 * repository, the .git files of linked worktrees, and agreement between the path probe and git.
 * Each test builds its repositories in a temporary directory, sets environment variables through
 * scoped objects, and restores any changed current directory itself.
 */
#include "support/repo.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/paths.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

// The cache variable wins when it is non-empty; otherwise the default is built on HOME, and
// without a usable HOME it becomes a relative .cache path.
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
  // Both scoped variables live for one iteration, so each row starts from its own values only.
  for (const auto& c : cases) {
    testenv::ScopedEnv cache("QUORVEL_CACHE_DIR", c.cache);
    testenv::ScopedEnv home("HOME", c.home);
    EXPECT_EQ(paths::cache_dir().string(), c.want);
  }
  // The shim for a name sits in the shim directory below the cache directory, e.g. /tmp/c gives
  // /tmp/c/shim/rg.
  testenv::ScopedEnv cache("QUORVEL_CACHE_DIR", "/tmp/c");
  EXPECT_EQ(paths::shim_path("rg").string(), "/tmp/c/shim/rg");
}

TEST(Paths, AtomicWriteUsesTheProcessTemporaryName) {
  testenv::TempDir dir;
  const fs::path target = dir / "x/y/settings.json";
  // The parent x/y does not exist yet, so the write must create it.
  ASSERT_TRUE(paths::atomic_write(target, "{}\n").ok());
  EXPECT_EQ(testenv::read_file(target), "{}\n");
  // The temporary file is named after the target plus ".tmp-" and the process id; after a
  // successful write it must be gone.
  EXPECT_FALSE(fs::exists(dir / ("x/y/settings.json.tmp-" + std::to_string(::getpid()))));
  EXPECT_EQ(fs::directory_iterator(dir / "x/y")->path(), target);
}

TEST(Repo, DiscoverRepo) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  fs::create_directories(dir / "r/src/pkg");
  // Discovery from the top level and from a subdirectory must give the same top level and .git
  // directory.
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
  // The error text names the directory the search started from.
  EXPECT_EQ(out.error().chain(), "not inside a git repository: " + (dir / "outside").string());
}

TEST(Repo, DiscoverRepoInLinkedWorktree) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "main");
  testenv::git(dir / "main", {"worktree", "add", "-q", (dir / "wt").string()});
  auto loc = repo::discover_repo(dir / "wt");
  ASSERT_TRUE(loc.ok());
  EXPECT_EQ(loc->toplevel, (dir / "wt").string());
  // A linked worktree's git directory lives under the main repository's .git/worktrees/<name>, not
  // inside the worktree.
  EXPECT_EQ(loc->git_dir, dir / "main/.git/worktrees/wt");
}

// The tests treat the presence of this kg.json below .git as the mark of an indexed repository.
void mark_indexed(const fs::path& repo_dir) { testenv::write_file(repo_dir / ".git/quorvel-code/kg.json", "{}"); }

TEST(Repo, FindIndexedRepoWalksUpAtMost64Directories) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  mark_indexed(dir / "r");
  fs::create_directories(dir / "r/src/pkg");
  EXPECT_EQ(repo::find_indexed_repo(dir / "r/src/pkg"), dir / "r");
  EXPECT_EQ(repo::find_indexed_repo(dir / "r"), dir / "r");
  // A start naming a missing file still finds the repository: the walk takes the textual parents
  // of pieces that do not exist.
  EXPECT_EQ(repo::find_indexed_repo(dir / "r/src/pkg/missing/file.py"), dir / "r");

  fs::path deep = dir / "r";
  // deep is 63 levels below r, so the walk from it visits 64 directories, deep down to r, and
  // finds the index; one level more would need 65.
  for (int i = 0; i < 63; ++i) deep /= "d";
  EXPECT_EQ(repo::find_indexed_repo(deep), dir / "r") << "63 levels below";
  EXPECT_EQ(repo::find_indexed_repo(deep / "d"), std::nullopt) << "64 levels below";

  fs::create_directories(dir / "plain");
  EXPECT_EQ(repo::find_indexed_repo(dir / "plain"), std::nullopt);
}

// A start longer than the system's path limit names no directory: the walk
// does not take its parents as a way into a repository.
TEST(Repo, PathProbeIgnoresOverlongStarts) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  mark_indexed(dir / "r");
  // A single component of PATH_MAX bytes makes the start longer than the limit, so nothing is
  // found although r is indexed.
  const fs::path start = dir / "r" / std::string(PATH_MAX, 'x');
  EXPECT_EQ(repo::find_indexed_repo(start), std::nullopt);
  // A 200-byte component stays within the limit, so the walk still reaches r.
  EXPECT_EQ(repo::find_indexed_repo(dir / "r" / std::string(200, 'x')), dir / "r");

  const fs::path sub = dir / "r/sub";
  // The limit equals the byte length of sub's path: sub, at exactly that length, is rejected,
  // while su, one byte shorter, is accepted.
  const repo::LocateOptions limited{.probe = repo::Probe::Paths, .max_path_bytes = sub.native().size()};
  EXPECT_FALSE(repo::locate(sub, limited).ok());
  EXPECT_TRUE(repo::locate(dir / "r/su", limited).ok());
  // Many pieces: each parent step is text work on the path.
  std::string pieces = (dir / "r").native();
  // Thirty "/a//" pieces add 120 bytes and doubled slashes to a missing path; the walk must still
  // strip them back to r.
  for (int i = 0; i < 30; ++i) pieces += "/a//";
  EXPECT_EQ(repo::find_indexed_repo(pieces), dir / "r");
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
  // EXPECT failures do not return, so the restore below always runs before the test ends.
  fs::current_path(dir.path());
  // A relative start is resolved first, through the link.
  EXPECT_EQ(repo::find_indexed_repo("link"), dir / "r");
  // A missing relative start is checked with its textual parents, down to
  // "", the current directory itself.
  fs::current_path(dir / "r");
  // From r, the textual parents of no/such/dir end at "", which is r itself and indexed, so the
  // empty path is the answer.
  EXPECT_EQ(repo::find_indexed_repo("no/such/dir"), fs::path(""));
  fs::current_path(dir / "r/pkg");
  // From r/pkg, "" is pkg, which holds no index, and the textual walk does not go above it.
  EXPECT_EQ(repo::find_indexed_repo("no/such/dir"), std::nullopt);
  fs::current_path(cwd);
}

// A linked worktree's .git is a file: its "gitdir:" line and that
// directory's commondir lead to the main repository's index.
TEST(Repo, FindIndexedRepoInLinkedWorktree) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "main");
  testenv::git(dir / "main", {"worktree", "add", "-q", (dir / "wt").string()});
  fs::create_directories(dir / "wt/src");
  // Nothing is marked yet, in the worktree or in the main repository.
  EXPECT_EQ(repo::find_indexed_repo(dir / "wt/src"), std::nullopt) << "not indexed yet";
  mark_indexed(dir / "main");
  // The answer is the worktree's own top level, even though the index sits in the main
  // repository's .git.
  EXPECT_EQ(repo::find_indexed_repo(dir / "wt/src"), dir / "wt");

  // With an index required, both probes must agree on the top level and git directory and must
  // both take main/.git as the common directory; equivalent compares the files, so differing
  // spellings of the same path pass.
  auto by_paths = repo::locate(dir / "wt/src", {.probe = repo::Probe::Paths, .require_index = true});
  auto by_git = repo::locate(dir / "wt/src", {.probe = repo::Probe::Git, .require_index = true});
  ASSERT_TRUE(by_paths.ok()) << by_paths.error().chain();
  ASSERT_TRUE(by_git.ok()) << by_git.error().chain();
  EXPECT_EQ(by_paths->toplevel, by_git->toplevel);
  EXPECT_TRUE(fs::equivalent(by_paths->git_dir, by_git->git_dir));
  EXPECT_TRUE(fs::equivalent(by_paths->common_dir, dir / "main/.git"));
  EXPECT_TRUE(fs::equivalent(by_git->common_dir, dir / "main/.git"));
}

// A linked worktree's own index is read first; until it has one, the main
// repository's. Builds write the own one.
TEST(Repo, LinkedWorktreeReadsItsOwnIndexFirst) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "main");
  testenv::git(dir / "main", {"worktree", "add", "-q", (dir / "wt").string()});
  const fs::path own = dir / "main/.git/worktrees/wt/quorvel-code";
  // Both index directories are removed at the start of each iteration, so every probe starts from
  // none.
  for (const auto probe : {repo::Probe::Paths, repo::Probe::Git, repo::Probe::PathsWhereGitAgrees}) {
    fs::remove_all(own);
    fs::remove_all(dir / "main/.git/quorvel-code");
    auto dirs = repo::locate(dir / "wt", {.probe = probe});
    ASSERT_TRUE(dirs.ok()) << dirs.error().chain();
    EXPECT_EQ(repo::own_index_dir(dirs->git_dir), own);
    // With no index anywhere there is nothing readable, and a locate that requires an index fails.
    EXPECT_EQ(repo::readable_index_dir(*dirs), std::nullopt);
    EXPECT_FALSE(repo::locate(dir / "wt", {.probe = probe, .require_index = true}).ok());

    testenv::write_file(own / "kg.json", "{}");
    EXPECT_EQ(repo::readable_index_dir(*dirs), own) << "its own only";
    EXPECT_TRUE(repo::locate(dir / "wt", {.probe = probe, .require_index = true}).ok());
    mark_indexed(dir / "main");
    // With both present, the worktree's own index is preferred.
    EXPECT_EQ(repo::readable_index_dir(*dirs), own) << "both";
    fs::remove_all(own);
    // With only the main repository's left, reading falls back to it; compared by equivalence
    // because the returned spelling may differ.
    EXPECT_TRUE(fs::equivalent(*repo::readable_index_dir(*dirs), dir / "main/.git/quorvel-code"))
        << "the main one's only";
  }
}

// .git files as git and other tools write them, read without git.
TEST(Repo, PathProbeReadsGitFiles) {
  // Each case writes the worktree's .git file and an optional commondir into gd; both gd and main
  // hold an index, so the chosen common_dir shows which one the probe followed.
  struct Case {
    const char* name;
    std::string dot_git;              // the .git file's text
    std::optional<std::string> commondir;  // written into the git directory "gd"
    std::optional<std::string> common;     // expected, relative to the case directory; none: not found
  };
  const Case cases[] = {
      {"relative gitdir", "gitdir: ../gd\n", std::nullopt, "gd"},
      {"gitdir with CRLF", "gitdir: ../gd\r\n", std::nullopt, "gd"},
      {"no line break", "gitdir: ../gd", std::nullopt, "gd"},
      {"relative commondir", "gitdir: ../gd\n", "../main\n", "main"},
      {"absolute commondir", "gitdir: ../gd\n", "ABS/main", "main"},
      {"not a gitdir line", "gitdir:gd\n", std::nullopt, std::nullopt},
      {"empty gitdir", "gitdir: \n", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    fs::create_directories(dir / "gd");
    testenv::write_file(dir / "gd/quorvel-code/kg.json", "{}");
    testenv::write_file(dir / "main/quorvel-code/kg.json", "{}");
    testenv::write_file(dir / "wt/.git", c.dot_git);
    if (c.commondir) {
      std::string text = *c.commondir;
      // The "ABS/" marker is replaced with an absolute path into the case directory, so the
      // absolute commondir form is exercised.
      if (text.starts_with("ABS/")) text = (dir / text.substr(4)).string();
      testenv::write_file(dir / "gd/commondir", text);
    }
    auto found = repo::locate(dir / "wt", {.probe = repo::Probe::Paths, .require_index = true});
    if (!c.common) {
      // For rejected texts the probe may still find some repository above the case directory, so
      // the check is only that wt is not taken as a top level.
      EXPECT_FALSE(found.ok() && found->toplevel == (dir / "wt").string()) << c.name;
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.name;
    EXPECT_EQ(found->toplevel, (dir / "wt").string()) << c.name;
    EXPECT_TRUE(fs::equivalent(found->git_dir, dir / "gd")) << c.name;
    EXPECT_TRUE(fs::equivalent(found->common_dir, dir / *c.common)) << c.name;
  }
}

// Where the path probe gives git's answers it is used and no git runs
// (checked with git out of reach); elsewhere git answers.
TEST(Repo, PathProbeWhereGitAgreesAnswersAsGit) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "main");
  fs::create_directories(dir / "main/src/pkg");
  testenv::git(dir / "main", {"worktree", "add", "-q", (dir / "wt").string()});
  fs::create_directories(dir / "wt/src");
  fs::create_symlink(dir / "main/src", dir / "link");
  testenv::init_repo(dir / "moved");
  fs::create_directories(dir / "elsewhere");
  // Setting core.worktree moves the work tree elsewhere, so git's answer for this start differs
  // from what the directory layout suggests.
  testenv::git(dir / "moved", {"config", "core.worktree", (dir / "elsewhere").string()});
  fs::create_directories(dir / "plain");
  struct Case {
    const char* name;
    fs::path start;
    bool in_process;  // answered without git
    std::optional<std::string> git_dir;  // the variable, when set
  } cases[] = {
      {"top level", dir / "main", true, std::nullopt},
      {"below it", dir / "main/src/pkg", true, std::nullopt},
      {"through a link", dir / "link", true, std::nullopt},
      {"linked worktree", dir / "wt/src", true, std::nullopt},
      {"inside .git", dir / "main/.git", false, std::nullopt},
      {"work tree moved by its configuration", dir / "moved", false, std::nullopt},
      {"GIT_DIR set", dir / "plain", false, (dir / "main/.git").string()},
  };
  for (const auto& c : cases) {
    // GIT_DIR is set only for its own case and unset otherwise, since git would follow it for
    // every start.
    testenv::ScopedEnv git_dir("GIT_DIR", c.git_dir);
    const auto by_git = repo::locate(c.start, {.probe = repo::Probe::Git});
    const auto agreed = repo::locate(c.start, {.probe = repo::Probe::PathsWhereGitAgrees});
    // The combined probe must succeed exactly where git does and give git's answers; the common
    // directories are compared after making them absolute against the start, since either may be
    // relative.
    ASSERT_EQ(agreed.ok(), by_git.ok()) << c.name;
    if (by_git.ok()) {
      EXPECT_EQ(agreed->toplevel, by_git->toplevel) << c.name;
      EXPECT_EQ(fs::weakly_canonical(agreed->git_dir), fs::weakly_canonical(by_git->git_dir)) << c.name;
      EXPECT_EQ(fs::weakly_canonical(fs::absolute(c.start) / agreed->common_dir),
                fs::weakly_canonical(fs::absolute(c.start) / by_git->common_dir))
          << c.name;
    }
    // The plain directory holds no git, so only cases the path probe answers in process can still
    // succeed; the others must fail.
    testenv::ScopedEnv no_git("PATH", (dir / "plain").string());
    EXPECT_EQ(repo::locate(c.start, {.probe = repo::Probe::PathsWhereGitAgrees}).ok(), c.in_process) << c.name;
  }
}

}  // namespace
