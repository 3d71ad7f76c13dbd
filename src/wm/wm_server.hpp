// The workload daemon process: one per cache directory, made sure of by a
// lock on <cache dir>/wm.lock held for its whole life; it listens on
// wm.sock (private to the user), reads every connection's request line on
// one event loop (a peer that sends nothing, or drips, costs no thread and
// holds up no one), answers the requests that take work on worker threads,
// which send the replies while the clients' sockets take them, keeps the
// replies whose clients do not read yet as cursors until their sockets have
// room, and refreshes the store from the topology source in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>

#include "support/error.hpp"
#include "wm/wm_fs.hpp"
#include "wm/wm_handler.hpp"
#include "wm/wm_heap.hpp"
#include "wm/wm_protocol.hpp"
#include "wm/wm_workers.hpp"

namespace wm_server {

// One worker per processor, at least 2 and at most 32.
size_t default_workers();

// What a request waiting for a worker counts against max_waiting_bytes:
// its line, and what its connection and job hold besides.
inline constexpr size_t kWaitingRequestBytes = 1024;
inline size_t waiting_cost(size_t line_bytes) { return line_bytes + kWaitingRequestBytes; }

// Connections whose requests are read past max_connections, so that a
// "ping", "status" or "shutdown" among them is answered.
constexpr size_t kConnectionsPastTheBound = 64;

struct ServerLimits {
  size_t max_request = wm_handler::kMaxRequestBytes;
  size_t max_workers = default_workers();  // requests worked on at once; the others wait their turn
  size_t max_syncs = 64;                   // "sync" requests waiting on the source at once; the others wait
  // Bytes of requests waiting for a worker (waiting_cost); a request past it
  // is answered at once that the daemon is busy.
  size_t max_waiting_bytes = 64u << 20;
  // Connections still sending their request; past it the one waiting
  // longest without a whole request is dropped.
  size_t max_pending = 1024;
  // Memory the request lines still arriving may hold together, besides
  // the first wm_pending::PendingSet::kFirstBytes of each; a line that
  // needs more past it is not read on until another line ends.
  size_t max_reading_bytes = 64u << 20;
  // Connections open at once, whatever they wait for; a request that comes
  // while as many others are open is answered that the daemon is busy (a
  // "ping", "status" or "shutdown" is answered all the same). Past it by
  // kConnectionsPastTheBound, a connection is answered so at once, its
  // request unread: the daemon never needs more descriptors than these.
  size_t max_connections = 16384;
  std::chrono::milliseconds request_timeout{10000};  // for the whole request line, from the accept
  // How long a client may read nothing of its reply, counted from its last read.
  std::chrono::milliseconds reply_timeout{30000};
  // With nothing on hand this long, the memory no longer used goes back to
  // the system.
  std::chrono::milliseconds memory_quiet = wm_heap::HeapKeeper::kQuiet;
};

// The limits of `daemon run`: the defaults, with the time-outs taken from
// QUORVEL_WM_REQUEST_TIMEOUT_MS and QUORVEL_WM_REPLY_TIMEOUT_MS and the
// quiet time before memory goes back from QUORVEL_WM_MEMORY_QUIET_MS
// (milliseconds) when they are set to a number above 0.
// QUORVEL_WM_UNREAD_REPLY_BYTES and QUORVEL_WM_UNREAD_STALL_MS, which set
// rules for unread replies that are gone, are accepted and ignored.
ServerLimits limits_from_env();

// A listening socket bound at a path; remembers which file it bound, so
// that only that file is ever removed.
class BoundSocket {
 public:
  BoundSocket(int fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(fd), path_(std::move(path)), dev_(dev), ino_(ino) {}
  BoundSocket(BoundSocket&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)), dev_(o.dev_), ino_(o.ino_) {
    o.fd_ = -1;
  }
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  BoundSocket& operator=(BoundSocket&&) = delete;
  ~BoundSocket();
  int fd() const { return fd_; }
  // Removes the socket file when it is still the one this socket bound.
  void remove_file() const;

 private:
  int fd_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

// Binds and listens at `path` with mode 0600. A socket left at the path
// is removed first; anything else there is an error and stays.
support::Result<BoundSocket> bind_socket(const std::filesystem::path& path);

// Makes the reply to a request line.
using Answer = wm_workers::Answer;

struct AcceptOptions {
  ServerLimits limits;
  // Runs on the event loop once a "shutdown" reply is out, or could not go.
  std::function<void()> on_shutdown;
  // When set, the loop ends at the first connection accepted after it.
  const std::atomic<bool>* stop = nullptr;
  // wm_handler::reply_to when not set (tests hold a worker with it).
  Answer answer;
};

// Accepts connections and reads their request lines on this thread, each
// within its deadline, and answers "ping", "status", "shutdown" and
// malformed lines at once; a request that takes work is answered on a
// worker thread, and one past the memory left for waiting ones is answered
// that the daemon is busy. A reply whose client's socket is full waits
// here for room, and a worker sends on once there is. A request whose line
// or reply cannot get memory is answered so (or, when not even that can be,
// its connection closed), and the loop serves on: no allocation ends it. A
// "shutdown" runs on_shutdown whether or not its reply could be delivered.
// Peers of another user are closed unanswered; past max_connections a
// request is answered that the daemon is busy (and past it by
// kConnectionsPastTheBound, a connection at once); when descriptors run out,
// the connection waiting longest without a whole request is dropped, or
// accepting pauses; failing accepts are logged at a limited rate. Returns
// when the socket can no longer accept or after `stop`.
void accept_loop(int listen_fd, const std::shared_ptr<wm_fs::WorkloadFs>& store, const AcceptOptions& options);

// The body of the refresh thread: a sync, then a sleep of the configured
// interval, forever.
[[noreturn]] void refresh_loop(std::shared_ptr<wm_fs::WorkloadFs> store);

// `daemon run`: takes the lock, binds, serves until "shutdown". Returns the
// exit status when it does not get as far as serving.
int run_daemon(const ServerLimits& limits = {});

}  // namespace wm_server
