// The workload daemon's replies to clients that pause or read slowly under
// a small cap on unsent reply bytes: a `workloads grep` stopped for a few
// seconds once its reply has begun, and raw readers taking a kilobyte at a
// time, alone or while another request waits for room. A real daemon on a
// temporary cache directory; the client a real run of the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "support/json.hpp"
#include "testenv/wm_daemon_fixture.hpp"
#include "wm/wm_socket.hpp"

namespace {

using testenv::DaemonUser;
using testenv::log_of;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// 600 workloads of about 1 KB, each holding "lorem": a grep for it
// answers about 640 KB, more than a socket holds and the cap together.
void serve_lorem(DaemonUser& user, const std::vector<std::string>& settings) {
  std::vector<json::Value> workloads;
  for (int i = 0; i < 600; ++i) {
    workloads.push_back({{"id", "svc-" + std::to_string(i)}, {"text", "lorem " + std::string(1000, 'x')}});
  }
  testenv::serve(user, "lorem", workloads, settings);
}

const std::string kGrepLorem = "{\"cmd\":\"grep\",\"args\":[\"lorem\"]}\n";

// A raw peer that has sent `line` and reads nothing yet.
int asking(const DaemonUser& user, const std::string& line) {
  const int fd = testenv::connect_unix(user.socket());
  testenv::send_bytes(fd, line);
  return fd;
}

// Polls until data has come on fd (a bounded wait, not a time limit under
// test).
bool reply_begun(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 60000) == 1;
}

// Answered at once however busy the daemon is; the daemon takes up what
// came before it on other connections first.
void ping(const DaemonUser& user) {
  ASSERT_EQ(testenv::exchange(user.socket(), "{\"cmd\":\"ping\"}\n"), "{\"exit\":0,\"stdout\":\"pong\"}\n");
}

// A run of the program as `user` that the test can stop and continue, its
// output in files.
class Launched {
 public:
  Launched(const DaemonUser& user, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testenv::bin_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (auto& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ / "out").c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ / "err").c_str(), O_WRONLY | O_CREAT, 0600);
    const testenv::ScopedEnv env(user.env());
    if (::posix_spawn(&pid_, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Launched() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }

  // Polls (a bounded wait, not a time limit under test) until it is
  // blocked in poll(), as a client is once it has sent its request and
  // waits for its reply.
  bool waits_for_reply() const {
    for (int i = 0; i < 60000; ++i) {
      const std::string call = testenv::read_file("/proc/" + std::to_string(pid_) + "/syscall");
      const long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef __NR_poll
      if (number == __NR_poll) return true;
#endif
      if (number == __NR_ppoll) return true;
      std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
  }

  // The bytes of the reply that have come to its socket and that it has
  // not read yet; nullopt when the kernel cannot tell.
  std::optional<size_t> unread_reply() const {
    wm_socket::UnixDiag diag;
    std::optional<size_t> most;
    const fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto& entry : fs::directory_iterator(fds)) {
      std::error_code ec;
      const std::string target = fs::read_symlink(entry.path(), ec).string();
      if (ec || !target.starts_with("socket:[")) continue;
      const auto inode = static_cast<uint32_t>(std::strtoul(target.c_str() + 8, nullptr, 10));
      if (const auto unread = diag.unread_by(inode)) most = std::max(most.value_or(0), *unread);
    }
    return most;
  }

  struct Ended {
    int code = -1;
    std::string out;
    std::string err;
  };
  Ended wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return {};
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testenv::read_file(dir_ / "out"),
            testenv::read_file(dir_ / "err")};
  }

 private:
  testenv::TempDir dir_;
  pid_t pid_ = -1;
};

