// The one way commands talk to the workload daemon: one connection per
// request, one request line, one reply line within a limit (2 seconds), and
// a detached daemon start when nobody listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace wm_client {

struct Request {
  std::string cmd;
  std::vector<std::string> args;
  bool color = false;
};

struct Response {
  int32_t exit = 0;
  std::string out;  // "stdout" on the wire
  std::string err;  // "stderr" on the wire
  std::optional<std::string> error;
};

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
// connected to at once: that is an error here.
support::Result<Stream> connect();
// Whether a daemon is there: a connection that succeeds, or one that cannot
// complete at once because the daemon's queue is full (busy).
Presence probe();
// How long a request waits for its reply.
inline constexpr std::chrono::milliseconds kReplyLimit{2000};

// Sends one request and waits at most reply_limit for the reply; then fails
// with "wm daemon did not respond within <limit>" ("2s", "250ms").
support::Result<Response> request(Stream stream, const Request& req,
                                  std::chrono::milliseconds reply_limit = kReplyLimit);
// Starts "<this program> daemon run" in its own session, output appended to
// <cache dir>/wm.log; does not wait.
support::Status spawn_daemon();
// Makes sure a daemon runs or is starting; never fails, never waits.
void ensure_daemon_async();

std::string encode_request(const Request& req);
// Reads one reply line (already trimmed).
support::Result<Response> parse_response(std::string_view line);

}  // namespace wm_client
