// The daemon's side of one connection: read what the request line asks,
// run the named command against the workload store, make the one reply
// line (which the server sends).
#pragma once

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

// How a request's reply is found: at once (a small reply that takes no
// work whatever the store holds: "ping", "status", "shutdown" and a
// malformed line), by work over the store, or by waiting on the topology
// source ("sync").
enum class Effort { at_once, work, wait };
Effort effort_of(const support::Result<wm_protocol::Request>& request);

struct Reply {
  wm_socket::SendBuffer line;  // the reply line, "\n" included
  bool shutdown = false;       // the request was "shutdown": the process ends once the line is sent, or cannot be
};

// The reply to a request line: the request's, or why the line is malformed.
Reply reply_to(wm_fs::WorkloadFs& store, const support::Result<wm_protocol::Request>& request);

// The reply to a request whose reply could not get the memory it needed.
Reply out_of_memory_reply(const support::Result<wm_protocol::Request>& request);

// The reply to a request the daemon could not read or take up for want of
// memory, made beforehand: sending it takes none.
inline constexpr std::string_view kOutOfMemoryLine =
    "{\"exit\":2,\"stdout\":\"\",\"error\":\"out of memory: the daemon could not take up the request; try "
    "again, or ask for less at once\"}\n";

// Whether a whole request line, as received, is a "shutdown" in a form the
// clients send it ({"cmd":"shutdown"}, with or without empty args and
// color): told without taking memory, so that a daemon with none left
// still stops.
bool is_shutdown_line(std::string_view line) noexcept;

// Whether the request begun with `so_far` on the connection fd, with what
// has arrived of it since, is a whole "shutdown" line: read into memory of
// its own, so that a connection that could not be taken up for want of
// memory still stops the daemon.
bool shutdown_arrived(int fd, std::string_view so_far) noexcept;

// The reply to a "shutdown", made beforehand.
inline constexpr std::string_view kShutdownLine = "{\"exit\":0,\"stdout\":\"shutting down\\n\"}\n";

// The reply to a request the daemon turns away because `waiting` others
// already wait for a worker and hold all the memory they may.
Reply busy_reply(size_t waiting);

}  // namespace wm_handler
