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

// Reads a line from a peer that has sent `sent` (and then closed its side,
// when asked); the outcome, what was kept, and the deadline after it.
struct LineRead {
  Transfer ended;
  std::string kept;
  Deadline deadline;
};
LineRead read_from(std::string_view sent, bool then_closed, Deadline deadline) {
  Pair pair;
  if (!sent.empty()) pair.peer_sends(sent);
  if (then_closed) pair.peer_closes();
  LineBuffer line;
  auto read = wm_socket::read_line(pair.ours(), line, deadline);
  EXPECT_TRUE(read.ok()) << read.error().chain();
  return {read.ok() ? *read : Transfer::out_of_time, std::string(line.bytes()), deadline};
}

// A line ends at its newline or at the end of the stream. A silent peer is
// given up at the deadline (a limit of 0: at the first wait) with what came
// so far; a deadline that has passed is renewed by a piece that arrives
// only when it restarts.
TEST(WmSocket, ReadingALine) {
  const auto long_ago = wm_socket::Clock::now() - std::chrono::hours(1);
  const milliseconds ten_minutes = std::chrono::minutes(10);
  struct Case {
    std::string sent;
    bool then_closed;
    Deadline deadline;
    Transfer ended;
    std::string kept;
  };
  const Case cases[] = {
      {"ping\nextra", false, Deadline::fixed(milliseconds(0)), Transfer::complete, "ping\n"},
      {"part", true, Deadline::fixed(milliseconds(0)), Transfer::complete, "part"},
      {"", false, Deadline::restarting(milliseconds(0)), Transfer::out_of_time, ""},
      {"part", false, Deadline::restarting(milliseconds(0)), Transfer::out_of_time, "part"},
      {"part", false, Deadline::fixed(ten_minutes, long_ago), Transfer::out_of_time, "part"},
      {"part\n", false, Deadline::restarting(ten_minutes, long_ago), Transfer::complete, "part\n"},
  };
  for (const auto& c : cases) {
    const LineRead r = read_from(c.sent, c.then_closed, c.deadline);
    EXPECT_EQ(r.ended, c.ended) << c.sent;
    EXPECT_EQ(r.kept, c.kept) << c.sent;
  }
  EXPECT_EQ(read_from("part", false, Deadline::fixed(ten_minutes, long_ago)).deadline.at(), long_ago + ten_minutes);
  EXPECT_GT(read_from("part\n", false, Deadline::restarting(ten_minutes, long_ago)).deadline.at(),
            wm_socket::Clock::now());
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
  {
    // A restarting deadline that has passed is renewed by the piece sent.
    Pair pair;
    auto deadline = Deadline::restarting(std::chrono::minutes(10), wm_socket::Clock::now() - std::chrono::hours(1));
    auto sent = wm_socket::send_all(pair.ours(), "pong\n", deadline);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, Transfer::complete);
    EXPECT_GT(deadline.at(), wm_socket::Clock::now());
  }
}

}  // namespace
