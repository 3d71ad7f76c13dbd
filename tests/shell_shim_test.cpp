// The shell search shim as a user meets it: the rg and grep functions of
// ~/.zshenv in a real zsh, and the bash script reached through its rg and
// grep links, both run in an indexed repository against the plain tools.
// Whatever the search prints reaches the user byte for byte, standard error
// and the exit status stay the tool's, and only a found block is added, only
// where the shell's own output goes. Nothing is left in TMPDIR.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "cli/global_infra.hpp"
#include "testenv/kg_fixture.hpp"
#include "support/process.hpp"
#include "testenv/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using testenv::TempDir;

constexpr std::string_view kHeading = "[Related files from dependency graph]";

const char* const kIndex = R"({
"app/core.py":{"dependencies":[{"file":"app/util.py","rel":"imports","entity":"util","confidence":0.95}]},
"app/util.py":{"dependents":[{"file":"app/core.py","rel":"imports","entity":"util","confidence":0.95}]}
})";

class ShellShimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::write_file(repo / "app/core.py", "import util\ndef run():\n    return util.needle()\n");
    testenv::write_file(repo / "app/util.py", "def needle():\n    return \"needle\"\n");
    testenv::write_file(repo / "data/blob.bin", std::string("needle\0\xFF\xFE raw\nneedle \xC3\x28\n", 24));
    testenv::write_file(repo / "data/blank.txt", "needle\n\n\n");
    testenv::make_indexed_repo(repo, kIndex);
    fs::create_directories(home);
    fs::create_directories(bin);
    fs::create_symlink(testenv::bin_path(), bin / "quorvel-code");
    testenv::ScopedEnv env{{{"HOME", home.string()}, {"USERPROFILE", std::nullopt},
                            {"QUORVEL_CACHE_DIR", (tmp / "cache").string()}}};
    ASSERT_TRUE(global_infra::install_shell_shim().ok());
    // A second link to the script elsewhere on the search path: the bash
    // script must not take it for the real tool either.
    fs::create_directories(tmp / "other");
    fs::create_symlink(tmp / "cache/shim/_shim.sh", tmp / "other/rg");
  }

  testenv::EnvChanges env(const std::string& path) const {
    return {{"HOME", home.string()},
            {"ZDOTDIR", std::nullopt},
            {"QUORVEL_CACHE_DIR", (tmp / "cache").string()},
            {"PATH", path},
            {"LC_ALL", "C.UTF-8"},
            {"QUORVEL_SKIP_DAEMON_WARM", "1"},
            {"QUORVEL_SKIP_MIGRATIONS", std::nullopt},
            {"QUORVEL_TELEMETRY_DISABLED", "1"},
            // A hook's marker never reaches a shell's output.
            {"QUORVEL_HOOK_TEST_MARKER", "HOOK-MARKER"},
            {"_QUORVEL_INSIDE_SHIM", std::nullopt},
            {"TMPDIR", scratch.string()}};
  }

  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(scratch)) << "the shims left their temporary files behind";
  }

  std::string plain_path() const { return bin.string() + ":/usr/local/bin:/usr/bin:/bin"; }
  // The shell and the search path that put each shim in front of the tools.
  std::vector<std::pair<std::string, std::string>> roads() const {
    return {{"zsh", plain_path()}, {"bash", shim_path()}};
  }
  std::string shim_path() const {
    return (tmp / "cache/shim").string() + ":" + (tmp / "other").string() + ":" + plain_path();
  }

  process::Outcome run(const std::vector<std::string>& argv, const std::string& path) const {
    process::RunOptions opts;
    opts.cwd = repo.string();
    opts.env = env(path);
    opts.deadline = std::chrono::seconds(120);
    auto r = process::run(argv, opts);
    EXPECT_TRUE(r.ok());
    return r ? *r : process::Outcome{};
  }

  // Starts `shell -c command` in the repository with the road's search
  // path, its standard output into out; returns the write end of its
  // standard input when asked for one.
  int start(const std::string& shell, const std::string& command, const std::string& path, int out,
            bool stdin_pipe = false) const {
    testenv::ScopedEnv scoped(env(path));
    process::DetachedOptions opts;
    opts.cwd = repo.string();
    opts.stdin_pipe = stdin_pipe;
    opts.stdout_fd = out;
    auto in = process::spawn_detached({shell, "-c", command}, opts);
    EXPECT_TRUE(in.ok()) << shell << ": " << command;
    return in ? *in : -1;
  }

  // The search through each road, and the plain tool.
  process::Outcome zsh(const std::string& cmd) const { return run({"zsh", "-c", cmd}, plain_path()); }
  process::Outcome bash_shim(const std::string& cmd) const { return run({"bash", "-c", cmd}, shim_path()); }
  process::Outcome plain(const std::string& cmd) const { return run({"bash", "-c", cmd}, plain_path()); }

  struct Stopped {
    int status = 0;
    bool while_open = true;   // the shell ended while the search's input was open
    bool group_left = false;  // a process of its group outlived it
    std::string out;
  };
  // Starts argv in the repository in a process group of its own, with the
  // signals at their defaults; once the search has opened the input, sends
  // it the signal, to the group or the shell alone, and waits for the shell
  // while the input stays open, or, given a last input, after writing it
  // and ending the input.
  Stopped stop(const std::vector<std::string>& args, const std::string& path, const fs::path& input, int signal,
               bool whole_group, const std::optional<std::string>& last_input = std::nullopt) const;

  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path bin = tmp / "bin";
  fs::path repo = tmp / "repo";
  fs::path scratch = [this] {
    fs::create_directories(tmp / "scratch");
    return tmp / "scratch";
  }();
};

