#include "wm/wm_pending.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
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
    wm_pending::PendingSet pending(epoll_fd, std::chrono::minutes(1), 150, 1 << 20);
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
  wm_pending::PendingSet pending(epoll_fd, std::chrono::minutes(1), 150, 1 << 20);
  ASSERT_TRUE(pending.add(pair[0]));
  ASSERT_EQ(::write(pair[1], "{\"cmd\"", 6), 6);
  EXPECT_FALSE(pending.read(pair[0], buf));
  EXPECT_EQ(pending.bytes(), 6u);
  EXPECT_EQ(pending.expire(wm_pending::Clock::now() + std::chrono::minutes(2)), 1u);
  EXPECT_EQ(pending.bytes(), 0u);
  ::close(pair[1]);
  ::close(epoll_fd);
}

// Request lines still arriving hold at most the bound together, besides
// the first 4 KiB of each: a line that needs more past it is not read on
// (nor reported by epoll, which would spin on it), while a short request
// is read, taking no memory; once a line ends, the lines that wait are
// read on.
TEST(WmPendingSet, LinesHoldAtMostTheBoundTogetherAndTheOthersWaitForRoom) {
  using wm_pending::PendingSet;
  constexpr size_t kBound = 64 << 10;
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<char> buf(1 << 16);
  PendingSet pending(epoll_fd, std::chrono::minutes(1), 1 << 20, kBound);
  const auto connected = [&] {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(pending.add(pair[0]));
    return std::pair<int, int>(pair[0], pair[1]);
  };
  const auto reported = [&] {
    std::vector<int> fds;
    epoll_event events[8];
    const int n = ::epoll_wait(epoll_fd, events, 8, 0);
    for (int i = 0; i < n; ++i) fds.push_back(events[i].data.fd);
    return fds;
  };
  // Three lines of 40 KiB that have not ended, read in turn.
  std::vector<std::pair<int, int>> lines;
  const std::string part(40 << 10, 'x');
  for (int i = 0; i < 3; ++i) {
    lines.push_back(connected());
    ASSERT_EQ(::write(lines.back().second, part.data(), part.size()), static_cast<ssize_t>(part.size()));
    for (int k = 0; k < 4; ++k) EXPECT_FALSE(pending.read(lines.back().first, buf));
  }
  EXPECT_FALSE(pending.waits_for_room(lines[0].first));
  EXPECT_TRUE(pending.waits_for_room(lines[1].first));
  EXPECT_TRUE(pending.waits_for_room(lines[2].first));
  EXPECT_EQ(pending.bytes(), part.size() + 2 * PendingSet::kFirstBytes);
  EXPECT_LE(pending.held(), kBound + 2 * PendingSet::kFirstBytes);
  EXPECT_EQ(reported(), std::vector<int>{}) << "the waiting lines still have bytes to read";

  // A short request is read all the same.
  const auto [ping, ping_peer] = connected();
  const std::string line = "{\"cmd\":\"ping\"}\n";
  ASSERT_EQ(::write(ping_peer, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  const size_t held = pending.held();
  const auto read = pending.read(ping, buf);
  ASSERT_TRUE(read && read->fd == ping);
  EXPECT_EQ(read->line, line);
  EXPECT_EQ(pending.held(), held) << "a line that comes whole at once takes no memory of its own";
  ::close(ping);
  ::close(ping_peer);

  // The first line ends: the others are read on.
  ASSERT_EQ(::write(lines[0].second, "\n", 1), 1);
  const auto ended = pending.read(lines[0].first, buf);
  ASSERT_TRUE(ended && ended->fd == lines[0].first);
  ::close(ended->fd);
  auto waiting = reported();
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<int>{lines[1].first, lines[2].first}));
  EXPECT_FALSE(pending.read(lines[1].first, buf));
  EXPECT_GT(pending.bytes(), 2 * PendingSet::kFirstBytes);
  for (const auto& [ours, theirs] : lines) ::close(theirs);
  ::close(epoll_fd);
}

}  // namespace
