#include "wm/wm_outbox.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using std::chrono::milliseconds;

// A peer that the daemon cannot write to again before it has read most of
// what its socket holds still counts as reading as long as what it has not
// read goes down, by however little: less than one of the kernel's pieces
// of 36 KiB, by which the kernel's own count goes down. Only a peer watched
// for the whole stall time, reading nothing, is stalled.
TEST(WmOutbox, APeerIsStalledOnlyOnceItHasReadNothingForTheStallTime) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  const int peer = pair[1];
  if (!wm_socket::UnixDiag().peer_of(pair[0])) {
    ::close(pair[0]);
    ::close(peer);
    GTEST_SKIP() << "the kernel's socket diagnostics cannot tell what a peer has read";
  }
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  {
    wm_outbox::Outbox outbox(epoll_fd);
    wm_socket::SendBuffer line(std::string(1 << 20, 'x'));
    ASSERT_TRUE(line.send_some(pair[0]).ok());  // what the socket takes at once
    ASSERT_TRUE(outbox.add({pair[0], std::move(line), wm_socket::Deadline::fixed(std::chrono::hours(1))}).ok());
    const auto start = wm_outbox::Clock::now();
    const milliseconds stall(1000);
    outbox.watch(true, start);

    EXPECT_FALSE(outbox.least_progressing_stalled(start + milliseconds(500), stall)) << "not waited long enough yet";
    EXPECT_TRUE(outbox.least_progressing_stalled(start + milliseconds(1500), stall)) << "nothing read";
    // It reads 1 KiB, which the kernel's own count does not show.
    char buf[1024];
    ASSERT_EQ(::read(peer, buf, sizeof buf), ssize_t{sizeof buf});
    EXPECT_FALSE(outbox.least_progressing_stalled(start + milliseconds(1500), stall)) << "it has read";
    EXPECT_FALSE(outbox.least_progressing_stalled(start + milliseconds(2000), stall)) << "it read half a stall ago";
    EXPECT_TRUE(outbox.least_progressing_stalled(start + milliseconds(2500), stall)) << "nothing read since";
    EXPECT_EQ(outbox.size(), 1u) << "judging is not dropping";
  }
  ::close(peer);
  ::close(epoll_fd);
}

}  // namespace
