// The shell search shim as the plain tool itself: at a terminal the search
// prints what the tool prints there, as it finds it, then the block; the
// shell keeps its jobs, its standard input, its traps, stop and continue;
// and a search ends with the shell that a signal ends. Each road (the zsh
// functions, the bash shim) against the same shell running the plain tool,
// started by a program that is no shell.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <thread>

#include "testenv/shell_shim_fixture.hpp"

namespace {

using namespace shell_shim_fixture;

class ShellShimForeground : public ShellShimRun {
 protected:
  void SetUp() override {
    ShellShimRun::SetUp();
    ASSERT_EQ(::mkfifo(input.c_str(), 0600), 0);
  }

  // What a command prints at a terminal of its own, run by `shell -c` with
  // the search path given, and how the shell ended.
  std::pair<std::string, int> at_a_terminal(const std::string& shell, const std::string& command,
                                            const std::string& path) const {
    Terminal t({shell, "-c", command}, env(path), repo);
    EXPECT_TRUE(t.started());
    const int status = t.finish();
    return {t.screen, status};
  }

  // The shells of the roads and of the plain tool: zsh -f reads no
  // ~/.zshenv, bash without the shim directory on its path.
  std::vector<std::string> plain_shell(const std::string& shell) const {
    return shell == "zsh" ? std::vector<std::string>{"zsh", "-f", "-c"} : std::vector<std::string>{"bash", "-c"};
  }
  std::string road_path(const std::string& shell) const { return shell == "zsh" ? plain_path() : shim_path(); }

  fs::path input = tmp / "input";
};

// The block as a terminal shows it, after the tool's own output.
void expect_terminal_block_after(const std::string& shim, const std::string& plain, const std::string& what) {
  ASSERT_TRUE(shim.starts_with(plain)) << what << "\nshim:  " << shim << "\nplain: " << plain;
  const std::string rest = shim.substr(plain.size());
  EXPECT_TRUE(rest.starts_with("\r\n" + std::string(kHeading) + "\r\n")) << what << ": " << rest;
  EXPECT_TRUE(rest.ends_with("\r\n")) << what;
}

// At a terminal the tool writes what it writes at a terminal, byte for byte:
// rg its headings, colours and line numbers, grep --color=auto its colours.
// The block follows. An index file under rg's heading goes with its heading
// and numbered lines, as though it had not been searched.
TEST_F(ShellShimForeground, AtATerminalTheToolPrintsWhatItPrintsThereThenTheBlock) {
  testenv::write_file(repo / ".git/quorvel-code/kg.graph.json",
                      R"({"v":1,"nodes":[["app/util.py:needle",{"code":")" + std::string(5000, 'x') + R"(needle"}]]})");
  struct Case {
    std::string command;
    std::string plain;  // the plain command whose output comes first
  };
  const Case cases[] = {
      {"rg --sort path needle", "rg --sort path needle"},
      {"rg -n -C1 --sort path needle app", "rg -n -C1 --sort path needle app"},
      {"grep --color=auto -rn needle app", "grep --color=auto -rn needle app"},
      {"rg -uu --sort path needle", "rg -uu --sort path -g '!.git/quorvel-code' needle"},
  };
  for (const auto& c : cases) {
    const auto [plain, plain_status] = at_a_terminal("bash", c.plain, plain_path());
    ASSERT_NE(plain.find("\x1b["), std::string::npos) << c.plain << ": no colours at a terminal";
    for (const std::string shell : {"zsh", "bash"}) {
      const std::string what = shell + ": " + c.command;
      const auto [shim, status] = at_a_terminal(shell, c.command, road_path(shell));
      EXPECT_EQ(status, plain_status) << what;
      expect_terminal_block_after(shim, plain, what);
      EXPECT_EQ(shim.find("quorvel-code/kg"), std::string::npos) << what;
    }
  }
}

// The index files' output is left out whole at a terminal, in every form the
// tools print it: under rg's headings the heading and every line below it,
// however long (one of the files is a single huge line), numbered or not;
// grep -r's lines, counts, names and context groups with their separators.
// What is left is what the tool prints when it does not search the index,
// then the block.
TEST_F(ShellShimForeground, AtATerminalTheIndexFilesAreLeftOutWhole) {
  testenv::write_file(repo / ".git/quorvel-code/kg.graph.json",
                      R"({"v":1,"nodes":[["app/util.py:needle",{"code":")" + std::string(200000, 'x') +
                          "needle\"}]]}\n\"needle 2\"\n\"x\"\n\"needle 4\"\n");
  struct Case {
    std::string command;
    std::string plain;  // the same search, the index left out
  };
  const std::string rg = "rg -uu --sort path ";
  const std::string rg_plain = "rg -uu --sort path -g '!.git/quorvel-code' ";
  const std::string grep_plain = "grep --exclude-dir=quorvel-code ";
  const Case cases[] = {
      {rg + "needle", rg_plain + "needle"},
      {rg + "-N needle", rg_plain + "-N needle"},
      {rg + "--no-heading needle", rg_plain + "--no-heading needle"},
      {rg + "-C1 needle", rg_plain + "-C1 needle"},
      {rg + "-c needle", rg_plain + "-c needle"},
      {rg + "-l needle", rg_plain + "-l needle"},
      {"grep -rn needle .", grep_plain + "-rn needle ."},
      {"grep --color=always -r -C1 needle .", grep_plain + "--color=always -r -C1 needle ."},
      {"grep -rc needle .", grep_plain + "-rc needle ."},
      {"grep -rl needle .", grep_plain + "-rl needle ."},
  };
  for (const auto& c : cases) {
    const auto [plain, plain_status] = at_a_terminal("bash", c.plain, plain_path());
    ASSERT_EQ(plain_status, 0) << c.plain;
    for (const std::string shell : {"zsh", "bash"}) {
      const std::string what = shell + ": " + c.command;
      const auto [shim, status] = at_a_terminal(shell, c.command, road_path(shell));
      EXPECT_EQ(status, plain_status) << what;
      EXPECT_EQ(shim.find("quorvel-code/kg"), std::string::npos) << what;
      EXPECT_EQ(shim.find("xxxxxxxx"), std::string::npos) << what << ": the huge line is shown";
      expect_terminal_block_after(shim, plain, what);
    }
  }
}

