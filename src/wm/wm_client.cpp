#include "wm/wm_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/env.hpp"
#include "support/files.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "wm/wm_log.hpp"
#include "wm/wm_protocol.hpp"
#include "wm/wm_socket.hpp"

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
  auto address = wm_socket::socket_address(path->string());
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

}  // namespace

Result<Stream> connect() {
  const Attempt a = try_connect();
  if (a.fd < 0) return Error(a.why);
  Stream stream(a.fd);
  if (auto peer = wm_socket::check_peer_user(a.fd); !peer) return std::move(peer).error();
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

std::chrono::milliseconds reply_limit() {
  const uint64_t ms = env::count_or("QUORVEL_WM_CLIENT_WAIT_MS", 0);
  return ms > 0 ? std::chrono::milliseconds(std::min<uint64_t>(ms, uint64_t{1} << 40)) : kReplyLimit;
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
  // The request, and then the reply up to the first "\n" or the end of the
  // stream: the limit starts again with each piece that moves.
  auto sending = wm_socket::Deadline::restarting(limit);
  auto sent = wm_socket::send_all(fd, wm_protocol::encode_request(req) + "\n", sending);
  if (!sent) return std::move(sent).error();
  if (*sent == wm_socket::Transfer::out_of_time) return silent();
  wm_socket::LineBuffer reply;
  auto receiving = wm_socket::Deadline::restarting(limit);
  auto received = wm_socket::read_line(fd, reply, receiving);
  if (!received) return std::move(received).error();
  if (*received == wm_socket::Transfer::out_of_time) {
    if (reply.bytes().empty()) return silent();
    return Error("wm daemon stopped sending its reply: nothing more within " + limit_text(limit) + " after " +
                 std::to_string(reply.bytes().size()) + " bytes");
  }
  // A daemon that turns a connection away closes it, or cuts a reply whose
  // peer it stopped waiting for: said in words, not as a parse error.
  if (reply.bytes().empty()) {
    return Error("wm daemon closed the connection without a reply (it may be busy or shutting down); try again");
  }
  auto line = wm_protocol::line_text(reply.bytes());
  auto parsed = line ? wm_protocol::parse_response(*line) : Result<Response>(line.error());
  if (!parsed && !reply.bytes().ends_with('\n')) {
    return Error("wm daemon closed the connection after " + std::to_string(reply.bytes().size()) +
                 " bytes, before the end of its reply; try again");
  }
  if (!line) return std::move(line).error();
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
  while (!ended_ && wm_socket::wait_ready(fd_, POLLIN, deadline)) {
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
  const int log = open_log(*dir / "wm.log");
  DaemonStart start(word[0], log < 0 ? std::optional<std::string>(wm_log::no_log_warning(*dir / "wm.log"))
                                     : std::nullopt);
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

std::optional<std::string> ensure_daemon_async() {
  if (probe() != Presence::absent) return std::nullopt;
  auto started = spawn_daemon();
  return started ? started->log_warning() : std::nullopt;
}

}  // namespace wm_client
