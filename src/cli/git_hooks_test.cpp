/*
 * Tests git_hooks against real temporary repositories made by testenv. A state table drives every
 * starting state of post-merge through install_all and then uninstall_all, checking the reported
 * status, the file bytes and the modes. Forked processes install and remove at once to test the
 * directory lock, and held locks test waiting, giving up and very long waits set through
 * QUORVEL_HOOKS_LOCK_WAIT. Other cases cover taking out leftover temporaries, where hooks_dir
 * points under core.hooksPath and linked worktrees, and the text of the generated script.
 */
#include "cli/git_hooks.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using git_hooks::GitHookRemoval;
using git_hooks::GitHookStatus;

// lstat gives a link its own mode rather than its target's. EXPECT rather than ASSERT lets a
// missing file record a failure and return the zeroed mode, 0.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The permissions are set after writing, so the mode is exact whatever the umask is.
void write_with_mode(const fs::path& p, const std::string& content, fs::perms mode) {
  testenv::write_file(p, content);
  fs::permissions(p, mode);
}

// On any failure this still returns a value: a default HooksDir with ours false, so install_all
// writes nothing and the test goes on with the failure recorded.
git_hooks::HooksDir hooks_of(const fs::path& dir) {
  auto r = repo::discover_repo(dir);
  EXPECT_TRUE(r.ok());
  auto hooks = git_hooks::hooks_dir(r ? *r : repo::RepoLocation{});
  EXPECT_TRUE(hooks.ok());
  return hooks ? *hooks : git_hooks::HooksDir{};
}

// The post-merge hook in each state it can be found in; the other two hooks
// start absent.
TEST(GitHooks, StateTable) {
  const std::string user_hook = "#!/bin/sh\necho user hook\n";
  const std::string other_user_hook = "#!/bin/sh\necho older user hook\n";
  const std::string old_ours = git_hooks::hook_script("post-merge", "/old/quorvel-code");
  // These bits are 0600 plus 0040, which is the 0640 the checks below expect to survive moves
  // aside and back.
  constexpr auto kOff = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  struct Case {
    std::string name;
    std::optional<std::string> hook;
    std::optional<std::string> previous;
    GitHookStatus status;
    bool has_previous;
    GitHookRemoval removal;
  };
  // Each row gives the starting hook and aside contents, the expected status, whether an aside
  // file exists after install, and the expected removal. For example, in "foreign, ours aside"
  // install unlinks the old script that was aside and moves the user's hook into its place.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, GitHookStatus::installed, false, GitHookRemoval::removed},
      {"ours", old_ours, std::nullopt, GitHookStatus::already_installed, false, GitHookRemoval::removed},
      {"foreign", user_hook, std::nullopt, GitHookStatus::chained_existing, true, GitHookRemoval::restored_previous},
      {"foreign, earlier one aside", user_hook, other_user_hook, GitHookStatus::kept_existing, true,
       GitHookRemoval::not_ours},
      {"ours, foreign aside", old_ours, user_hook, GitHookStatus::already_installed, true,
       GitHookRemoval::restored_previous},
      {"foreign aside only", std::nullopt, user_hook, GitHookStatus::installed, true,
       GitHookRemoval::restored_previous},
      {"foreign, ours aside", user_hook, old_ours, GitHookStatus::chained_existing, true,
       GitHookRemoval::restored_previous},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh repository, so no state carries over between rows.
    testenv::TempDir dir;
    testenv::init_repo(dir / "r");
    const fs::path hooks = dir / "r/.git/hooks";
    const fs::path hook = hooks / "post-merge";
    const fs::path previous = hooks / "post-merge.quorvel-previous";
    // The user's hooks are switched off (not executable); they must stay so.
    if (c.hook) write_with_mode(hook, *c.hook, kOff);
    if (c.previous) write_with_mode(previous, *c.previous, kOff);

    const auto where = hooks_of(dir / "r");
    EXPECT_TRUE(where.ours);
    EXPECT_EQ(where.path, hooks);
    // The new program path differs from the one in old_ours, so the already_installed rows prove
    // that the script is rewritten.
    auto report = git_hooks::install_all(where, "/new/quorvel-code");
    ASSERT_TRUE(report.ok()) << c.name << ": " << report.error().chain();
    ASSERT_EQ(report->size(), 3u);
    // Results follow the order of kHookNames, so post-merge comes first.
    const auto& merge = (*report)[0];
    EXPECT_EQ(merge.name, "post-merge");
    EXPECT_EQ(merge.status, c.status) << c.name;
    EXPECT_EQ(merge.previous.has_value(), c.has_previous) << c.name;
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ((*report)[i].status, GitHookStatus::installed) << c.name;

    if (c.status == GitHookStatus::kept_existing) {
      EXPECT_EQ(testenv::read_file(hook), *c.hook) << c.name;
      EXPECT_EQ(testenv::read_file(previous), *c.previous) << c.name;
    } else {
      EXPECT_EQ(testenv::read_file(hook), git_hooks::hook_script("post-merge", "/new/quorvel-code")) << c.name;
      EXPECT_EQ(mode_of(hook), 0755u) << c.name;
      // What was moved aside is the user's hook as it was.
      const auto aside = c.status == GitHookStatus::chained_existing ? c.hook : c.previous;
      if (aside) {
        EXPECT_EQ(testenv::read_file(previous), *aside) << c.name;
        EXPECT_EQ(mode_of(previous), 0640u) << c.name;
      }
    }

    auto removal = git_hooks::uninstall_all(hooks_of(dir / "r"));
    ASSERT_TRUE(removal.ok()) << c.name;
    ASSERT_EQ(removal->size(), 3u);
    EXPECT_EQ((*removal)[0].removal, c.removal) << c.name;
    EXPECT_EQ((*removal)[1].removal, GitHookRemoval::removed) << c.name;
    EXPECT_EQ((*removal)[2].removal, GitHookRemoval::removed) << c.name;
    // The user's hook is back under its own name, bytes and mode; nothing of
    // ours is left.
    const std::optional<std::string> users = c.hook && *c.hook != old_ours ? c.hook
                                             : c.previous && *c.previous != old_ours ? c.previous
                                                                                      : std::nullopt;
    if (users) {
      EXPECT_EQ(testenv::read_file(hook), *users) << c.name;
      EXPECT_EQ(mode_of(hook), 0640u) << c.name;
    } else {
      // symlink_status counts a dangling link as present too.
      EXPECT_FALSE(fs::exists(fs::symlink_status(hook))) << c.name;
    }
    // In the kept case the aside file is the user's older hook, and it is meant to stay.
    if (c.status != GitHookStatus::kept_existing) {
      EXPECT_FALSE(fs::exists(previous)) << c.name;
    }
    EXPECT_FALSE(fs::exists(hooks / "post-checkout")) << c.name;
  }
}

