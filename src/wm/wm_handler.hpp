// The daemon's side of one connection: collect the request line, run the
// named command against the workload store, write one reply line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "wm/wm_commands.hpp"
#include "wm/wm_fs.hpp"
#include "wm/wm_protocol.hpp"

namespace wm_handler {

inline constexpr size_t kMaxRequestBytes = 1u << 20;

// A command's output as a reply: both texts decoded as UTF-8 with each
// invalid sequence replaced by U+FFFD; no error.
wm_protocol::Response to_response(wm_commands::CommandOutput output);

// Runs one parsed request. "shutdown" only answers here; ending the process
// is the caller's part once the reply is out.
wm_protocol::Response run_command(wm_fs::WorkloadFs& store, const wm_protocol::Request& request);

// A connection's request line, collected from the pieces that arrive: up to
// and including the first "\n" (what follows in the same piece is dropped),
// or all that came before the peer closed its side. A line longer than
// `max` bytes is not kept: only its end is looked for, so that the peer has
// sent all of it when the error reply comes.
class RequestLine {
 public:
  explicit RequestLine(size_t max = kMaxRequestBytes) : max_(max) {}
  // Takes the next piece received; true once the line is complete.
  bool take(std::string_view piece);
  // What the complete line asks for: nullopt for a blank line (answered
  // with nothing); the error of a line too long, not UTF-8 or not a valid
  // request (answered as malformed); else the request.
  std::optional<support::Result<wm_protocol::Request>> request() const;

 private:
  size_t max_;
  std::string bytes_;
  bool too_long_ = false;
};

struct Handled {
  bool shutdown = false;  // a "shutdown" reply was written in full
};

// Answers a request line on the connected socket `fd` (closed by the
// caller): runs the request, or tells why the line is malformed, and writes
// the reply line, which the peer must take whole within `write_limit` of
// its first byte. Reports whether the request was "shutdown". An error
// means nothing, or not all, was sent.
support::Result<Handled> answer(int fd, wm_fs::WorkloadFs& store, const support::Result<wm_protocol::Request>& request,
                                std::chrono::milliseconds write_limit);

}  // namespace wm_handler
