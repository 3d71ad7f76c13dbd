#include "wm/wm_pending.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The bytes of request lines still arriving tell the daemon that memory is
// on hand; once a line has ended, whatever became of it, they are gone.
TEST(WmPendingSet, TheBytesOfALineCountUntilItEndsWhateverBecomesOfIt) {
  struct Case {
    std::string name;
    std::string first;  // sent, then read
    std::string rest;   // sent after the first is counted
    bool leave;         // the peer closes after `rest`
    size_t counted;     // the bytes counted after `first`
  };
  const Case cases[] = {
      {"a whole line", "{\"cmd\":", "\"ping\"}\n", false, 7},
      {"a line whose peer leaves", "{\"cmd\":\"pi", "", true, 10},
      {"a line too long to keep", std::string(100, 'x'), std::string(100, 'x') + "\n", false, 100},
  };
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<char> buf(1 << 16);
  for (const Case& c : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    wm_pending::PendingSet pending(epoll_fd, std::chrono::minutes(1), 150);
    ASSERT_TRUE(pending.add(pair[0]));
    ASSERT_EQ(::write(pair[1], c.first.data(), c.first.size()), static_cast<ssize_t>(c.first.size()));
    EXPECT_FALSE(pending.read(pair[0], buf)) << c.name;
    EXPECT_EQ(pending.bytes(), c.counted) << c.name;
    if (!c.rest.empty()) {
      ASSERT_EQ(::write(pair[1], c.rest.data(), c.rest.size()), static_cast<ssize_t>(c.rest.size()));
    }
    if (c.leave) ::close(pair[1]);
    const auto read = pending.read(pair[0], buf);
    EXPECT_TRUE(read.has_value()) << c.name << ": the line has ended";
    EXPECT_EQ(pending.bytes(), 0u) << c.name;
    if (read && read->fd >= 0) ::close(read->fd);
    if (!c.leave) ::close(pair[1]);
  }
  // And one that never ends, past its deadline.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  wm_pending::PendingSet pending(epoll_fd, std::chrono::minutes(1), 150);
  ASSERT_TRUE(pending.add(pair[0]));
  ASSERT_EQ(::write(pair[1], "{\"cmd\"", 6), 6);
  EXPECT_FALSE(pending.read(pair[0], buf));
  EXPECT_EQ(pending.bytes(), 6u);
  EXPECT_EQ(pending.expire(wm_pending::Clock::now() + std::chrono::minutes(2)), 1u);
  EXPECT_EQ(pending.bytes(), 0u);
  ::close(pair[1]);
  ::close(epoll_fd);
}

}  // namespace
