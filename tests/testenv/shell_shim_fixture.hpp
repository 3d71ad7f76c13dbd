// The shell search shim as a user meets it: the rg and grep functions of
// ~/.zshenv in a real zsh, and the bash script reached through its rg and
// grep links, both run in an indexed repository against the plain tools,
// through a pipe as agents read them and at a pseudo-terminal as a person
// does. Nothing of a search may be left behind, in TMPDIR or running.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli/global_infra.hpp"
#include "support/process.hpp"
#include "testenv/kg_fixture.hpp"
#include "testenv/test_env.hpp"

namespace shell_shim_fixture {

namespace fs = std::filesystem;
using testenv::TempDir;

inline constexpr std::string_view kHeading = "[Related files from dependency graph]";

inline const char* const kIndex = R"({
"app/core.py":{"dependencies":[{"file":"app/util.py","rel":"imports","entity":"util","confidence":0.95}]},
"app/util.py":{"dependents":[{"file":"app/core.py","rel":"imports","entity":"util","confidence":0.95}]}
})";

// The write end of a FIFO, once a search has opened it to read (the shim
// waits on it then); -1 when none does, after a generous guard, so that a
// shim that never runs the search fails instead of hanging the run.
inline int open_once_read(const fs::path& fifo) {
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

// Writes the last input and ends it.
inline void end_input(int& fd, const std::string& last) {
  if (fd < 0) return;
  if (!last.empty()) (void)!::write(fd, last.data(), last.size());
  ::close(std::exchange(fd, -1));
}

// Reads from fd until the text holds want, or EOF. Gives up only after a
// generous guard so that a shim that holds the output back fails instead of
// hanging the run.
inline std::string read_until(int fd, const std::string& want) {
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

// Waits for a process to end while the caller holds the input it reads
// open. Gives up holding it after a generous guard, so that a process that
// would wait for the input to end fails instead of hanging the run.
struct Ended {
  int status = 0;
  bool while_open = true;  // ended before the input was let go
};
inline Ended wait_while_open(pid_t pid, int& input) {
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

// One process as /proc shows it.
struct ProcessInfo {
  pid_t pid = 0;
  char state = '?';
  pid_t group = 0;
  pid_t session = 0;
  std::string name;
};

inline std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat(1024, '\0');
    const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, stat.data(), stat.size());
    ::close(fd);
    stat.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const size_t open = stat.find('(');
    const size_t close = stat.rfind(") ");
    if (open == std::string::npos || close == std::string::npos) continue;
    ProcessInfo p;
    p.pid = std::stoi(name);
    p.name = stat.substr(open + 1, close - open - 1);
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d %d", &p.state, &ppid, &p.group, &p.session) != 4) continue;
    found.push_back(p);
  }
  return found;
}

// The processes of a process group (or a session) that still run: zombies
// waiting for a parent that reaps them are done.
inline std::vector<ProcessInfo> running_in(pid_t id, bool session = false) {
  std::vector<ProcessInfo> found;
  for (const auto& p : processes()) {
    if ((session ? p.session : p.group) == id && p.state != 'Z' && p.state != 'X') found.push_back(p);
  }
  return found;
}

