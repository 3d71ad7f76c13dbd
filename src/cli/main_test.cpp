/*
 * Tests the program entry in two ways. The entry tests run the built program through
 * testenv::run_cli with an isolated environment and judge it by its output, its exit status and
 * the files it leaves behind. The other tests call large_build_tunables and run_migrations
 * directly. The Migrations fixture points QUORVEL_CACHE_DIR at a temporary directory, so
 * state::load and state::save use its state.json, and it records each step's name in `ran` as the
 * step runs.
 */
#include "cli/main.hpp"

#include <gtest/gtest.h>

#include "support/state.hpp"
#include "testenv/test_env.hpp"
#include "testenv/wm_daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;

// The version line and the usage text, byte for byte.
const std::string kUsage = testenv::read_file(fs::path(QUORVEL_SOURCE_DIR) / "tests/data/usage.txt");

// Usage cases expect status 2 and the full usage text on standard error. "VERSION" shows that
// command words match case-sensitively, and "--version extra" shows that cmd_version ignores what
// follows it.
TEST(Entry, ArgumentsToOutputAndExitStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    bool usage;
    int code;
  };
  const Case cases[] = {
      {{"-V"}, "quorvel-code 0.20.0\n", false, 0},
      {{"version"}, "quorvel-code 0.20.0\n", false, 0},
      {{"--version", "extra"}, "quorvel-code 0.20.0\n", false, 0},
      {{}, "", true, 2},
      {{"-v"}, "", true, 2},
      {{"-h"}, "", true, 2},
      {{"help"}, "", true, 2},
      {{"--help"}, "", true, 2},
      {{"frobnicate"}, "", true, 2},
      {{"VERSION"}, "", true, 2},
  };
  testenv::TempDir dir;
  for (const auto& c : cases) {
    auto env = testenv::isolated_env(dir.path());
    // Migrations still run here, but with the warm-up off no daemon outlives the case.
    env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    const auto r = testenv::run_cli({c.args, env, std::nullopt, ""});
    const std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    if (c.usage) {
      EXPECT_EQ(r.err, kUsage) << label;
    } else {
      EXPECT_EQ(r.err, "") << label;
    }
  }
}

// A worked trace: 1 << 20 bytes is at least the 32768-byte threshold and "[madvise]" is in the
// mode, so an unset variable yields just the heap setting. "glibc.malloc.arena_max=2" gets the
// setting appended after a colon. A mode of "" has neither "[madvise]" nor "[always]", so it
// yields nullopt. Any value already naming glibc.malloc.hugetlb, the heap setting included, also
// yields nullopt.
TEST(Entry, OnlyALargeBuildRunsWithItsHeapInHugePages) {
  const std::string heap = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432";
  const std::string madvise = "always [madvise] never\n";
  const std::vector<std::string> build = {"build", "--repo-path", "r", "--out-dir", "o"};
  struct Case {
    std::vector<std::string> args;
    int64_t index_bytes;
    std::optional<std::string> tunables;
    std::string mode;
    std::optional<std::string> wanted;
  };
  const Case cases[] = {
      {build, 1 << 20, std::nullopt, madvise, heap},
      {build, 1 << 20, "", madvise, heap},
      {build, 1 << 20, "glibc.malloc.arena_max=2", madvise, "glibc.malloc.arena_max=2:" + heap},
      {build, 1 << 20, std::nullopt, "[always] madvise never\n", heap},
      // A small tree, no git index, huge pages off or unknown.
      {build, 4096, std::nullopt, madvise, std::nullopt},
      {build, -1, std::nullopt, madvise, std::nullopt},
      {build, 1 << 20, std::nullopt, "always madvise [never]\n", std::nullopt},
      {build, 1 << 20, std::nullopt, "", std::nullopt},
      // The caller chose, or this is the second start.
      {build, 1 << 20, "glibc.malloc.hugetlb=0", madvise, std::nullopt},
      {build, 1 << 20, heap, madvise, std::nullopt},
      // Another command.
      {{"status"}, 1 << 20, std::nullopt, madvise, std::nullopt},
      {{}, 1 << 20, std::nullopt, madvise, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::large_build_tunables(c.args, c.index_bytes, c.tunables, c.mode), c.wanted)
        << (c.args.empty() ? "(none)" : c.args[0]) << " " << c.index_bytes << " " << c.tunables.value_or("(unset)")
        << " " << c.mode;
  }
}

