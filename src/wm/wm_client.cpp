#include "wm/wm_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "wm/wm_protocol.hpp"

namespace wm_client {

using support::Error;
using support::Result;
using support::Status;
using Clock = std::chrono::steady_clock;

Stream& Stream::operator=(Stream&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct Attempt {
  int fd = -1;
  int err = 0;      // errno of a failed attempt
  std::string why;  // the failure as a message
};

Attempt try_connect() {
  auto path = wm_protocol::socket_path();
  if (!path) return {-1, 0, path.error().chain()};
  auto address = wm_protocol::socket_address(path->string());
  if (!address) return {-1, ENAMETOOLONG, "local socket name length exceeds capacity of sun_path of sockaddr_un"};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, errno, support::errno_text(errno)};
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address->addr), address->size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, err, support::errno_text(err)};
  }
  return {fd, 0, {}};
}

// Waits until fd is ready for `events` or `deadline` passes; false then.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the next call on fd reports it
  }
}

}  // namespace

Result<Stream> connect() {
  const Attempt a = try_connect();
  if (a.fd < 0) return Error(a.why);
  Stream stream(a.fd);
  if (auto peer = wm_protocol::check_peer_user(a.fd); !peer) return std::move(peer).error();
  return stream;
}

Presence probe() {
  const Attempt a = try_connect();
  if (a.fd >= 0) {
    ::close(a.fd);
    return Presence::listening;
  }
  // A listener whose backlog is full refuses a non-blocking connect with
  // EAGAIN: somebody is there.
  if (a.err == EAGAIN || a.err == EINPROGRESS) return Presence::busy;
  return Presence::absent;
}

namespace {

// "2s" for whole seconds, else "1500ms".
std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

Result<Response> request(Stream stream, const Request& req, std::chrono::milliseconds limit) {
  const int fd = stream.fd();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto silent = [&] { return Error("wm daemon did not respond within " + limit_text(limit)); };
  // The request: each piece taken within the limit.
  const std::string line = wm_protocol::encode_request(req) + "\n";
  std::string_view line_left = line;
  while (!line_left.empty()) {
    const ssize_t w = ::send(fd, line_left.data(), line_left.size(), MSG_NOSIGNAL);
    if (w > 0) {
      line_left.remove_prefix(static_cast<size_t>(w));
      continue;
    }
    if (w == 0) return Error("failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(support::errno_text(errno));
    if (!wait_for(fd, POLLOUT, Clock::now() + limit)) return silent();
  }
  // The reply: up to the first "\n" or the end of the stream; the limit
  // starts again with each piece that arrives.
  std::string reply;
  char buf[65536];
  auto deadline = Clock::now() + limit;
  while (true) {
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) break;
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(support::errno_text(errno));
      if (wait_for(fd, POLLIN, deadline)) continue;
      if (reply.empty()) return silent();
      return Error("wm daemon stopped sending its reply: nothing more within " + limit_text(limit) + " after " +
                   std::to_string(reply.size()) + " bytes");
    }
    deadline = Clock::now() + limit;
    // Only the new bytes are searched: a long line stays linear.
    const std::string_view chunk(buf, static_cast<size_t>(r));
    const size_t nl = chunk.find('\n');
    reply.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (nl != std::string_view::npos) break;
  }
  if (!text::is_valid_utf8(reply)) return Error("stream did not contain valid UTF-8");
  auto parsed = wm_protocol::parse_response(text::trim(reply));
  if (!parsed) return Error("bad daemon response: " + parsed.error().chain());
  return parsed;
}

DaemonStart::~DaemonStart() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> DaemonStart::failure(std::chrono::milliseconds wait) {
  // A word is one short message: more than this is not read.
  constexpr size_t kMaxWord = 64 << 10;
  const auto deadline = Clock::now() + wait;
  if (fd_ < 0) ended_ = true;
  if (ended_) std::this_thread::sleep_until(deadline);  // nothing more will come: only the pause
  while (!ended_ && wait_for(fd_, POLLIN, deadline)) {
    char buf[4096];
    const ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0 || said_.size() >= kMaxWord) {
      ended_ = true;
      break;
    }
    said_.append(buf, static_cast<size_t>(r));
  }
  if (!ended_ || text::is_blank(said_)) return std::nullopt;
  return text::decode_lossy(text::trim(said_));
}

namespace {

// <cache dir>/wm.log opened for appending, private to the user when
// created: never blocking on the open (a FIFO there) and only a regular
// file; -1 otherwise.
int open_log(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                        0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

Result<DaemonStart> spawn_daemon() {
  auto dir = paths::checked_cache_dir(true);
  if (!dir) return std::move(dir).error();
  const auto exe = files::current_exe();
  if (!exe) return Error("cannot determine the running executable");
  int word[2];
  if (::pipe2(word, O_CLOEXEC) != 0) return Error("spawning wm daemon: " + support::errno_text(errno));
  DaemonStart start(word[0]);
  const int log = open_log(*dir / "wm.log");
  process::DetachedOptions opts;
  opts.stdout_fd = log;
  opts.stderr_fd = log;
  opts.fd3 = word[1];
  opts.env = {{wm_protocol::kStartFdVariable, "3"}};
  auto started = process::spawn_detached({exe->string(), "daemon", "run"}, opts);
  if (log >= 0) ::close(log);
  ::close(word[1]);
  if (!started) return Error("spawning wm daemon: " + started.error().message());
  return start;
}

void ensure_daemon_async() {
  if (probe() != Presence::absent) return;
  (void)spawn_daemon();
}

}  // namespace wm_client