// enable and disable at the same time, over and over, in processes of
// their own: none of them fails, and a last removal puts each of the
// user's hooks back as it was.
TEST(GitHooks, ConcurrentInstallsAndRemovalsKeepTheUsersHooks) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  const fs::path hooks = dir / "r/.git/hooks";
  const auto user_hook = [](std::string_view name) { return "#!/bin/sh\necho user " + std::string(name) + "\n"; };
  for (auto name : git_hooks::kHookNames) {
    write_with_mode(hooks / std::string(name), user_hook(name), fs::perms::owner_all);
  }
  const auto where = hooks_of(dir / "r");
  // In each round, two processes install and two remove, 20 times each: 80 calls per round and
  // 1600 in all.
  constexpr int kRounds = 20;
  constexpr int kProcesses = 4;  // half install, half remove
  constexpr int kRuns = 20;      // by each process
  for (int round = 0; round < kRounds; ++round) {
    std::vector<pid_t> children;
    for (int k = 0; k < kProcesses; ++k) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        bool failed = false;
        for (int i = 0; i < kRuns; ++i) {
          failed |= k % 2 == 0 ? !git_hooks::install_all(where, "quorvel-code").ok()
                               : !git_hooks::uninstall_all(where).ok();
        }
        ::_exit(failed ? 1 : 0);
      }
      children.push_back(pid);
    }
    for (const pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    // Whatever state the race leaves, one removal in this process must put back each user hook.
    ASSERT_TRUE(git_hooks::uninstall_all(where).ok()) << "round " << round;
    for (auto name : git_hooks::kHookNames) {
      const fs::path hook = hooks / std::string(name);
      ASSERT_TRUE(fs::exists(hook)) << "round " << round << ": " << name;
      ASSERT_EQ(testenv::read_file(hook), user_hook(name)) << "round " << round;
      ASSERT_FALSE(fs::exists(fs::symlink_status(hook.string() + ".quorvel-previous"))) << "round " << round;
    }
  }
}

