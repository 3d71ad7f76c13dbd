#include "wm/wm_outbox.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using std::chrono::milliseconds;
using wm_outbox::Clock;

// A socket whose peer has not read what fills it.
struct FullSocket {
  FullSocket() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    const std::string piece(64 << 10, 'x');
    while (::send(fds[0], piece.data(), piece.size(), MSG_NOSIGNAL) > 0) {
    }
  }
  ~FullSocket() { ::close(fds[1]); }
  int ours() const { return fds[0]; }
  // Reads all the socket holds; how much.
  size_t drain() const {
    char buf[65536];
    size_t read = 0;
    for (ssize_t r; (r = ::recv(fds[1], buf, sizeof buf, MSG_DONTWAIT)) > 0;) read += static_cast<size_t>(r);
    return read;
  }
  bool closed_by_outbox() const {
    drain();
    char byte;
    return ::recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2];
};

std::unique_ptr<wm_reply::Reply> a_reply() {
  wm_protocol::Response r;
  r.out = "rest";
  return std::make_unique<wm_reply::Reply>(r);
}

// A client is closed once it has read nothing of its reply for the time-out
// counted from its last read, however long it has waited; one that reads
// now and then keeps its reply. The times are the test's own: no clock is
// waited on.
TEST(WmOutbox, AClientIsClosedOnlyOnceItHasReadNothingForTheTimeOut) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wm_outbox::Outbox outbox(epoll_fd, milliseconds(800));  // looked at every 100 ms
  const Clock::time_point t0 = Clock::now();
  FullSocket reader;
  FullSocket idle;
  ASSERT_TRUE(outbox.add(reader.ours(), 1, a_reply(), t0));
  ASSERT_TRUE(outbox.add(idle.ours(), 2, a_reply(), t0));
  EXPECT_EQ(outbox.expire(t0 + milliseconds(100)), 0u);
  ASSERT_GT(reader.drain(), 0u);  // read at about 500 ms
  EXPECT_EQ(outbox.expire(t0 + milliseconds(500)), 0u);
  EXPECT_EQ(outbox.expire(t0 + milliseconds(750)), 0u);
  // The idle client: 800 ms since it was last seen to read.
  EXPECT_EQ(outbox.expire(t0 + milliseconds(850)), 1u);
  EXPECT_FALSE(outbox.has(idle.ours()));
  EXPECT_TRUE(idle.closed_by_outbox());
  // The reader: 800 ms after its read.
  EXPECT_EQ(outbox.expire(t0 + milliseconds(1250)), 0u);
  EXPECT_TRUE(outbox.has(reader.ours()));
  EXPECT_EQ(outbox.expire(t0 + milliseconds(1350)), 1u);
  EXPECT_TRUE(reader.closed_by_outbox());
  EXPECT_TRUE(outbox.empty());
  ::close(epoll_fd);
}

// A reply waits until its socket has room, then is handed back whole.
TEST(WmOutbox, AReplyIsHandedBackOnceItsSocketHasRoom) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  wm_outbox::Outbox outbox(epoll_fd, milliseconds(30000));
  FullSocket client;
  ASSERT_TRUE(outbox.add(client.ours(), 7, a_reply()));
  epoll_event event{};
  EXPECT_EQ(::epoll_wait(epoll_fd, &event, 1, 0), 0) << "no room yet";
  client.drain();
  ASSERT_EQ(::epoll_wait(epoll_fd, &event, 1, 0), 1);
  EXPECT_EQ(event.data.fd, client.ours());
  uint64_t id = 0;
  const auto reply = outbox.take(client.ours(), id);
  EXPECT_EQ(id, 7u);
  ASSERT_TRUE(reply);
  EXPECT_FALSE(outbox.has(client.ours()));
  EXPECT_EQ(::epoll_wait(epoll_fd, &event, 1, 0), 0) << "no longer watched";
  ::close(client.ours());
  ::close(epoll_fd);
}

}  // namespace
