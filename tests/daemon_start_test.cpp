// Starting the workload daemon from the cache directory as it is found: a
// log that is not a file, files planted where the daemon's own should be,
// a cache directory others may write to, and none at all. Commands say
// what is wrong; the hook roads stay silent and never wait.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
namespace fs = std::filesystem;

// Each hook road as agents and the shell shim run it, with the daemon
// warm-up that comes before every one of them.
struct HookRun {
  std::vector<std::string> args;
  std::optional<std::string> input;
};
const HookRun kHookRoads[] = {
    {{"claude-hook"}, R"({"tool_name":"Grep","tool_input":{"pattern":"x"},"tool_response":{}})"},
    {{"codex-hook"}, R"({"tool_name":"Bash","tool_input":{"command":"rg x"},"tool_response":"a.py:1:x"})"},
    {{"rg-shim", "--pattern", "x", "--exit-code", "0"}, "a.py:1:x\n"},
    {{"post-grep"}, R"({"output":{"matches":[]}})"},
    {{"query", "a.py"}, std::nullopt},
};

TEST(DaemonStart, AFifoAtTheLogHoldsUpNoHookRoad) {
  DaemonUser user;
  user.set_env("QUORVEL_SKIP_DAEMON_WARM", std::nullopt);
  fs::create_directories(user.cache());
  const fs::path log = user.cache() / "wm.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  for (const auto& road : kHookRoads) {
    const auto o = testenv::run_cli({road.args, user.env(), road.input, user.root().string()});
    EXPECT_FALSE(o.timed_out) << road.args[0];
    EXPECT_TRUE(o.exited) << road.args[0];
  }
  // The warm-up started a daemon all the same, its output discarded, and
  // the FIFO is left as it was.
  EXPECT_TRUE(user.wait_until_answering());
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(DaemonStart, PlantedFilesAreNamedAsTheReason) {
  DaemonUser user;
  const std::string cache = user.cache().string();
  struct Case {
    std::string planted;  // "wm.sock" or "wm.lock"
    bool directory;
    std::string reason;
  };
  const Case cases[] = {
      {"wm.sock", false,
       "binding wm socket: " + cache + "/wm.sock exists and is not a socket; it is left as it is (move it away to "
       "start the daemon)"},
      {"wm.lock", true, "opening " + cache + "/wm.lock: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(user.cache());
    fs::create_directories(user.cache());
    const fs::path planted = user.cache() / c.planted;
    if (c.directory) {
      fs::create_directory(planted);
    } else {
      testenv::write_file(planted, "keep me");
    }
    const auto o = user.run({"workloads", "status"});
    EXPECT_EQ(o.code, 1) << c.planted;
    EXPECT_EQ(o.out, "") << c.planted;
    EXPECT_EQ(o.err, "quorvel-code workloads: wm daemon did not start: " + c.reason + "\n") << c.planted;
    EXPECT_NE(testenv::read_file(user.cache() / "wm.log").find("quorvel-code daemon: " + c.reason + "\n"),
              std::string::npos)
        << c.planted;
    EXPECT_TRUE(c.directory ? fs::is_directory(planted) : testenv::read_file(planted) == "keep me") << c.planted;
  }
  // A FIFO at the lock is refused without waiting on it.
  fs::remove_all(user.cache());
  fs::create_directories(user.cache());
  ASSERT_EQ(::mkfifo((user.cache() / "wm.lock").c_str(), 0600), 0);
  const auto o = user.run({"daemon", "run"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "quorvel-code daemon: " + cache +
                       "/wm.lock is not a regular file; it is left as it is (move it away to start the daemon)\n");
}

// The cache directory is where the daemon's socket is found: one that
// others may write to, or none at all, is not used. Commands say so; the
// hook roads stay silent, start nothing and write nothing.
TEST(DaemonStart, UnfitOrMissingCacheDirectoryIsNotUsed) {
  DaemonUser user;
  user.set_env("QUORVEL_SKIP_DAEMON_WARM", std::nullopt);
  fs::create_directories(user.cache());
  ::chmod(user.cache().c_str(), 0777);
  const std::string open_reason = "the cache directory " + user.cache().string() +
                                  " is writable by other users (mode 0777); refusing to use it (chmod go-w " +
                                  user.cache().string() + ")";
  const fs::path work = user.root() / "work";
  fs::create_directories(work);
  testenv::EnvChanges no_cache = user.env();
  for (auto& [name, value] : no_cache) {
    if (name == "HOME" || name == "QUORVEL_CACHE_DIR") value = std::nullopt;
  }
  const std::string none_reason = "no cache directory: HOME and QUORVEL_CACHE_DIR are both unset (set one of them)";
  struct Setting {
    const char* name;
    testenv::EnvChanges env;
    std::string reason;
  };
  const Setting settings[] = {{"open", user.env(), open_reason}, {"none", no_cache, none_reason}};
  for (const auto& s : settings) {
    const auto run = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
      return testenv::run_cli({std::move(args), s.env, std::move(input), work.string()});
    };
    struct Refused {
      std::vector<std::string> args;
      std::string prefix;
    };
    const Refused refused[] = {{{"workloads", "status"}, "quorvel-code workloads: "},
                               {{"daemon", "run"}, "quorvel-code daemon: "},
                               {{"daemon", "ping"}, "quorvel-code daemon: "}};
    for (const auto& r : refused) {
      const auto o = run(r.args);
      EXPECT_EQ(o.code, 1) << s.name << " " << r.args[1];
      EXPECT_EQ(o.err, r.prefix + s.reason + "\n") << s.name << " " << r.args[1];
    }
    for (const auto& road : kHookRoads) {
      const auto o = run(road.args, road.input);
      EXPECT_FALSE(o.timed_out) << s.name << " " << road.args[0];
      EXPECT_EQ(o.err, "") << s.name << " " << road.args[0];
    }
    const auto priming = run({"session-priming-claude"});
    EXPECT_EQ(priming.code, 0) << s.name;
    EXPECT_EQ(priming.err, "") << s.name;
  }
  EXPECT_TRUE(fs::is_empty(user.cache())) << "nothing was started or written in the open cache directory";
  EXPECT_TRUE(fs::is_empty(work)) << "nothing was written in the working directory";
}

}  // namespace
