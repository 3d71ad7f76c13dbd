// The workload daemon's replies to clients that pause, read slowly or do
// not read at all, side by side with clients that read as they should: a
// `workloads grep` stopped for seconds once its reply has begun, raw
// readers taking a kilobyte at a time, and peers that never read, while
// real runs of the program ask for `ls`, `status` and `grep`. A real
// daemon on a temporary cache directory, given the settings of the rules
// for unread replies that are gone (accepted, and nothing hangs on them).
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

namespace {

using testenv::DaemonUser;
using std::chrono::milliseconds;

// `count` workloads of about 1 KB, each holding "lorem": a grep for it
// answers about `count` KB, more than a socket holds. The daemon is given
// tiny settings for the gone rules on unread replies, and the program
// waits as long as a loaded machine may take.
void serve_lorem(DaemonUser& user, int count, std::vector<std::string> settings = {}) {
  std::vector<json::Value> workloads;
  for (int i = 0; i < count; ++i) {
    workloads.push_back({{"id", "svc-" + std::to_string(i)}, {"text", "lorem " + std::string(1000, 'x')}});
  }
  settings.push_back("QUORVEL_WM_UNREAD_REPLY_BYTES=100000");
  settings.push_back("QUORVEL_WM_UNREAD_STALL_MS=1000");
  user.set_env("QUORVEL_WM_CLIENT_WAIT_MS", "600000");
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
    if (pid_ <= 0 || ended_status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Launched(const Launched&) = delete;
  Launched& operator=(const Launched&) = delete;

  pid_t pid() const { return pid_; }

  // Stops it while it waits for the next piece of its reply (blocked in
  // poll(), looked at as often as can be); false when it ended first.
  bool stop_while_waiting() {
    while (true) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_status_ = status;
        return false;
      }
      const std::string call = testenv::read_file("/proc/" + std::to_string(pid_) + "/syscall");
      const long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef __NR_poll
      if (number == __NR_poll) return ::kill(pid_, SIGSTOP) == 0;
#endif
      if (number == __NR_ppoll) return ::kill(pid_, SIGSTOP) == 0;
    }
  }

  struct Ended {
    int code = -1;
    std::string out;
    std::string err;
  };
  Ended wait() {
    int status = ended_status_.value_or(0);
    if (!ended_status_ && ::waitpid(pid_, &status, 0) != pid_) return {};
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testenv::read_file(dir_ / "out"),
            testenv::read_file(dir_ / "err")};
  }

 private:
  testenv::TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> ended_status_;  // once reaped before wait()
};

