#include "support/tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "support/files.hpp"

extern char** environ;

namespace tool_runner {

using support::Error;
using support::Result;

namespace {

// The signals that end a command and that a shell, a terminal or an agent
// sends to the process it started: passed on to the tool, whose end then
// ends us the same way.
constexpr std::array<int, 4> kPassedOn = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

volatile sig_atomic_t g_child = 0;
volatile sig_atomic_t g_resized = 0;
int g_wake = -1;  // the write end of the pipe that wakes the loop

void pass_on(int signal) {
  const int saved = errno;
  if (g_child > 0) ::kill(static_cast<pid_t>(g_child), signal);
  errno = saved;
}

void on_child(int /*signal*/) {
  const int saved = errno;
  const char byte = 0;
  (void)!::write(g_wake, &byte, 1);
  errno = saved;
}

void on_resize(int signal) {
  g_resized = 1;
  on_child(signal);
}

using files::Fd;

bool ignored(int signal) {
  struct sigaction old {};
  return ::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

// Our handlers while the tool runs, and what they replaced.
class Handlers {
 public:
  // With `resizes`, a change of our terminal's size is noted too.
  explicit Handlers(bool resizes) {
    for (size_t i = 0; i < kPassedOn.size(); ++i) {
      installed_[i] = !ignored(kPassedOn[i]) && install(kPassedOn[i], pass_on, &old_[i]);
    }
    chld_installed_ = install(SIGCHLD, on_child, &old_chld_);
    winch_installed_ = resizes && install(SIGWINCH, on_resize, &old_winch_);
  }
  ~Handlers() { restore(); }
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // What they replaced; in the child, before its signals are unblocked, what
  // the tool would have had from the shell.
  void restore() const {
    for (size_t i = 0; i < kPassedOn.size(); ++i) {
      if (installed_[i]) ::sigaction(kPassedOn[i], &old_[i], nullptr);
    }
    if (chld_installed_) ::sigaction(SIGCHLD, &old_chld_, nullptr);
    if (winch_installed_) ::sigaction(SIGWINCH, &old_winch_, nullptr);
  }

 private:
  static bool install(int signal, void (*handler)(int), struct sigaction* old) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    return ::sigaction(signal, &action, old) == 0;
  }

  std::array<struct sigaction, kPassedOn.size()> old_{};
  std::array<bool, kPassedOn.size()> installed_{};
  struct sigaction old_chld_ {};
  bool chld_installed_ = false;
  struct sigaction old_winch_ {};
  bool winch_installed_ = false;
};

// Blocks the signals the handlers take until the child's number is known, so
// that none is lost in between.
class Blocked {
 public:
  Blocked() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kPassedOn) sigaddset(&set, s);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGWINCH);
    ::sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~Blocked() { release(); }
  Blocked(const Blocked&) = delete;
  Blocked& operator=(const Blocked&) = delete;
  void release() {
    if (released_) return;
    released_ = true;
    ::sigprocmask(SIG_SETMASK, &old_, nullptr);
  }
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_{};
  bool released_ = false;
};

// Gives a pseudo-terminal the size of the terminal our output goes to.
void copy_size(int terminal) {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) ::ioctl(terminal, TIOCSWINSZ, &size);
}

// Whether our standard error is the terminal our standard output is: the
// same device, not merely another terminal.
bool error_is_our_terminal() {
  struct stat out {};
  struct stat err {};
  if (::isatty(STDOUT_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1) return false;
  if (::fstat(STDOUT_FILENO, &out) != 0 || ::fstat(STDERR_FILENO, &err) != 0) return false;
  return out.st_dev == err.st_dev && out.st_rdev == err.st_rdev;
}

// Whether we run in the background of our terminal, as a job control shell
// starts a command with `&`: our process group is not its foreground group.
// With no terminal, we are not.
bool in_the_background() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    const pid_t foreground = ::tcgetpgrp(fd);
    if (foreground > 0) return foreground != ::getpgrp();
  }
  return false;
}

