/*
 * Exercises process::run and process::spawn_detached with shell commands, checking captured
 * streams, fed input, working directory and environment changes, exit codes and their text,
 * deadlines, start failures, inherited descriptors and a detached session. The tests share
 * process-wide state: SIGPIPE is set to ignored and left so, and SIGCHLD is ignored only around
 * one run. After a deadline kill, a non-blocking wait for any child checks that run reaped what it
 * killed.
 */
#include "support/process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

namespace {

// Whether every child that ended has been reaped: a child killed at its
// deadline and left unwaited would show here as a zombie.
bool no_exited_child_waits() {
  int status = 0;
  // waitpid gives 0 while children still run, -1 when none exist, and a pid, reaping that child,
  // when one ended unwaited.
  return ::waitpid(-1, &status, WNOHANG) <= 0;
}

TEST(Process, RunCapturesBothStreamsAndFeedsInput) {
  process::RunOptions opts;
  opts.input = std::string(200000, 'x');  // larger than a pipe buffer
  // wc -c must read all 200000 bytes before it prints, so feeding input and capturing output have
  // to go on together.
  auto r = process::run({"sh", "-c", "wc -c; echo oops >&2; exit 3"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out, "200000\n");
  EXPECT_EQ(r->err, "oops\n");
  EXPECT_FALSE(r->success());
}

TEST(Process, RunInDirectoryWithEnvironmentChanges) {
  process::RunOptions opts;
  opts.cwd = "/tmp";
  // A nullopt value removes HOME, so ${HOME-unset} expands to "unset"; an empty value would expand
  // to nothing.
  opts.env = {{"QC_TEST_SET", "v1"}, {"HOME", std::nullopt}};
  auto r = process::run({"sh", "-c", "pwd; echo \"$QC_TEST_SET:${HOME-unset}\""}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "/tmp\nv1:unset\n");
}

TEST(Process, InputRefusedByTheChildIsReported) {
  ::signal(SIGPIPE, SIG_IGN);  // as the program does at start-up
  process::RunOptions opts;
  opts.input = std::string(1 << 20, 'x');
  // The child closes its input, so writing the 1 MiB fails; with SIGPIPE ignored that comes back
  // as an error instead of ending this test.
  auto r = process::run({"sh", "-c", "exec 0<&-; sleep 0.1; exit 4"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->input_error, std::optional<std::string>("Broken pipe (os error 32)"));
  EXPECT_EQ(process::exit_code_text(*r), "4");
  // The shell kills itself with signal 9, so there is no exit code, only the signal in the text.
  auto killed = process::run({"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(process::exit_code_text(*killed), "none (signal 9)");
}

TEST(Process, UnknownEndIsNoSuccess) {
  // With SIGCHLD ignored the system reaps children itself and their status
  // is lost: a failing child must not pass for a successful one.
  const auto old = ::signal(SIGCHLD, SIG_IGN);
  auto r = process::run({"sh", "-c", "exit 1"});
  ::signal(SIGCHLD, old);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->exited);
  EXPECT_FALSE(r->success());
}

TEST(Process, StartFailureIsReportedAsSuch) {
  auto r = process::run({"/nonexistent/program"});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

TEST(Process, DeadlineKillsAndReaps) {
  process::RunOptions opts;
  opts.deadline = std::chrono::milliseconds(200);
  auto r = process::run({"sleep", "30"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->exited);
  EXPECT_TRUE(no_exited_child_waits());
}

TEST(Process, DeadlineHoldsForAChildThatClosedItsOutput) {
  process::RunOptions opts;
  opts.deadline = std::chrono::milliseconds(300);
  // Output closes at once while the child lives on, so end of output cannot end the wait; only the
  // deadline can.
  auto r = process::run({"sh", "-c", "exec sleep 30 >/dev/null 2>&1"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->success());
  EXPECT_TRUE(no_exited_child_waits());
}

TEST(Process, ChildThatEndsInTimeIsNotTimedOut) {
  process::RunOptions opts;
  opts.deadline = std::chrono::seconds(30);
  // Closing output early must not count as the end: run still waits and gets exit code 3.
  auto r = process::run({"sh", "-c", "exec >/dev/null; exit 3"}, opts);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
}

TEST(Process, ChildrenDoNotInheritOurDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  // Both pipe ends stay open here; a leaked one would show as an extra number after 3.
  auto r = process::run({"sh", "-c", "ls /proc/self/fd | sort -n | tr '\\n' ' '"});
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->out, "0 1 2 3 ");  // 3 is ls's own directory handle
}

TEST(Process, DetachedChildGetsOnlyItsInputPipe) {
  char dir[] = "/tmp/qcp.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out";
  process::DetachedOptions opts;
  opts.stdin_pipe = true;
  auto fd = process::spawn_detached(
      {"sh", "-c", "read line; echo \"$line $(ls /proc/self/fd | wc -l) $(ps -o sid= -p $$ | tr -d ' ')\" > " + out},
      opts);
  ASSERT_TRUE(fd.ok());
  ASSERT_GE(*fd, 0);
  ASSERT_EQ(::write(*fd, "hello\n", 6), 6);
  ::close(*fd);
  std::string got;
  // Polls at most 100 times at 50 ms, about 5 seconds, until a whole line has been written.
  for (int i = 0; i < 100 && got.find('\n') == std::string::npos; ++i) {
    ::usleep(50000);
    FILE* f = std::fopen(out.c_str(), "r");
    if (f == nullptr) continue;
    char buf[256] = {};
    if (std::fgets(buf, sizeof buf, f) != nullptr) got = buf;
    std::fclose(f);
  }
  // "hello", four descriptors (0-2 and ls's own), and a session of its own.
  ASSERT_EQ(got.rfind("hello 4 ", 0), 0u) << got;
  // After "hello 4 " comes the child's session id, which must differ from this process's own.
  EXPECT_NE(got.substr(8), std::to_string(::getsid(0)) + "\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
