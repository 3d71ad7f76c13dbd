// The workload daemon as a process: its socket protocol over real
// connections, one daemon per cache directory, the socket's privacy, and
// the `daemon` command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "testenv/wm_daemon_fixture.hpp"

namespace {

using testenv::DaemonUser;
using testenv::exchange;
namespace fs = std::filesystem;

// Keeps only the permission bits (st_mode & 0777), so a directory, socket or lock file compares
// against plain octal such as 0700 or 0600. lstat reports on the path itself without following a
// link, and if it fails st stays zeroed and the result is 0, which matches no expected mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Daemon, AnswersEachRequestLineWithOneReplyLine) {
  DaemonUser user;
  user.start();
  // Each case is the bytes sent on one exchange and the single reply line expected back, compared
  // byte for byte.
  struct Case {
    std::string sent;
    std::string reply;
  };
  // Success carries exit 0 and stdout; unknown commands and bad requests carry exit 2 with an
  // error field, while a known command that fails (schema with nothing loaded) reports through
  // stderr. Unknown fields such as x are ignored, cmd is matched case-sensitively, and blanks and
  // a CR around the line are accepted. The __bad reply joins its args with single spaces, so "a"
  // and "b c" give a b c.
  const Case cases[] = {
      {"{\"cmd\":\"ping\"}\n", "{\"exit\":0,\"stdout\":\"pong\"}\n"},
      {"{\"cmd\":\"ping\",\"x\":[1,2]}\n", "{\"exit\":0,\"stdout\":\"pong\"}\n"},
      {"  {\"cmd\":\"ping\"}  \r\n", "{\"exit\":0,\"stdout\":\"pong\"}\n"},
      {"{\"cmd\":\"status\",\"args\":[],\"color\":false}\n",
       "{\"exit\":0,\"stdout\":\"current=(none) workloads=0 schema=absent retained=[]\\n\"}\n"},
      {"{\"cmd\":\"schema\"}\n", "{\"exit\":2,\"stdout\":\"\",\"stderr\":\"schema: no schema loaded\\n\"}\n"},
      {"{\"cmd\":\"PING\"}\n", "{\"exit\":2,\"stdout\":\"\",\"error\":\"unknown command: PING\"}\n"},
      {"{\"args\":[]}\n",
       "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: missing field `cmd` at line 1 column 11\"}\n"},
      {"{\"cmd\":\"__bad\",\"args\":[\"a\",\"b c\"]}\n",
       "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: a b c\"}\n"},
      {"{\"cmd\":\"ping\",\"cmd\":\"ping\"}\n",
       "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: duplicate field `cmd` at line 1 column 19\"}\n"},
      {"{\"cmd\":\"ping\",\"color\":null}\n",
       "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: invalid type: null, expected a boolean at line 1 "
       "column 26\"}\n"},
      {"{\"cmd\":\"ping\"} x\n",
       "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: trailing characters at line 1 column 16\"}\n"},
      // Two requests on one connection: the first is answered, the rest ignored.
      {"{\"cmd\":\"ping\"}\n{\"cmd\":\"shutdown\"}\n", "{\"exit\":0,\"stdout\":\"pong\"}\n"},
      // A blank line: malformed, as any line that is not a request.
      {"   \n", "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: the request line is empty\"}\n"},
      {"\n", "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: the request line is empty\"}\n"},
      // Not UTF-8: a malformed request.
      {"{\"cmd\":\"p\xFFng\"}\n",
       "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: stream did not contain valid UTF-8\"}\n"},
  };
  // Positions count from 1: in {"args":[]} the closing brace is character 11, where the missing
  // cmd is noticed; the second "cmd" key ends at 19, null ends at 26, the stray x sits at 16. The
  // ping-then-shutdown case is followed by further exchanges, so their success also shows the
  // second request was never carried out.
  for (const auto& c : cases) EXPECT_EQ(exchange(user.socket(), c.sent), c.reply) << c.sent;
  // A line without a newline, ended by the client closing its side.
  EXPECT_EQ(exchange(user.socket(), "{\"cmd\":\"ping\"}", true), "{\"exit\":0,\"stdout\":\"pong\"}\n");
  // The daemon's outcome once told to stop; its standard error holds the log lines checked here.
  const auto log = user.shutdown();
  EXPECT_TRUE(log.exited && log.code == 0) << log.err;
  EXPECT_NE(log.err.find("quorvel-code wm: daemon listening\n"), std::string::npos) << log.err;
  EXPECT_FALSE(fs::exists(user.socket())) << "shutdown removes the socket";
}

