// The daemon's side of one connection: read what the request line asks,
// run the named command against the workload store, write one reply line.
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
#include "wm/wm_socket.hpp"

namespace wm_handler {

// The longest request line kept. A longer one is still read to its end, so
// that the peer has sent all of it when the reply says it is malformed.
inline constexpr size_t kMaxRequestBytes = 1u << 20;

// A command's output as a reply: both texts decoded as UTF-8 with each
// invalid sequence replaced by U+FFFD; no error.
wm_protocol::Response to_response(wm_commands::CommandOutput output);

// Runs one parsed request. "shutdown" only answers here; ending the process
// is the caller's part once the reply is out.
wm_protocol::Response run_command(wm_fs::WorkloadFs& store, const wm_protocol::Request& request);

// What a complete request line asks for: nullopt for a blank line
// (answered with nothing); the error of a line too long, not UTF-8 or not a
// valid request (answered as malformed); else the request.
std::optional<support::Result<wm_protocol::Request>> parse_request_line(const wm_socket::LineBuffer& line);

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
