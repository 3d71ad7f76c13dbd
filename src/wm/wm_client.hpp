// The one way commands talk to the workload daemon: one connection per
// request, one request line, one reply line whose first byte, and every
// byte after it, must come within a limit (2 seconds), and a detached
// daemon start when nobody listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "wm/wm_protocol.hpp"

namespace wm_client {

using Request = wm_protocol::Request;
using Response = wm_protocol::Response;

// How long a request waits for the reply to start, and then for each next
// piece of it: a long reply that keeps arriving is never cut.
inline constexpr std::chrono::milliseconds kReplyLimit{2000};
// kReplyLimit, or QUORVEL_WM_CLIENT_WAIT_MS when set above 0 (tests on a
// loaded machine lift it, so that what they check does not hang on the
// machine's speed).
std::chrono::milliseconds reply_limit();

// An open connection to the daemon; closed when destroyed.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  Stream(Stream&& o) noexcept : fd_(o.release()) {}
  Stream& operator=(Stream&& o) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();
  int fd() const { return fd_; }
  int release() {
    const int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

enum class Presence { listening, busy, absent };

// Connects without ever blocking. A daemon whose queue is full cannot be
// connected to at once: that is an error here, and so is a socket served by
// another user's process, and a cache directory unfit to meet in.
support::Result<Stream> connect();
// Whether a daemon is there: a connection that succeeds, or one that cannot
// complete at once because the daemon's queue is full (busy).
Presence probe();
// Sends one request and reads the reply; fails when nothing of the reply
// has come `limit` after the request was sent, or nothing more `limit`
// after the last piece.
support::Result<Response> request(Stream stream, const Request& req, std::chrono::milliseconds limit = reply_limit());

// A daemon this process started, which says on a pipe why it gave up when
// it does so before serving. Dropping it leaves the daemon be.
class DaemonStart {
 public:
  explicit DaemonStart(int fd, std::optional<std::string> log_warning = std::nullopt)
      : fd_(fd), log_warning_(std::move(log_warning)) {}
  DaemonStart(DaemonStart&& o) noexcept
      : fd_(o.fd_), said_(std::move(o.said_)), ended_(o.ended_), log_warning_(std::move(o.log_warning_)) {
    o.fd_ = -1;
  }
  DaemonStart(const DaemonStart&) = delete;
  DaemonStart& operator=(const DaemonStart&) = delete;
  DaemonStart& operator=(DaemonStart&&) = delete;
  ~DaemonStart();
  // Waits `wait`, or less when the daemon has its word: why it gave up,
  // once it has said so; nullopt while it starts, once it serves, and when
  // it ended without a word (another daemon serves).
  std::optional<std::string> failure(std::chrono::milliseconds wait);
  // Why the daemon keeps no log, when <cache dir>/wm.log could not take its
  // output (a whole line for the user, said once by the command that
  // started it).
  const std::optional<std::string>& log_warning() const { return log_warning_; }

 private:
  int fd_ = -1;
  std::string said_;
  bool ended_ = false;
  std::optional<std::string> log_warning_;
};

// Starts "<this program> daemon run" in its own session, output appended to
// <cache dir>/wm.log when that is a regular file the user can write
// (created private to the user; anything else there is never followed, the
// output discarded, and the start says why). Never waits for the daemon.
support::Result<DaemonStart> spawn_daemon();
// Makes sure a daemon runs or is starting; never fails, never waits. The
// log warning of a daemon it started (DaemonStart::log_warning).
std::optional<std::string> ensure_daemon_async();

}  // namespace wm_client