TEST(Daemon, SurvivesAbusiveConnections) {
  DaemonUser user;
  user.start();
  // Connect and close at once, many times.
  for (int i = 0; i < 50; ++i) ::close(testenv::connect_unix(user.socket()));
  // A line of 2 MiB, all of it sent before the reply is read: taken to its
  // end, then answered as malformed.
  const std::string huge = "{\"cmd\":\"ping\",\"pad\":\"" + std::string(2 << 20, 'x') + "\"}\n";
  std::string reply;
  {
    const int fd = testenv::connect_unix(user.socket());
    // The whole line must be taken by the daemon before anything is read back: a daemon that
    // stopped reading at its limit would leave this send short or failing. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    ASSERT_EQ(::send(fd, huge.data(), huge.size(), MSG_NOSIGNAL), static_cast<ssize_t>(huge.size()));
    reply = testenv::read_to_eof(fd);
    ::close(fd);
  }
  // The pad of 2 << 20 = 2097152 bytes is twice the 1048576-byte limit named in the reply.
  EXPECT_EQ(reply,
            "{\"exit\":2,\"stdout\":\"\",\"error\":\"malformed request: request line longer than 1048576 bytes\"}\n");
  // A client that half-closes before sending anything.
  EXPECT_EQ(exchange(user.socket(), "", true), "");
  // Still serving.
  EXPECT_EQ(exchange(user.socket(), "{\"cmd\":\"ping\"}\n"), "{\"exit\":0,\"stdout\":\"pong\"}\n");
  const auto log = user.shutdown();
  EXPECT_TRUE(log.exited && log.code == 0);
  // Neither the 50 bare connect-and-close pairs nor the empty half-close may be logged as
  // connection errors.
  EXPECT_EQ(log.err.find("conn error"), std::string::npos) << "closing without a word is no error: " << log.err;
}

