#include "wm/wm_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "support/files.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/text.hpp"
#include "wm/wm_daemon.hpp"

namespace wm_client {

using support::Error;
using support::Result;
using support::Status;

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
  int err = 0;  // errno of a failed attempt
};

Attempt try_connect() {
  const auto path = wm_daemon::socket_path().string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return {-1, ENAMETOOLONG};
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {-1, errno};
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return {-1, err};
  }
  return {fd, 0};
}

}  // namespace

Result<Stream> connect() {
  const Attempt a = try_connect();
  if (a.fd < 0) {
    if (a.err == ENAMETOOLONG) return Error("path must be shorter than SUN_LEN");
    return Error(support::errno_text(a.err));
  }
  // Connected: requests use blocking reads and writes.
  ::fcntl(a.fd, F_SETFL, ::fcntl(a.fd, F_GETFL) & ~O_NONBLOCK);
  return Stream(a.fd);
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

std::string encode_request(const Request& req) {
  std::string out = "{\"cmd\":";
  json::append_string(out, req.cmd);
  out += ",\"args\":[";
  for (size_t i = 0; i < req.args.size(); ++i) {
    if (i > 0) out += ',';
    json::append_string(out, req.args[i]);
  }
  out += "],\"color\":";
  out += req.color ? "true" : "false";
  out += '}';
  return out;
}

Result<Response> parse_response(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc) return std::move(doc).error();
  auto r = json::ObjectReader::open(*doc, doc->root, "struct Response");
  if (!r) return std::move(r).error();
  Response resp;
  auto exit_code = r->opt_int("exit", INT32_MIN, INT32_MAX, "i32");
  if (!exit_code) return std::move(exit_code).error();
  if (!*exit_code) return r->missing("exit");
  resp.exit = static_cast<int32_t>(**exit_code);
  auto out = r->opt_string("stdout");
  if (!out) return std::move(out).error();
  resp.out = out->value_or("");
  auto err = r->opt_string("stderr");
  if (!err) return std::move(err).error();
  resp.err = err->value_or("");
  auto error = r->opt_string("error");
  if (!error) return std::move(error).error();
  resp.error = *error;
  return resp;
}

namespace {

Result<Response> exchange(int fd, const std::string& line) {
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t w = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(support::errno_text(errno));
    }
    if (w == 0) return Error("failed to write whole buffer");
    sent += static_cast<size_t>(w);
  }
  std::string reply;
  char buf[8192];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error(support::errno_text(errno));
    }
    if (r == 0) break;
    // Only the new bytes are searched: a long line stays linear.
    const std::string_view chunk(buf, static_cast<size_t>(r));
    const size_t nl = chunk.find('\n');
    reply.append(chunk.substr(0, nl == std::string_view::npos ? chunk.size() : nl + 1));
    if (nl != std::string_view::npos) break;
  }
  if (!text::is_valid_utf8(reply)) return Error("stream did not contain valid UTF-8");
  auto parsed = parse_response(text::trim(reply));
  if (!parsed) return Error("bad daemon response: " + parsed.error().chain());
  return parsed;
}

}  // namespace

Result<Response> request(Stream stream, const Request& req, std::chrono::milliseconds reply_limit) {
  const auto ms = reply_limit.count();
  const std::string timed_out = "wm daemon did not respond within " +
                                (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms");
  using Channel = std::promise<Result<Response>>;
  auto channel = std::make_shared<Channel>();
  auto result = channel->get_future();
  const std::string line = encode_request(req) + "\n";
  std::thread([fd = stream.release(), line, channel]() {
    auto outcome = exchange(fd, line);
    ::close(fd);
    channel->set_value(std::move(outcome));  // dropped when the caller stopped waiting
  }).detach();
  if (result.wait_for(reply_limit) != std::future_status::ready) return Error(timed_out);
  try {
    return result.get();
  } catch (const std::future_error&) {
    return Error(timed_out);
  }
}

Status spawn_daemon() {
  const auto exe = files::current_exe();
  if (!exe) return Error("cannot determine the running executable");
  const auto log = paths::cache_dir() / "wm.log";
  if (log.has_parent_path()) (void)files::create_dirs(log.parent_path());
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  process::DetachedOptions opts;
  opts.stdout_fd = fd;
  opts.stderr_fd = fd;
  auto started = process::spawn_detached({exe->string(), "daemon", "run"}, opts);
  if (fd >= 0) ::close(fd);
  if (!started) return Error("spawning wm daemon: " + started.error().message());
  return {};
}

void ensure_daemon_async() {
  if (probe() != Presence::absent) return;
  (void)spawn_daemon();
}

}  // namespace wm_client