// A client stopped (as by Ctrl-Z, or a busy machine) while its reply
// comes keeps it, and reads it whole once continued, beside a peer that
// does not read and a request that comes meanwhile.
TEST(DaemonReaders, AClientStoppedWhileItsReplyComesGetsItWhole) {
  DaemonUser user;
  // About 16 MB: a reply the client reads for a while.
  serve_lorem(user, 16000, {"QUORVEL_WM_SEARCH_BUDGET_MS=600000"});
  const auto plain = user.run({"workloads", "grep", "lorem"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
  ASSERT_GT(whole.size(), 16000000u);
  for (const milliseconds pause : {milliseconds(1500), milliseconds(6000)}) {
    const std::string name = std::to_string(pause.count()) + " ms";
    const int idle = asking(user, kGrepLorem);
    ASSERT_TRUE(reply_begun(idle)) << name;
    // The run that is caught waiting for its reply (a bounded number of
    // tries: one may read all of it while this test is not looking).
    std::optional<Launched> grep;
    for (int attempt = 0; attempt < 20 && !grep; ++attempt) {
      grep.emplace(user, std::vector<std::string>{"workloads", "grep", "lorem"});
      ASSERT_GT(grep->pid(), 0);
      if (!grep->stop_while_waiting()) grep.reset();
    }
    if (!grep) GTEST_SKIP() << "no run of the program could be stopped while its reply came";
    const int meanwhile = asking(user, kGrepLorem);
    ping(user);
    std::this_thread::sleep_for(pause);
    ASSERT_EQ(::kill(grep->pid(), SIGCONT), 0);
    const auto ended = grep->wait();
    EXPECT_EQ(ended.code, 0) << name << ": " << ended.err;
    EXPECT_TRUE(ended.out == plain.out) << name << ": the reply is not whole (" << ended.out.size() << " bytes)";
    EXPECT_TRUE(testenv::read_to_eof(meanwhile) == whole) << name << ": the request that came meanwhile was cut";
    EXPECT_TRUE(testenv::read_to_eof(idle) == whole) << name << ": the peer that had not read was cut";
    ::close(meanwhile);
    ::close(idle);
  }
}

// Whether the daemon has closed its end of fd, though what it sent before
// may still wait there to be read.
bool hung_up(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// Reads fd `piece` bytes at a time with `pause` after each until the
// daemon closes its end or `stop` is set; what it read.
std::string read_slowly(int fd, size_t piece, milliseconds pause, const std::atomic<bool>* stop = nullptr) {
  std::string read;
  std::string buf(piece, '\0');
  while (stop == nullptr || !stop->load()) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r <= 0) break;
    read.append(buf.data(), static_cast<size_t>(r));
    std::this_thread::sleep_for(pause);
  }
  return read;
}

// Runs `workloads ls`, `status` and `grep lorem` every half second for
// `rounds` rounds as a user would, each compared with what it answers on a
// quiet daemon; what failed, one line each.
std::string honest_rounds(const DaemonUser& user, int rounds) {
  const std::vector<std::vector<std::string>> commands = {
      {"workloads", "ls"}, {"workloads", "status"}, {"workloads", "grep", "lorem"}};
  std::vector<process::Outcome> quiet;
  for (const auto& command : commands) quiet.push_back(user.run(command));
  std::string failures;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::this_thread::sleep_until(start + round * milliseconds(500));
    std::vector<std::future<process::Outcome>> runs;
    for (const auto& command : commands) {
      runs.push_back(std::async(std::launch::async, [&user, command] { return user.run(command); }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const auto outcome = runs[i].get();
      if (outcome.code == 0 && outcome.out == quiet[i].out) continue;
      failures += commands[i].back() + " (round " + std::to_string(round) + "): exit " +
                  std::to_string(outcome.code) + ", " + std::to_string(outcome.out.size()) + " bytes: " +
                  outcome.err.substr(0, 200) + "\n";
    }
  }
  return failures;
}

// Peers beside a user's runs of the program: how many never read their
// replies, how many read them slowly and at what pace, and how long the
// user's runs go on.
struct Crowd {
  int non_readers;
  int slow_readers;
  size_t slow_piece;      // bytes a slow reader takes at a time
  milliseconds slow_pause;  // after each piece
  int rounds;             // of the user's runs, one every half second
};

// Real runs of the program are answered, whole, while many peers hold
// replies they never read and others read theirs at 1 KB/s; none of those
// peers is closed for it, and each reads its reply whole at last. The
// crowd and the rounds are parameters; nothing here is timed.
TEST(DaemonReaders, HonestClientsAreAnsweredWhileOthersReadSlowlyOrNotAtAll) {
  const Crowd crowd{64, 32, 1024, milliseconds(1000), 60};  // 30 s of runs
  if (!testenv::allow_descriptors(4 * (crowd.non_readers + crowd.slow_readers) + 256)) {
    GTEST_SKIP() << "the system allows too few open files";
  }
  DaemonUser user;
  // No peer is closed for reading nothing while the runs go on.
  serve_lorem(user, 600, {"QUORVEL_WM_REPLY_TIMEOUT_MS=600000"});
  const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
  ASSERT_GT(whole.size(), 600000u);
  std::vector<int> idle;
  for (int i = 0; i < crowd.non_readers; ++i) idle.push_back(asking(user, kGrepLorem));
  std::atomic<bool> stop{false};
  std::vector<std::future<std::string>> slow;
  for (int i = 0; i < crowd.slow_readers; ++i) {
    const int fd = asking(user, kGrepLorem);
    slow.push_back(std::async(std::launch::async, [fd, &stop, &crowd] {
      std::string read = read_slowly(fd, crowd.slow_piece, crowd.slow_pause, &stop);
      read += testenv::read_to_eof(fd);
      ::close(fd);
      return read;
    }));
  }
  for (int fd : idle) ASSERT_TRUE(reply_begun(fd));
  const std::string failures = honest_rounds(user, crowd.rounds);
  EXPECT_EQ(failures, "");
  stop = true;
  for (auto& reader : slow) {
    const std::string read = reader.get();
    EXPECT_TRUE(read == whole) << "a slow reader's reply is not whole (" << read.size() << " bytes)";
  }
  for (int fd : idle) {
    EXPECT_FALSE(hung_up(fd)) << "a peer that had not read yet was closed";
    EXPECT_TRUE(testenv::read_to_eof(fd) == whole) << "a reply read at last is not whole";
    ::close(fd);
  }
}

// A reader at 10 KB/s, whose reply takes longer than the reply time-out,
// and a reader that pauses 6 s and then reads at full speed, each get
// their whole reply, beside a user's runs of the program and a peer that
// reads nothing, which is closed once it has read nothing for the time-out.
// The paces, the pause and the time-out are parameters; nothing is timed.
TEST(DaemonReaders, ASlowReaderAndAReaderThatPausesGetTheirWholeReplies) {
  const milliseconds reply_timeout(30000);
  const size_t slow_piece = 1024;
  const milliseconds slow_pause(100);  // 10 KB/s
  const milliseconds pause(6000);
  DaemonUser user;
  // About 370 KB: more than a socket holds, 37 s at 10 KB/s.
  serve_lorem(user, 350, {"QUORVEL_WM_REPLY_TIMEOUT_MS=" + std::to_string(reply_timeout.count())});
  const std::string whole = testenv::exchange(user.socket(), kGrepLorem);
  ASSERT_GT(whole.size(), 350000u);
  ASSERT_GT(whole.size() / slow_piece * slow_pause, reply_timeout) << "the slow reader would end within the time-out";
  const int idle = asking(user, kGrepLorem);
  ASSERT_TRUE(reply_begun(idle));
  auto at_10_kbs = std::async(std::launch::async, [&] {
    const int fd = asking(user, kGrepLorem);
    std::string read = read_slowly(fd, slow_piece, slow_pause);
    ::close(fd);
    return read;
  });
  auto pausing = std::async(std::launch::async, [&] {
    const int fd = asking(user, kGrepLorem);
    std::string read(65536, '\0');
    const ssize_t r = ::read(fd, read.data(), read.size());  // the first piece, then the pause
    read.resize(r > 0 ? static_cast<size_t>(r) : 0);
    std::this_thread::sleep_for(pause);
    read += testenv::read_to_eof(fd);
    ::close(fd);
    return read;
  });
  std::string failures;
  while (at_10_kbs.wait_for(std::chrono::seconds(0)) != std::future_status::ready) failures += honest_rounds(user, 2);
  EXPECT_EQ(failures, "");
  EXPECT_TRUE(at_10_kbs.get() == whole) << "the reader at 10 KB/s was cut";
  EXPECT_TRUE(pausing.get() == whole) << "the reader that paused was cut";
  const std::string cut = testenv::read_to_eof(idle);
  EXPECT_LT(cut.size(), whole.size()) << "the peer that read nothing was kept";
  EXPECT_TRUE(whole.starts_with(cut));
  ::close(idle);
}

}  // namespace
