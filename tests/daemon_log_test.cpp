// The workload daemon's log, wm.log, stays bounded: a line said again and
// again (a peer that leaves mid-line, thousands of times) is written once a
// second with the count of its repeats, a log past its size moves to
// wm.log.1, and neither passes its size by more than a line, whoever in the
// daemon writes; a size out of range is refused with a warning; a wm.log
// that is not a regular file the user can write is never followed, and is
// said by the command that started the daemon and by `status`. A real
// daemon on a temporary cache directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "support/json.hpp"
#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
using testenv::log_of;
namespace fs = std::filesystem;

TEST(DaemonLog, PeersLeavingMidLineAddAFewLinesAndAFullLogIsRotated) {
  constexpr size_t kPeers = 2000;
  DaemonUser user;
  // A log already past the size the daemon is given: it moves aside when
  // the daemon takes it up.
  fs::create_directories(user.cache());
  std::string old;
  while (old.size() < 10000) old += "an older line of the log\n";
  testenv::write_file(user.cache() / "wm.log", old);
  testenv::serve(user, "v1", {{{"id", "a"}}}, {"QUORVEL_WM_LOG_BYTES=8192"});
  ASSERT_TRUE(fs::exists(user.cache() / "wm.log.1")) << "the full log was not rotated";
  EXPECT_EQ(testenv::read_file(user.cache() / "wm.log.1"), old);
  const auto logged = [&] {
    std::error_code ec;
    const auto older = fs::file_size(user.cache() / "wm.log.1", ec);
    return fs::file_size(user.cache() / "wm.log") + (ec ? 0 : older);
  };
  const size_t before = logged();
  for (int round = 0; round < 3; ++round) {
    // Each peer sends half a request line and leaves: the daemon's reply
    // finds no one.
    for (size_t i = 0; i < kPeers; ++i) {
      const int fd = testenv::connect_unix(user.socket());
      ASSERT_GE(fd, 0) << "peer " << i;
      testenv::send_bytes(fd, "{\"cmd\":\"sta");
      ::close(fd);
    }
    ASSERT_EQ(testenv::exchange(user.socket(), "{\"cmd\":\"ping\"}\n"), "{\"exit\":0,\"stdout\":\"pong\"}\n");
  }
  const size_t grown = logged() - before;
  EXPECT_LE(grown, 4096u) << log_of(user);
  EXPECT_EQ(testenv::read_file(user.cache() / "wm.log.1"), old) << "rotated again";
}

// Thousands of distinct lines, written by the sync (each workload whose id
// cannot name a file is said on a line of its own), under a small limit:
// each log passes it by one line at most.
TEST(DaemonLog, NoLogPassesItsSizeByMoreThanALine) {
  constexpr size_t kLimit = 4096;
  std::vector<json::Value> workloads = {{{"id", "ok"}}};
  for (int i = 0; i < 3000; ++i) workloads.push_back({{"id", "bad\x01-" + std::to_string(i)}});
  DaemonUser user;
  const fs::path topology = user.root() / "topology.json";
  testenv::replace_file(topology, testenv::topology_text("v1", workloads));
  testenv::write_file(user.cache() / "config.json", json::dump(json::Value{{"mockTopologyPath", topology.string()}}));
  testenv::start_logging(user, {"QUORVEL_WM_LOG_BYTES=" + std::to_string(kLimit)});
  ASSERT_TRUE(testenv::log_shows(user, "refresh: installed version=v1")) << log_of(user);
  size_t longest = 0;
  std::istringstream lines(log_of(user) + testenv::read_file(user.cache() / "wm.log.1"));
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size() + 1);
  for (const char* name : {"wm.log", "wm.log.1"}) {
    EXPECT_LE(fs::file_size(user.cache() / name), kLimit + longest) << name;
  }
}

TEST(DaemonLog, ASizeOutOfRangeIsRefusedWithAWarning) {
  for (const std::string value : {"10G", "100", "99999999999", "-1"}) {
    DaemonUser user;
    testenv::serve(user, "v1", {{{"id", "a"}}}, {"QUORVEL_WM_LOG_BYTES=" + value});
    EXPECT_TRUE(testenv::log_shows(user, "quorvel-code wm: QUORVEL_WM_LOG_BYTES=" + value +
                                             " refused: the log's size is a number of bytes from 4096 to 1073741824; "
                                             "it keeps to 4194304\n"))
        << value << ": " << log_of(user);
  }
}

// The wm.log a user or a program left behind that cannot take the daemon's
// output: the daemon started for `workloads status` runs without a log, the
// thing there is left as it was (a link's target is not written), and the
// command that started it says so once, as every `status` after it does.
TEST(DaemonLog, AnUnfitLogIsNeverFollowedAndIsSaid) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& log, const fs::path& elsewhere)> plant;
    std::string why;
  };
  const Case cases[] = {
      {"a link to a file", [](const fs::path& log, const fs::path& elsewhere) {
         testenv::write_file(elsewhere, "");
         fs::create_symlink(elsewhere, log);
       }, "is a symbolic link, not a regular file"},
      {"a FIFO", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "is a FIFO, not a regular file"},
      {"a directory", [](const fs::path& log, const fs::path&) { fs::create_directories(log); },
       "is a directory, not a regular file"},
      {"a file the user cannot write", [](const fs::path& log, const fs::path&) {
         testenv::write_file(log, "");
         fs::permissions(log, fs::perms::owner_read);
       }, "cannot be written: Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.name == "a file the user cannot write" && ::geteuid() == 0) continue;  // permissions do not bind root
    DaemonUser user;
    user.set_env("QUORVEL_WM_CLIENT_WAIT_MS", "600000");
    const fs::path log = user.cache() / "wm.log";
    const fs::path elsewhere = user.root() / "elsewhere";
    fs::create_directories(user.cache());
    c.plant(log, elsewhere);
    const std::string warning = "quorvel-code: warning: " + log.string() + " " + c.why +
                                ": the workload daemon keeps no log (move it away, then run `quorvel-code daemon "
                                "shutdown`, to keep one)\n";
    const auto first = user.run({"workloads", "status"});
    EXPECT_EQ(first.code, 0) << c.name << ": " << first.err;
    EXPECT_EQ(first.err, warning) << c.name;
    const auto again = user.run({"workloads", "status"});
    EXPECT_EQ(again.code, 0) << c.name;
    EXPECT_EQ(again.err, warning) << c.name;
    EXPECT_TRUE(again.out.starts_with("current=")) << c.name;
    struct stat st {};
    ASSERT_EQ(::lstat(log.c_str(), &st), 0) << c.name;
    if (c.name == "a link to a file") {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(testenv::read_file(elsewhere), "") << "the link was followed";
    } else if (c.name == "a directory") {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(fs::is_empty(log));
    } else if (c.name == "a FIFO") {
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    }
    user.stop();
  }
}

}  // namespace