// What the tool has found reaches the reader while it still searches: here
// it waits on a FIFO after the first file. Through an agent's pipe (grep
// asked to flush each line, as it does at a terminal) and at a terminal.
TEST_F(ShellShimForeground, TheReaderSeesEachFileAsTheToolFindsIt) {
  const std::string found = "app/util.py:def needle():";
  for (const auto& [shell, path] : roads()) {
    for (const std::string search :
         {"grep --line-buffered needle app/util.py ../input", "rg needle app/util.py ../input"}) {
      const std::string what = shell + " through a pipe: " + search;
      const Started s = start_in_group({shell, "-c", search}, path);
      ASSERT_GE(s.pid, 0);
      int in = open_once_read(input);
      ASSERT_GE(in, 0) << what;
      EXPECT_NE(read_until(s.out, found).find(found), std::string::npos) << what;
      end_input(in, "needle 1\n");
      const std::string rest = read_until(s.out, "\xFF");
      EXPECT_NE(rest.find("input:needle 1\n"), std::string::npos) << what << ": " << rest;
      EXPECT_NE(rest.find(kHeading), std::string::npos) << what << ": " << rest;
      ::close(s.out);
      ::waitpid(s.pid, nullptr, 0);
    }
    const std::string what = shell + " at a terminal";
    Terminal t({shell, "-c", "grep needle app/util.py ../input"}, env(path), repo);
    int in = open_once_read(input);
    ASSERT_GE(in, 0) << what;
    EXPECT_TRUE(t.until(found)) << what << ": " << t.screen;
    end_input(in, "needle 1\n");
    EXPECT_TRUE(t.until(std::string(kHeading))) << what << ": " << t.screen;
    EXPECT_EQ(t.finish(), 0) << what;
  }
}

