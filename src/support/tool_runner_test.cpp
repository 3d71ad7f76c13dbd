#include "support/tool_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <utility>

namespace {

tool_runner::Tool shell(const std::string& script, bool terminal = false) {
  tool_runner::Tool tool;
  tool.path = "/bin/sh";
  tool.argv = {"sh", "-c", script};
  tool.terminal = terminal;
  return tool;
}

struct Ran {
  tool_runner::Ended ended;
  std::string out;
};

// What a terminal's other side shows until the process writing into it has
// ended (and the side is closed), and that process's status.
std::pair<std::string, int> read_to_the_end(int terminal, pid_t pid) {
  std::string shown;
  char buf[256];
  for (;;) {
    pollfd p{terminal, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;
    shown.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(terminal);
  return {shown, status};
}

Ran run(const tool_runner::Tool& tool) {
  Ran ran;
  auto ended = tool_runner::run(tool, [&ran](std::string_view bytes) {
    ran.out.append(bytes);
    return true;
  });
  EXPECT_TRUE(ended.ok());
  if (ended) ran.ended = *ended;
  return ran;
}

TEST(ToolRunner, PassesTheOutputAndTellsHowTheToolEnded) {
  auto tool = shell("printf 'a\\nb'; echo \"[$QUORVEL_TOOL_RUNNER_TEST]\" >&2; exit 3");
  tool.env = {{"QUORVEL_TOOL_RUNNER_TEST", "set"}};
  const auto exited = run(tool);
  EXPECT_TRUE(exited.ended.exited);
  EXPECT_EQ(exited.ended.code, 3);
  EXPECT_EQ(exited.out, "a\nb");

  const auto killed = run(shell("echo before; kill -TERM $$; echo after"));
  EXPECT_FALSE(killed.ended.exited);
  EXPECT_EQ(killed.ended.signal, SIGTERM);
  EXPECT_EQ(killed.out, "before\n");

  // A program that cannot be run ends as a shell reports it.
  tool_runner::Tool missing;
  missing.path = "/nonexistent/tool";
  missing.argv = {"tool"};
  const auto none = run(missing);
  EXPECT_TRUE(none.ended.exited);
  EXPECT_EQ(none.ended.code, 127);
}

// Many small writes, then one larger than any pipe or terminal holds, then a
// last line written as the tool ends: all of it, in order, on both roads.
TEST(ToolRunner, OutputInSmallAndLargePiecesArrivesWholeAndInOrder) {
  const std::string script =
      "i=0; while [ $i -lt 3000 ]; do echo \"line $i\"; i=$((i+1)); done; "
      "head -c 1000000 /dev/zero | tr '\\0' x; printf '\\nlast'";
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += std::string(1000000, 'x') + "\nlast";
  for (const bool terminal : {false, true}) {
    const auto ran = run(shell(script, terminal));
    EXPECT_TRUE(ran.ended.exited && ran.ended.code == 0) << terminal;
    EXPECT_EQ(ran.out.size(), expected.size()) << terminal;
    EXPECT_TRUE(ran.out == expected) << terminal;
  }
}

// Written into a pseudo-terminal, the tool sees a terminal, and its bytes
// come through unchanged (no carriage returns added).
TEST(ToolRunner, AToolGivenATerminalSeesOneAndWritesRawBytes) {
  const auto ran = run(shell("test -t 1 && printf 'terminal\\n\\tend\\n'", /*terminal=*/true));
  EXPECT_TRUE(ran.ended.exited);
  EXPECT_EQ(ran.ended.code, 0);
  EXPECT_EQ(ran.out, "terminal\n\tend\n");
  EXPECT_EQ(run(shell("test -t 1 || echo pipe")).out, "pipe\n");
}

// The pseudo-terminal has the size of the terminal our output goes to.
TEST(ToolRunner, TheToolsTerminalHasTheSizeOfOurs) {
  int terminal = -1;
  winsize size{33, 101, 0, 0};
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto ended = tool_runner::run(shell("stty size <&1", true), [](std::string_view bytes) {
      return ::write(STDOUT_FILENO, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    });
    ::_exit(ended && ended->exited ? ended->code : 99);
  }
  const auto [shown, status] = read_to_the_end(terminal, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shown, "33 101\r\n");
}

// Once the output cannot be passed on, the tool's own writes fail as they
// would into a closed pipe.
TEST(ToolRunner, AToolWhoseReaderHasGoneGetsSigpipe) {
  int pieces = 0;
  const auto ended = tool_runner::run(shell("while :; do echo y; done"), [&pieces](std::string_view) {
    return ++pieces < 3;
  });
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(ended->exited);
  EXPECT_EQ(ended->signal, SIGPIPE);
}

// A terminating signal sent to us while the tool runs goes on to the tool;
// we survive it, and our own handling of it is back afterwards.
TEST(ToolRunner, ASignalToUsGoesOnToTheTool) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction before {};
    ::sigaction(signal, nullptr, &before);
    bool sent = false;
    const auto ended = tool_runner::run(shell("echo ready; exec sleep 60"), [&](std::string_view) {
      if (!sent) sent = ::kill(::getpid(), signal) == 0;
      return true;
    });
    ASSERT_TRUE(ended.ok());
    EXPECT_FALSE(ended->exited) << signal;
    EXPECT_EQ(ended->signal, signal);
    struct sigaction after {};
    ::sigaction(signal, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << signal;
  }
}

// A signal we ignore (nohup's hang-up) is ignored by the tool as well.
TEST(ToolRunner, ASignalWeIgnoreTheToolIgnores) {
  const auto old = ::signal(SIGHUP, SIG_IGN);
  const auto ran = run(shell("kill -HUP $$; echo still here"));
  ::signal(SIGHUP, old);
  EXPECT_TRUE(ran.ended.exited);
  EXPECT_EQ(ran.out, "still here\n");
}

// At a terminal whose standard error is that terminal too, the tool's
// standard error is its standard output, the pseudo-terminal: one order.
// Another standard error stays the tool's own.
TEST(ToolRunner, AToolsErrorJoinsItsOutputOnlyAtOurOwnTerminal) {
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const auto same = shell("[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo joined || echo apart",
                            true);
    const auto pass = [](std::string_view bytes) {
      return ::write(STDOUT_FILENO, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    };
    const auto first = tool_runner::run(same, pass);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    const auto second = tool_runner::run(same, pass);
    ::_exit(first && second ? 0 : 99);
  }
  const auto [shown, status] = read_to_the_end(terminal, pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shown, "joined\r\napart\r\n");
}

// What the caller set and our start-up changed: an ignored SIGPIPE stays
// ignored for the tool, a closed descriptor stays closed.
TEST(ToolRunner, WhatTheCallerSetTheToolGets) {
  for (const bool ignored : {false, true}) {
    auto tool = shell("grep SigIgn /proc/self/status");
    tool.pipe_signal_ignored = ignored;
    const auto ran = run(tool);
    const unsigned long mask = std::stoul(ran.out.substr(ran.out.find(':') + 1), nullptr, 16);
    EXPECT_EQ((mask >> (SIGPIPE - 1)) & 1, ignored ? 1u : 0u) << ran.out;
  }
  tool_runner::Tool readlink;
  readlink.path = "/bin/readlink";
  readlink.argv = {"readlink", "/proc/self/fd/0"};
  EXPECT_NE(run(readlink).out, "");
  readlink.closed = {STDIN_FILENO};
  const auto closed = run(readlink);
  EXPECT_EQ(closed.out, "");
  EXPECT_EQ(closed.ended.code, 1);
}

// A parent seen at start that has ended before the tool would start: the
// tool never starts, and the run says so.
TEST(ToolRunner, AParentGoneBeforeTheStartStartsNothing) {
  const auto ignoring = [](int signal) {
    struct sigaction now {};
    return ::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
  };
  if (ignoring(SIGHUP) || ignoring(SIGINT)) {
    GTEST_SKIP() << "started ignoring hang-ups: the tool would outlive any parent";
  }
  const pid_t gone = ::fork();
  ASSERT_GE(gone, 0);
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  auto tool = shell("echo ran");
  tool.parent = gone;
  const auto ran = run(tool);
  EXPECT_TRUE(ran.ended.orphaned);
  EXPECT_EQ(ran.out, "");
}

TEST(ToolRunner, EndingBySignalEndsTheProcessSo) {
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGPIPE, SIGKILL}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::signal(signal == SIGKILL ? SIGTERM : signal, SIG_IGN);  // ignored before, as SIGPIPE is by us
      tool_runner::end_by_signal(signal);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << signal;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_FALSE(WCOREDUMP(status)) << signal;
  }
}

}  // namespace
