#include "wm/wm_server.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "wm/wm_client.hpp"
#include "wm/wm_config.hpp"
#include "wm/wm_log.hpp"
#include "wm/wm_socket.hpp"
#include "wm/wm_sync.hpp"

namespace wm_server {

using support::Error;
using support::Result;
using wm_protocol::Request;

BoundSocket::~BoundSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void BoundSocket::remove_file() const {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
}

Result<BoundSocket> bind_socket(const std::filesystem::path& path) {
  auto address = wm_socket::socket_address(path.string());
  if (!address) return std::move(address).error().context("binding wm socket");
  const auto fail = [&](const std::string& what) { return Error(what).context("binding wm socket"); };
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return fail(path.string() +
                  " exists and is not a socket; it is left as it is (move it away to start the daemon)");
    }
    ::unlink(path.c_str());  // left by a daemon that died without shutdown
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(support::errno_text(errno));
  // Only the user may connect: the file is created 0600. The process has
  // no other thread yet, so the umask change is seen by no one else.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->size);
  const int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) {
    ::close(fd);
    return fail(support::errno_text(bind_err));
  }
  if (::listen(fd, INT_MAX) != 0 || ::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(support::errno_text(err));
  }
  return BoundSocket(fd, path, st.st_dev, st.st_ino);
}

ServerLimits limits_from_env() {
  ServerLimits limits;
  const auto millis = [](const char* name, std::chrono::milliseconds fallback) {
    const uint64_t ms = env::count_or(name, 0);
    if (ms == 0) return fallback;
    return std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40));
  };
  limits.request_timeout = millis("QUORVEL_WM_REQUEST_TIMEOUT_MS", limits.request_timeout);
  limits.reply_timeout = millis("QUORVEL_WM_REPLY_TIMEOUT_MS", limits.reply_timeout);
  return limits;
}

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void thread_failed(const std::system_error& e) {
  wm_log::line(std::string("failed to spawn thread: ") + e.what() + "\n");
  ::_exit(1);
}

bool transient_accept_error(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM; }

bool resource_accept_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Answers read requests on at most `max_workers` threads at once; the
// others wait in arrival order. A thread ends when nothing waits.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  Workers(std::shared_ptr<wm_fs::WorkloadFs> store, AcceptOptions options)
      : store_(std::move(store)), options_(std::move(options)) {}

  void submit(int fd, Result<Request> request) {
    Job job{fd, std::move(request)};
    {
      std::lock_guard lock(mu_);
      if (running_ >= std::max<size_t>(options_.limits.max_workers, 1)) {
        waiting_.push_back(std::move(job));
        return;
      }
      ++running_;
    }
    try {
      std::thread([self = shared_from_this(), job = std::move(job)]() mutable { self->work(std::move(job)); })
          .detach();
    } catch (const std::system_error& e) {
      thread_failed(e);
    }
  }

 private:
  struct Job {
    int fd;
    Result<Request> request;
  };

  void work(Job job) {
    while (true) {
      serve(job);
      std::lock_guard lock(mu_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
  }

  void serve(const Job& job) {
    auto handled = wm_handler::answer(job.fd, *store_, job.request, options_.limits.reply_timeout);
    if (!handled) {
      wm_log::line("quorvel-code wm: conn error: " + handled.error().chain() + "\n");
    } else if (handled->shutdown && options_.on_shutdown) {
      options_.on_shutdown();
    }
    ::close(job.fd);
  }

  std::shared_ptr<wm_fs::WorkloadFs> store_;
  AcceptOptions options_;
  std::mutex mu_;
  std::deque<Job> waiting_;
  size_t running_ = 0;
};

// The connections whose request line is still arriving, oldest first (so
// also by deadline: each has the same time-out from its accept), watched
// by the epoll instance.
class PendingSet {
 public:
  PendingSet(int epoll_fd, const ServerLimits& limits) : epoll_fd_(epoll_fd), limits_(limits) {}
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  ~PendingSet() {
    while (!list_.empty()) drop_oldest();
  }

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  Clock::time_point next_deadline() const { return list_.front().deadline.at(); }

  bool add(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    list_.push_back(
        {fd, wm_socket::Deadline::fixed(limits_.request_timeout), wm_socket::LineBuffer(limits_.max_request)});
    by_fd_[fd] = std::prev(list_.end());
    return true;
  }

  void drop_oldest() { remove(list_.begin(), true); }

  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now) {
    size_t n = 0;
    for (; !list_.empty() && list_.front().deadline.at() <= now; ++n) drop_oldest();
    return n;
  }

  // What a read of a pending connection came to.
  struct Read {
    int fd = -1;                             // >= 0: its request line is complete; the caller owns fd
    std::optional<Result<Request>> request;  // what it asks for, when fd >= 0
    std::optional<std::string> error;        // the read failed; the connection is closed
  };

  // Reads what the peer on fd has sent; nullopt while its line is not
  // complete. A blank line closes the connection quietly.
  std::optional<Read> read(int fd, std::vector<char>& buf) {
    const auto found = by_fd_.find(fd);
    if (found == by_fd_.end()) return std::nullopt;
    const auto it = found->second;
    // A few pieces at a time, so that one fast sender holds up no one.
    auto got = wm_socket::receive(fd, it->line, buf, 16);
    if (!got) {
      Read failed{-1, std::nullopt, got.error().message()};
      remove(it, true);
      return failed;
    }
    if (!got->complete) return std::nullopt;
    Read done{fd, wm_handler::parse_request_line(it->line), std::nullopt};
    if (!done.request) done.fd = -1;
    remove(it, !done.request);
    return done;
  }

 private:
  struct Pending {
    int fd;
    wm_socket::Deadline deadline;
    wm_socket::LineBuffer line;
  };

  void remove(std::list<Pending>::iterator it, bool close_fd) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
    if (close_fd) ::close(it->fd);
    by_fd_.erase(it->fd);
    list_.erase(it);
  }

  int epoll_fd_;
  ServerLimits limits_;
  std::list<Pending> list_;
  std::unordered_map<int, std::list<Pending>::iterator> by_fd_;
};