// The search is no background job of the shell: $! and jobs stay the
// user's own (whose job the user can then stop), and a search at a terminal
// reads what the person types there.
TEST_F(ShellShimForeground, TheShellKeepsItsJobsAndItsInput) {
  const std::string script = "sleep 30 & rg --sort path needle; jobs; kill $! && wait $!; echo \"ended $?\"";
  for (const auto& [shell, path] : roads()) {
    auto plain_args = plain_shell(shell);
    plain_args.push_back(script);
    const auto want = run(plain_args, plain_path());
    ASSERT_TRUE(want.out.ends_with("\nended 143\n")) << want.out;
    const auto r = run({shell, "-c", script}, path);
    // The search's output, its block, then what the plain shell printed after it.
    const std::string found = plain("rg --sort path needle").out;
    ASSERT_TRUE(want.out.starts_with(found)) << want.out;
    EXPECT_TRUE(r.out.starts_with(found + "\n" + std::string(kHeading))) << shell << ": " << r.out;
    EXPECT_TRUE(r.out.ends_with(want.out.substr(found.size()))) << shell << ": " << r.out << "\nplain: " << want.out;
    EXPECT_EQ(r.err, want.err) << shell;

    Terminal t({shell, "-c", "grep typed; echo \"status $?\""}, env(path), repo, /*echo=*/false);
    t.type("typed at the terminal\n\x04");
    EXPECT_TRUE(t.until("status 0")) << shell << ": " << t.screen;
    EXPECT_NE(t.screen.find("typed at the terminal\r\n"), std::string::npos) << shell << ": " << t.screen;
    t.finish();
  }
}