// While another process changes the hooks, enable and disable wait for it,
// up to a limit, and then give up without touching anything.
TEST(GitHooks, AHeldLockIsWaitedForThenNamed) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  const fs::path hooks = dir / "r/.git/hooks";
  write_with_mode(hooks / "post-merge", "#!/bin/sh\n", fs::perms::owner_all);
  const auto where = hooks_of(dir / "r");
  // flock treats a second open of the directory as a separate holder even in the same process, so
  // install sees the lock as taken.
  const int held = ::open(hooks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // A wait of 0 gives up at the first check, which is why the expected message says 0s.
  testenv::ScopedEnv no_wait("QUORVEL_HOOKS_LOCK_WAIT", "0");
  const std::string expected = "another quorvel-code is still changing the git hooks in " + hooks.string() +
                               " after 0s; set QUORVEL_HOOKS_LOCK_WAIT to wait longer";
  auto installed = git_hooks::install_all(where, "quorvel-code");
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error().chain(), expected);
  auto removed = git_hooks::uninstall_all(where);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().chain(), expected);
  // After giving up, both calls leave the hook and the missing hooks exactly as they were.
  EXPECT_EQ(testenv::read_file(hooks / "post-merge"), "#!/bin/sh\n");
  EXPECT_FALSE(fs::exists(hooks / "post-checkout"));

  ::close(held);
  EXPECT_TRUE(git_hooks::install_all(where, "quorvel-code").ok());
}

// What a killed enable leaves beside the hooks (a temporary copy of one of
// our scripts) goes when the hooks are next written or removed; files that
// only share the name, or only the marker, stay.
TEST(GitHooks, LeftoversOfAKilledEnableAreTakenOut) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  const fs::path hooks = dir / "r/.git/hooks";
  const auto where = hooks_of(dir / "r");
  const std::string ours = git_hooks::hook_script("post-merge", "/opt/q");
  struct Case {
    std::string name;
    std::string content;  // "->" followed by a target: a link
    bool removed;
  };
  // By this table, a single number after ".tmp-" counts as a temporary name, while "x", a name
  // outside kHookNames, a link, and a file without the marker all stay. The cut-short copy keeps
  // 60 bytes; the shebang line (20) and the marker line (23) end at byte 43, so the marker
  // survives. Its post-merge content under a post-checkout name shows the name and the marker are
  // checked independently.
  const Case cases[] = {
      {"post-merge.tmp-4242-0", ours, true},
      {"post-rewrite.tmp-17", git_hooks::hook_script("post-rewrite", "/opt/q"), true},
      {"post-checkout.tmp-9-12", ours.substr(0, 60), true},  // a write cut short
      {"post-merge.tmp-5-6", "#!/bin/sh\necho mine\n", false},
      {"post-merge.bak", ours, false},
      {"post-merge.tmp-x", ours, false},
      {"pre-commit.tmp-1-2", ours, false},
      {"post-merge.tmp-3-4", "->post-merge.bak", false},
  };
  // The same table runs once through enable and once through disable, and the case files are
  // removed in between.
  for (const bool enable : {true, false}) {
    for (const auto& c : cases) {
      if (c.content.starts_with("->")) {
        fs::create_symlink(c.content.substr(2), hooks / c.name);
      } else {
        write_with_mode(hooks / c.name, c.content, fs::perms::owner_all);
      }
    }
    if (enable) {
      ASSERT_TRUE(git_hooks::install_all(where, "/opt/q").ok());
    } else {
      ASSERT_TRUE(git_hooks::uninstall_all(where).ok());
    }
    for (const auto& c : cases) {
      EXPECT_EQ(fs::exists(fs::symlink_status(hooks / c.name)), !c.removed) << (enable ? "enable " : "disable ") << c.name;
      if (!c.removed && !c.content.starts_with("->")) {
        EXPECT_EQ(testenv::read_file(hooks / c.name), c.content) << c.name;
      }
    }
    for (const auto& c : cases) fs::remove(hooks / c.name);
  }
}

// A wait too long for the clock is one without end: enable waits for the
// holder instead of giving up at once.
TEST(GitHooks, AHugeWaitLastsUntilTheHolderIsDone) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  const fs::path hooks = dir / "r/.git/hooks";
  const auto where = hooks_of(dir / "r");
  // 18446744073709551615 is the largest uint64_t. Both values are too large to add to the clock
  // without overflow, and install must still wait rather than give up at once.
  for (const char* wait : {"10000000000", "18446744073709551615"}) {
    const int held = ::open(hooks.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    testenv::ScopedEnv long_wait("QUORVEL_HOOKS_LOCK_WAIT", wait);
    auto installed = std::async(std::launch::async, [&] { return git_hooks::install_all(where, "quorvel-code"); });
    // Held for a while, or until the install gave up (which it must not).
    (void)installed.wait_for(std::chrono::seconds(2));
    ::close(held);
    const auto result = installed.get();
    EXPECT_TRUE(result.ok()) << wait << ": " << result.error().chain();
  }
}