// Milliseconds from now until t for epoll_wait, rounded up; 0 when past.
int millis_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

// The accept loop's state: the listening socket, the connections still
// sending their request, and the workers that answer the others.
class Loop {
 public:
  Loop(int listen_fd, int epoll_fd, const std::shared_ptr<wm_fs::WorkloadFs>& store, const AcceptOptions& options)
      : listen_fd_(listen_fd),
        epoll_fd_(epoll_fd),
        options_(options),
        pending_(epoll_fd, options.limits),
        workers_(std::make_shared<Workers>(store, options)) {}

  void run() {
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    listen_for_peers(true);
    std::vector<char> buf(64 << 10);
    std::vector<epoll_event> events(64);
    while (true) {
      const auto now = Clock::now();
      if (!listening_ && now >= resume_) listen_for_peers(true);
      int timeout = pending_.empty() ? -1 : millis_until(pending_.next_deadline(), now);
      if (!listening_) {
        const int until_resume = millis_until(resume_, now);
        timeout = timeout < 0 ? until_resume : std::min(timeout, until_resume);
      }
      const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
      if (n < 0 && errno != EINTR) {
        wm_log::line("quorvel-code wm: cannot wait for connections: " + support::errno_text(errno) + "\n");
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[static_cast<size_t>(i)].data.fd;
        if (fd == listen_fd_) {
          if (!accept_waiting()) return;
          continue;
        }
        auto read = pending_.read(fd, buf);
        if (!read) continue;
        if (read->error) {
          wm_log::line("quorvel-code wm: conn error: " + *read->error + "\n");
        } else if (read->fd >= 0) {
          workers_->submit(read->fd, std::move(*read->request));
        }
      }
      if (pending_.expire(Clock::now()) > 0) {
        dropped("no request line within " + std::to_string(options_.limits.request_timeout.count()) + "ms");
      }
    }
  }

 private:
  void listen_for_peers(bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd_;
    ::epoll_ctl(epoll_fd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd_, &ev);
    listening_ = on;
  }

  void dropped(const std::string& why) {
    static wm_log::RateLimited log(std::chrono::seconds(10));
    log.line("quorvel-code wm: dropped a connection whose request had not arrived (" + why + ")\n");
  }

  // Accepts what waits in the queue; false when the loop must end.
  bool accept_waiting() {
    static wm_log::RateLimited accept_log(std::chrono::seconds(10));
    static wm_log::RateLimited refused_log(std::chrono::seconds(10));
    for (int i = 0; i < 64; ++i) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return true;
        if (err == EINTR) continue;
        if (err == EBADF || err == EINVAL || err == ENOTSOCK) return false;  // the socket is gone
        accept_log.line("quorvel-code wm: accept error: " + support::errno_text(err) + "\n");
        if (transient_accept_error(err)) continue;
        // Out of descriptors: a peer that has not sent its request yet
        // yields to the next one.
        if ((err == EMFILE || err == ENFILE) && !pending_.empty()) {
          pending_.drop_oldest();
          dropped("out of descriptors");
          continue;
        }
        // Nothing to give up: pause, longer each time, instead of spinning
        // on the same failure.
        backoff_ = std::min<std::chrono::milliseconds>(
            std::max<std::chrono::milliseconds>(backoff_ * 2, std::chrono::milliseconds(10)), std::chrono::seconds(1));
        if (!resource_accept_error(err)) backoff_ = std::chrono::seconds(1);
        listen_for_peers(false);
        resume_ = Clock::now() + backoff_;
        return true;
      }
      backoff_ = std::chrono::milliseconds(0);
      if (options_.stop != nullptr && options_.stop->load()) {
        ::close(fd);
        return false;
      }
      if (auto peer = wm_socket::check_peer_user(fd); !peer) {
        refused_log.line("quorvel-code wm: refused a connection: " + peer.error().chain() + "\n");
        ::close(fd);
        continue;
      }
      if (pending_.size() >= std::max<size_t>(options_.limits.max_pending, 1)) {
        pending_.drop_oldest();
        dropped(std::to_string(options_.limits.max_pending) + " connections waiting for theirs");
      }
      if (!pending_.add(fd)) ::close(fd);
    }
    return true;
  }

  int listen_fd_;
  int epoll_fd_;
  const AcceptOptions& options_;
  PendingSet pending_;
  std::shared_ptr<Workers> workers_;
  bool listening_ = false;
  Clock::time_point resume_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace

void accept_loop(int listen_fd, const std::shared_ptr<wm_fs::WorkloadFs>& store, const AcceptOptions& options) {
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) {
    wm_log::line("quorvel-code wm: cannot wait for connections: " + support::errno_text(errno) + "\n");
    return;
  }
  {
    Loop loop(listen_fd, epoll_fd, store, options);  // closes the pending connections when it ends
    loop.run();
  }
  ::close(epoll_fd);
}

void refresh_loop(std::shared_ptr<wm_fs::WorkloadFs> store) {
  while (true) {
    auto summary = wm_sync::sync(*store);
    if (summary) {
      wm_log::line("quorvel-code wm: refresh: " + *summary + "\n");
    } else {
      wm_log::line("quorvel-code wm: refresh failed: " + summary.error().chain() + "\n");
    }
    wm_log::rotate_if_large();
    const wm_config::WmConfig config = wm_config::load_config(wm_config::config_path());
    // At least a second; at most about a century (no overflow).
    const uint64_t secs = std::clamp<uint64_t>(config.refreshIntervalSecs, 1, uint64_t{100} * 365 * 24 * 3600);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
  }
}

namespace {

// The pipe on which the client that started this daemon waits for its
// word (wm_protocol::kStartFdVariable); none when the daemon was started otherwise.
class StartWord {
 public:
  static StartWord from_env() {
    const auto value = env::get(wm_protocol::kStartFdVariable);
    ::unsetenv(wm_protocol::kStartFdVariable);  // not for the processes a sync may start
    if (!value || *value != "3" || ::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return StartWord(-1);
    return StartWord(3);
  }
  StartWord(const StartWord&) = delete;
  StartWord& operator=(const StartWord&) = delete;
  ~StartWord() { close(); }
  // Why the daemon gives up; the client shows it.
  void say(const std::string& why) {
    if (fd_ >= 0) (void)files::write_all(fd_, why + "\n");
    close();
  }
  // Serving, or another daemon is: the end of the pipe without a word.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  explicit StartWord(int fd) : fd_(fd) {}
  int fd_;
};

// The lock that makes this process the cache directory's one daemon; held
// (never closed) until the process ends. Returns -1 when another process
// holds it.
Result<int> take_daemon_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Error(support::errno_text(errno)).context("opening " + path.string());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path.string() + " is not a regular file; it is left as it is (move it away to start the daemon)");
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    return Error(support::errno_text(err)).context("locking " + path.string());
  }
  return fd;
}

int already_running() {
  wm_log::line("quorvel-code wm: daemon already running, exiting\n");
  return 0;
}

}  // namespace

int run_daemon(const ServerLimits& limits) {
  StartWord word = StartWord::from_env();
  const auto fail = [&](const support::Error& e) {
    const std::string why = e.chain();
    wm_log::line("quorvel-code daemon: " + why + "\n");
    word.say(why);
    return 1;
  };
  auto dir = paths::checked_cache_dir(true);
  if (!dir) return fail(dir.error());
  const auto path = *dir / "wm.sock";
  auto lock = take_daemon_lock(*dir / "wm.lock");
  if (!lock) return fail(lock.error());
  if (*lock < 0) return already_running();
  // A daemon of an older program that takes no lock may still be serving.
  if (wm_client::probe() != wm_client::Presence::absent) return already_running();
  auto bound = bind_socket(path);
  if (!bound) return fail(bound.error());
  wm_log::attach(*dir / "wm.log");
  // Shared by every thread and never freed: threads may use it until _exit.
  const auto store = std::make_shared<wm_fs::WorkloadFs>();
  try {
    std::thread(refresh_loop, store).detach();
  } catch (const std::system_error& e) {
    thread_failed(e);
  }
  wm_log::line("quorvel-code wm: daemon listening\n");
  word.close();
  auto* socket = new BoundSocket(std::move(*bound));  // lives until _exit
  AcceptOptions options;
  options.limits = limits;
  options.on_shutdown = [socket] {
    socket->remove_file();
    // End at once: other threads may be mid-request or mid-sync, and static
    // destructors must not run under them.
    ::_exit(0);
  };
  accept_loop(socket->fd(), store, options);
  wm_log::line("quorvel-code wm: the socket stopped accepting connections\n");
  ::_exit(1);
}

}  // namespace wm_server