// The pseudo-terminal the tool writes into: raw, so that its bytes come
// through unchanged, and sized as our own terminal.
Result<std::pair<int, int>> open_terminal() {
  Fd main_side(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (main_side.fd < 0) return Error("cannot open a pseudo-terminal: " + support::errno_text(errno));
  if (::grantpt(main_side.fd) != 0 || ::unlockpt(main_side.fd) != 0) {
    return Error("cannot unlock a pseudo-terminal: " + support::errno_text(errno));
  }
  Fd tool_side(::ioctl(main_side.fd, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tool_side.fd < 0) {
    char name[128];
    if (::ptsname_r(main_side.fd, name, sizeof name) != 0) {
      return Error("cannot name a pseudo-terminal: " + support::errno_text(errno));
    }
    tool_side.fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tool_side.fd < 0) return Error("cannot open " + std::string(name) + ": " + support::errno_text(errno));
  }
  termios mode{};
  if (::tcgetattr(tool_side.fd, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(tool_side.fd, TCSANOW, &mode);
  }
  copy_size(tool_side.fd);
  std::pair<int, int> ends{main_side.fd, tool_side.fd};
  main_side.fd = tool_side.fd = -1;
  return ends;
}

// The environment with the tool's own settings in place.
std::vector<std::string> tool_environment(const Tool& tool) {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [name, value] : tool.env) {
      replaced = replaced || (entry.starts_with(name) && entry.size() > name.size() && entry[name.size()] == '=');
    }
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : tool.env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The parent whose end ends the tool, as a descriptor that becomes readable
// when it ends: the one seen at start, which may have ended since (then
// `gone`). A subshell that runs the search's job is always watched: killed,
// the job is. A shell is not when the search is to outlive it, as the plain
// tool would: started ignoring hang-ups (nohup) or interrupts (a shell's
// background without job control), or in the background of its terminal
// (`&` in an interactive shell), or when the system cannot say.
struct Watched {
  int fd = -1;
  bool gone = false;
};
Watched watch_parent(pid_t seen_at_start, bool subshell) {
  Watched watched;
  if (!subshell && (ignored(SIGHUP) || ignored(SIGINT) || in_the_background())) return watched;
  const pid_t parent = seen_at_start > 0 ? seen_at_start : ::getppid();
  watched.fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (watched.fd < 0) {
    watched.gone = errno == ESRCH;
    return watched;
  }
  ::fcntl(watched.fd, F_SETFD, FD_CLOEXEC);
  // Opened after the parent had ended, the number may name another process
  // by now; we were handed to another parent then.
  watched.gone = ::getppid() != parent;
  return watched;
}

// SIGPIPE as the caller left it (ours is ignored), and the standard
// descriptors it had closed closed again; in the tool's process, before
// it runs.
void keep_what_the_caller_set(const Tool& tool) {
  struct sigaction pipe_signal {};
  pipe_signal.sa_handler = tool.pipe_signal_ignored ? SIG_IGN : SIG_DFL;
  sigemptyset(&pipe_signal.sa_mask);
  ::sigaction(SIGPIPE, &pipe_signal, nullptr);
  for (const int fd : tool.closed) ::close(fd);
}

// Sets up the child and runs the tool. The child shares our memory until it
// runs the tool (vfork: no copy of our pages, which a start of the tool
// would pay for), so it only makes system calls here.
[[noreturn]] void become_tool(const Tool& tool, char* const* argv, char* const* envp, int output, bool join_error,
                              pid_t parent, const Handlers& handlers, const sigset_t& mask,
                              const std::string& failure) {
  handlers.restore();
  // The tool ends when we do, whatever ends us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(128 + SIGKILL);
  if (output >= 0 && ::dup2(output, STDOUT_FILENO) < 0) ::_exit(126);
  if (join_error && ::dup2(output, STDERR_FILENO) < 0) ::_exit(126);
  keep_what_the_caller_set(tool);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execve(tool.path.c_str(), argv, envp);
  const int err = errno;
  (void)!::write(STDERR_FILENO, failure.data(), failure.size());
  ::_exit(err == ENOENT ? 127 : 126);
}

// Starts the child, its own function so that vfork leaves run()'s variables
// alone.
[[gnu::noinline]] pid_t start_tool(const Tool& tool, char* const* argv, char* const* envp, int output,
                                   bool join_error, const Handlers& handlers, const sigset_t& mask,
                                   const std::string& failure) {
  const pid_t us = ::getpid();
  const pid_t child = ::vfork();
  if (child == 0) become_tool(tool, argv, envp, output, join_error, us, handlers, mask, failure);
  return child;
}

// Reads what is there: whole pieces to `pass`; false when the output has
// ended (its end of file, or of a pseudo-terminal no one holds). A pipe that
// gives less than asked has been emptied, so it is not asked again until it
// has more; a pseudo-terminal gives a few kilobytes a read whatever it holds.
// With `gather`, a pipe that gave only a little is left a moment to fill:
// a tool writing small pieces as fast as it can and a reader taking each one
// at once would otherwise take turns at the pipe's lock for every piece,
// which costs both of them more than the copying. The moment is far below
// what a person or a program reading the output can tell.
constexpr size_t kPiece = size_t{256} << 10;
constexpr size_t kLittle = kPiece / 4;
// What the pipe the tool writes into holds: four pieces, the most a user's
// pipe may hold by default.
constexpr size_t kPipeRoom = 4 * kPiece;
constexpr std::chrono::microseconds kGatherTime{50};

template <class Pass>
bool read_available(int fd, bool is_pipe, bool gather, char* buffer, const Pass& pass) {
  for (int i = 0; i < 256; ++i) {
    const ssize_t n = ::read(fd, buffer, kPiece);
    if (n > 0) {
      pass(std::string_view(buffer, static_cast<size_t>(n)));
      if (is_pipe && static_cast<size_t>(n) < kPiece) {
        if (gather && static_cast<size_t>(n) < kLittle) std::this_thread::sleep_for(kGatherTime);
        return true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;  // 0, EIO (no writer left on a pseudo-terminal), or another error
  }
  return true;
}

}  // namespace

Result<Ended> run(const Tool& tool, const Output& output) {
  if (tool.argv.empty()) return Error("no tool to run");
  Fd read_end;
  Fd write_end;
  if (tool.direct) {
    // The tool's output is ours: nothing to read.
  } else if (tool.terminal) {
    auto ends = open_terminal();
    if (!ends) return ends.error();
    read_end.fd = ends->first;
    write_end.fd = ends->second;
  } else {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Error("cannot make a pipe: " + support::errno_text(errno));
    read_end.fd = fds[0];
    write_end.fd = fds[1];
    // Room for what the tool writes while we pass on the pieces before, so
    // that it seldom waits for us and each read takes a whole piece. On a
    // busy machine we wait milliseconds at a time for a processor, in which
    // a fast search writes more than a piece: with room for one it would
    // stop and wait for us each time, and the search would take longer than
    // the plain tool's. Where the system allows less, one piece.
    if (::fcntl(write_end.fd, F_SETPIPE_SZ, static_cast<int>(kPipeRoom)) < 0) {
      ::fcntl(write_end.fd, F_SETPIPE_SZ, static_cast<int>(kPiece));
    }
  }
  if (read_end.fd >= 0) ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK);
  int wake_fds[2];
  if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Error("cannot make a pipe: " + support::errno_text(errno));
  }
  Fd wake_read(wake_fds[0]);
  Fd wake_write(wake_fds[1]);
  const Watched watched = watch_parent(static_cast<pid_t>(tool.parent), tool.parent_is_subshell);
  Fd parent(watched.fd);
  if (watched.gone) {
    // Whoever would read the output has gone before the tool started.
    Ended ended;
    ended.signal = SIGKILL;
    ended.orphaned = true;
    return ended;
  }
  const bool join_error = tool.terminal && error_is_our_terminal();

  std::vector<std::string> args = tool.argv;
  std::vector<std::string> env = tool_environment(tool);
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  const std::string failure = tool.argv[0] + ": cannot run " + tool.path + "\n";

  Blocked blocked;
  g_wake = wake_write.fd;
  g_resized = 0;
  Handlers handlers(tool.terminal);
  const pid_t child =
      start_tool(tool, argv.data(), envp.data(), write_end.fd, join_error, handlers, blocked.old(), failure);
  if (child < 0) return Error("cannot start " + tool.path + ": " + support::errno_text(errno));
  g_child = child;
  blocked.release();
  write_end.reset();

  // Not cleared: only what a read fills is used.
  const std::unique_ptr<char[]> buffer(new char[kPiece]);
  bool passing = true;
  const auto pass = [&](std::string_view bytes) {
    if (passing) passing = output(bytes);
  };
  Ended ended;
  bool child_done = false;
  while (!child_done) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    fds[n++] = {wake_read.fd, POLLIN, 0};
    const nfds_t output_at = read_end.fd >= 0 ? n++ : 0;
    if (read_end.fd >= 0) fds[output_at] = {read_end.fd, POLLIN, 0};
    const nfds_t parent_at = parent.fd >= 0 ? n++ : 0;
    if (parent.fd >= 0) fds[parent_at] = {parent.fd, POLLIN, 0};
    if (::poll(fds.data(), n, -1) < 0 && errno != EINTR) break;

    if (output_at != 0 && fds[output_at].revents != 0) {
      if (!read_available(read_end.fd, !tool.terminal, /*gather=*/true, buffer.get(), pass)) read_end.reset();
      // A reader that has gone: the tool's next write fails as it would have.
      if (!passing) read_end.reset();
    }
    if (g_resized != 0) {
      // Our terminal has a new size: so has the tool's, and the tool hears of
      // it again once it has (it heard of it from the terminal with us).
      g_resized = 0;
      if (read_end.fd >= 0) copy_size(read_end.fd);
      ::kill(child, SIGWINCH);
    }
    if (parent_at != 0 && fds[parent_at].revents != 0) {
      ::kill(child, SIGKILL);
      ended.orphaned = true;
      parent.reset();
    }
    // How the tool stands changes only with a signal (SIGCHLD), which wakes
    // us: output alone asks for no look.
    if (fds[0].revents == 0) continue;
    char drained[64];
    while (::read(wake_read.fd, drained, sizeof drained) > 0) {
    }
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(child, &status, WNOHANG | WUNTRACED | WCONTINUED);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == ECHILD) {
        // Reaped by no one here; its status is lost.
        child_done = true;
        ended.signal = SIGKILL;
        break;
      }
      if (got <= 0) break;
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        child_done = true;
        ended.exited = WIFEXITED(status);
        ended.code = ended.exited ? WEXITSTATUS(status) : 0;
        ended.signal = ended.exited ? 0 : WTERMSIG(status);
        break;
      }
      // A tool that touches the terminal from the background stops; so do we,
      // so that the shell sees its job stopped, and both go on when it
      // continues the job.
      if (WIFSTOPPED(status) && (WSTOPSIG(status) == SIGTTIN || WSTOPSIG(status) == SIGTTOU)) {
        ::raise(WSTOPSIG(status));
      }
    }
  }
  g_child = 0;
  if (!child_done) {
    // poll itself failed: end the tool rather than leave it behind.
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ended.exited = false;
    ended.signal = SIGKILL;
  }
  // What it wrote before it ended is all there to read; a process it left
  // behind holding the output is not waited for.
  if (read_end.fd >= 0 && !ended.orphaned) {
    read_available(read_end.fd, !tool.terminal, /*gather=*/false, buffer.get(), pass);
  }
  return ended;
}

void replace_with(const Tool& tool) {
  std::vector<std::string> args = tool.argv;
  std::vector<std::string> env = tool_environment(tool);
  const std::vector<char*> argv = pointers(args);
  const std::vector<char*> envp = pointers(env);
  keep_what_the_caller_set(tool);
  ::execve(tool.path.c_str(), argv.data(), envp.data());
  const int err = errno;
  const std::string failure = (tool.argv.empty() ? tool.path : tool.argv[0]) + ": cannot run " + tool.path + ": " +
                              support::errno_text(err) + "\n";
  (void)!::write(STDERR_FILENO, failure.data(), failure.size());
  ::_exit(err == ENOENT ? 127 : 126);
}

void end_by_signal(int signal) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace tool_runner
