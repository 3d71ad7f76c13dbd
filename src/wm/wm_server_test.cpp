#include "wm/wm_server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_eof(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  return out;
}

std::string ask(const fs::path& path, std::string_view line) {
  const int fd = connect_to(path);
  if (fd < 0) return "(no connection)";
  (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply = read_to_eof(fd);
  ::close(fd);
  return reply;
}

// The accept loop with small limits, on a socket of its own, in this
// process; stopped at the end of the test.
class Server {
 public:
  explicit Server(const wm_server::ServerLimits& limits) {
    auto bound = wm_server::bind_socket(path());
    if (!bound) {
      ADD_FAILURE() << bound.error().chain();
      return;
    }
    socket_ = std::make_unique<wm_server::BoundSocket>(std::move(*bound));
    wm_server::AcceptOptions options;
    options.limits = limits;
    options.stop = &stop_;
    options.on_shutdown = [this] { ++shutdowns_; };
    loop_ = std::thread([this, options] { wm_server::accept_loop(socket_->fd(), store_, options); });
  }
  ~Server() {
    stop_ = true;
    ::close(connect_to(path()));  // wakes the loop
    if (loop_.joinable()) loop_.join();
  }
  fs::path path() const { return dir_ / "wm.sock"; }
  int shutdowns() const { return shutdowns_; }

 private:
  testenv::TempDir dir_;
  std::shared_ptr<wm_fs::WorkloadFs> store_ = std::make_shared<wm_fs::WorkloadFs>();
  std::unique_ptr<wm_server::BoundSocket> socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> shutdowns_{0};
  std::thread loop_;
};

const std::string kPong = "{\"exit\":0,\"stdout\":\"pong\"}\n";

// Whether the daemon has closed its end of fd (the peer sent nothing back).
bool closed_by_daemon(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(WmServer, PeersThatSendNothingHoldUpNoOne) {
  wm_server::ServerLimits limits;
  limits.max_workers = 2;
  limits.request_timeout = std::chrono::minutes(10);  // none of them is dropped for being late
  Server server(limits);
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(connect_to(server.path()));
  for (int fd : idle) ASSERT_GE(fd, 0);
  // Answered while every idle peer is still connected.
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"status\"}\n"),
            "{\"exit\":0,\"stdout\":\"current=(none) workloads=0 schema=absent retained=[]\\n\"}\n");
  for (int fd : idle) {
    EXPECT_FALSE(closed_by_daemon(fd));
    ::close(fd);
  }
}

TEST(WmServer, ARequestLineHasOneDeadlineHoweverItDrips) {
  wm_server::ServerLimits limits;
  limits.request_timeout = std::chrono::milliseconds(200);
  Server server(limits);
  const int drip = connect_to(server.path());
  ASSERT_GE(drip, 0);
  // One byte at a time, each well within the time-out, never a whole line:
  // the connection ends all the same (the loop is only a bound).
  const std::string line = "{\"cmd\":\"ping\"" + std::string(1000, ' ');
  bool closed = false;
  for (size_t i = 0; i < line.size() && !closed; ++i) {
    closed = ::send(drip, &line[i], 1, MSG_NOSIGNAL) != 1 || closed_by_daemon(drip);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  ::close(drip);
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
}

TEST(WmServer, TheOldestPeerYetToSendIsDroppedPastTheBound) {
  wm_server::ServerLimits limits;
  limits.max_pending = 3;
  limits.request_timeout = std::chrono::minutes(10);
  Server server(limits);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect_to(server.path()));
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
  EXPECT_TRUE(closed_by_daemon(idle[0])) << "the oldest made room for the ping";
  EXPECT_FALSE(closed_by_daemon(idle[1]));
  EXPECT_FALSE(closed_by_daemon(idle[2]));
  for (int fd : idle) ::close(fd);
}

TEST(WmServer, RequestLinesAreCapped) {
  wm_server::ServerLimits limits;
  limits.max_request = 64;
  Server server(limits);
  const std::string at_limit = "{\"cmd\":\"ping\",\"pad\":\"" + std::string(64 - 24, 'x') + "\"}\n";
  ASSERT_EQ(at_limit.size(), 64u);
  EXPECT_EQ(ask(server.path(), at_limit), kPong);
  const std::string over = "{\"cmd\":\"ping\",\"pad\":\"" + std::string(64 - 23, 'x') + "\"}\n";
  EXPECT_EQ(ask(server.path(), over),
            "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: request line longer than 64 bytes\"}\n");
}

TEST(WmServer, ShutdownActsOnlyAfterItsReply) {
  Server server({});
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"shutdown\"}\n"), "{\"exit\":0,\"stdout\":\"shutting down\\n\"}\n");
  // The worker closes the connection once on_shutdown has returned: the
  // reply's end of stream comes after it.
  EXPECT_EQ(server.shutdowns(), 1);
}

TEST(WmServer, UndeliveredShutdownReplyIsAnErrorNotAShutdown) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const std::string request = "{\"cmd\":\"shutdown\"}\n";
  ASSERT_EQ(::send(pair[1], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ::close(pair[1]);  // the client is gone before the reply
  wm_fs::WorkloadFs store;
  auto handled =
      wm_handler::answer(pair[0], store, wm_protocol::Request{"shutdown", {}, false}, std::chrono::seconds(30));
  ::close(pair[0]);
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().chain(), "Broken pipe (os error 32)");
}

TEST(WmServer, BindsOnlyOverASocket) {
  testenv::TempDir dir;
  testenv::write_file(dir / "wm.sock", "data");
  auto bound = wm_server::bind_socket(dir / "wm.sock");
  ASSERT_FALSE(bound.ok());
  EXPECT_EQ(testenv::read_file(dir / "wm.sock"), "data");
  fs::create_directory(dir / "d");
  fs::create_symlink(dir / "d", dir / "link.sock");
  EXPECT_FALSE(wm_server::bind_socket(dir / "link.sock").ok());
  EXPECT_TRUE(fs::is_directory(dir / "d"));
}

}  // namespace
