/*
 * Starts child processes with posix_spawnp. SpawnSetup gathers the descriptor actions and signal
 * attributes shared by both starts. run wires close-on-exec pipes to the child's standard streams,
 * polls them until all close or the deadline passes, kills on timeout and reaps the child.
 * spawn_detached starts the child in a new session and returns only the write end of its input
 * pipe.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "support/files.hpp"

extern char** environ;

namespace process {

using support::Error;
using support::Result;

namespace {

using files::Fd;

// Both ends are close-on-exec, so they leak into no other child; the child's copies made by its
// dup2 actions do not carry the flag.
bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.fd = fds[0];
  write_end.fd = fds[1];
  return true;
}

// The spawn attributes and file actions shared by both kinds of start.
class SpawnSetup {
 public:
  // The empty mask and the SIGPIPE default take effect only in the child: it starts with no
  // blocked signals whatever the caller blocks.
  explicit SpawnSetup(bool new_session) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);  // we ignore it; children get the default back
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // A new session puts the child in its own process group, without the caller's controlling
    // terminal.
    if (new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void null_to(int target, int flags) { posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0); }
  void chdir(const std::string& dir) {
    // An empty dir adds no action, so the child stays in the caller's directory.
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

  // Starts the child; every descriptor from `first_closed` up is closed in it.
  Result<pid_t> spawn(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes = {},
                      int first_closed = 3) {
    // An empty argv would leave args[0] null for posix_spawnp.
    if (argv.empty()) return Error("no program to run");
    // File actions run in the order they were added, and this one comes last, after the dup2
    // actions, so the pipe ends are copied to 0 to 2 (and 3) before the originals above
    // first_closed are closed.
    posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** child_env = environ;
    if (!env_changes.empty()) {
      // Copies each entry whose name is not in env_changes and then appends the set values. With
      // environ A=0, B=2, C=3 and changes A to 1 and B removed, the child gets C=3 and A=1.
      for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // An entry with no '=' gives npos, so the whole entry counts as its name.
        const std::string_view name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& [k, v] : env_changes) changed = changed || k == name;
        if (!changed) env_storage.emplace_back(entry);
      }
      for (const auto& [k, v] : env_changes) {
        if (v) env_storage.push_back(k + "=" + *v);
      }
      // Pointers are taken only after env_storage stops growing; a reallocation during the appends
      // could move the strings' bytes.
      for (auto& e : env_storage) envp.push_back(e.data());
      envp.push_back(nullptr);
      child_env = envp.data();
    }
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), child_env);
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) return Error(support::errno_text(rc));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Non-blocking, so a read or write after poll takes only what is there and never stalls the loop
// on a pipe with less data or room than asked for.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The child's wait status, or nullopt when it cannot be had (for example
// when SIGCHLD is ignored and the system reaped the child itself).
std::optional<int> wait_child(pid_t pid) {
  int status = 0;
  // Interrupted waits retry; any other failure, such as no such child, gives nullopt.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return status;
}

// Whether the child ends before the deadline; it is left to be reaped.
bool exited_by(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped so that wait_child can still collect its status; WNOHANG
    // returns at once, and si_pid stays 0 while the child runs because info starts zeroed.
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0 && info.si_pid == pid) return true;
    if (rc != 0 && errno != EINTR) return true;  // nothing to wait for
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // The wait is polled in steps of at most 10 ms; with 25 ms left it sleeps 10, 10 and 5 ms.
    const auto step = std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10));
    const timespec pause{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(step).count())};
    ::nanosleep(&pause, nullptr);
  }
}

}  // namespace

std::string exit_code_text(const Outcome& outcome) {
  if (outcome.exited) return std::to_string(outcome.code);
  return "none (signal " + std::to_string(outcome.signal) + ")";
}

Result<Outcome> run(const std::vector<std::string>& argv, const RunOptions& options) {
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  if (options.input && !make_pipe(in_r, in_w)) return Error(support::errno_text(errno));
  if (!make_pipe(out_r, out_w)) return Error(support::errno_text(errno));
  if (options.capture_stderr && !make_pipe(err_r, err_w)) return Error(support::errno_text(errno));

  SpawnSetup setup(options.new_session);
  if (options.input) {
    setup.dup_to(in_r.fd, 0);
  } else {
    setup.null_to(0, O_RDONLY);
  }
  setup.dup_to(out_w.fd, 1);
  if (options.capture_stderr) {
    setup.dup_to(err_w.fd, 2);
  } else {
    setup.null_to(2, O_WRONLY);
  }
  setup.chdir(options.cwd);
  auto pid = setup.spawn(argv, options.env);
  if (!pid) return std::move(pid).error();
  // The parent closes the child's ends; otherwise out_r would never read 0, since this process
  // would still hold a write end.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  Outcome outcome;
  const std::string empty;
  // Input present but empty still makes a pipe, closed at once below, so the child reads end of
  // file instead of the null device.
  const std::string& input = options.input ? *options.input : empty;
  size_t written = 0;
  if (in_w.fd >= 0) set_nonblocking(in_w.fd);
  if (input.empty()) in_w.reset();
  set_nonblocking(out_r.fd);
  if (err_r.fd >= 0) set_nonblocking(err_r.fd);

  const bool has_deadline = options.deadline.has_value();
  const auto deadline = has_deadline ? std::chrono::steady_clock::now() + *options.deadline
                                     : std::chrono::steady_clock::time_point::max();
  char buf[65536];
  // The loop ends once output, error and input are all closed, or on the deadline or a poll
  // failure.
  while (out_r.fd >= 0 || err_r.fd >= 0 || in_w.fd >= 0) {
    enum Role { kOut, kErr, kIn };
    pollfd fds[3];
    Role roles[3];
    nfds_t n = 0;
    // roles maps each pollfd back to its stream, since which streams are still open changes from
    // one turn to the next.
    if (out_r.fd >= 0) roles[n] = kOut, fds[n++] = {out_r.fd, POLLIN, 0};
    if (err_r.fd >= 0) roles[n] = kErr, fds[n++] = {err_r.fd, POLLIN, 0};
    if (in_w.fd >= 0) roles[n] = kIn, fds[n++] = {in_w.fd, POLLOUT, 0};
    int timeout_ms = -1;
    if (has_deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The deadline has passed: the child is killed and the loop left without reading what
      // remains.
      if (left.count() <= 0) {
        ::kill(*pid, SIGKILL);
        outcome.timed_out = true;
        break;
      }
      // duration_cast truncates, so 1 is added: with 2.7 ms left poll waits 3 ms rather than
      // waking early and turning again.
      timeout_ms = static_cast<int>(left.count()) + 1;
    }
    const int ready = ::poll(fds, n, timeout_ms);
    // A poll failure other than EINTR kills the child without marking a timeout.
    if (ready < 0) {
      if (errno == EINTR) continue;
      ::kill(*pid, SIGKILL);
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // revents also holds POLLHUP and POLLERR, so a closed pipe is read here, returns 0 and is
      // reset.
      if (fds[i].revents == 0) continue;
      if (roles[i] == kIn) {
        const ssize_t w = ::write(in_w.fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) outcome.input_error = support::errno_text(errno);
        // A write error other than EAGAIN or EINTR is kept in input_error and only the input pipe
        // closes; output is still read to its end.
        if (outcome.input_error || written == input.size()) in_w.reset();
        continue;
      }
      Fd& src = roles[i] == kOut ? out_r : err_r;
      std::string& dst = roles[i] == kOut ? outcome.out : outcome.err;
      const ssize_t r = ::read(src.fd, buf, sizeof buf);
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        src.reset();
      }
    }
  }
  // After a break some ends are still open; closing them here means the child's next write to them
  // fails.
  in_w.reset();
  out_r.reset();
  err_r.reset();
  // A child may close its output and still run: the deadline holds for its end too.
  if (has_deadline && !outcome.timed_out && !exited_by(*pid, deadline)) {
    ::kill(*pid, SIGKILL);
    outcome.timed_out = true;
  }
  // The child is waited for even after a kill, so it is reaped; a status that cannot be had leaves
  // exited false and signal 0.
  const std::optional<int> status = wait_child(*pid);
  // A child killed at the deadline ends here with WIFSIGNALED and signal 9, with timed_out already
  // set, so success() is false.
  if (status && WIFEXITED(*status)) {
    outcome.exited = true;
    outcome.code = WEXITSTATUS(*status);
  } else if (status && WIFSIGNALED(*status)) {
    outcome.signal = WTERMSIG(*status);
  }
  return outcome;
}

Result<int> spawn_detached(const std::vector<std::string>& argv, const DetachedOptions& options) {
  Fd in_r, in_w;
  if (options.stdin_pipe && !make_pipe(in_r, in_w)) return Error(support::errno_text(errno));
  // Always a new session, and each standard stream falls back to the null device.
  SpawnSetup setup(true);
  if (options.stdin_pipe) {
    setup.dup_to(in_r.fd, 0);
  } else {
    setup.null_to(0, O_RDONLY);
  }
  if (options.stdout_fd >= 0) {
    setup.dup_to(options.stdout_fd, 1);
  } else {
    setup.null_to(1, O_WRONLY);
  }
  if (options.stderr_fd >= 0) {
    setup.dup_to(options.stderr_fd, 2);
  } else {
    setup.null_to(2, O_WRONLY);
  }
  // Descriptor 3 is filled only when asked, and closing then starts at 4 so the copy survives.
  if (options.fd3 >= 0) setup.dup_to(options.fd3, 3);
  setup.chdir(options.cwd);
  auto pid = setup.spawn(argv, options.env, options.fd3 >= 0 ? 4 : 3);
  if (!pid) return std::move(pid).error();
  // The parent closes the child's read end so that the child reads end of file once the caller
  // closes the returned write end.
  in_r.reset();
  // Without stdin_pipe no pipe was made, so in_w.fd is still -1 and that is returned.
  const int fd = in_w.fd;
  in_w.fd = -1;  // handed to the caller
  return fd;
}

}  // namespace process