// A corrupt state.json makes reading it print a warning containing "is unreadable", and the
// warning is taken as the sign that migrations ran. The cases show that
// QUORVEL_SKIP_MIGRATIONS="true" does not skip them, while "1" does.
TEST(Entry, MigrationChainRunsOnlyForCommandsThatNeedIt) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> skip;
    bool reads_state;
  };
  const Case cases[] = {
      {{}, std::nullopt, true},
      {{"frobnicate"}, std::nullopt, true},
      {{"frobnicate"}, "true", true},
      {{"frobnicate"}, "1", false},
      {{"-V"}, std::nullopt, false},
      {{"help"}, std::nullopt, false},
      {{"claude-hook"}, std::nullopt, false},
      {{"daemon", "ping"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    testenv::write_file(dir / "cache/state.json", "{not json");
    auto env = testenv::isolated_env(dir.path());
    env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", "1");
    env.emplace_back("QUORVEL_SKIP_MIGRATIONS", c.skip);
    const auto r = testenv::run_cli({c.args, env, std::string(), ""});
    const bool warned = r.err.find("is unreadable") != std::string::npos;
    EXPECT_EQ(warned, c.reads_state) << (c.args.empty() ? "(none)" : c.args[0]) << " " << c.skip.value_or("");
  }
}

// The cases show that "--" ends the scan for --help, so "build -- --help" still warms. "install",
// "uninstall", "telemetry-emit", "daemon" and "-V" are exempt by their first word.
TEST(Entry, DaemonWarmUpStartsADaemonUnlessExempt) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> skip;
    bool warms;
  };
  const Case cases[] = {
      {{}, std::nullopt, true},
      {{"frobnicate"}, std::nullopt, true},
      {{"claude-hook"}, std::nullopt, true},
      {{"build", "--", "--help"}, std::nullopt, true},
      {{"frobnicate"}, "yes", true},
      {{"frobnicate"}, "1", false},
      {{"enable", "--help"}, std::nullopt, false},
      {{"query", "x", "-h"}, std::nullopt, false},
      {{"install", "--bogus"}, std::nullopt, false},  // fails before its own daemon step
      {{"uninstall"}, std::nullopt, false},
      {{"telemetry-emit"}, std::nullopt, false},
      {{"daemon", "ping"}, std::nullopt, false},
      {{"-V"}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    auto env = testenv::isolated_env(dir.path());
    env.emplace_back("QUORVEL_SKIP_MIGRATIONS", "1");
    env.emplace_back("QUORVEL_SKIP_DAEMON_WARM", c.skip);
    (void)testenv::run_cli({c.args, env, std::string(), ""});
    // Starting a daemon opens its log in the cache directory before the start.
    EXPECT_EQ(fs::exists(dir / "cache/wm.log"), c.warms) << (c.args.empty() ? "(none)" : c.args[0]);
    // Stops the started daemon so it does not keep running against the removed temporary
    // directory.
    if (c.warms) testenv::stop_daemon_at(dir / "cache/wm.sock");
  }
}

class Migrations : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  testenv::ScopedEnv cache{"QUORVEL_CACHE_DIR", dir.path().string()};
  std::vector<std::string> ran;

  // The step's lambda captures this, so a Migration built here must not be run after the fixture
  // is gone. A step built with ok false records its name, then fails with "disk on fire".
  cli::Migration step(const std::string& name, uint32_t from, uint32_t to, bool ok = true) {
    return {name,
            [this, name, ok]() -> support::Status {
              ran.push_back(name);
              if (!ok) return support::Error("disk on fire");
              return {};
            },
            from, to};
  }
  std::vector<cli::Migration> table() { return {step("a", 0, 1), step("b", 1, 2), step("c", 2, 3)}; }
  void store(const std::string& content) { testenv::write_file(dir / "state.json", content); }
  std::string stored() { return testenv::read_file(dir / "state.json"); }
};

