// The shell search shim on the roads agents take: what the search prints
// through a pipe reaches the reader byte for byte, standard error and the
// exit status stay the tool's, and only a found block is added, only where
// the shell's own output goes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include "testenv/shell_shim_fixture.hpp"

namespace {

using namespace shell_shim_fixture;

TEST_F(ShellShimRun, OutputAndStatusAreThePlainTools) {
  struct Case {
    std::string command;
    bool enriched;
  };
  const Case cases[] = {
      {"rg --sort path needle", true},
      {"grep -rn needle app", true},
      {"rg --sort path nothing-matches-this", false},
      {"grep -r nothing-matches-this app", false},
      {"rg x missing-dir", false},
      {"rg x missing-dir 2>/dev/null", false},
      {"grep x missing-file", false},
      {"rg -a needle data/blob.bin", false},
      {"grep -a needle data/blob.bin", false},
      {"grep -A2 needle data/blank.txt", false},
      {"rg -0 -l --sort path needle app", false},
      {"rg -c needle data/blank.txt", false},
      // The search reads the shell's standard input.
      {"grep -n needle <app/util.py", false},
      {"rg -n needle <data/blank.txt", false},
      // The search runs at the shell's priority: its nice value.
      {"rg -o -r '$1' '\\) \\S+ (?:\\S+ ){15}(\\S+)' /proc/self/stat", false},
  };
  for (const auto& c : cases) {
    const auto want = plain(c.command);
    expect_like_plain(zsh(c.command), want, c.enriched, "zsh: " + c.command);
    expect_like_plain(bash_shim(c.command), want, c.enriched, "bash: " + c.command);
  }
  // The error case shows nothing at all once standard error is discarded.
  const auto silent = zsh("rg x missing-dir 2>/dev/null");
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");
  EXPECT_EQ(silent.code, 2);
}

// grep -r from the top of a repository reaches its index, whose graph file
// is one huge line: both shims leave out the index files' output whole
// (their lines, rg's headings over them, context groups and separators), as
// rg-shim does, and still add the block, though what they print is the
// shorter.
TEST_F(ShellShimRun, IndexLinesLeaveAndTheBlockStays) {
  testenv::write_file(repo / ".git/quorvel-code/kg.graph.json",
                      R"({"v":1,"nodes":[["app/util.py:needle",{"code":")" + std::string(200000, 'x') + R"(needle"}]]})");
  for (const std::string command : {"grep -rn needle .", "grep -rn needle", "rg -n -uu --sort path needle",
                                    "rg -uu --sort path --heading needle", "rg -uu --sort path -C1 --heading needle",
                                    "grep -r -C1 needle ."}) {
    const auto search = plain(command);
    ASSERT_NE(search.out.find("kg.graph.json"), std::string::npos) << command << ": the index is searched";
    // The same search that does not reach the index.
    const std::string left_out = command.starts_with("rg") ? "rg -g '!.git/quorvel-code'" + command.substr(2)
                                                          : "grep --exclude-dir=quorvel-code" + command.substr(4);
    const process::Outcome want = plain(left_out);
    expect_like_plain(zsh(command), want, true, "zsh: " + command);
    expect_like_plain(bash_shim(command), want, true, "bash: " + command);
  }
}

// A machine set up by an earlier version keeps its older functions and
// script until the next start-up, which brings both to this version's text.
TEST_F(ShellShimRun, AnOlderInstallIsRefreshedAtStartUp) {
  const std::string block(global_infra::zshenv_block());
  const std::string older = std::string(global_infra::kZshenvBegin) + "\n# an older body\n" +
                            std::string(global_infra::kZshenvEnd);
  // Installed by the versions that recorded 3 to 7.
  for (const std::string version : {"3", "4", "5", "6", "7"}) {
    testenv::write_file(home / ".zshenv", "export A=1\n\n" + older + "\nexport B=2");
    testenv::write_file(tmp / "cache/shim/_shim.sh", "#!/usr/bin/env bash\n# an older script\n");
    testenv::write_file(tmp / "cache/state.json", R"({"schemaVersion":)" + version + R"(,"enabledRepos":[]})");
    auto started = run({(bin / "quorvel-code").string(), "query", "app/core.py"}, plain_path());
    EXPECT_EQ(started.err, "");
    EXPECT_EQ(testenv::read_file(home / ".zshenv"), "export A=1\n\n" + block + "\nexport B=2") << version;
    EXPECT_EQ(testenv::read_file(tmp / "cache/shim/_shim.sh"), global_infra::shim_script()) << version;
    EXPECT_NE(zsh("grep -rn needle app").out.find(kHeading), std::string::npos) << version;
  }
}

// Whatever keeps the program from finding the block, the search is the
// plain tool's: an index it cannot read (not JSON, a FIFO no one writes),
// or no quorvel-code on the command path at all.
TEST_F(ShellShimRun, AnUnreadableIndexOrNoProgramGivesThePlainOutput) {
  const std::string missing = "/usr/local/bin:/usr/bin:/bin";
  const std::string commands[] = {"rg --sort path needle", "rg x missing-dir", "grep -c needle data/blank.txt"};
  const fs::path kg = testenv::kg_json_path(repo);
  struct Index {
    std::string what;
    std::function<void()> make;
    std::string path;
  };
  const Index indexes[] = {
      {"not JSON", [&] { testenv::write_file(kg, "{\"app/util.py\":"); }, plain_path()},
      {"a FIFO",
       [&] {
         fs::remove(kg);
         ::mkfifo(kg.c_str(), 0600);
       },
       plain_path()},
      {"no program", [] {}, missing},
  };
  for (const auto& index : indexes) {
    index.make();
    for (const auto& cmd : commands) {
      const auto want = plain(cmd);
      const std::string what = index.what + ": " + cmd;
      expect_like_plain(run({"zsh", "-c", cmd}, index.path), want, false, "zsh, " + what);
      const std::string shims = (tmp / "cache/shim").string() + ":" + index.path;
      expect_like_plain(run({"bash", "-c", cmd}, shims), want, false, "bash, " + what);
    }
  }
}

TEST_F(ShellShimRun, ZshFunctionLeavesTheCallersShellAlone) {
  // The loop variable is the function's own; inside a shim the tool is plain.
  const auto r = zsh("d=mine; rg needle >/dev/null; print -r -- $d; _QUORVEL_INSIDE_SHIM=1 rg --sort path needle");
  EXPECT_EQ(r.out, "mine\n" + plain("rg --sort path needle").out);
  // errexit does not swallow the output of a failing search.
  const auto e = zsh("set -e; rg --sort path needle app missing-dir 2>/dev/null; echo not reached");
  EXPECT_EQ(e.code, 2);
  EXPECT_TRUE(e.out.starts_with(plain("rg --sort path needle app missing-dir 2>/dev/null").out)) << e.out;
  EXPECT_EQ(e.out.find("not reached"), std::string::npos);
}

// A search whose output feeds another command of the same command line (a
// pipe, a command substitution, a file) is the plain tool's, byte for byte:
// no block among the words a loop or xargs takes, nor in the file. zsh runs
// the plain tool itself, even with the bash shim's directory on its path,
// and zsh alone tells the redirects the shell applies to itself.
TEST_F(ShellShimRun, OutputThatFeedsAnotherCommandIsThePlainTools) {
  struct Case {
    std::string command;
    bool zsh_only;
  };
  const Case cases[] = {
      {"rg -l needle | wc -l", false},
      {"rg --sort path -n needle | head -n 1", false},
      {"rg -l needle | xargs grep -L needle", false},
      {"grep -rn needle app 2>&1 | cat", false},
      {"rg x missing-dir | cat; grep x missing-file | cat", false},
      {"for f in $(rg -l --sort path needle); do echo \"[$f]\"; done", false},
      {"echo `grep -rl needle app | sort`", false},
      {"x=$(rg --sort path needle); echo \"$x\"", false},
      {"rg --sort path needle >../list.txt; cat ../list.txt", false},
      {"grep -rn needle app >>../list.txt 2>&1; cat ../list.txt", false},
      {"{ rg --sort path needle; } >../list.txt; cat ../list.txt", true},
      {"f() { grep -rn needle app; }; f >../list.txt; cat ../list.txt", true},
  };
  const std::tuple<std::string, std::string, bool> roads[] = {
      {"zsh", plain_path(), true}, {"zsh", shim_path(), true}, {"bash", shim_path(), false}};
  for (const auto& c : cases) {
    fs::remove(tmp / "list.txt");
    const auto want = plain(c.command);
    for (const auto& [shell, path, zsh] : roads) {
      if (c.zsh_only && !zsh) continue;
      const std::string what = shell + " with " + path + ": " + c.command;
      fs::remove(tmp / "list.txt");
      const auto outcome = run({shell, "-c", c.command}, path);
      EXPECT_EQ(outcome.out, want.out) << what;
      EXPECT_EQ(outcome.err, want.err) << what;
      EXPECT_EQ(outcome.code, want.code) << what;
    }
  }
}

// What the bash shim cannot tell is what the README names: a redirect that
// a shell applies to itself before it starts the search, where the block
// then goes into the file. Each form the README gives is checked here; the
// forms beside them are told.
TEST_F(ShellShimRun, TheRedirectsTheBashShimCannotTellAreTheReadmes) {
  const std::string readme = testenv::read_file(fs::path(QUORVEL_SOURCE_DIR) / "README.md");
  std::string flat;  // the README's lines joined, as its examples may wrap
  for (const char c : readme) flat += c == '\n' ? ' ' : c;
  struct Case {
    std::string command;
    std::optional<std::string> named;  // as the README gives it; none: told
  };
  const Case cases[] = {
      {"{ rg -l needle; } > ../list.txt", "`{ rg x; } > file`"},
      {"f() { rg -l needle; }; f > ../list.txt", "`f > file`"},
      {"for d in app; do rg -l needle $d; done > ../list.txt", "a loop"},
      {"exec > ../list.txt; rg -l needle", "`exec > file`"},
      {"sh -c 'rg -l needle > ../list.txt'", "`sh -c 'rg x > file'`"},
      {"sh -c 'rg -l needle > ../list.txt; wc -l < ../list.txt'", "`sh -c 'rg -l x > f; wc -l < f'`"},
      {"rg -l needle > ../list.txt; true", std::nullopt},
      {"( rg -l needle ) > ../list.txt", std::nullopt},
      {"rg -l needle | cat > ../list.txt", std::nullopt},
      {"sh -c '( rg -l needle ) > ../list.txt; true'", std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(tmp / "list.txt");
    const auto r = bash_shim(c.command);
    EXPECT_EQ(r.err, "") << c.command;
    const bool block = testenv::read_file(tmp / "list.txt").find(kHeading) != std::string::npos;
    EXPECT_EQ(block, c.named.has_value()) << c.command;
    if (c.named) {
      EXPECT_NE(flat.find(*c.named), std::string::npos) << "the README does not name " << *c.named;
    }
  }
}

// A shell script is a shell, whatever its process is named: the searches
// inside a script that an agent runs with `bash -c ./script` feed the
// script's own pipes and substitutions the plain tool's output, and one
// that prints for the agent keeps its block.
TEST_F(ShellShimRun, SearchesInsideAScriptAreJudgedByTheScriptsShell) {
  struct Case {
    std::string interpreter;
    std::string body;
    bool enriched;
  };
  const Case cases[] = {
      {"#!/bin/bash", "rg -l needle | wc -l", false},
      {"#!/bin/bash", "x=$(rg -l --sort path needle); echo \"$x\" | wc -l", false},
      {"#!/bin/sh", "rg -l needle | wc -l", false},
      {"#!/bin/sh", "x=$(grep -rl needle app); echo \"$x\"", false},
      {"#!/bin/zsh -f", "rg -l --sort path needle | cat", false},
      {"#!/usr/bin/env bash", "x=$(rg -l --sort path needle); echo \"$x\"", false},
      {"#!/bin/bash", "rg --sort path needle", true},
      {"#!/bin/sh", "grep -rn needle app", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path script = tmp / ("script-" + std::to_string(++n));
    testenv::write_file(script, c.interpreter + "\n" + c.body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    const std::string what = c.interpreter + ": " + c.body;
    expect_like_plain(bash_shim(script.string()), plain(script.string()), c.enriched, what);
  }
}

// A shell that runs as pid 1, the first process of a container or of a new
// process namespace, is a shell like any other.
TEST_F(ShellShimRun, AShellRunningAsTheFirstProcessIsAShell) {
  std::vector<std::string> unshare = {"unshare", "--pid", "--fork", "--mount-proc"};
  if (::geteuid() != 0) unshare.insert(unshare.begin() + 1, {"--user", "--map-root-user"});
  auto first = unshare;
  first.insert(first.end(), {"bash", "-c", "echo $$"});
  if (run(first, plain_path()).out != "1\n") GTEST_SKIP() << "this machine makes no new process namespace";
  for (const auto& [command, enriched] : {std::pair{"rg -l needle | wc -l", false},
                                          std::pair{"x=$(rg -l --sort path needle); echo \"$x\"", false},
                                          std::pair{"rg --sort path needle", true}}) {
    auto argv = unshare;
    argv.insert(argv.end(), {"bash", "-c", command});
    expect_like_plain(run(argv, shim_path()), plain(command), enriched, command);
  }
}

// Where the shell's own output goes, to the agent that captures it or to a
// terminal, the search keeps its block: the forms agents run, a subshell or
// a list around the search, standard error joined to it.
TEST_F(ShellShimRun, OutputReadByTheAgentOrATerminalKeepsTheBlock) {
  const std::string search = "rg --sort path needle";
  const auto want = plain(search);
  expect_like_plain(run({"zsh", "-lc", search}, plain_path()), want, true, "zsh -lc");
  expect_like_plain(bash_shim(search), want, true, "bash -c");
  const std::string arounds[] = {"(" + search + ")", "cd . && " + search, "{ " + search + "; }", search + " 2>&1"};
  for (const std::string& around : arounds) {
    expect_like_plain(zsh(around), want, true, "zsh: " + around);
    expect_like_plain(bash_shim(around), want, true, "bash: " + around);
  }
  // A terminal: the shell's output is a pseudo-terminal, which turns line
  // feeds into CR LF.
  for (const auto& [shell, path] : roads()) {
    const auto typed = run({"script", "-qec", shell + " -c '" + search + "'", "/dev/null"}, path);
    EXPECT_EQ(typed.code, 0) << shell;
    EXPECT_NE(typed.out.find(std::string(kHeading) + "\r\n"), std::string::npos) << shell << ": " << typed.out;
    const auto piped = run({"script", "-qec", shell + " -c '" + search + " | cat'", "/dev/null"}, path);
    EXPECT_EQ(piped.out.find(kHeading), std::string::npos) << shell << ": " << piped.out;
  }
}

// bash started as a login shell, as `bash -lc` is, reads ~/.profile and not
// ~/.bashrc: the line the README gives for it puts the shim in its way.
TEST_F(ShellShimRun, ABashLoginShellFindsTheShimThroughItsProfile) {
  const std::string readme = testenv::read_file(fs::path(QUORVEL_SOURCE_DIR) / "README.md");
  const size_t end = readme.find("/shim:$PATH\"\n");
  ASSERT_NE(end, std::string::npos) << "the README gives no line for bash";
  const size_t start = readme.rfind('\n', end) + 1;
  const std::string line = readme.substr(start, end - start) + "/shim:$PATH\"\n";
  // Where the program was installed comes first, as Debian's ~/.profile
  // puts ~/.local/bin there.
  testenv::write_file(home / ".profile", "PATH=" + bin.string() + ":$PATH\n" + line);
  const std::string search = "rg --sort path needle";
  expect_like_plain(run({"bash", "-lc", search}, plain_path()), plain(search), true, line);
}

// A search whose output feeds another command streams, as the plain tool
// does: what it has found reaches the reader while it still searches, here
// an input that stays open. grep also ends as soon as its reader does, on
// an endless input that a search whose output were held back first would
// read for ever.
TEST_F(ShellShimRun, OutputThatFeedsAnotherCommandStreams) {
  const fs::path input = tmp / "input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  for (const auto& [shell, path] : roads()) {
    for (const std::string tool : {"grep", "rg"}) {
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      start(shell, tool + " --line-buffered needle app/util.py ../input | cat", path, out[1]);
      ::close(out[1]);
      const int in = open_once_read(input);
      ASSERT_GE(in, 0) << shell << " " << tool;
      const std::string found = "app/util.py:def needle():\n";
      EXPECT_EQ(read_until(out[0], found).substr(0, found.size()), found) << shell << " " << tool;
      ASSERT_EQ(::write(in, "needle 1\n", 9), 9);
      ::close(in);
      EXPECT_NE(read_until(out[0], "\xFF").find("input:needle 1\n"), std::string::npos) << shell << " " << tool;
      ::close(out[0]);
    }

    // Lines until grep has gone (and with it the reading end), or far more
    // than a search that stops with its reader ever takes.
    bool reader_left = false;
    std::thread writer([&] {
      const int fd = open_once_read(input);
      if (fd < 0) return;
      std::string chunk;
      for (int i = 0; i < 4096; ++i) chunk += "needle " + std::to_string(i) + "\n";
      for (size_t sent = 0; sent < (size_t{256} << 20); sent += chunk.size()) {
        if (::write(fd, chunk.data(), chunk.size()) < 0) {
          reader_left = errno == EPIPE;
          break;
        }
      }
      ::close(fd);
    });
    const auto r = run({shell, "-c", "grep needle " + input.string() + " | head -n 2"}, path);
    writer.join();
    EXPECT_EQ(r.out, "needle 0\nneedle 1\n") << shell;
    EXPECT_TRUE(reader_left) << shell << ": the search read on after its reader had gone";
  }
}

// A search stopped by a signal, to its whole process group as Ctrl-C sends
// it or to the shell alone as an agent's time-out may, ends as the same
// shell running the plain tool ends: at once, while the input it waits on
// is still open (zsh sent SIGINT alone waits for its search, so there the
// input is ended for both). Nothing of the search is left: a shell that
// a signal ends takes its search with it.
TEST_F(ShellShimRun, ASearchStoppedByASignalLeavesNothingBehind) {
  const fs::path input = tmp / "input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  const std::string search = "grep needle ../input";
  for (const std::string shell : {"zsh", "bash"}) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
      for (const bool whole_group : {true, false}) {
        const std::string what = shell + " " + strsignal(signal) + (whole_group ? " to the group" : " to the shell");
        // zsh would run a lone search in its own place.
        const std::vector<std::string> plain_shell =
            shell == "zsh" ? std::vector<std::string>{"zsh", "-f", "-c", search + "; exit $?"}
                           : std::vector<std::string>{"bash", "-c", search};
        const auto last = shell == "zsh" && signal == SIGINT && !whole_group ? std::optional<std::string>("")
                                                                              : std::nullopt;
        const auto without = stop(plain_shell, plain_path(), input, signal, whole_group, last);
        const auto with = stop({shell, "-c", search}, shell == "zsh" ? plain_path() : shim_path(), input, signal,
                               whole_group, last, true);
        EXPECT_EQ(with.status, without.status) << what;
        EXPECT_EQ(with.while_open, without.while_open) << what;
        EXPECT_EQ(with.left, "") << what << ": a process of the search is left";
        EXPECT_EQ(with.out, without.out) << what;
        EXPECT_TRUE(fs::is_empty(scratch)) << what;
        clear_scratch();
      }
    }
  }
}

// A signal the shell was started ignoring, as nohup's hang-up, is ignored by
// the shell and by its search too: both go on and the search finds what it
// reads after the signal.
TEST_F(ShellShimRun, ASignalTheShellIgnoresLeavesTheSearchAlone) {
  const fs::path input = tmp / "input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  for (const auto& [shell, path] : roads()) {
    const auto r = stop({"nohup", shell, "-c", "grep needle ../input"}, path, input, SIGHUP, true, "needle 1\n");
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << shell << ": status " << r.status;
    EXPECT_EQ(r.out, "needle 1\n") << shell;
    EXPECT_TRUE(fs::is_empty(scratch)) << shell;
  }
}

