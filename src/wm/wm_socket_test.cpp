#include "wm/wm_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using wm_socket::Deadline;
using wm_socket::LineBuffer;
using wm_socket::Transfer;

TEST(WmSocket, SocketAddressesUpToTheirCapacity) {
  EXPECT_TRUE(wm_socket::socket_address(std::string(108, 'a')).ok());
  auto too_long = wm_socket::socket_address(std::string(109, 'a'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().chain(), "local socket name length exceeds capacity of sun_path of sockaddr_un");
  auto nul = wm_socket::socket_address(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().chain(), "building wm socket name: filesystem paths cannot contain interior nuls");
}

TEST(WmSocket, ALineEndsAtItsFirstNewlineAndPastItsCapIsNotKept) {
  struct Case {
    std::vector<std::string> pieces;
    size_t max;
    bool complete;  // after the last piece
    std::string kept;
    bool too_long;
  };
  const Case cases[] = {
      {{"ab", "c\nrest"}, SIZE_MAX, true, "abc\n", false},
      {{"abc"}, SIZE_MAX, false, "abc", false},
      {{"\n"}, SIZE_MAX, true, "\n", false},
      {{"1234567\n"}, 8, true, "1234567\n", false},
      {{"12345678", "9\n"}, 8, true, "", true},
      {{"123456789"}, 8, false, "", true},
  };
  for (const auto& c : cases) {
    LineBuffer line(c.max);
    bool complete = false;
    for (const auto& piece : c.pieces) complete = line.take(piece);
    EXPECT_EQ(complete, c.complete) << c.pieces.back();
    EXPECT_EQ(line.bytes(), c.kept) << c.pieces.back();
    EXPECT_EQ(line.too_long(), c.too_long) << c.pieces.back();
  }
}

// A connected pair: ours() non-blocking, theirs() the peer's end.
class Pair {
 public:
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0); }
  ~Pair() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int ours() {
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);
    return fds_[0];
  }
  int theirs() const { return fds_[1]; }
  void peer_sends(std::string_view bytes) const {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void peer_closes() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(WmSocket, ReadingALineEndsAtItsNewlineOrTheEndOfTheStream) {
  {
    Pair pair;
    pair.peer_sends("ping\nextra");
    LineBuffer line;
    auto deadline = Deadline::fixed(milliseconds(0));
    auto read = wm_socket::read_line(pair.ours(), line, deadline);
    ASSERT_TRUE(read.ok()) << read.error().chain();
    EXPECT_EQ(*read, Transfer::complete);
    EXPECT_EQ(line.bytes(), "ping\n");
  }
  {
    Pair pair;
    pair.peer_sends("part");
    pair.peer_closes();
    LineBuffer line;
    auto deadline = Deadline::fixed(milliseconds(0));
    auto read = wm_socket::read_line(pair.ours(), line, deadline);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, Transfer::complete);
    EXPECT_EQ(line.bytes(), "part");
  }
}

// A peer that stops sending is given up at the deadline with what came so
// far; a limit of 0 gives up at the first wait.
TEST(WmSocket, ReadingALineGivesUpOnASilentPeer) {
  for (const std::string sent : {"", "part"}) {
    Pair pair;
    if (!sent.empty()) pair.peer_sends(sent);
    LineBuffer line;
    auto deadline = Deadline::restarting(milliseconds(0));
    auto read = wm_socket::read_line(pair.ours(), line, deadline);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, Transfer::out_of_time);
    EXPECT_EQ(line.bytes(), sent);
  }
}

// A deadline that has passed gives up at the first wait, unless a piece
// that arrives renews it.
TEST(WmSocket, TransfersRenewOnlyARestartingDeadline) {
  const auto long_ago = wm_socket::Clock::now() - std::chrono::hours(1);
  const milliseconds limit = std::chrono::minutes(10);
  {
    Pair pair;
    pair.peer_sends("part");
    LineBuffer line;
    auto deadline = Deadline::fixed(limit, long_ago);
    auto read = wm_socket::read_line(pair.ours(), line, deadline);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, Transfer::out_of_time);
    EXPECT_EQ(line.bytes(), "part");
    EXPECT_EQ(deadline.at(), long_ago + limit);
  }
  {
    Pair pair;
    pair.peer_sends("part\n");
    LineBuffer line;
    auto deadline = Deadline::restarting(limit, long_ago);
    auto read = wm_socket::read_line(pair.ours(), line, deadline);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, Transfer::complete);
    EXPECT_GT(deadline.at(), wm_socket::Clock::now()) << "renewed by the piece that arrived";
  }
  {
    Pair pair;
    auto deadline = Deadline::restarting(limit, long_ago);
    auto sent = wm_socket::send_all(pair.ours(), "pong\n", deadline);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, Transfer::complete);
    EXPECT_GT(deadline.at(), wm_socket::Clock::now()) << "renewed by the piece sent";
  }
}

TEST(WmSocket, ReceivingReadsOnlyWhatHasArrived) {
  Pair pair;
  LineBuffer line;
  char buffer[4];
  auto got = wm_socket::receive(pair.ours(), line, buffer, 16);
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->complete);
  EXPECT_EQ(got->bytes, 0u);
  pair.peer_sends("0123456789");
  got = wm_socket::receive(pair.ours(), line, buffer, 2);  // two reads of four bytes
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(got->complete);
  EXPECT_EQ(got->bytes, 8u);
  pair.peer_sends("\n");
  got = wm_socket::receive(pair.ours(), line, buffer, 16);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->complete);
  EXPECT_EQ(line.bytes(), "0123456789\n");
}

TEST(WmSocket, SendingAWholeBuffer) {
  {
    Pair pair;
    auto deadline = Deadline::fixed(milliseconds(0));
    auto sent = wm_socket::send_all(pair.ours(), "pong\n", deadline);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, Transfer::complete);
    char buf[8] = {};
    EXPECT_EQ(::recv(pair.theirs(), buf, sizeof buf, 0), 5);
  }
  {
    // A peer that takes nothing: the socket's buffer fills and the deadline
    // passes.
    Pair pair;
    auto deadline = Deadline::restarting(milliseconds(0));
    auto sent = wm_socket::send_all(pair.ours(), std::string(8 << 20, 'x'), deadline);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, Transfer::out_of_time);
  }
  {
    Pair pair;
    pair.peer_closes();
    auto deadline = Deadline::fixed(milliseconds(0));
    auto sent = wm_socket::send_all(pair.ours(), "pong\n", deadline);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().chain(), "Broken pipe (os error 32)");
  }
}

}  // namespace