// Each case starts from the stored version. No file means version 0, so a, b and c all run.
// Version 1 runs b and c. At version 3 or 7 every step's from is below the version, so nothing
// runs and nothing is saved, since the version never moved.
TEST_F(Migrations, WalksFromTheStoredVersion) {
  struct Case {
    std::optional<std::string> content;
    std::vector<std::string> ran;
    std::string after;  // "" when the file must be left as it was
  };
  // The file as saved, with "x" gone: the expected text holds only schemaVersion and enabledRepos.
  const std::string v3 = "{\n  \"schemaVersion\": 3,\n  \"enabledRepos\": []\n}\n";
  const Case cases[] = {
      {std::nullopt, {"a", "b", "c"}, v3},
      {"{\"schemaVersion\":1,\"x\":1}", {"b", "c"}, v3},
      {"{\"schemaVersion\":3,\"x\":1}", {}, ""},
      {"{\"schemaVersion\":7,\"x\":1}", {}, ""},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(dir / "state.json", ec);
    if (c.content) store(*c.content);
    ran.clear();
    testing::internal::CaptureStderr();
    cli::run_migrations(table());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ran, c.ran) << c.content.value_or("(none)");
    // An empty `after` means the file must still hold what the case stored.
    EXPECT_EQ(stored(), c.after.empty() ? *c.content : c.after);
  }
}

// Step a moves the version to 1, b fails, and the walk stops there. Version 1 is saved and c never
// runs.
TEST_F(Migrations, FailingStepKeepsEarlierProgress) {
  std::vector<cli::Migration> t = {step("a", 0, 1), step("b", 1, 2, false), step("c", 2, 3)};
  testing::internal::CaptureStderr();
  cli::run_migrations(t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvel-code: migration 'b' (v1\xE2\x86\x92v2) failed: disk on fire; will retry on next invocation\n");
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(state::load().schemaVersion, 1u);

  // Next run retries from version 1; a failure there rewrites nothing.
  const std::string before = stored();
  ran.clear();
  testing::internal::CaptureStderr();
  cli::run_migrations(t);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran, (std::vector<std::string>{"b"}));
  // On the retry the walk starts at 1 and b fails at once, so the version never moves and the file
  // is not rewritten.
  EXPECT_EQ(stored(), before);
}

// After a the version is 1, but the next step's from is 2. The walk reports the gap, naming that
// step's to of 3, and saves version 1.
TEST_F(Migrations, GapInTheTableStopsTheWalk) {
  std::vector<cli::Migration> t = {step("a", 0, 1), step("c", 2, 3)};
  testing::internal::CaptureStderr();
  cli::run_migrations(t);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "quorvel-code: migration chain broken at v1 \xE2\x86\x92 v3 (no migration with from=1); skipping remaining\n");
  EXPECT_EQ(state::load().schemaVersion, 1u);
}

// The middle step saves state.json itself. run_migrations reloads the file before it writes the
// version, so the registered repo survives next to version 3.
TEST_F(Migrations, VersionSaveKeepsWhatAStepStored) {
  store("{\"schemaVersion\":1}");
  std::vector<cli::Migration> t = {
      step("a", 0, 1),
      {"register",
       []() -> support::Status {
         state::QuorvelState s = state::load();
         state::add_repo(s, "/repo/registered");
         return state::save(s);
       },
       1, 2},
      step("c", 2, 3)};
  cli::run_migrations(t);
  const auto after = state::load();
  EXPECT_EQ(after.schemaVersion, 3u);
  EXPECT_EQ(after.enabledRepos, std::vector<std::string>{"/repo/registered"});
}

// The cache path now lies below dir/state.json, which store makes a regular file. Loading
// therefore finds no state, all steps run, and only the final save fails, which is reported as a
// warning with that prefix and ending.
TEST_F(Migrations, UnsavableStateIsAWarningOnly) {
  testenv::ScopedEnv bad("QUORVEL_CACHE_DIR", (dir / "state.json/sub").string());
  store("x");  // state.json is a file, so the cache below it cannot be made
  testing::internal::CaptureStderr();
  cli::run_migrations(table());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("quorvel-code: warning: could not persist state (", 0), 0u) << err;
  EXPECT_NE(err.find("); migrations may rerun next invocation (still safe \xE2\x80\x94 they're idempotent)\n"),
            std::string::npos);
}

}  // namespace
