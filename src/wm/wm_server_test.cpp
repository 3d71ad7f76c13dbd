#include "wm/wm_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "testenv/wm_daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;

using testenv::connect_unix;
using testenv::read_to_eof;

std::string ask(const fs::path& path, std::string_view line) {
  const int fd = connect_unix(path);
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
  explicit Server(const wm_server::ServerLimits& limits, wm_server::Answer answer = {}) {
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
    options.answer = std::move(answer);
    loop_ = std::thread([this, options] { wm_server::accept_loop(socket_->fd(), store_, options); });
  }
  ~Server() {
    stop_ = true;
    ::close(connect_unix(path()));  // wakes the loop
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
  for (int i = 0; i < 300; ++i) idle.push_back(connect_unix(server.path()));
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
  const int drip = connect_unix(server.path());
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
  for (int i = 0; i < 3; ++i) idle.push_back(connect_unix(server.path()));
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
  // The loop closes the connection once on_shutdown has returned: the
  // reply's end of stream comes after it.
  EXPECT_EQ(server.shutdowns(), 1);
}

// Polls (a bounded wait, not a time limit under test) until the daemon has
// closed its end of fd, for a peer that can no longer read from it.
bool hung_up_by_daemon(int fd) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 60000) == 1 && (p.revents & POLLHUP) != 0;
}

TEST(WmServer, AShutdownIsCarriedOutWhenItsReplyCannotBeDelivered) {
  Server server({});
  const int fd = connect_unix(server.path());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);  // the reply can never be delivered
  testenv::send_bytes(fd, "{\"cmd\":\"shutdown\"}\n");
  EXPECT_TRUE(hung_up_by_daemon(fd));
  ::close(fd);
  EXPECT_EQ(server.shutdowns(), 1);
}

// Replies made by a stand-in: "hold" waits until released (on a worker),
// and so does "status" (on the event loop, which answers it at once when
// it comes in a form it does not answer without memory); "echo" answers
// its first argument, "big" answers kBigSize bytes; each command run is
// noted. Its state outlives it while a worker still holds it.
constexpr size_t kBigSize = 1 << 20;  // more than a socket holds
// The whole reply line to "big".
const size_t kBigReply = kBigSize + std::string_view("{\"exit\":0,\"stdout\":\"\"}\n").size();

class StandIn {
 public:
  ~StandIn() { release(); }