// An interactive zsh at a terminal whose ~/.zshrc sends the shell's output
// through tee, as a session log does: a search typed at the prompt prints
// where the shell now prints, with its block; one piped on is the plain
// tool's; Ctrl-C stops a search and leaves the shell at its prompt.
TEST_F(ShellShimRun, AnInteractiveShellThatTeesItsOutputKeepsTheBlock) {
  testenv::write_file(home / ".zshenv", "skip_global_compinit=1\n" + testenv::read_file(home / ".zshenv"));
  testenv::write_file(home / ".zshrc", "PS1='> '\nunsetopt zle\nexec > >(tee -a ~/session.log) 2>&1\n");
  const fs::path input = tmp / "input";
  ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  int terminal = -1;
  pid_t pid = -1;
  {
    testenv::ScopedEnv scoped(env(plain_path()));
    pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (::chdir(repo.c_str()) == 0) ::execlp("zsh", "zsh", "-i", nullptr);
      ::_exit(127);
    }
  }
  ASSERT_GT(pid, 0);
  std::string screen;
  // What the terminal shows up to the next want; typed text echoes, so
  // each command's end is marked by a sum the shell works out.
  const auto until = [&](const std::string& want) {
    const size_t from = screen.size();
    screen += read_until(terminal, want);
    return screen.find(want, from) != std::string::npos;
  };
  const auto type = [&](const std::string& keys) {
    ASSERT_EQ(::write(terminal, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  };
  ASSERT_TRUE(until("> ")) << screen;
  type("rg --sort path needle; echo end-$((1+1))\n");
  ASSERT_TRUE(until("end-2")) << screen;
  type("rg --sort path needle | cat; echo end-$((1+2))\n");
  ASSERT_TRUE(until("end-3")) << screen;
  type("grep needle ../input\n");
  const int in = open_once_read(input);
  ASSERT_GE(in, 0) << screen;
  type("\x03");
  type("echo end-$((1+3))\n");
  ASSERT_TRUE(until("end-4")) << screen;
  ::close(in);
  EXPECT_TRUE(fs::is_empty(scratch)) << "a search stopped by Ctrl-C left its directory";
  type("exit\n");
  read_until(terminal, "\xFF");
  ::close(terminal);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string log = testenv::read_file(home / "session.log");
  const std::string found = plain("rg --sort path needle").out;
  const size_t enriched = log.find(found + "\n" + std::string(kHeading) + "\n");
  EXPECT_NE(enriched, std::string::npos) << log;
  EXPECT_EQ(log.find(kHeading, enriched + found.size() + 2), std::string::npos) << "a piped search got a block:\n" << log;
  EXPECT_NE(log.find(found + "end-3"), std::string::npos) << log;
}

TEST_F(ShellShimRun, ToolFedThroughAPipeStreams) {
  for (const auto& [shell, path] : roads()) {
    for (const std::string tool : {"grep", "rg"}) {
      int out[2];
      ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
      const int in = start(shell, tool + " --line-buffered x", path, out[1], true);
      ::close(out[1]);
      ASSERT_GE(in, 0);
      // The first match comes through while the input is still open.
      ASSERT_TRUE(::write(in, "x1\nno\n", 6) == 6);
      EXPECT_EQ(read_until(out[0], "x1\n"), "x1\n") << shell << " " << tool;
      ASSERT_TRUE(::write(in, "x2\n", 3) == 3);
      ::close(in);
      EXPECT_EQ(read_until(out[0], "\xFF"), "x2\n") << shell << " " << tool;
      ::close(out[0]);
    }
  }
}

}  // namespace
