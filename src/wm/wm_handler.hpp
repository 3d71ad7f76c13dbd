// The daemon's side of one request: read what the request line asks, run
// the named command against the workload store and make the reply, a
// cursor the server sends as the client reads it. "ping", "status" and
// "shutdown" in the form the clients send them are told and answered
// without taking memory, so that they are answered whatever memory is
// left.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "wm/wm_fs.hpp"
#include "wm/wm_protocol.hpp"
#include "wm/wm_reply.hpp"

namespace wm_handler {

// The longest request line kept. A longer one is still read to its end, so
// that the peer has sent all of it when the reply says it is malformed.
inline constexpr size_t kMaxRequestBytes = 1u << 20;

// What a complete request line asks for: the request, or why the line is
// malformed (longer than `max` bytes when `too_long`, empty, not UTF-8, or
// not a valid request).
support::Result<wm_protocol::Request> parse_request_line(std::string_view line, bool too_long = false,
                                                         size_t max = kMaxRequestBytes);

// How a request's reply is found: at once (a small reply that takes no
// work whatever the store holds: "ping", "status", "shutdown" and a
// malformed line), by work over the store, or by waiting on the topology
// source ("sync").
enum class Effort { at_once, work, wait };
Effort effort_of(const support::Result<wm_protocol::Request>& request);

// The reply to a request line: the request's, or why the line is malformed.
// "ls", "read", "find" and "grep" do their bounded part here (the search
// within its budget, the errors, the exit status); their output is made
// as the reply is sent.
wm_reply::Reply reply_to(wm_fs::WorkloadFs& store, const support::Result<wm_protocol::Request>& request);

// The reply to a request whose reply could not get the memory it needed.
wm_reply::Reply out_of_memory_reply(const support::Result<wm_protocol::Request>& request);

// The reply to a request the daemon turns away because `waiting` others
// already wait for a worker and hold all the memory they may.
wm_reply::Reply busy_reply(size_t waiting);

// The requests answered without taking memory, in the forms the clients
// send them: a request object of "cmd" and, in any order, "args" (plain
// strings) and "color", with plain ASCII strings and JSON white space.
enum class Quick { none, ping, status, shutdown };
// What the line asks, when it is such a request; none for every other
// line (the full reader then reads it, to the same effect for these).
Quick quick_request(std::string_view line) noexcept;

// Appends the whole reply line of a quick request to `line`: no memory is
// taken while `line` has room for it (std::bad_alloc otherwise).
void append_quick_reply(Quick quick, const wm_fs::WorkloadFs& store, std::string& line);

// The reply to a request the daemon could not read or take up for want of
// memory, made beforehand: sending it takes none.
inline constexpr std::string_view kOutOfMemoryLine =
    "{\"exit\":2,\"stdout\":\"\",\"error\":\"out of memory: the daemon could not take up the request; try "
    "again, or ask for less at once\"}\n";

// The reply to a "shutdown", made beforehand.
inline constexpr std::string_view kShutdownLine = "{\"exit\":0,\"stdout\":\"shutting down\\n\"}\n";

// Whether the request begun with `so_far` on the connection fd, with what
// has arrived of it since, is a whole "shutdown" line: read into memory of
// its own, so that a connection that could not be taken up for want of
// memory still stops the daemon.
bool shutdown_arrived(int fd, std::string_view so_far) noexcept;

// The line that turns a connection away when `open` connections are
// already open, written into `buf` without taking memory.
std::string_view refusal_line(size_t open, std::span<char> buf) noexcept;

}  // namespace wm_handler