TEST(GitHooks, UninstallWithoutHooksIsAbsentThreeTimes) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  // With the directory gone it cannot be opened for locking, so removal runs unlocked and finds
  // every hook absent.
  fs::remove_all(dir / "r/.git/hooks");
  auto removal = git_hooks::uninstall_all(hooks_of(dir / "r"));
  ASSERT_TRUE(removal.ok());
  for (const auto& r : *removal) EXPECT_EQ(r.removal, GitHookRemoval::absent) << r.name;
  // Installing creates the missing directory.
  auto report = git_hooks::install_all(hooks_of(dir / "r"), "quorvel-code");
  ASSERT_TRUE(report.ok());
  ASSERT_EQ(report->size(), 3u);
  for (const auto& r : *report) EXPECT_EQ(r.status, GitHookStatus::installed) << r.name;
}

// A relative core.hooksPath resolves against the working tree. SHARED is replaced by an absolute
// directory outside the repository.
TEST(GitHooks, HooksGoWhereGitRunsThem) {
  struct Case {
    std::string name;
    std::optional<std::string> hooks_path;  // core.hooksPath
    std::string expected;                   // relative to the temporary directory
    bool ours;
  };
  const Case cases[] = {
      {"default", std::nullopt, "r/.git/hooks", true},
      {"in the git directory", ".git/custom-hooks", "r/.git/custom-hooks", true},
      {"in the working tree", ".githooks", "r/.githooks", false},
      {"shared by every repository", "SHARED", "shared-hooks", false},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    testenv::init_repo(dir / "r");
    if (c.hooks_path) {
      const std::string value = *c.hooks_path == "SHARED" ? (dir / "shared-hooks").string() : *c.hooks_path;
      testenv::git(dir / "r", {"config", "core.hooksPath", value});
    }
    const auto where = hooks_of(dir / "r");
    EXPECT_EQ(where.path, dir / c.expected) << c.name;
    EXPECT_EQ(where.ours, c.ours) << c.name;
    auto report = git_hooks::install_all(where, "quorvel-code");
    ASSERT_TRUE(report.ok()) << c.name;
    // A directory that is not ours gets no results and no writes, and the default hooks directory
    // stays untouched.
    EXPECT_EQ(report->size(), c.ours ? 3u : 0u) << c.name;
    EXPECT_EQ(git_hooks::is_ours(dir / c.expected / "post-merge"), c.ours) << c.name;
    EXPECT_FALSE(fs::exists(dir / "r/.git/hooks/post-merge") && c.expected != "r/.git/hooks") << c.name;
  }
}

TEST(GitHooks, LinkedWorktreeUsesTheSharedHooks) {
  testenv::TempDir dir;
  testenv::init_repo(dir / "r");
  testenv::git(dir / "r", {"worktree", "add", "-q", (dir / "wt").string()});
  // From a linked worktree, git's hooks path and common directory both lead into the main
  // repository's .git, so its hooks are the ones written.
  const auto where = hooks_of(dir / "wt");
  EXPECT_EQ(where.path, dir / "r/.git/hooks");
  EXPECT_TRUE(where.ours);
  ASSERT_TRUE(git_hooks::install_all(where, "quorvel-code").ok());
  EXPECT_TRUE(git_hooks::is_ours(dir / "r/.git/hooks/post-checkout"));
}

TEST(GitHooks, ScriptShape) {
  const std::string merge = git_hooks::hook_script("post-merge", "/opt/q/quorvel-code");
  const std::string checkout = git_hooks::hook_script("post-checkout", "/opt/q/quorvel-code");
  // The marker must be the second line, right after the shebang.
  EXPECT_TRUE(merge.starts_with("#!/usr/bin/env bash\n# quorvel-code-hook v1\n"));
  EXPECT_NE(merge.find("\nquorvel='/opt/q/quorvel-code'\n"), std::string::npos);
  // Only the post-checkout guard reads the third argument. Git passes 0 there for a file checkout,
  // as opposed to a branch switch.
  EXPECT_EQ(merge.find("\"$3\""), std::string::npos);
  EXPECT_NE(checkout.find("if [ \"${3:-}\" = \"0\" ]; then"), std::string::npos);
  EXPECT_TRUE(merge.ends_with("  exec \"$prev\" \"$@\"\nfi\nexit 0\n"));
  EXPECT_EQ(merge.find("@PROGRAM@"), std::string::npos);
  EXPECT_EQ(checkout.find("@GUARD@"), std::string::npos);
  // The program path is one inert shell word, whatever it holds.
  EXPECT_NE(git_hooks::hook_script("post-merge", "/x/it's $(id) `id` \"q\"/q")
                .find("\nquorvel='/x/it'\\''s $(id) `id` \"q\"/q'\n"),
            std::string::npos);
}

}  // namespace
