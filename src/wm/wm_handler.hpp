// The daemon's side of one connection: read one request line, run the named
// command against the workload store, write one reply line.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "support/error.hpp"
#include "wm/wm_daemon.hpp"
#include "wm/wm_fs.hpp"

namespace wm_daemon {

inline constexpr size_t kMaxRequestBytes = 1u << 20;

// Runs one parsed request. "shutdown" only answers here; ending the process
// is the caller's part once the reply is out.
Response run_command(wm_fs::WorkloadFs& store, const Request& request);

struct Handled {
  bool shutdown = false;  // a "shutdown" reply was written in full
};

// Serves the connected socket `fd` (closed by the caller): reads the request
// line (at most `max_request` bytes; a longer one is answered as malformed),
// answers it, and reports whether the request was "shutdown". Reading
// through a receive time-out set on the socket fails like any read. An
// error means nothing, or not all, was sent.
support::Result<Handled> handle_connection(int fd, wm_fs::WorkloadFs& store, size_t max_request = kMaxRequestBytes);

}  // namespace wm_daemon