// Stopped and continued as a whole (Ctrl-Z and fg, or STOP and CONT to the
// group), the search goes on to its end: the whole output, then the block,
// and the shell sees the tool's own status.
TEST_F(ShellShimForeground, StopAndContinueLeaveTheSearchWhole) {
  const std::string search = "grep needle app/util.py ../input; echo \"status $?\"";
  for (const auto& [shell, path] : roads()) {
    const Started s = start_in_group({shell, "-c", search}, path);
    ASSERT_GE(s.pid, 0);
    int in = open_once_read(input);
    ASSERT_GE(in, 0) << shell;
    ASSERT_EQ(::kill(-s.pid, SIGSTOP), 0);
    // Every process of the group has stopped before it is continued.
    for (int i = 0; i < 3000; ++i) {
      const auto group = running_in(s.pid);
      if (std::all_of(group.begin(), group.end(), [](const ProcessInfo& p) { return p.state == 'T'; })) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(::kill(-s.pid, SIGCONT), 0);
    end_input(in, "needle 2\n");
    const std::string out = read_until(s.out, "\xFF");
    ::close(s.out);
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shell << ": " << status;
    const std::string found = "app/util.py:def needle():\napp/util.py:    return \"needle\"\n../input:needle 2\n";
    EXPECT_TRUE(out.starts_with(found + "\n" + std::string(kHeading))) << shell << ": " << out;
    EXPECT_TRUE(out.ends_with("\nstatus 0\n")) << shell << ": " << out;
  }
}

// A signal the user traps, sent to the shell during a search, waits for the
// search as with the plain tool: the search ends whole, the trap runs, and
// the lines after the search run too.
TEST_F(ShellShimForeground, TheUsersTrapsRunAsWithThePlainTool) {
  for (const int signal : {SIGUSR1, SIGWINCH, SIGTERM, SIGINT}) {
    const std::string name = sigabbrev_np(signal);
    const std::string script = "trap 'echo trapped' " + name + "; grep needle app/util.py ../input; echo \"after $?\"";
    for (const std::string shell : {"zsh", "bash"}) {
      const std::string what = shell + " " + name;
      auto plain_args = plain_shell(shell);
      plain_args.push_back(script);
      const auto without = stop(plain_args, plain_path(), input, signal, false, "needle 2\n");
      const auto with = stop({shell, "-c", script}, road_path(shell), input, signal, false, "needle 2\n");
      EXPECT_EQ(without.out, "app/util.py:def needle():\napp/util.py:    return \"needle\"\n../input:needle 2\n"
                             "trapped\nafter 0\n")
          << what;
      EXPECT_EQ(with.status, without.status) << what;
      const size_t block = with.out.find("\n" + std::string(kHeading));
      ASSERT_NE(block, std::string::npos) << what << ": " << with.out;
      const size_t block_end = with.out.find("trapped\n");
      ASSERT_NE(block_end, std::string::npos) << what << ": " << with.out;
      EXPECT_EQ(with.out.substr(0, block) + with.out.substr(block_end), without.out) << what;
    }
  }
  // bash runs its EXIT trap when a hang-up ends it during a search, and the
  // search ends with it. (zsh sets a script's EXIT trap aside while any
  // function runs, the search's included.)
  const auto hung = stop({"bash", "-c", "trap 'echo bye' EXIT; grep needle app/util.py ../input; echo after"},
                         shim_path(), input, SIGHUP, false, std::nullopt, true);
  EXPECT_TRUE(WIFSIGNALED(hung.status) && WTERMSIG(hung.status) == SIGHUP) << hung.status;
  EXPECT_EQ(hung.out, "bye\n");
  EXPECT_EQ(hung.left, "");
}

// zsh's plain run takes the first file of the command path that zsh itself
// would run: a file without its run bit, or a directory, named like the
// tool is passed over, and a relative entry counts, as in plain zsh. The
// bash shim chooses alike.
TEST_F(ShellShimForeground, NamesOnThePathThatCannotRunArePassedOver) {
  fs::create_directories(tmp / "not-run/grep");
  testenv::write_file(tmp / "not-run/rg", "#!/bin/sh\necho not this one\n");
  fs::permissions(tmp / "not-run/rg", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(tmp / "dirs/rg");
  testenv::write_file(repo / "tools/grep", "#!/bin/sh\necho grep from tools\n");
  fs::permissions(repo / "tools/grep", fs::perms::owner_all);
  const std::string before = (tmp / "not-run").string() + ":" + (tmp / "dirs").string();
  const std::string commands[] = {"rg -l --sort path needle | cat", "rg --sort path needle >/dev/null; echo $?"};
  for (const auto& command : commands) {
    const auto want = run({"bash", "-c", command}, before + ":" + plain_path());
    ASSERT_EQ(want.code, 0) << command << ": " << want.err;
    EXPECT_EQ(run({"zsh", "-c", command}, before + ":" + plain_path()).out, want.out) << "zsh: " << command;
    const auto bash = run({"bash", "-c", command}, (tmp / "cache/shim").string() + ":" + before + ":" + plain_path());
    EXPECT_EQ(bash.out, want.out) << "bash: " << command;
    EXPECT_EQ(bash.err, want.err) << "bash: " << command;
  }
  // A relative entry, from the shell's current directory.
  const std::string relative = "grep x </dev/null | cat";
  EXPECT_EQ(run({"zsh", "-f", "-c", relative}, "tools:" + plain_path()).out, "grep from tools\n");
  EXPECT_EQ(run({"zsh", "-c", relative}, "tools:" + plain_path()).out, "grep from tools\n");
  EXPECT_EQ(run({"bash", "-c", relative}, (tmp / "cache/shim").string() + ":tools:" + plain_path()).out,
            "grep from tools\n");
}

// An interactive zsh at a terminal: Ctrl-Z suspends the search and fg
// brings it back, to its whole output and the block; a terminal closed
// during a search ends the shell and the search.
TEST_F(ShellShimForeground, AnInteractiveSearchIsSuspendedResumedAndEndedWithItsTerminal) {
  testenv::write_file(home / ".zshenv", "skip_global_compinit=1\n" + testenv::read_file(home / ".zshenv"));
  testenv::write_file(home / ".zshrc", "PS1='> '\nunsetopt zle\n");
  {
    Terminal t({"zsh", "-i"}, env(plain_path()), repo);
    ASSERT_TRUE(t.until("> ")) << t.screen;
    t.type("grep needle app/util.py ../input\n");
    int in = open_once_read(input);
    ASSERT_GE(in, 0) << t.screen;
    ASSERT_TRUE(t.until("def needle")) << t.screen;
    t.type("\x1a");
    ASSERT_TRUE(t.until("suspended")) << t.screen;
    t.type("fg\n");
    ASSERT_TRUE(t.until("continued")) << t.screen;
    end_input(in, "needle 2\n");
    // The next command is typed once the block has come: a terminal echoes
    // what is typed at once, among whatever the command still prints.
    ASSERT_TRUE(t.until("app/core.py")) << t.screen;
    t.type("echo end-$((1+1))\n");
    ASSERT_TRUE(t.until("end-2")) << t.screen;
    const size_t resumed = t.screen.find("continued");
    EXPECT_NE(t.screen.find("../input:needle 2\r\n\r\n" + std::string(kHeading) + "\r\n", resumed), std::string::npos)
        << t.screen;
    EXPECT_EQ(t.screen.find("no such file"), std::string::npos) << t.screen;
    t.type("exit\n");
    EXPECT_EQ(t.finish(), 0);
  }
  Terminal t({"zsh", "-i"}, env(plain_path()), repo);
  ASSERT_TRUE(t.until("> ")) << t.screen;
  t.type("grep needle ../input\n");
  int in = open_once_read(input);
  ASSERT_GE(in, 0) << t.screen;
  t.hang_up();
  t.wait();
  EXPECT_EQ(names(left_after_a_while(t.pid(), /*session=*/true)), "") << "left running after the terminal closed";
  ::close(in);
}

// A shell killed outright, as an agent's last resort, takes its search with
// it, while the input the search waits on stays open.
TEST_F(ShellShimForeground, AShellKilledOutrightLeavesNothing) {
  for (const auto& [shell, path] : roads()) {
    const Started s = start_in_group({shell, "-c", "grep needle ../input; echo after"}, path);
    ASSERT_GE(s.pid, 0);
    int in = open_once_read(input);
    ASSERT_GE(in, 0) << shell;
    ASSERT_EQ(::kill(s.pid, SIGKILL), 0);
    ::waitpid(s.pid, nullptr, 0);
    EXPECT_EQ(names(left_after_a_while(s.pid)), "") << shell;
    EXPECT_TRUE(fs::is_empty(scratch)) << shell;
    ::close(in);
    ::close(s.out);
  }
}

// A tool that a signal ends is reported by the shell as the plain tool is:
// the same line on standard error (but for the process number) and status.
TEST_F(ShellShimForeground, AToolEndedByASignalIsReportedAsThePlainTool) {
  const std::regex pid(R"(\b[0-9]+ Killed)");
  const auto end_search = [&](const std::vector<std::string>& args, const std::string& path) {
    const Started s = start_in_group(args, path, /*capture_err=*/true);
    int in = open_once_read(input);
    EXPECT_GE(in, 0) << args.back();
    // The tool itself, not the shell or the program around it.
    for (int i = 0; i < 3000; ++i) {
      const auto group = running_in(s.pid);
      const auto tool = std::find_if(group.begin(), group.end(), [](const ProcessInfo& p) { return p.name == "grep"; });
      if (tool != group.end()) {
        ::kill(tool->pid, SIGKILL);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process::Outcome ended;
    ended.out = read_until(s.out, "\xFF");
    ended.err = std::regex_replace(read_until(s.err, "\xFF"), pid, "N Killed");
    int status = 0;
    ::waitpid(s.pid, &status, 0);
    ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::close(in);
    ::close(s.out);
    ::close(s.err);
    return ended;
  };
  const std::string search = "grep needle ../input; echo \"after $?\"";
  for (const std::string shell : {"zsh", "bash"}) {
    auto plain_args = plain_shell(shell);
    plain_args.push_back(search);
    const auto want = end_search(plain_args, plain_path());
    EXPECT_EQ(want.out, "after 137\n") << shell;
    const auto got = end_search({shell, "-c", search}, road_path(shell));
    EXPECT_EQ(got.out, want.out) << shell;
    EXPECT_EQ(got.err, want.err) << shell;
    EXPECT_EQ(got.code, want.code) << shell;
  }
}

// An interactive zsh whose start-up sends its output elsewhere, and whose
// prompt hook (a theme's, added after ours) puts it back, gets the block from
// the first command on.
TEST_F(ShellShimForeground, APromptHookThatPutsTheOutputBackKeepsTheBlock) {
  testenv::write_file(home / ".zshenv", "skip_global_compinit=1\n" + testenv::read_file(home / ".zshenv"));
  testenv::write_file(home / ".zshrc",
                      "PS1='> '\nunsetopt zle\nexec 3>&1 >/dev/null\n"
                      "_theme_output() { exec >&3; }\nprecmd_functions+=(_theme_output)\n");
  Terminal t({"zsh", "-i"}, env(plain_path()), repo);
  ASSERT_TRUE(t.until("> ")) << t.screen;
  t.type("rg --sort path needle app; echo end-$((1+1))\n");
  ASSERT_TRUE(t.until("end-2")) << t.screen;
  EXPECT_NE(t.screen.find(std::string(kHeading) + "\r\n"), std::string::npos) << t.screen;
  t.type("exit\n");
  t.finish();
}

}  // namespace
