#include "wm/wm_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "testenv/test_env.hpp"
#include "wm/wm_protocol.hpp"

namespace {

namespace fs = std::filesystem;

// A stand-in daemon: accepts one connection, reads the request line, then
// answers with `reply`, or keeps silent until the client closes its side.
class Listener {
 public:
  Listener(const fs::path& path, int backlog = 8) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
  }
  ~Listener() {
    if (worker_.joinable()) worker_.join();
    ::close(fd_);
  }
  void serve(std::optional<std::string> reply) {
    worker_ = std::thread([this, reply] {
      const int c = accept_request();
      if (c < 0) return;
      if (reply) {
        (void)::write(c, reply->data(), reply->size());
      } else {
        wait_for_close(c);
      }
      ::close(c);
    });
  }
  // Sends the reply in pieces, one write each, as soon as the client
  // connects (written() then holds); then takes the request and, when the
  // reply was not all of it, keeps the connection open until the client
  // closes it.
  void serve_in_pieces(std::vector<std::string> pieces) {
    worker_ = std::thread([this, pieces] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      for (const auto& piece : pieces) (void)::write(c, piece.data(), piece.size());
      written_.set_value();
      read_request(c);
      if (pieces.back().back() != '\n') wait_for_close(c);
      ::close(c);
    });
  }
  void written() { written_.get_future().wait(); }
  std::string received() {
    if (worker_.joinable()) worker_.join();
    return received_;
  }
  // Whether the client closed the connection while the reply was held back.
  bool client_closed() {
    if (worker_.joinable()) worker_.join();
    return client_closed_;
  }

 private:
  // Accepts one connection and reads its request line.
  int accept_request() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) read_request(c);
    return c;
  }
  void read_request(int c) {
    char buf[4096];
    while (received_.find('\n') == std::string::npos) {
      const ssize_t r = ::read(c, buf, sizeof buf);
      if (r <= 0) break;
      received_.append(buf, static_cast<size_t>(r));
    }
  }

  void wait_for_close(int c) {
    char buf[64];
    ssize_t r;
    while ((r = ::read(c, buf, sizeof buf)) > 0) {
    }
    client_closed_ = r == 0;
  }

  int fd_ = -1;
  std::thread worker_;
  std::string received_;
  bool client_closed_ = false;
  std::promise<void> written_;
};

class WmClient : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  testenv::ScopedEnv cache{"QUORVEL_CACHE_DIR", dir.path().string()};
  fs::path socket_path() const { return dir / "wm.sock"; }
};

TEST_F(WmClient, RequestAndCannedReply) {
  Listener l(socket_path());
  l.serve("{\"exit\":3,\"stdout\":\"a\\nb\",\"extra\":[1],\"error\":null}\n{\"exit\":9}\n");
  auto s = wm_client::connect();
  ASSERT_TRUE(s.ok()) << s.error().chain();
  auto r = wm_client::request(std::move(*s), {"skill", {"x", "\xC3\xA9\""}, false});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->exit, 3);
  EXPECT_EQ(r->out, "a\nb");
  EXPECT_EQ(r->err, "");
  EXPECT_FALSE(r->error.has_value());
  EXPECT_EQ(l.received(), "{\"cmd\":\"skill\",\"args\":[\"x\",\"\xC3\xA9\\\"\"],\"color\":false}\n");
}

TEST_F(WmClient, LargeReplyArrivesWhole) {
  // A big document in one reply line arrives complete. (How fast is the
  // benchmarks' business: this waits as long as the machine needs.)
  const std::string big(40 << 20, 'w');
  Listener l(socket_path());
  l.serve("{\"exit\":0,\"stdout\":\"" + big + "\"}\n");
  auto s = wm_client::connect();
  ASSERT_TRUE(s.ok());
  auto r = wm_client::request(std::move(*s), {"read", {"w"}, false}, std::chrono::minutes(10));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->out.size(), big.size());
  l.received();
}

TEST_F(WmClient, BadRepliesAreErrors) {
  struct Case {
    std::string reply;
    std::string error;
  };
  const Case cases[] = {
      // Closed without a reply, or in the middle of one: said in words.
      {"", "wm daemon closed the connection without a reply (it may be busy or shutting down); try again"},
      {"{\"exit\":0,\"stdout\":\"abc",
       "wm daemon closed the connection after 23 bytes, before the end of its reply; try again"},
      {"{\"exit\":0,\"stdout\":\"\xC3",
       "wm daemon closed the connection after 21 bytes, before the end of its reply; try again"},
      {"{\"stdout\":\"x\"}\n", "bad daemon response: missing field `exit` at line 1 column 14"},
      {"{\"exit\":2147483648}\n", "bad daemon response: invalid value: integer, expected i32 at line 1 column 18"},
      {"{\"exit\":0,\"exit\":1}\n", "bad daemon response: duplicate field `exit` at line 1 column 16"},
      {"{\"exit\":0} x\n", "bad daemon response: trailing characters at line 1 column 12"},
      {"{\"exit\":0,\"stdout\":\"\xFF\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Listener l(socket_path());
    l.serve(c.reply);
    auto s = wm_client::connect();
    ASSERT_TRUE(s.ok());
    auto r = wm_client::request(std::move(*s), {"ping", {}, false});
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error().chain(), c.error) << c.reply;
    l.received();
    fs::remove(socket_path());
  }
}

