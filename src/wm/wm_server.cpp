#include "wm/wm_server.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "support/files.hpp"
#include "wm/wm_client.hpp"
#include "wm/wm_config.hpp"
#include "wm/wm_log.hpp"
#include "wm/wm_sync.hpp"

namespace wm_daemon {

using support::Error;
using support::Result;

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
  auto address = socket_address(path.string());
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

namespace {

// Counts connection threads; the accept loop waits for a free slot.
class Slots {
 public:
  explicit Slots(size_t max) : free_(std::max<size_t>(max, 1)) {}
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;
};

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

[[noreturn]] void thread_failed(const std::system_error& e) {
  wm_log::line(std::string("failed to spawn thread: ") + e.what() + "\n");
  ::_exit(1);
}

bool transient_accept_error(int err) { return err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM; }

bool resource_accept_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

void serve_connection(const std::shared_ptr<wm_fs::WorkloadFs>& store, int fd, const AcceptOptions& options) {
  auto handled = handle_connection(fd, *store, options.limits.max_request);
  if (!handled) {
    wm_log::line("quorvel-code wm: conn error: " + handled.error().chain() + "\n");
  } else if (handled->shutdown && options.on_shutdown) {
    options.on_shutdown();
  }
  ::close(fd);
}

void accept_loop(int listen_fd, const std::shared_ptr<wm_fs::WorkloadFs>& store, const AcceptOptions& options) {
  static wm_log::RateLimited accept_log(std::chrono::seconds(10));
  static wm_log::RateLimited refused_log(std::chrono::seconds(10));
  auto slots = std::make_shared<Slots>(options.limits.max_connections);
  std::chrono::milliseconds backoff{0};
  while (true) {
    slots->acquire();
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      slots->release();
      if (err == EINTR) continue;
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) return;  // the socket is gone
      accept_log.line("quorvel-code wm: accept error: " + support::errno_text(err) + "\n");
      if (transient_accept_error(err)) continue;
      // Out of descriptors or memory: pause, longer each time, instead of
      // spinning on the same failure.
      backoff = std::min<std::chrono::milliseconds>(
          std::max<std::chrono::milliseconds>(backoff * 2, std::chrono::milliseconds(10)), std::chrono::seconds(1));
      if (!resource_accept_error(err)) backoff = std::chrono::seconds(1);
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    if (options.stop != nullptr && options.stop->load()) {
      ::close(fd);
      slots->release();
      return;
    }
    if (auto peer = check_peer_user(fd); !peer) {
      refused_log.line("quorvel-code wm: refused a connection: " + peer.error().chain() + "\n");
      ::close(fd);
      slots->release();
      continue;
    }
    set_timeout(fd, SO_RCVTIMEO, options.limits.read_timeout);
    set_timeout(fd, SO_SNDTIMEO, options.limits.write_timeout);
    try {
      std::thread([store, fd, options, slots] {
        serve_connection(store, fd, options);
        slots->release();
      }).detach();
    } catch (const std::system_error& e) {
      thread_failed(e);
    }
  }
}

void refresh_loop(std::shared_ptr<wm_fs::WorkloadFs> store) {
  while (true) {
    auto summary = sync(*store);
    if (summary) {
      wm_log::line("quorvel-code wm: refresh: " + *summary + "\n");
    } else {
      wm_log::line("quorvel-code wm: refresh failed: " + summary.error().chain() + "\n");
    }
    wm_log::rotate_if_large();
    const WmConfig config = load_config(config_path());
    // At least a second; at most about a century (no overflow).
    const uint64_t secs = std::clamp<uint64_t>(config.refreshIntervalSecs, 1, uint64_t{100} * 365 * 24 * 3600);
    std::this_thread::sleep_for(std::chrono::seconds(secs));
  }
}

namespace {

// The lock that makes this process the cache directory's one daemon; held
// (never closed) until the process ends. Returns -1 when another process
// holds it.
Result<int> take_daemon_lock(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(support::errno_text(errno)).context("opening " + path.string());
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
  const auto path = socket_path();
  const auto dir = path.parent_path();
  (void)files::create_private_dirs(dir);
  auto lock = take_daemon_lock(dir / "wm.lock");
  if (!lock) {
    wm_log::line("quorvel-code daemon: " + lock.error().chain() + "\n");
    return 1;
  }
  if (*lock < 0) return already_running();
  // A daemon of an older program that takes no lock may still be serving.
  if (wm_client::probe() != wm_client::Presence::absent) return already_running();
  auto bound = bind_socket(path);
  if (!bound) {
    wm_log::line("quorvel-code daemon: " + bound.error().chain() + "\n");
    return 1;
  }
  wm_log::attach(dir / "wm.log");
  // Shared by every thread and never freed: threads may use it until _exit.
  const auto store = std::make_shared<wm_fs::WorkloadFs>();
  try {
    std::thread(refresh_loop, store).detach();
  } catch (const std::system_error& e) {
    thread_failed(e);
  }
  wm_log::line("quorvel-code wm: daemon listening\n");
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

}  // namespace wm_daemon
