// The workload daemon's log, wm.log, stays bounded: a line said again and
// again (a peer that leaves mid-line, thousands of times) is written once a
// second with the count of its repeats, and a log past its size moves to
// wm.log.1. A real daemon on a temporary cache directory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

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

}  // namespace