// A daemon that keeps silent past the limit is given up, with the limit in
// the message: the client closes the connection.
TEST_F(WmClient, ASilentDaemonIsGivenUpAtTheLimit) {
  EXPECT_EQ(wm_client::kReplyLimit, std::chrono::seconds(2));
  const struct {
    std::chrono::milliseconds limit;
    const char* message;
  } cases[] = {{std::chrono::milliseconds(0), "wm daemon did not respond within 0s"},
               {std::chrono::milliseconds(20), "wm daemon did not respond within 20ms"}};
  for (const auto& c : cases) {
    Listener l(socket_path());
    l.serve(std::nullopt);
    auto s = wm_client::connect();
    ASSERT_TRUE(s.ok());
    auto r = wm_client::request(std::move(*s), {"sync", {}, false}, c.limit);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.message);
    EXPECT_TRUE(l.client_closed());
    EXPECT_EQ(l.received(), "{\"cmd\":\"sync\",\"args\":[],\"color\":false}\n");
    fs::remove(socket_path());
  }
}

// A reply written in many pieces, more than the socket holds at once, is
// read to its end. (That the limit starts again with each piece that
// arrives is wm_socket's restarting Deadline.)
TEST_F(WmClient, AReplyInManyPiecesIsReadWhole) {
  std::vector<std::string> pieces = {"{\"exit\":0,\"stdout\":\""};
  for (int i = 0; i < 200; ++i) pieces.push_back(std::string(4096, 'a' + static_cast<char>(i % 26)));
  pieces.push_back("\"}\n");
  Listener l(socket_path());
  l.serve_in_pieces(pieces);
  auto s = wm_client::connect();
  ASSERT_TRUE(s.ok());
  auto r = wm_client::request(std::move(*s), {"grep", {"."}, false});
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(r->out.size(), 200u * 4096);
  l.received();
}

TEST_F(WmClient, AReplyThatStopsComingIsGivenUp) {
  Listener l(socket_path());
  l.serve_in_pieces({"{\"exit\":0,\"stdout\":\"part"});
  auto s = wm_client::connect();
  ASSERT_TRUE(s.ok());
  l.written();  // the start of the reply is there before the client waits
  auto r = wm_client::request(std::move(*s), {"grep", {"."}, false}, std::chrono::milliseconds(20));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().chain(), "wm daemon stopped sending its reply: nothing more within 20ms after 24 bytes");
  EXPECT_TRUE(l.client_closed());
}

TEST_F(WmClient, MeetsNoDaemonInACacheDirectoryOthersMayWrite) {
  Listener l(socket_path());
  ::chmod(dir.path().c_str(), 0777);
  auto s = wm_client::connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain(), "the cache directory " + dir.path().string() +
                                   " is writable by other users (mode 0777); refusing to use it (chmod go-w " +
                                   dir.path().string() + ")");
  EXPECT_EQ(wm_client::probe(), wm_client::Presence::absent);
  EXPECT_FALSE(wm_client::spawn_daemon().ok());
  ::chmod(dir.path().c_str(), 0700);
}

TEST_F(WmClient, StaleSocketFileMeansNoDaemon) {
  {
    Listener gone(socket_path());
  }  // closed, the file stays
  ASSERT_TRUE(fs::exists(socket_path()));
  auto s = wm_client::connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Connection refused (os error 111)");
  EXPECT_EQ(wm_client::probe(), wm_client::Presence::absent);
  fs::remove(socket_path());
  EXPECT_EQ(wm_client::probe(), wm_client::Presence::absent);
}

TEST_F(WmClient, DaemonWithAFullQueueCountsAsPresent) {
  Listener l(socket_path(), 0);
  // Fill the queue with connections nobody accepts.
  std::vector<wm_client::Stream> held;
  for (int i = 0; i < 4; ++i) {
    auto s = wm_client::connect();
    if (!s.ok()) break;
    held.push_back(std::move(*s));
  }
  // A non-blocking connect: the answer comes without waiting for the queue.
  EXPECT_EQ(wm_client::probe(), wm_client::Presence::busy);
}

TEST_F(WmClient, TalksToNoOtherUsersDaemon) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // It listens in a directory of its own, and its socket is then moved to
  // ours: the cache directory itself stays private.
  testenv::TempDir theirs;
  ::chmod(theirs.path().c_str(), 0777);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (theirs / "sock").c_str(), sizeof(addr.sun_path) - 1);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Another user's "daemon"; the child of a threaded process: system calls only.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(4);
    ::chmod(addr.sun_path, 0777);
    (void)::write(ready[1], "r", 1);
    while (true) {
      const int c = ::accept(fd, nullptr, nullptr);
      static const char kReply[] = "{\"exit\":0,\"stdout\":\"pong\"}\n";
      (void)::write(c, kReply, sizeof kReply - 1);
      ::close(c);
    }
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  char byte = 0;
  const bool listening = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  fs::rename(theirs / "sock", socket_path());
  auto s = wm_client::connect();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(listening);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().chain(), "peer runs as another user (uid 65534)");
}

TEST_F(WmClient, EnsureDaemonStartsNothingWhenOneListens) {
  Listener l(socket_path());
  wm_client::ensure_daemon_async();
  EXPECT_EQ(l.received(), "");  // one connection, no request
  EXPECT_FALSE(fs::exists(dir / "wm.log"));
}

}  // namespace