// Whether the daemon has closed its end of fd.
bool closed_by_daemon(int fd) {
  char byte;
  // With MSG_DONTWAIT the call never blocks: 0 means end of stream, while -1 (nothing waiting yet)
  // or a byte of reply both count as still open.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(Daemon, ADrippingPeerIsClosedAtItsRequestDeadline) {
  DaemonUser user;
  user.set_env("QUORVEL_WM_REQUEST_TIMEOUT_MS", "300");
  user.start();
  const int drip = testenv::connect_unix(user.socket());
  ASSERT_GE(drip, 0);
  // A byte at a time, each well within the time-out: closed all the same
  // (the loop is only a bound).
  bool closed = false;
  // A byte goes out every 20 ms, far inside 300 ms, so only a deadline on the whole request line,
  // not one between reads, can close the peer; 1000 rounds bound the test at about 20 seconds. An
  // opening brace followed by spaces never forms a line.
  for (int i = 0; i < 1000 && !closed; ++i) {
    // A failed send (the peer gone, reported without SIGPIPE) or end of stream both mean the
    // daemon has closed its side.
    closed = ::send(drip, i == 0 ? "{" : " ", 1, MSG_NOSIGNAL) != 1 || closed_by_daemon(drip);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  ::close(drip);
  EXPECT_EQ(exchange(user.socket(), "{\"cmd\":\"ping\"}\n"), "{\"exit\":0,\"stdout\":\"pong\"}\n");
  const auto log = user.shutdown();
  EXPECT_NE(log.err.find("quorvel-code wm: dropped a connection whose request had not arrived (no request line "
                         "within 300ms)\n"),
            std::string::npos)
      << log.err;
}

TEST(Daemon, IdlePeersLockNoOneOut) {
  DaemonUser user;
  user.set_env("QUORVEL_WM_REQUEST_TIMEOUT_MS", "600000");  // none is dropped while the test runs
  user.start();
  std::vector<int> idle;
  // 300 connections that never send a byte; the daemon must still answer the status and ping that
  // follow.
  for (int i = 0; i < 300; ++i) idle.push_back(testenv::connect_unix(user.socket()));
  for (int fd : idle) ASSERT_GE(fd, 0);
  const auto status = user.run({"workloads", "status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out, "current=(none) workloads=0 schema=absent retained=[]\n");
  const auto ping = user.run({"daemon", "ping"});
  EXPECT_EQ(ping.out, "pong") << ping.err;
  // Each idle peer must still be open after the answers, so they were not obtained by the daemon
  // closing idle connections.
  for (int fd : idle) {
    EXPECT_FALSE(closed_by_daemon(fd)) << "answered only once the idle peers were gone";
    ::close(fd);
  }
}

TEST(Daemon, SecondDaemonLeavesTheFirstServing) {
  DaemonUser user;
  user.start();
  // Comparing the socket's inode before and after the second start shows whether the second daemon
  // unlinked or rebound the path; the same inode means it left the first daemon's socket alone.
  struct stat before {};
  ::lstat(user.socket().c_str(), &before);
  const auto second = user.run({"daemon", "run"});
  EXPECT_TRUE(second.exited && second.code == 0);
  EXPECT_EQ(second.err, "quorvel-code wm: daemon already running, exiting\n");
  struct stat after {};
  ::lstat(user.socket().c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "the socket was replaced";
  EXPECT_EQ(exchange(user.socket(), "{\"cmd\":\"ping\"}\n"), "{\"exit\":0,\"stdout\":\"pong\"}\n");
}

TEST(Daemon, TenRacingStartsLeaveExactlyOneDaemon) {
  DaemonUser user;
  // Ten daemon processes started at once from threads over the same cache directory, each with a
  // five-minute deadline so the serving one is not killed while the test runs.
  std::vector<std::future<process::Outcome>> starts;
  for (int i = 0; i < 10; ++i) {
    starts.push_back(std::async(std::launch::async, [&] {
      process::RunOptions opts;
      opts.env = user.env();
      opts.deadline = std::chrono::minutes(5);
      auto r = process::run({testenv::bin_path(), "daemon", "run"}, opts);
      return r ? std::move(r).value() : process::Outcome{};
    }));
  }
  ASSERT_TRUE(user.wait_until_answering());
  // Nine give way and end; the serving one runs until it is told to stop.
  std::vector<bool> ended(starts.size(), false);
  int gave_way = 0;
  // Polls every 10 ms for up to 12000 rounds, about two minutes, until nine processes have ended.
  // wait_for with zero seconds only checks readiness, and ended keeps each future from being read
  // twice, since get may be called only once.
  for (int round = 0; round < 12000 && gave_way < 9; ++round) {
    for (size_t i = 0; i < starts.size(); ++i) {
      if (ended[i] || starts[i].wait_for(std::chrono::seconds(0)) != std::future_status::ready) continue;
      ended[i] = true;
      ++gave_way;
      const auto o = starts[i].get();
      EXPECT_TRUE(o.exited && o.code == 0) << o.err;
      EXPECT_EQ(o.err, "quorvel-code wm: daemon already running, exiting\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(gave_way, 9);
  std::vector<std::future<process::Outcome>> running;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (!ended[i]) running.push_back(std::move(starts[i]));
  }
  ASSERT_EQ(running.size(), 1u);
  // The shutdown goes over the socket directly; only then can the last future finish, as that
  // process runs until told to stop.
  EXPECT_EQ(exchange(user.socket(), "{\"cmd\":\"shutdown\"}\n"), "{\"exit\":0,\"stdout\":\"shutting down\\n\"}\n");
  const auto last = running[0].get();
  EXPECT_TRUE(last.exited && last.code == 0);
  EXPECT_NE(last.err.find("daemon listening"), std::string::npos);
  EXPECT_FALSE(fs::exists(user.socket()));
}

TEST(Daemon, OutOfDescriptorsAPeerYetToSendYieldsToTheNextClient) {
  DaemonUser user;
  fs::create_directories(user.cache());
  const fs::path log_path = user.cache() / "wm.log";
  // A daemon allowed few descriptors, logging to wm.log as when a client
  // starts it; silent clients then take all its descriptors.
  user.start(
      {"/bin/sh", "-c", "ulimit -n 24 && exec \"$0\" daemon run 2>>\"$1\"", testenv::bin_path(), log_path.string()});
  // Error 24 is EMFILE, the descriptor limit set to 24 by ulimit in the shell that execs the
  // daemon; $0 and $1 are the binary and log path passed after the script, and 2>> appends the
  // daemon's standard error to wm.log.
  const std::string report = "quorvel-code wm: accept error: Too many open files (os error 24)";
  std::vector<int> silent;
  // Up to 40 silent connections, more than 24 descriptors allow, are opened; after that the loop
  // only waits 10 ms per round, for at most 3000 rounds, until the report shows in the log. Failed
  // connects are not kept.
  for (int i = 0; i < 3000 && testenv::read_file(log_path).find(report) == std::string::npos; ++i) {
    if (silent.size() < 40) {
      const int fd = testenv::connect_unix(user.socket());
      if (fd >= 0) silent.push_back(fd);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_NE(testenv::read_file(log_path).find(report + "\n"), std::string::npos) << testenv::read_file(log_path);
  // One more client is answered while the silent ones stay connected: the
  // one that waited longest made room.
  EXPECT_EQ(exchange(user.socket(), "{\"cmd\":\"ping\"}\n"), "{\"exit\":0,\"stdout\":\"pong\"}\n");
  // The front of the vector is the first connection opened, the one that waited longest, and it
  // must be the one the daemon closed to take the ping.
  EXPECT_TRUE(closed_by_daemon(silent.front())) << "the oldest silent peer is still connected";
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(user.shutdown().exited);
  // Reported, but not once per failed attempt: repeats within the
  // interval are only counted.
  const std::string log = testenv::read_file(log_path);
  // After the first full report line, every later occurrence must be followed by " (", a repeat
  // carrying a count, never a bare repeat of the line.
  const size_t first = log.find(report + "\n");
  for (size_t at = log.find(report, first + 1); at != std::string::npos; at = log.find(report, at + 1)) {
    EXPECT_EQ(log.compare(at + report.size(), 2, " ("), 0) << "an unlimited repeat: " << log;
  }
}

TEST(Daemon, RefreshesOnItsOwnAtTheConfiguredInterval) {
  DaemonUser user;
  const fs::path topo = user.root() / "topology.json";
  // Writes a complete file beside the topology and renames it over, so a refresh never reads a
  // half-written topology.
  const auto write_topology = [&](const std::string& version) {
    testenv::write_file(topo.string() + ".new",
                        "{\"version\":\"" + version + "\",\"workloads\":[{\"id\":\"a\"},{\"id\":\"b\"}]}");
    fs::rename(topo.string() + ".new", topo);
  };
  write_topology("one");
  testenv::write_file(user.cache() / "config.json",
                      "{\"mockTopologyPath\":\"" + topo.string() + "\",\"refreshIntervalSecs\":0}");
  user.start();
  // Asks for status every 10 ms, up to 3000 times (about 30 s), until the reply equals want, and
  // returns the last reply so a mismatch shows what the daemon said.
  const auto status_until = [&](const std::string& want) {
    std::string last;
    for (int i = 0; i < 3000 && last != want; ++i) {
      last = exchange(user.socket(), "{\"cmd\":\"status\"}\n");
      if (last != want) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return last;
  };
  // The first refresh runs at start, the next ones about every second,
  // with no sync request from anyone.
  EXPECT_EQ(status_until("{\"exit\":0,\"stdout\":\"current=one workloads=2 schema=absent retained=[one]\\n\"}\n"),
            "{\"exit\":0,\"stdout\":\"current=one workloads=2 schema=absent retained=[one]\\n\"}\n");
  // Once version two is installed, retained lists versions newest first: [two, one].
  write_topology("two");
  EXPECT_EQ(status_until("{\"exit\":0,\"stdout\":\"current=two workloads=2 schema=absent retained=[two, one]\\n\"}\n"),
            "{\"exit\":0,\"stdout\":\"current=two workloads=2 schema=absent retained=[two, one]\\n\"}\n");
  const auto log = user.shutdown();
  EXPECT_NE(log.err.find("quorvel-code wm: refresh: installed version=one (2 workloads)\n"), std::string::npos)
      << log.err;
  EXPECT_NE(log.err.find("quorvel-code wm: refresh: installed version=two (2 workloads)\n"), std::string::npos);
}

TEST(Daemon, KeepsItsFilesPrivate) {
  DaemonUser user;
  user.start();
  EXPECT_EQ(mode_of(user.cache()), 0700u);
  EXPECT_EQ(mode_of(user.socket()), 0600u);
  EXPECT_EQ(mode_of(user.cache() / "wm.lock"), 0600u);
}

TEST(Daemon, AnswersNoOtherUser) {
  // Acting as another user needs setuid, which only root may call.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  DaemonUser user;
  user.start();
  // Open the way to the socket so that only the daemon's own check stands.
  ::chmod(user.root().c_str(), 0755);
  ::chmod(user.cache().c_str(), 0755);
  ::chmod(user.socket().c_str(), 0777);
  // The address is built before fork, while the parent may still use library calls; strncpy copies
  // at most one byte less than sun_path, and the zeroed struct keeps the path terminated.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, user.socket().c_str(), sizeof(addr.sun_path) - 1);
  // The child reports through this pipe how many reply bytes it read, since it ends with _exit and
  // leaves no other result.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child of a threaded process: system calls only.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char req[] = "{\"cmd\":\"ping\"}\n";
    (void)::send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
    char buf[256];
    ssize_t total = 0;
    // Reads until end of stream or error, summing every byte the daemon sent.
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) total += r;
    (void)::write(pipe_fds[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  ssize_t got = -1;
  // A child that exited early without writing makes this read return 0 bytes, and the assertion
  // fails.
  ASSERT_EQ(::read(pipe_fds[0], &got, sizeof got), static_cast<ssize_t>(sizeof got));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, 0) << "another user's peer got an answer";
  const auto log = user.shutdown();
  EXPECT_NE(log.err.find("quorvel-code wm: refused a connection: peer runs as another user (uid 65534)\n"),
            std::string::npos)
      << log.err;
}

TEST(Daemon, RemovesOnlyASocketAtItsPath) {
  DaemonUser user;
  fs::create_directories(user.cache());
  // A socket left by a daemon that died: replaced.
  {
    // Binding creates the socket file, and closing without unlinking leaves it on disk with nobody
    // listening, as after a daemon died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, user.socket().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  user.start();
  EXPECT_TRUE(user.shutdown().exited);
  // A regular file: an error, and the file stays.
  testenv::write_file(user.socket(), "keep me");
  const auto o = user.run({"daemon", "run"});
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "quorvel-code daemon: binding wm socket: " + user.socket().string() +
                       " exists and is not a socket; it is left as it is (move it away to start the daemon)\n");
  EXPECT_EQ(testenv::read_file(user.socket()), "keep me");
}

TEST(Daemon, SocketPathTooLongForAnAddress) {
  DaemonUser user;
  // sun_path holds 108 bytes on Linux, and this 120-character directory name alone exceeds it.
  const fs::path deep = user.root() / std::string(120, 'd');
  auto env = user.env();
  for (auto& [name, value] : env) {
    if (name == "QUORVEL_CACHE_DIR") value = deep.string();
  }
  const auto o = testenv::run_cli({{"daemon", "run"}, env, std::nullopt, ""});
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err,
            "quorvel-code daemon: binding wm socket: local socket name length exceeds capacity of sun_path of "
            "sockaddr_un\n");
}

TEST(Daemon, PingAndShutdownCommands) {
  DaemonUser user;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  // Without a daemon, ping and shutdown exit 0 and say so on stdout, shutdown ignoring its extra
  // word; subcommands are matched case-sensitively, so RUN is rejected with exit 2 and the usage.
  const Case without_daemon[] = {
      {{"daemon", "ping"}, 0, "daemon not running\n", ""},
      {{"daemon", "shutdown", "now"}, 0, "daemon not running\n", ""},
      {{"daemon", "RUN"},
       2,
       "",
       "quorvel-code daemon: unknown subcommand 'RUN'\nusage: quorvel-code daemon <run|shutdown|ping>\n"},
  };
  for (const auto& c : without_daemon) {
    const auto o = user.run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args[1];
    EXPECT_EQ(o.out, c.out) << c.args[1];
    EXPECT_EQ(o.err, c.err) << c.args[1];
  }
  user.start();
  // An extra argument is ignored, and pong reaches stdout with no newline added.
  const auto ping = user.run({"daemon", "ping", "extra"});
  EXPECT_EQ(ping.code, 0);
  EXPECT_EQ(ping.out, "pong");
  const auto stop = user.run({"daemon", "shutdown"});
  EXPECT_EQ(stop.code, 0);
  EXPECT_EQ(stop.out, "shutting down\n");
  const auto ended = user.shutdown();
  EXPECT_TRUE(ended.exited && ended.code == 0);
  EXPECT_EQ(user.run({"daemon", "ping"}).out, "daemon not running\n");
}

// A shutdown is carried out whether or not its reply can be delivered:
// its sender may leave as soon as it has asked.
TEST(Daemon, AShutdownIsCarriedOutWhenItsSenderLeavesAtOnce) {
  struct Case {
    const char* sender;
    bool stops_reading_first;  // the reply can then never be delivered
  };
  const Case cases[] = {{"closes right after sending", false}, {"stops reading, then sends", true}};
  for (const Case& c : cases) {
    DaemonUser user;
    user.start();
    const int fd = testenv::connect_unix(user.socket());
    ASSERT_GE(fd, 0);
    if (c.stops_reading_first) {
      // With the read side shut, the daemon's reply can never be delivered.
      ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
    }
    testenv::send_bytes(fd, "{\"cmd\":\"shutdown\"}\n");
    ::close(fd);
    // No value here means the daemon still runs, as the assertion message states.
    const auto ended = user.ended();
    ASSERT_TRUE(ended.has_value()) << c.sender << ": the daemon still runs";
    EXPECT_TRUE(ended->exited && ended->code == 0) << c.sender << ": " << ended->err;
    EXPECT_FALSE(fs::exists(user.socket())) << c.sender << ": shutdown removes the socket";
  }
}

}  // namespace
