#include "wm/wm_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "testenv/test_env.hpp"
#include "wm/wm_daemon.hpp"

namespace {

namespace fs = std::filesystem;

// A stand-in daemon: accepts one connection, reads the request line, then
// answers with `reply` (nullopt: keeps silent until released).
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
  void serve(std::optional<std::string> reply, std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    worker_ = std::thread([this, reply, hold] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (received_.find('\n') == std::string::npos) {
        const ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        received_.append(buf, static_cast<size_t>(r));
      }
      std::this_thread::sleep_for(hold);
      if (reply) (void)::write(c, reply->data(), reply->size());
      ::close(c);
    });
  }
  std::string received() {
    if (worker_.joinable()) worker_.join();
    return received_;
  }

 private:
  int fd_ = -1;
  std::thread worker_;
  std::string received_;
};

class WmClient : public ::testing::Test {
 protected:
  testenv::TempDir dir;
  testenv::ScopedEnv cache{"QUORVEL_CACHE_DIR", dir.path().string()};
};

TEST_F(WmClient, RequestAndCannedReply) {
  Listener l(wm_daemon::socket_path());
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
  Listener l(wm_daemon::socket_path());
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
      {"", "bad daemon response: EOF while parsing a value at line 1 column 0"},
      {"{\"stdout\":\"x\"}\n", "bad daemon response: missing field `exit` at line 1 column 14"},
      {"{\"exit\":2147483648}\n", "bad daemon response: invalid value: integer, expected i32 at line 1 column 18"},
      {"{\"exit\":0,\"exit\":1}\n", "bad daemon response: duplicate field `exit` at line 1 column 16"},
      {"{\"exit\":0} x\n", "bad daemon response: trailing characters at line 1 column 12"},
      {"{\"exit\":0,\"stdout\":\"\xFF\"}\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    Listener l(wm_daemon::socket_path());
    l.serve(c.reply);
    auto s = wm_client::connect();
    ASSERT_TRUE(s.ok());
    auto r = wm_client::request(std::move(*s), {"ping", {}, false});
    ASSERT_FALSE(r.ok()) << c.reply;
    EXPECT_EQ(r.error().chain(), c.error) << c.reply;
    l.received();
    fs::remove(wm_daemon::socket_path());
  }
}

// The reply limit is the behaviour here: a daemon that keeps silent past it
// is given up, with the limit in the message.
TEST_F(WmClient, SilentDaemonTimesOutAtTheLimit) {
  EXPECT_EQ(wm_client::kReplyLimit, std::chrono::seconds(2));
  const struct {
    std::chrono::milliseconds limit;
    const char* message;
  } cases[] = {{std::chrono::milliseconds(200), "wm daemon did not respond within 200ms"},
               {std::chrono::seconds(1), "wm daemon did not respond within 1s"}};
  for (const auto& c : cases) {
    Listener l(wm_daemon::socket_path());
    l.serve("{\"exit\":0}\n", c.limit + std::chrono::seconds(1));
    auto s = wm_client::connect();
    ASSERT_TRUE(s.ok());
    const auto start = std::chrono::steady_clock::now();
    auto r = wm_client::request(std::move(*s), {"sync", {}, false}, c.limit);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), c.message);
    EXPECT_GE(waited, c.limit);  // never given up early
    l.received();
    fs::remove(wm_daemon::socket_path());
  }
}

TEST_F(WmClient, StaleSocketFileMeansNoDaemon) {
  {
    Listener gone(wm_daemon::socket_path());
  }  // closed, the file stays
  ASSERT_TRUE(fs::exists(wm_daemon::socket_path()));
  auto s = wm_client::connect();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Connection refused (os error 111)");
  EXPECT_EQ(wm_client::probe(), wm_client::Presence::absent);
  fs::remove(wm_daemon::socket_path());
  EXPECT_EQ(wm_client::probe(), wm_client::Presence::absent);
}

TEST_F(WmClient, DaemonWithAFullQueueCountsAsPresent) {
  Listener l(wm_daemon::socket_path(), 0);
  // Fill the queue with connections nobody accepts.
  std::vector<wm_client::Stream> held;
  for (int i = 0; i < 4; ++i) {
    auto s = wm_client::connect();
    if (!s.ok()) break;
    held.push_back(std::move(*s));
  }
  // Nobody accepts: a probe that waited for the connection would never
  // return here.
  EXPECT_EQ(wm_client::probe(), wm_client::Presence::busy);
}

TEST_F(WmClient, EnsureDaemonStartsNothingWhenOneListens) {
  Listener l(wm_daemon::socket_path());
  wm_client::ensure_daemon_async();
  EXPECT_EQ(l.received(), "");  // one connection, no request
  EXPECT_FALSE(fs::exists(dir / "wm.log"));
}

}  // namespace