// The shim's output is the plain output, then, when the index knows the
// files, a line feed and the block.
void expect_like_plain(const process::Outcome& shim, const process::Outcome& plain, bool enriched,
                       const std::string& what) {
  EXPECT_EQ(shim.code, plain.code) << what;
  EXPECT_EQ(shim.err, plain.err) << what;
  ASSERT_TRUE(shim.out.starts_with(plain.out)) << what << "\nshim:  " << shim.out << "\nplain: " << plain.out;
  const std::string rest = shim.out.substr(plain.out.size());
  if (!enriched) {
    EXPECT_EQ(rest, "") << what;
    return;
  }
  EXPECT_TRUE(rest.starts_with("\n" + std::string(kHeading) + "\n")) << what << ": " << rest;
  EXPECT_TRUE(rest.ends_with("\n")) << what;
}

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
// is one huge line: both shims leave out the lines of the index, as rg-shim
// does, and still add the block, though what they print is the shorter.
TEST_F(ShellShimRun, IndexLinesLeaveAndTheBlockStays) {
  testenv::write_file(repo / ".git/quorvel-code/kg.graph.json",
                      R"({"v":1,"nodes":[["app/util.py:needle",{"code":")" + std::string(200000, 'x') + R"(needle"}]]})");
  for (const std::string command : {"grep -rn needle .", "grep -rn needle", "rg -n -uu --sort path needle"}) {
    const auto search = plain(command);
    ASSERT_NE(search.out.find("kg.graph.json"), std::string::npos) << command << ": the index is searched";
    process::Outcome want = search;
    want.out.clear();
    for (size_t at = 0; at < search.out.size();) {
      const size_t end = std::min(search.out.find('\n', at), search.out.size() - 1) + 1;
      const std::string line = search.out.substr(at, end - at);
      if (line.find(".git/quorvel-code/") == std::string::npos) want.out += line;
      at = end;
    }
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
  // Installed by the versions that recorded 3, 4 and 5.
  for (const std::string version : {"3", "4", "5"}) {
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

TEST_F(ShellShimRun, FailingOrMissingRgShimGivesThePlainOutputOnce) {
  fs::create_directories(tmp / "broken");
  testenv::write_file(tmp / "broken/quorvel-code", "#!/bin/sh\ncat >/dev/null\nprintf 'half a block'\nexit 9\n");
  fs::permissions(tmp / "broken/quorvel-code", fs::perms::owner_all);
  fs::create_directories(tmp / "none");
  const std::string broken = (tmp / "broken").string() + ":/usr/local/bin:/usr/bin:/bin";
  const std::string missing = "/usr/local/bin:/usr/bin:/bin";
  const std::string commands[] = {"rg --sort path needle", "rg x missing-dir", "grep -c needle data/blank.txt"};
  for (const auto& cmd : commands) {
    const auto want = plain(cmd);
    for (const auto& path : {broken, missing}) {
      expect_like_plain(run({"zsh", "-c", cmd}, path), want, false, "zsh " + path + ": " + cmd);
      const std::string shims = (tmp / "cache/shim").string() + ":" + path;
      expect_like_plain(run({"bash", "-c", cmd}, shims), want, false, "bash " + path + ": " + cmd);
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

// The write end of a FIFO, once a search has opened it to read (the shim
// waits on it then); -1 when none does, after a generous guard, so that a
// shim that never runs the search fails instead of hanging the run.
int open_once_read(const fs::path& fifo) {
  for (int i = 0; i < 12000; ++i) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, 0);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Waits for a process to end while the caller holds the input it reads
// open. Gives up holding it after a generous guard, so that a process that
// would wait for the input to end fails instead of hanging the run.
struct Ended {
  int status = 0;
  bool while_open = true;  // ended before the input was let go
};
Ended wait_while_open(pid_t pid, int& input) {
  Ended ended;
  for (int i = 0; input >= 0 && i < 6000; ++i) {
    if (::waitpid(pid, &ended.status, WNOHANG) == pid) return ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (input >= 0) {
    ::close(std::exchange(input, -1));
    ended.while_open = false;
  }
  ::waitpid(pid, &ended.status, 0);
  return ended;
}

// Reads from fd until the text holds want, or EOF. Gives up only after a
// generous guard so that a shim that holds the output back fails instead of
// hanging the run.
std::string read_until(int fd, const std::string& want) {
  std::string got;
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

ShellShimRun::Stopped ShellShimRun::stop(const std::vector<std::string>& args, const std::string& path,
                                         const fs::path& input, int signal, bool whole_group,
                                         const std::optional<std::string>& last_input) const {
  testenv::ScopedEnv scoped(env(path));
  Stopped stopped;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return stopped;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  EXPECT_EQ(spawned, 0) << args.back();
  if (spawned != 0) {
    ::close(out[0]);
    return stopped;
  }
  int in = open_once_read(input);
  EXPECT_GE(in, 0) << args.back() << ": the search never read its input";
  EXPECT_EQ(whole_group ? ::kill(-pid, signal) : ::kill(pid, signal), 0);
  if (last_input && in >= 0) {
    EXPECT_EQ(::write(in, last_input->data(), last_input->size()), static_cast<ssize_t>(last_input->size()));
    ::close(std::exchange(in, -1));
  }
  const auto ended = wait_while_open(pid, in);
  stopped.status = ended.status;
  stopped.while_open = ended.while_open;
  errno = 0;
  stopped.group_left = !(::kill(-pid, 0) == -1 && errno == ESRCH);
  if (in >= 0) ::close(in);
  stopped.out = read_until(out[0], "\xFF");
  ::close(out[0]);
  return stopped;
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
// it or to the shell alone as an agent's time-out may, ends at once, while
// the input it waits on is still open; nothing of it is left, its temporary
// directory included, and the shell ends as the same shell running the
// plain tool ends. (That shell, sent SIGINT alone, waits for its search
// first, so its input is ended for it.)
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
        const auto without = stop(plain_shell, plain_path(), input, signal, whole_group,
                                  signal == SIGINT && !whole_group ? std::optional<std::string>("") : std::nullopt);
        const auto with = stop({shell, "-c", search}, shell == "zsh" ? plain_path() : shim_path(), input, signal,
                               whole_group);
        EXPECT_EQ(with.status, without.status) << what;
        EXPECT_TRUE(with.while_open) << what << ": the shell waited for the search to end";
        EXPECT_FALSE(with.group_left) << what << ": a process of the search is left";
        EXPECT_TRUE(fs::is_empty(scratch)) << what;
        for (const auto& left : fs::directory_iterator(scratch)) fs::remove_all(left.path());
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