  wm_server::Answer answer() const {
    return [state = state_](wm_fs::WorkloadFs&, const support::Result<wm_protocol::Request>& request) {
      const std::string cmd = request ? request->cmd : "(malformed)";
      {
        std::lock_guard lock(state->mu);
        state->ran.push_back(cmd + (request && !request->args.empty() ? " " + request->args[0] : ""));
      }
      wm_protocol::Response r;
      if (cmd == "hold" || cmd == "status") {
        state->held.set_value();
        state->released.wait();
      } else if (cmd == "echo") {
        r.out = request->args.at(0);
      } else if (cmd == "big") {
        r.out = std::string(kBigSize, 'x');
      } else if (cmd == "ping") {
        r.out = "pong";
      }
      return wm_reply::Reply(r);
    };
  }
  // Waits until a worker runs "hold".
  void wait_held() const { state_->held_seen.wait(); }
  void release() {
    std::lock_guard lock(state_->mu);
    if (!state_->release_done) state_->release.set_value();
    state_->release_done = true;
  }
  std::vector<std::string> ran() const {
    std::lock_guard lock(state_->mu);
    return state_->ran;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> ran;
    std::promise<void> held;
    std::shared_future<void> held_seen = held.get_future().share();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool release_done = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A connection that has sent `line`.
int sent(const fs::path& socket, std::string_view line) {
  const int fd = connect_unix(socket);
  testenv::send_bytes(fd, line);
  return fd;
}

// A connection whose request (`cmd`) holds a worker, or the event loop,
// until released.
int holding(const fs::path& socket, const StandIn& stand_in, const std::string& cmd = "hold") {
  const int fd = sent(socket, "{\"cmd\":\"" + cmd + "\",\"held\":true}\n");
  stand_in.wait_held();
  return fd;
}

std::string echoed(const std::string& text) { return "{\"exit\":0,\"stdout\":\"" + text + "\"}\n"; }
std::string echo(int i) { return "{\"cmd\":\"echo\",\"args\":[\"" + std::to_string(i) + "\"]}\n"; }

TEST(WmServer, ARequestPastTheMemoryLeftForWaitingOnesIsAnsweredBusy) {
  StandIn stand_in;
  wm_server::ServerLimits limits;
  limits.max_workers = 1;
  limits.max_waiting_bytes = 2 * wm_server::waiting_cost(echo(1).size());
  Server server(limits, stand_in.answer());
  const int hold = holding(server.path(), stand_in);
  std::vector<int> waiting;
  for (int i = 1; i <= 3; ++i) waiting.push_back(sent(server.path(), echo(i)));
  // Two wait; the third is told at once, and ping is answered all the
  // while.
  EXPECT_EQ(read_to_eof(waiting[2]),
            "{\"exit\":2,\"stdout\":\"\",\"error\":\"daemon busy: 2 requests waiting; try again\"}\n");
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
  stand_in.release();
  EXPECT_EQ(read_to_eof(waiting[0]), echoed("1"));
  EXPECT_EQ(read_to_eof(waiting[1]), echoed("2"));
  EXPECT_EQ(read_to_eof(hold), echoed(""));
  for (int fd : waiting) ::close(fd);
  ::close(hold);
  EXPECT_EQ(stand_in.ran(), (std::vector<std::string>{"hold", "echo 1", "echo 2"})) << "a ping takes no stand-in";
}

TEST(WmServer, OnlyAPeerYetToSendItsRequestIsDroppedToMakeRoom) {
  StandIn stand_in;
  wm_server::ServerLimits limits;
  limits.max_pending = 2;
  limits.request_timeout = std::chrono::minutes(10);
  Server server(limits, stand_in.answer());
  // While the event loop is held, a silent peer and then three whole
  // requests queue up: all four are accepted at once when it goes on,
  // two more than may wait for their request to be read.
  const int status = holding(server.path(), stand_in, "status");
  const int silent = connect_unix(server.path());
  std::vector<int> asking;
  for (int i = 1; i <= 3; ++i) asking.push_back(sent(server.path(), echo(i)));
  stand_in.release();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(read_to_eof(asking[static_cast<size_t>(i - 1)]), echoed(std::to_string(i)));
  EXPECT_TRUE(hung_up_by_daemon(silent));
  for (int fd : asking) ::close(fd);
  ::close(silent);
  ::close(status);
}

TEST(WmServer, APeerThatLeavesBeforeItsReplyCostsNoWorkAndGetsNoOnesReply) {
  StandIn stand_in;
  wm_server::ServerLimits limits;
  limits.max_workers = 1;
  Server server(limits, stand_in.answer());
  const int hold = holding(server.path(), stand_in);
  ::close(sent(server.path(), "{\"cmd\":\"echo\",\"args\":[\"gone\"]}\n"));
  ::close(hold);  // while its reply is being made
  // Two rounds of the loop later both hang-ups have been seen: each ping
  // is read only after the loop has taken up what came before it.
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
  // New connections (which may reuse the descriptors of those that left)
  // get their own replies only.
  const int next = sent(server.path(), "{\"cmd\":\"echo\",\"args\":[\"next\"]}\n");
  stand_in.release();
  EXPECT_EQ(read_to_eof(next), echoed("next"));
  ::close(next);
  EXPECT_EQ(stand_in.ran(), (std::vector<std::string>{"hold", "echo next"})) << "a ping takes no stand-in";
}

// A peer that asks for a reply larger than its socket holds and reads
// none of it.
int not_reading(const fs::path& socket, const std::string& line = "{\"cmd\":\"big\"}\n") {
  const int fd = connect_unix(socket);
  const int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  testenv::send_bytes(fd, line);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the reply never began (a bounded wait)";
  return fd;
}

// Replies whose peers do not read hold no worker and no one up: with one
// worker, a request after forty of them is answered at once, and each
// reply is whole once its peer reads it.
TEST(WmServer, RepliesWhosePeersDoNotReadHoldUpNoOne) {
  StandIn stand_in;
  wm_server::ServerLimits limits;
  limits.max_workers = 1;
  Server server(limits, stand_in.answer());
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(not_reading(server.path()));
  EXPECT_EQ(ask(server.path(), echo(1)), echoed("1"));
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
  for (size_t i = 0; i < idle.size(); ++i) {
    EXPECT_EQ(read_to_eof(idle[i]).size(), kBigReply) << "reply " << i;
    ::close(idle[i]);
  }
}

// Whether the daemon has closed its end of fd, though what it sent before
// may still wait there to be read.
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// A peer is closed once it has read nothing of its reply for the reply
// time-out, counted from its last read; one that reads a little now and
// then keeps its reply, however long it takes, and gets all of it.
TEST(WmServer, APeerIsClosedOnceItHasReadNothingForTheReplyTimeOut) {
  StandIn stand_in;
  wm_server::ServerLimits limits;
  limits.reply_timeout = std::chrono::milliseconds(2000);
  Server server(limits, stand_in.answer());
  const int idle = not_reading(server.path());
  const int slow = not_reading(server.path());
  // The slow peer reads 32 KiB every 100 ms, so that its reply takes longer
  // than the time-out, while the idle one reads nothing.
  std::string read;
  char buf[32 << 10];
  bool idle_closed = false;
  while (true) {
    const ssize_t r = ::recv(slow, buf, sizeof buf, MSG_DONTWAIT);
    if (r == 0) break;
    if (r > 0) read.append(buf, static_cast<size_t>(r));
    idle_closed = idle_closed || hung_up(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(r > 0 ? 100 : 10));
  }
  EXPECT_EQ(read.size(), kBigReply);
  EXPECT_TRUE(idle_closed || hung_up(idle)) << "the peer that read nothing was kept";
  EXPECT_LT(read_to_eof(idle).size(), kBigReply);
  ::close(idle);
  ::close(slow);
}

// Past the connections it serves at once, a new request is answered that
// the daemon is busy, but a "ping", "status" or "shutdown" is answered as
// ever; once a connection goes, a new request is served.
TEST(WmServer, PastItsConnectionsANewOneIsToldTheDaemonIsBusy) {
  StandIn stand_in;
  wm_server::ServerLimits limits;
  limits.max_connections = 3;
  Server server(limits, stand_in.answer());
  std::vector<int> open;
  for (int i = 0; i < 3; ++i) open.push_back(not_reading(server.path()));
  EXPECT_EQ(ask(server.path(), echo(1)),
            "{\"exit\":2,\"stdout\":\"\",\"error\":\"daemon busy: 3 connections open, as many as it serves at once; try "
            "again\"}\n");
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"ping\"}\n"), kPong);
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"status\"}\n"),
            "{\"exit\":0,\"stdout\":\"current=(none) workloads=0 schema=absent retained=[]\\n\"}\n");
  read_to_eof(open.back());
  ::close(open.back());
  open.pop_back();
  // Once the daemon has seen it go (a bounded wait, not a time limit under test).
  std::string answer;
  for (int i = 0; i < 6000 && answer != echoed("2"); ++i) {
    answer = ask(server.path(), echo(2));
    if (answer != echoed("2")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answer, echoed("2"));
  EXPECT_EQ(ask(server.path(), "{\"cmd\":\"shutdown\"}\n"), "{\"exit\":0,\"stdout\":\"shutting down\\n\"}\n");
  EXPECT_EQ(server.shutdowns(), 1);
  for (int fd : open) ::close(fd);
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