// A client stopped (as by Ctrl-Z, or a busy machine) once its reply has
// begun keeps it, alone past the cap or while another request waits for
// room, as long as the pause is shorter than the daemon's stall time.
TEST(DaemonReaders, AClientStoppedOnceItsReplyHasBegunGetsItWhole) {
  DaemonUser user;
  serve_lorem(user, {"QUORVEL_WM_UNREAD_REPLY_BYTES=100000"});
  const auto plain = user.run({"workloads", "grep", "lorem"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
  ASSERT_GT(whole.size(), 600000u);
  struct Case {
    milliseconds pause;
    bool beside_a_waiting_request;
  };
  const Case cases[] = {
      {milliseconds(1500), false}, {milliseconds(3000), false}, {milliseconds(1500), true}, {milliseconds(3000), true}};
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.pause.count()) + " ms" + (c.beside_a_waiting_request ? ", beside" : "");
    // A peer that reads nothing holds the unsent bytes past the cap, and
    // another the one reply let out past it, so that the client's request
    // waits and its reply begins only once the client is stopped.
    const int holder = asking(user, kGrepLorem);
    ASSERT_TRUE(reply_begun(holder)) << name;
    const int past_cap = asking(user, kGrepLorem);
    ASSERT_TRUE(reply_begun(past_cap)) << name;
    Launched grep(user, {"workloads", "grep", "lorem"});
    ASSERT_GT(grep.pid(), 0);
    ASSERT_TRUE(grep.waits_for_reply()) << name;
    ASSERT_EQ(::kill(grep.pid(), SIGSTOP), 0);
    ping(user);
    testenv::read_to_eof(holder);  // room for the client's reply
    ::close(holder);
    std::optional<size_t> unread;
    for (int i = 0; i < 60000 && unread.value_or(0) == 0; ++i) {
      unread = grep.unread_reply();
      if (!unread) break;
      std::this_thread::sleep_for(milliseconds(1));
    }
    if (!unread) {
      ::kill(grep.pid(), SIGCONT);
      GTEST_SKIP() << "the kernel's socket diagnostics cannot tell when the reply has begun";
    }
    ASSERT_GT(*unread, 0u) << name << ": the reply never began";
    int waiting = -1;
    if (c.beside_a_waiting_request) {
      waiting = asking(user, kGrepLorem);
      ping(user);
    }
    std::this_thread::sleep_for(c.pause);
    ASSERT_EQ(::kill(grep.pid(), SIGCONT), 0);
    const auto ended = grep.wait();
    EXPECT_EQ(ended.code, 0) << name << ": " << ended.err;
    EXPECT_TRUE(ended.out == plain.out) << name << ": the reply is not whole (" << ended.out.size() << " bytes)";
    testenv::read_to_eof(past_cap);
    ::close(past_cap);
    if (waiting >= 0) {
      EXPECT_TRUE(testenv::read_to_eof(waiting) == whole) << name << ": the waiting request's reply was cut";
      ::close(waiting);
    }
  }
}

// Whether the daemon has closed its end of fd, though what it sent before
// may still wait there to be read.
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Whether the kernel's socket diagnostics tell the daemon what a peer has
// read, to the byte; without them it sees reads in pieces of 36 KiB.
bool reads_counted_to_the_byte() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const bool counted = wm_socket::UnixDiag().peer_of(pair[0]).has_value();
  ::close(pair[0]);
  ::close(pair[1]);
  return counted;
}

// Reads fd a KiB at a time with `pause` after each until the daemon
// closes its end or `stop` is set; what it read.
std::string read_slowly(int fd, milliseconds pause, const std::atomic<bool>* stop = nullptr) {
  std::string read;
  char buf[1024];
  while (!hung_up(fd) && (stop == nullptr || !stop->load())) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    read.append(buf, static_cast<size_t>(r));
    std::this_thread::sleep_for(pause);
  }
  return read;
}