// Waits, within a generous guard, until nothing of the group (or session)
// runs; what is still running then.
inline std::vector<ProcessInfo> left_after_a_while(pid_t id, bool session = false) {
  for (int i = 0; i < 3000; ++i) {
    if (running_in(id, session).empty()) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return running_in(id, session);
}

inline std::string names(const std::vector<ProcessInfo>& ps) {
  std::string out;
  for (const auto& p : ps) out += " " + p.name + "(" + std::to_string(p.pid) + ")";
  return out;
}

// A shell at a pseudo-terminal of its own, as a person has it: the
// terminal is its session's, 24 lines of 80 columns.
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, const testenv::EnvChanges& env, const fs::path& cwd,
           bool echo = true) {
    winsize size{24, 80, 0, 0};
    testenv::ScopedEnv scoped(env);
    pid_ = ::forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      termios mode{};
      if (!echo && ::tcgetattr(0, &mode) == 0) {
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSANOW, &mode);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      if (::chdir(cwd.c_str()) == 0) ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Terminal() {
    hang_up();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void type(std::string_view keys) const { (void)!::write(fd_, keys.data(), keys.size()); }
  // Gives the terminal a new size, as a window resized.
  void resize(unsigned short rows, unsigned short columns) const {
    winsize size{rows, columns, 0, 0};
    ::ioctl(fd_, TIOCSWINSZ, &size);
  }
  // Reads on until the screen shows want after what was read before;
  // whether it came.
  bool until(const std::string& want) {
    const size_t from = screen.size();
    if (fd_ >= 0) screen += read_until(fd_, want);
    return screen.find(want, from) != std::string::npos;
  }
  // Everything to the end, and the shell's status.
  int finish() {
    if (fd_ >= 0) screen += read_until(fd_, std::string(1, '\xFF'));
    return wait();
  }
  // Closes the terminal, as a window that is shut.
  void hang_up() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int wait() {
    int status = 0;
    if (!waited_ && ::waitpid(pid_, &status, 0) == pid_) waited_ = true;
    return status;
  }

  std::string screen;

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
};

// Output read at a terminal: line feeds as the terminal shows them.
inline std::string at_terminal(std::string text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class ShellShimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests write into FIFOs whose reader may have gone.
    ::signal(SIGPIPE, SIG_IGN);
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
            {"TERM", "xterm"},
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
  std::string shim_path() const {
    return (tmp / "cache/shim").string() + ":" + (tmp / "other").string() + ":" + plain_path();
  }
  // The shell and the search path that put each shim in front of the tools.
  std::vector<std::pair<std::string, std::string>> roads() const {
    return {{"zsh", plain_path()}, {"bash", shim_path()}};
  }

  // Runs argv as an agent runs a command: in a session of its own, with no
  // terminal, its output read through pipes.
  process::Outcome run(const std::vector<std::string>& argv, const std::string& path) const {
    process::RunOptions opts;
    opts.cwd = repo.string();
    opts.env = env(path);
    opts.new_session = true;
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

  // A command started as an agent starts it, in a session (and so a process
  // group) of its own, whose id is its pid: standard input from the null
  // device, standard output (and error, when asked) read through pipes, the
  // signals at their defaults.
  struct Started {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
  };
  Started start_in_group(const std::vector<std::string>& args, const std::string& path,
                         bool capture_err = false) const {
    testenv::ScopedEnv scoped(env(path));
    Started started;
    int out[2];
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (capture_err && ::pipe2(err, O_CLOEXEC) != 0)) return started;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (capture_err) {
      posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int spawned = ::posix_spawnp(&started.pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    if (capture_err) ::close(err[1]);
    EXPECT_EQ(spawned, 0) << args.back();
    if (spawned != 0) {
      ::close(out[0]);
      if (capture_err) ::close(err[0]);
      started.pid = -1;
      return started;
    }
    started.out = out[0];
    started.err = capture_err ? err[0] : -1;
    return started;
  }

  struct Stopped {
    int status = 0;
    bool while_open = true;   // the shell ended while the search's input was open
    std::string left;         // the processes of its group still running a while after it ended
    std::string out;
  };
  // Starts argv in the repository in a process group of its own; once the
  // search has opened the input, sends it the signal, to the group or the
  // shell alone, and waits for the shell while the input stays open, or,
  // given a last input, after writing it and ending the input. With
  // look_for_left, then waits a while for the rest of its group to end
  // before the input ends.
  Stopped stop(const std::vector<std::string>& args, const std::string& path, const fs::path& input, int signal,
               bool whole_group, const std::optional<std::string>& last_input = std::nullopt,
               bool look_for_left = false) const {
    Stopped stopped;
    const Started started = start_in_group(args, path);
    if (started.pid < 0) return stopped;
    int in = open_once_read(input);
    EXPECT_GE(in, 0) << args.back() << ": the search never read its input";
    EXPECT_EQ(whole_group ? ::kill(-started.pid, signal) : ::kill(started.pid, signal), 0);
    if (last_input) end_input(in, *last_input);
    const auto ended = wait_while_open(started.pid, in);
    stopped.status = ended.status;
    stopped.while_open = ended.while_open;
    if (look_for_left) stopped.left = names(left_after_a_while(started.pid));
    if (in >= 0) ::close(in);
    stopped.out = read_until(started.out, "\xFF");
    ::close(started.out);
    return stopped;
  }

  // Removes what a failing shim left in TMPDIR, so that one failure is
  // reported once.
  void clear_scratch() const {
    for (const auto& left : fs::directory_iterator(scratch)) fs::remove_all(left.path());
  }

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
inline void expect_like_plain(const process::Outcome& shim, const process::Outcome& plain, bool enriched,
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

}  // namespace shell_shim_fixture
