#include "wm/wm_outbox.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

using std::chrono::milliseconds;

// How fast a peer reads is measured over a whole window, to the byte: a
// reply is judged only once it has been watched that long, and then it is
// hopeless when what is left of it (unsent, and unread in its socket) would
// not be read by its deadline at that rate; a peer that read nothing in the
// window never ends. The times are the test's own: no clock is waited on.
TEST(WmOutbox, AReplyIsHopelessOnceItsPeerCannotReadItInTimeOverAWholeWindow) {
  struct Case {
    std::string name;
    size_t read_per_window;  // bytes the peer reads between the first sample and the last
    std::chrono::seconds deadline;
    bool hopeless;
  };
  // About 1 MiB is left: at 1 KiB a second that is about 1,000 s.
  const Case cases[] = {
      {"reads nothing", 0, std::chrono::hours(1), true},
      {"1 KiB/s, an hour left", 1024, std::chrono::hours(1), false},
      {"1 KiB/s, a minute left", 1024, std::chrono::minutes(1), true},
      {"128 KiB/s, a minute left", 128 << 10, std::chrono::minutes(1), false},
  };
  const milliseconds window(1000);
  for (const Case& c : cases) {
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
      const auto start = wm_outbox::Clock::now();
      ASSERT_TRUE(outbox.add({pair[0], std::move(line), wm_socket::Deadline::fixed(c.deadline, start)}).ok());
      outbox.watch(true, start);
      EXPECT_FALSE(outbox.hopeless(window)) << c.name << ": not measured yet";
      std::string buf(std::max<size_t>(c.read_per_window / 4, 1), '\0');
      for (int quarter = 1; quarter <= 4; ++quarter) {
        if (c.read_per_window > 0) {
          // The socket holds a few hundred KiB at most: what is read here
          // comes out of it, and the outbox writes no more meanwhile.
          size_t got = 0;
          while (got < c.read_per_window / 4) {
            const ssize_t r = ::read(peer, buf.data(), c.read_per_window / 4 - got);
            ASSERT_GT(r, 0) << c.name;
            got += static_cast<size_t>(r);
          }
        }
        outbox.sample(start + quarter * window / 4, window);
        if (quarter < 4) {
          EXPECT_FALSE(outbox.hopeless(window)) << c.name << ": measured for less than a window";
        }
      }
      EXPECT_EQ(outbox.hopeless(window), c.hopeless ? std::optional<int>(pair[0]) : std::nullopt) << c.name;
      EXPECT_EQ(outbox.size(), 1u) << "judging is not dropping";
    }
    ::close(peer);
    ::close(epoll_fd);
  }
}

}  // namespace
