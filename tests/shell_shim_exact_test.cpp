// The shell road exact on every output: at a terminal the tool's errors and
// matches in the tool's own order; a slow, non-blocking reader gets the
// whole output; what the caller set (an ignored SIGPIPE, a closed output)
// the tool gets, and a write it cannot make is its own error; lists, and
// programs that capture a shell's output, get the plain output; a
// background search outlives its shell but not its job; zsh's block reads
// under the user's options and aliases; a resize reaches the tool. Each road (the zsh functions, the bash
// shim) is started by a program that is no shell, beside the plain tool.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <regex>
#include <thread>

#include "testenv/shell_shim_fixture.hpp"

namespace {

using namespace shell_shim_fixture;

class ShellShimExact : public ShellShimRun {
 protected:
  void SetUp() override {
    ShellShimRun::SetUp();
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  }

  std::string road_path(const std::string& shell) const { return shell == "zsh" ? plain_path() : shim_path(); }

  // How a command is started: its standard output (a descriptor, or closed)
  // and error, and whether SIGPIPE stays ignored, as the test has it.
  struct Start {
    int out = -1;  // -1: closed
    int err = -1;  // -1: the null device
    bool pipe_signal_ignored = false;
  };
  pid_t spawn(const std::vector<std::string>& args, const std::string& path, const Start& how) const {
    testenv::ScopedEnv scoped(env(path));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (how.out >= 0) {
      posix_spawn_file_actions_adddup2(&actions, how.out, 1);
    } else {
      posix_spawn_file_actions_addclose(&actions, 1);
    }
    if (how.err >= 0) {
      posix_spawn_file_actions_adddup2(&actions, how.err, 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    if (!how.pipe_signal_ignored) sigaddset(&defaults, SIGPIPE);  // the test ignores it
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // In a session of its own, as an agent starts a command.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(spawned, 0) << args.back();
    return spawned == 0 ? pid : -1;
  }

  static int status_of(pid_t pid) {
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
  }

  // A file of matching lines, many times what a pipe holds.
  void write_big_file(size_t lines) const {
    std::string text;
    for (size_t i = 0; i < lines; ++i) text += "needle " + std::to_string(i) + " of the big file\n";
    testenv::write_file(repo / "data/big.txt", text);
  }

  fs::path input = tmp / "input";
};

// The block as a terminal shows it, after the tool's own output.
void expect_terminal_block_after(const std::string& shim, const std::string& plain, const std::string& what) {
  ASSERT_TRUE(shim.starts_with(plain)) << what << "\nshim:  " << shim << "\nplain: " << plain;
  const std::string rest = shim.substr(plain.size());
  EXPECT_TRUE(rest.starts_with("\r\n" + std::string(kHeading) + "\r\n")) << what << ": " << rest;
}

// grep -r over text and binary files at a terminal: its error lines
// ("binary file matches") and its matches reach the terminal in grep's own
// order, run after run, and the block follows, of the files named alone.
TEST_F(ShellShimExact, AtATerminalErrorsAndMatchesKeepTheToolsOrder) {
  for (int i = 1; i <= 20; ++i) {
    testenv::write_file(repo / ("data/a" + std::to_string(i) + ".txt"), "needle " + std::to_string(i) + "\n");
    testenv::write_file(repo / ("data/b" + std::to_string(i) + ".bin"), std::string("needle\0\x01\x02\n", 10));
  }
  const std::string search = "grep -r needle app data";
  Terminal reference({"bash", "-c", search}, env(plain_path()), repo);
  ASSERT_EQ(reference.finish(), 0);
  const std::string plain = reference.screen;
  ASSERT_NE(plain.find("grep: data/b1.bin: binary file matches\r\n"), std::string::npos) << plain;
  for (const std::string shell : {"zsh", "bash"}) {
    for (int run = 0; run < 10; ++run) {
      const std::string what = shell + ", run " + std::to_string(run + 1);
      Terminal t({shell, "-c", search}, env(road_path(shell)), repo);
      EXPECT_EQ(t.finish(), 0) << what;
      expect_terminal_block_after(t.screen, plain, what);
      // The block names the indexed files only: no "grep" taken for a file.
      EXPECT_EQ(t.screen.find("grep", plain.size()), std::string::npos) << what << ": " << t.screen;
    }
  }
}

// A reader whose pipe is non-blocking and that reads slowly, here only once
// the pipe is full, gets the whole output and the block, and status 0.
TEST_F(ShellShimExact, ASlowNonBlockingReaderGetsTheWholeOutput) {
  write_big_file(20000);
  const std::string search = "rg --sort path needle";
  const auto want = plain(search);
  ASSERT_GT(want.out.size(), size_t{4} << 16);
  for (const std::string shell : {"zsh", "bash"}) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::fcntl(out[1], F_SETFL, ::fcntl(out[1], F_GETFL) | O_NONBLOCK);
    const pid_t pid = spawn({shell, "-c", search}, road_path(shell), {.out = out[1]});
    ::close(out[1]);
    // Nothing is read until the pipe holds all it will take: what it holds
    // has stopped growing.
    int held = 0;
    for (int i = 0, before = -1; i < 6000; ++i, before = held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::ioctl(out[0], FIONREAD, &held) == 0 && held >= 4096 && held == before) break;
    }
    std::string got;
    char buf[1024];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const int status = status_of(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell << ": " << status;
    process::Outcome shim;
    shim.code = want.code;
    shim.out = got;
    process::Outcome whole = want;
    whole.err.clear();
    expect_like_plain(shim, whole, true, shell);
  }
}

// A caller that ignores SIGPIPE gets the tool's own message and status when
// its reader goes; a caller that closed the standard output gets the tool's
// own failure to write.
TEST_F(ShellShimExact, WhatTheCallerSetTheToolGets) {
  write_big_file(100000);
  const auto ended = [&](const std::vector<std::string>& args, const std::string& path, bool close_out) {
    int out[2];
    int err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    Start how{.out = close_out ? -1 : out[1], .err = err[1], .pipe_signal_ignored = !close_out};
    const pid_t pid = spawn(args, path, how);
    ::close(out[1]);
    ::close(err[1]);
    // The reader takes the first bytes and goes.
    if (!close_out) read_until(out[0], "needle");
    ::close(out[0]);
    process::Outcome outcome;
    // The shell names the tool a signal ended by its process number.
    outcome.err = std::regex_replace(read_until(err[0], "\xFF"), std::regex(R"(\b[0-9]+ File size)"), "N File size");
    ::close(err[0]);
    const int status = status_of(pid);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  };
  for (const std::string search : {"grep needle data/big.txt", "rg needle data/big.txt"}) {
    for (const bool close_out : {false, true}) {
      const auto want = ended({"bash", "-c", search}, plain_path(), close_out);
      if (search.starts_with("grep")) {
        EXPECT_EQ(want.err, close_out ? "grep: write error: Bad file descriptor\n" : "grep: write error: Broken pipe\n");
      }
      for (const std::string shell : {"zsh", "bash"}) {
        const std::string what = shell + (close_out ? ", output closed: " : ", SIGPIPE ignored: ") + search;
        const auto got = ended({shell, "-c", search}, road_path(shell), close_out);
        EXPECT_EQ(got.code, want.code) << what;
        EXPECT_EQ(got.err, want.err) << what;
      }
    }
  }
}

// A write the tool cannot make is the tool's own error, as with the plain
// tool: the caller gets its message and status. A full device (/dev/full),
// and a file past the size limit (ulimit -f), with the signal that brings
// ignored (the write fails: "File too large") or not (the signal ends the
// tool); the file then holds what the plain tool left in it.
TEST_F(ShellShimExact, AWriteErrorIsTheTools) {
  write_big_file(20000);
  // How a command ended, writing to out, its standard error read.
  const auto ended = [&](const std::string& shell, const std::vector<std::string>& args, bool shim_off, int out) {
    testenv::EnvChanges changes = env(road_path(shell));
    if (shim_off) changes.emplace_back("QUORVEL_SHIM", "off");
    testenv::ScopedEnv scoped(changes);
    int err[2];
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t pid = spawn(args, road_path(shell), {.out = out, .err = err[1]});
    ::close(err[1]);
    process::Outcome outcome;
    // The shell names the tool a signal ended by its process number.
    outcome.err = std::regex_replace(read_until(err[0], "\xFF"), std::regex(R"(\b[0-9]+ File size)"), "N File size");
    ::close(err[0]);
    const int status = status_of(pid);
    outcome.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
  };
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  for (const std::string search : {"grep -rn needle app data", "rg --sort path needle", "rg -n needle data/big.txt"}) {
    for (const std::string shell : {"zsh", "bash"}) {
      const std::string what = shell + " > /dev/full: " + search;
      const auto want = ended(shell, {shell, "-c", search}, true, full);
      EXPECT_NE(want.err.find("No space left on device"), std::string::npos) << what << ": " << want.err;
      const auto got = ended(shell, {shell, "-c", search}, false, full);
      EXPECT_EQ(got.code, want.code) << what;
      EXPECT_EQ(got.err, want.err) << what;
    }
  }
  ::close(full);
  for (const std::string search : {"grep -n needle data/big.txt", "rg -n needle data/big.txt"}) {
    for (const std::string trap : {"trap '' XFSZ; ", ""}) {
      for (const std::string shell : {"zsh", "bash"}) {
        const std::string what = shell + ", " + trap + "ulimit -f 16: " + search;
        // The limit set alike for both shells, whose ulimit counts in blocks of their own.
        const std::vector<std::string> args = {"bash", "-c", trap + "ulimit -f 16; exec \"$0\" -c \"$1\"", shell,
                                               search + "; echo \"status $?\" >&2"};
        std::string files[2];
        process::Outcome outcomes[2];
        for (int i = 0; i < 2; ++i) {
          const fs::path file = tmp / ("written-" + std::to_string(i));
          const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          ASSERT_GE(out, 0);
          outcomes[i] = ended(shell, args, i == 0, out);
          ::close(out);
          files[i] = testenv::read_file(file);
        }
        EXPECT_EQ(files[0].size(), size_t{16} << 10) << what;
        EXPECT_EQ(outcomes[1].code, outcomes[0].code) << what;
        EXPECT_EQ(outcomes[1].err, outcomes[0].err) << what;
        EXPECT_TRUE(files[1] == files[0]) << what << ": " << files[1].size() << " bytes, not " << files[0].size();
      }
    }
  }
  // Typed at an interactive shell: a shell whose output is the full device.
  testenv::write_file(home / ".zshenv", "skip_global_compinit=1\n" + testenv::read_file(home / ".zshenv"));
  testenv::write_file(home / ".zshrc", "PS1='> '\nunsetopt zle\n");
  testenv::write_file(home / ".bashrc", "PS1='> '\n");
  for (const std::string shell : {"zsh", "bash"}) {
    Terminal t({shell, "-i"}, env(road_path(shell)), repo);
    ASSERT_TRUE(t.until("> ")) << shell << ": " << t.screen;
    for (const std::string inner : {"zsh", "bash"}) {
      t.type(inner + " -c 'grep -rn needle app' > /dev/full; echo \"status-$((1+1)) $?\"\n");
      EXPECT_TRUE(t.until("status-2 2")) << shell << " running " << inner << ": " << t.screen;
    }
    EXPECT_NE(t.screen.find("grep: write error: No space left on device"), std::string::npos) << t.screen;
    t.type("exit\n");
    t.finish();
  }
}

// A list rather than a search is the plain tool's, and so is every search
// while QUORVEL_SHIM=off.
TEST_F(ShellShimExact, ListsAndTheSwitchGetThePlainOutput) {
  const std::string lists[] = {"rg --files --sort path", "rg --sort path --files app", "rg --version",
                               "grep -V", "grep --help", "rg --type-list"};
  for (const auto& command : lists) {
    const auto want = plain(command);
    ASSERT_EQ(want.code, 0) << command;
    expect_like_plain(zsh(command), want, false, "zsh: " + command);
    expect_like_plain(bash_shim(command), want, false, "bash: " + command);
  }
  const std::string search = "rg --sort path needle";
  const auto want = plain(search);
  for (const std::string shell : {"zsh", "bash"}) {
    for (const std::string& off : {"QUORVEL_SHIM=off " + search, "export QUORVEL_SHIM=off; " + search}) {
      expect_like_plain(run({shell, "-c", off}, road_path(shell)), want, false, shell + ": " + off);
    }
  }
}

// A program that captures a shell's output on its way to use it gets the
// plain tool: make's $(shell …) (through make's sh, and with SHELL set to
// zsh), a pipeline inside a git alias, watch drawing its screen, and a
// picker (fzf runs its command with `$SHELL -c` and lists what it reads).
// So it is at a person's terminal and in a command an agent runs alike;
// what the agent's own shell prints, a make recipe's search included, keeps
// its block.
TEST_F(ShellShimExact, ProgramsThatCaptureOutputGetThePlainTool) {
  const fs::path make = tmp / "make";
  const std::string rule =
      "FILES := $(shell rg -l --sort path needle)\nall:\n\t@echo \"$(words $(FILES)) files: $(FILES)\"\n";
  testenv::write_file(make / "sh.mk", rule);
  testenv::write_file(make / "zsh.mk", "SHELL := /usr/bin/zsh\n" + rule);
  testenv::write_file(make / "recipe.mk", "all:\n\t@rg --sort path needle app\n");
  fs::create_directories(tmp / "picker");
  fs::copy_file("/bin/dash", tmp / "picker/fzf");
  fs::permissions(tmp / "picker/fzf", fs::perms::owner_all);
  const std::string fzf = (tmp / "picker/fzf").string();
  const std::string captures[] = {
      "make -s -f ../make/sh.mk",
      "make -s -f ../make/zsh.mk",
      "git -c alias.f='!zsh -c \"rg -l --sort path needle\"' f | wc -l",
      "git -c alias.f='!bash -c \"rg -l --sort path needle\"' f | wc -l",
      "git -c alias.f='!rg -l --sort path needle' f | wc -l",
      fzf + " -c \"zsh -c 'rg --sort path needle' | wc -l\"",
      fzf + " -c \"bash -c 'rg --sort path needle' | wc -l\"",
  };
  for (const auto& command : captures) {
    for (const std::string shell : {"zsh", "bash"}) {
      const std::string what = shell + ": " + command;
      // The plain tool: the same command with the shims switched off.
      testenv::EnvChanges off = env(road_path(shell));
      off.emplace_back("QUORVEL_SHIM", "off");
      Terminal reference({shell, "-c", command}, off, repo);
      const int plain_status = reference.finish();
      ASSERT_NE(reference.screen.find_first_of("123456789"), std::string::npos) << what << ": " << reference.screen;
      Terminal t({shell, "-c", command}, env(road_path(shell)), repo);
      EXPECT_EQ(t.finish(), plain_status) << what;
      EXPECT_EQ(t.screen, reference.screen) << what;
      // Run by an agent, in a session of its own, through pipes.
      auto plain_run = [&] {
        process::RunOptions opts;
        opts.cwd = repo.string();
        opts.env = off;
        opts.new_session = true;
        auto r = process::run({shell, "-c", command}, opts);
        return r ? *r : process::Outcome{};
      }();
      const auto agent = run({shell, "-c", command}, road_path(shell));
      EXPECT_EQ(agent.out, plain_run.out) << what << " run by an agent";
      EXPECT_EQ(agent.code, plain_run.code) << what << " run by an agent";
    }
  }
  // watch runs its command with sh and draws what it reads.
  for (const std::string command : {"watch -t -n 1 rg -c --sort path needle",
                                     "watch -t -n 1 zsh -c \"'rg -c --sort path needle'\""}) {
    for (const std::string shell : {"zsh", "bash"}) {
      const std::string what = shell + ": " + command;
      Terminal t({shell, "-c", command}, env(road_path(shell)), repo);
      // The screen is drawn once the command has ended: the counts, and
      // nothing after them.
      ASSERT_TRUE(t.until("data/blank.txt:1")) << what << ": " << t.screen;
      t.type("\x03");
      t.finish();
      EXPECT_EQ(t.screen.find("Related files"), std::string::npos) << what << ": " << t.screen;
    }
  }
  // What the agent's own shell prints keeps its block: a make recipe's search.
  const std::string recipe = "make -s -f ../make/recipe.mk";
  const auto want = plain("rg --sort path needle app");
  for (const std::string shell : {"zsh", "bash"}) {
    expect_like_plain(run({shell, "-c", recipe}, road_path(shell)), want, shell == "bash", shell + ": " + recipe);
  }
}

// A search sent to the background of an interactive shell, and disowned,
// runs on after the shell exits, as the plain tool does: it still reads its
// input and prints what it finds.
TEST_F(ShellShimExact, ABackgroundSearchOutlivesItsShell) {
  testenv::write_file(home / ".zshenv", "skip_global_compinit=1\n" + testenv::read_file(home / ".zshenv"));
  testenv::write_file(home / ".zshrc", "PS1='> '\nunsetopt zle\n");
  testenv::write_file(home / ".bashrc", "PS1='> '\n");
  for (const std::string shell : {"zsh", "bash"}) {
    // Typed at the prompt of an interactive shell, whose jobs have their own
    // process groups.
    Terminal t({shell, "-i"}, env(road_path(shell)), repo);
    ASSERT_TRUE(t.until("> ")) << shell << ": " << t.screen;
    t.type("rg needle ../input & disown\n");
    // The search runs, the program's tool (rg beside quorvel-code, whose
    // start replaced the bash shim's script), before the shell exits.
    bool running = false;
    for (int i = 0; i < 3000 && !running; ++i) {
      const auto session = running_in(t.pid(), /*session=*/true);
      const auto runs = [&session](const std::string& name) {
        return std::any_of(session.begin(), session.end(), [&](const ProcessInfo& p) { return p.name == name; });
      };
      running = runs("rg") && runs("quorvel-code");
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(running) << shell << ": " << t.screen;
    t.type("exit\n");
    t.wait();
    int in = open_once_read(input);
    ASSERT_GE(in, 0) << shell << ": the search ended with its shell";
    end_input(in, "needle after the shell\n");
    EXPECT_TRUE(t.until("after the shell")) << shell << ": " << t.screen;
  }
}

// A search in the background ends when its job is killed, as the plain tool
// does: `kill $!` at the prompt of an interactive shell (where zsh runs the
// function in a subshell, the job's own process) and in `shell -c`, with no
// job control. The shell waits for it as for the plain tool, and nothing of
// the search is left running.
TEST_F(ShellShimExact, AKilledBackgroundSearchEnds) {
  testenv::write_file(home / ".zshenv", "skip_global_compinit=1\n" + testenv::read_file(home / ".zshenv"));
  testenv::write_file(home / ".zshrc", "PS1='> '\nunsetopt zle\n");
  testenv::write_file(home / ".bashrc", "PS1='> '\n");
  const std::string script = "grep needle ../input & p=$!; sleep 0.5; kill $p; wait $p; echo \"waited $?\"";
  // What runs in a session but its shell, a while after the search was killed.
  const auto left_beside = [](pid_t shell) {
    std::vector<ProcessInfo> left;
    for (int i = 0; i < 3000; ++i) {
      left.clear();
      for (const auto& p : running_in(shell, /*session=*/true)) {
        if (p.pid != shell) left.push_back(p);
      }
      if (left.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return names(left);
  };
  for (const std::string shell : {"zsh", "bash"}) {
    Terminal t({shell, "-i"}, env(road_path(shell)), repo);
    ASSERT_TRUE(t.until("> ")) << shell << ": " << t.screen;
    t.type(script + "\n");
    EXPECT_TRUE(t.until("waited 143")) << shell << ": " << t.screen;
    EXPECT_EQ(left_beside(t.pid()), "") << shell << " at a terminal: the search runs on after its job was killed";
    t.type("exit\n");
    t.finish();

    const Started s = start_in_group({shell, "-c", script}, road_path(shell));
    ASSERT_GE(s.pid, 0);
    EXPECT_EQ(read_until(s.out, "waited 143\n"), "waited 143\n") << shell << " -c";
    ::waitpid(s.pid, nullptr, 0);
    EXPECT_EQ(names(left_after_a_while(s.pid, /*session=*/true)), "") << shell << " -c: the search runs on";
    for (const auto& p : running_in(s.pid, /*session=*/true)) ::kill(p.pid, SIGKILL);
    ::close(s.out);
  }
}

// Not killed, a background search of `shell -c` runs on after the shell
// has ended, as the plain tool does: it reads its input and prints what it
// finds.
TEST_F(ShellShimExact, ABackgroundSearchOfAShellCommandOutlivesItsShell) {
  for (const std::string shell : {"zsh", "bash"}) {
    const Started s = start_in_group({shell, "-c", "grep needle ../input & echo started"}, road_path(shell));
    ASSERT_GE(s.pid, 0);
    EXPECT_EQ(read_until(s.out, "started\n"), "started\n") << shell;
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    int in = open_once_read(input);
    ASSERT_GE(in, 0) << shell << ": the search ended with its shell";
    end_input(in, "needle after the shell\n");
    EXPECT_NE(read_until(s.out, "\xFF").find("needle after the shell\n"), std::string::npos) << shell;
    ::close(s.out);
  }
}

// zsh with NO_UNSET from its start, and with aliases named grep and rg
// defined before the block is read: no message, the prompt hook is added,
// and the searches keep their block.
TEST_F(ShellShimExact, ZshsBlockReadsUnderTheUsersOptionsAndAliases) {
  testenv::write_file(home / ".zshenv", "skip_global_compinit=1\n" + testenv::read_file(home / ".zshenv"));
  testenv::write_file(home / ".zshrc", "PS1='> '\nunsetopt zle\n");
  {
    Terminal t({"zsh", "-u", "-i", "-c",
                "print -r -- hook-$(( ${preexec_functions[(I)_quorvel_note_stdout]} > 0 )); rg --sort path needle app"},
               env(plain_path()), repo);
    EXPECT_EQ(t.finish(), 0);
    EXPECT_EQ(t.screen.find("not set"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find("hook-1\r\n"), std::string::npos) << t.screen;
    EXPECT_NE(t.screen.find(std::string(kHeading) + "\r\n"), std::string::npos) << t.screen;
  }
  const std::string block = testenv::read_file(home / ".zshenv");
  testenv::write_file(home / ".zshenv", "alias grep='grep --color=auto'\nalias rg='rg --sort path'\n" + block);
  for (const auto& [command, as_plain] : {std::pair<std::string, std::string>{"grep -rn needle app",
                                                                              "grep --color=auto -rn needle app"},
                                          {"rg needle", "rg --sort path needle"}}) {
    const auto r = zsh(command);
    expect_like_plain(r, plain(as_plain), true, command);
  }
}

// A terminal resized during a search resizes the tool's terminal too.
TEST_F(ShellShimExact, AResizeReachesTheTool) {
  for (const std::string shell : {"zsh", "bash"}) {
    Terminal t({shell, "-c", "grep needle ../input; echo \"status $?\""}, env(road_path(shell)), repo);
    int in = open_once_read(input);
    ASSERT_GE(in, 0) << shell;
    pid_t tool = -1;
    for (const auto& p : running_in(t.pid(), /*session=*/true)) {
      if (p.name == "grep") tool = p.pid;
    }
    ASSERT_GT(tool, 0) << shell << names(running_in(t.pid(), true));
    const auto size_of_tool = [&] {
      winsize size{};
      const int fd = ::open(("/proc/" + std::to_string(tool) + "/fd/1").c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
      if (fd >= 0) {
        ::ioctl(fd, TIOCGWINSZ, &size);
        ::close(fd);
      }
      return std::pair<int, int>{size.ws_row, size.ws_col};
    };
    EXPECT_EQ(size_of_tool(), (std::pair<int, int>{24, 80})) << shell;
    t.resize(40, 132);
    for (int i = 0; i < 3000 && size_of_tool() != std::pair<int, int>{40, 132}; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(size_of_tool(), (std::pair<int, int>{40, 132})) << shell;
    end_input(in, "needle 1\n");
    EXPECT_TRUE(t.until("status 0")) << shell << ": " << t.screen;
    t.finish();
  }
}

}  // namespace