// A reader keeps its reply while it may read it to its end before the
// reply's time-out at the rate it reads, or while no request wants room,
// however slowly it reads; one that cannot end in time is dropped once its
// rate has been measured over a whole window, when requests wait for room.
// The requests that waited then get their replies whole. (Readers far
// slower than the kernel's pieces of 36 KiB are measured only where the
// kernel tells what a peer has read to the byte.)
TEST(DaemonReaders, AReaderIsDroppedOnlyWhenItCannotEndInTimeWhileRoomIsWanted) {
  DaemonUser user;
  serve_lorem(user, {"QUORVEL_WM_UNREAD_REPLY_BYTES=100000", "QUORVEL_WM_REPLY_TIMEOUT_MS=12000",
                     "QUORVEL_WM_UNREAD_STALL_MS=3000"});
  const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
  ASSERT_GT(whole.size(), 600000u);
  struct Case {
    std::string name;
    size_t piece;       // read at a time
    milliseconds pause;  // after each piece
    bool room_wanted;   // a request waits for room meanwhile
    bool kept;          // the reply is not dropped before its time-out
    bool ends;          // it is read to its end
  };
  const Case cases[] = {
      {"1 KB/s, no request waiting", 1024, milliseconds(1000), false, true, false},
      {"1 KB/s, requests waiting", 1024, milliseconds(1000), true, false, false},
      {"160 KB/s, requests waiting", 4096, milliseconds(25), true, true, true},
  };
  const bool to_the_byte = reads_counted_to_the_byte();
  size_t timed_out = 0;
  size_t dropped = 0;
  for (const Case& c : cases) {
    if (c.pause >= milliseconds(1000) && !to_the_byte) {
      std::cout << c.name << ": not run, the kernel's socket diagnostics cannot tell what a peer has read\n";
      continue;
    }
    const int reader = asking(user, kGrepLorem);
    ASSERT_TRUE(reply_begun(reader)) << c.name;
    // A peer that reads nothing takes the one reply let out past the cap,
    // so that the next request waits for room.
    int lane = -1;
    int waiting = -1;
    if (c.room_wanted) {
      lane = asking(user, kGrepLorem);
      ASSERT_TRUE(reply_begun(lane)) << c.name;
      waiting = asking(user, kGrepLorem);
      ping(user);
    }
    std::string read;
    char buf[4096];
    while (!hung_up(reader)) {
      const ssize_t r = ::read(reader, buf, c.piece);
      if (r <= 0) break;
      read.append(buf, static_cast<size_t>(r));
      std::this_thread::sleep_for(c.pause);
    }
    read += testenv::read_to_eof(reader);
    ::close(reader);
    EXPECT_TRUE(whole.starts_with(read)) << c.name;
    EXPECT_EQ(read.size() == whole.size(), c.ends) << c.name << ": read " << read.size();
    if (!c.ends && c.kept) {
      EXPECT_TRUE(testenv::log_shows(user, "quorvel-code wm: conn error: timed out writing the reply\n", ++timed_out))
          << c.name << ": " << log_of(user);
    }
    if (!c.kept) {
      EXPECT_TRUE(testenv::log_shows(user, "quorvel-code wm: dropped a reply its peer would not read before its "
                                           "time-out (unread replies passed 100000 bytes)", ++dropped))
          << c.name << ": " << log_of(user);
    }
    if (waiting >= 0) {
      EXPECT_TRUE(testenv::read_to_eof(waiting) == whole) << c.name << ": the waiting request's reply was cut";
      ::close(waiting);
    }
    if (lane >= 0) {
      testenv::read_to_eof(lane);
      ::close(lane);
    }
  }
}

// Real runs of the program, each waiting for its reply no longer than its
// own limit of 2 s, are answered while eight peers hold the unsent bytes
// past the cap with large replies that they read at 1 KB/s, or not at all:
// a request is let out past the cap one at a time, and room is made from
// the replies that cannot end in time. Every `workloads ls` and `workloads
// grep` run every half second for ten seconds succeeds.
TEST(DaemonReaders, HonestClientsAreAnsweredWhileSlowReadersHoldTheCap) {
  DaemonUser user;
  serve_lorem(user, {"QUORVEL_WM_UNREAD_REPLY_BYTES=100000"});
  const auto ls_plain = user.run({"workloads", "ls"});
  ASSERT_EQ(ls_plain.code, 0) << ls_plain.err;
  const auto grep_plain = user.run({"workloads", "grep", "lorem"});
  ASSERT_EQ(grep_plain.code, 0) << grep_plain.err;
  struct Case {
    std::string name;
    std::optional<milliseconds> pause;  // after each KiB read; none: reads nothing
  };
  const Case cases[] = {{"8 readers at 1 KB/s", milliseconds(1000)}, {"8 peers that read nothing", std::nullopt}};
  for (const Case& c : cases) {
    std::vector<int> peers;
    for (int i = 0; i < 8; ++i) peers.push_back(asking(user, kGrepLorem));
    for (int fd : peers) ASSERT_TRUE(reply_begun(fd)) << c.name;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    if (c.pause) {
      for (int fd : peers) readers.emplace_back([fd, &c, &stop] { read_slowly(fd, *c.pause, &stop); });
    }
    size_t failed = 0;
    std::string failures;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 20; ++round) {
      std::this_thread::sleep_until(start + round * milliseconds(500));
      auto ls = std::async(std::launch::async, [&] { return user.run({"workloads", "ls"}); });
      auto grep = std::async(std::launch::async, [&] { return user.run({"workloads", "grep", "lorem"}); });
      const auto judge = [&](const std::string& what, const process::Outcome& outcome, const process::Outcome& plain) {
        if (outcome.code == 0 && outcome.out == plain.out) return;
        ++failed;
        failures += what + " (round " + std::to_string(round) + "): exit " + std::to_string(outcome.code) + ": " +
                    outcome.err.substr(0, 200) + "\n";
      };
      judge("ls", ls.get(), ls_plain);
      judge("grep", grep.get(), grep_plain);
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    for (int fd : peers) ::close(fd);
    std::cout << c.name << ": " << failed << " of 40 commands failed\n";
    EXPECT_EQ(failed, 0u) << c.name << ":\n" << failures;
  }
}

}  // namespace
