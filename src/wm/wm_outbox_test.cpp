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
// read goes down.
TEST(WmOutbox, APeerIsStalledOnlyWhileItReadsNoneOfWhatItsSocketHolds) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair), 0);
  const int peer = pair[1];
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  {
    wm_outbox::Outbox outbox(epoll_fd);
    wm_socket::SendBuffer line(std::string(1 << 20, 'x'));
    ASSERT_TRUE(line.send_some(pair[0]).ok());  // what the socket takes at once
    ASSERT_TRUE(outbox.add({pair[0], std::move(line), wm_socket::Deadline::fixed(std::chrono::hours(1))}).ok());
    const auto start = wm_outbox::Clock::now();
    const milliseconds stall(1000);

    EXPECT_FALSE(outbox.least_progressing_stalled(start, stall)) << "not waited long enough yet";
    EXPECT_TRUE(outbox.least_progressing_stalled(start + milliseconds(2000), stall)) << "nothing read";
    // It reads some, 4 KiB at a time, less than would let the daemon write.
    char buf[4096];
    for (int i = 0; i < 16; ++i) ASSERT_EQ(::read(peer, buf, sizeof buf), ssize_t{sizeof buf});
    EXPECT_FALSE(outbox.least_progressing_stalled(start + milliseconds(2000), stall)) << "it has read";
    EXPECT_FALSE(outbox.least_progressing_stalled(start + milliseconds(2500), stall)) << "it read half a stall ago";
    EXPECT_TRUE(outbox.least_progressing_stalled(start + milliseconds(3500), stall)) << "nothing read since";
    EXPECT_EQ(outbox.size(), 1u) << "judging is not dropping";
  }
  ::close(peer);
  ::close(epoll_fd);
}

}  // namespace
