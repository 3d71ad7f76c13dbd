// The Unix socket plumbing the workload client and daemon share: a socket
// path's address, the peer's user, what the peer has not read yet, and
// lines sent and received under a deadline. Each side sets its own limits;
// both move bytes the same way.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace wm_socket {

struct SocketAddress {
  sockaddr_un addr{};
  socklen_t size = 0;
};

// The address of a filesystem socket at `path`: no NUL byte, at most 108
// bytes (a path of exactly 108 bytes goes without a terminating NUL).
support::Result<SocketAddress> socket_address(const std::string& path);

// Fails unless the process at the other end of the connected Unix socket
// runs as this process's user: the daemon answers no one else, and a client
// talks to no one else's daemon.
support::Status check_peer_user(int fd);

// The bytes written to the connected socket fd that its peer has not read
// yet, as the kernel counts them (whole pieces as written, of up to 36 KiB
// each: a piece the peer has read in part still counts); nullopt when it
// cannot tell.
std::optional<size_t> unread_bytes(int fd);

// What the kernel's socket diagnostics (sock_diag) tell of Unix sockets,
// asked over a netlink socket of its own: which socket is at the other end
// of a connection, and how many bytes a socket has received and not read
// yet, to the byte. A kernel without them (no unix_diag) tells nothing.
class UnixDiag {
 public:
  UnixDiag();
  UnixDiag(const UnixDiag&) = delete;
  UnixDiag& operator=(const UnixDiag&) = delete;
  ~UnixDiag();

  // The inode of the socket at the other end of the connected Unix socket
  // fd, when its unread bytes can be told (it is still there, in this
  // process's network namespace).
  std::optional<uint32_t> peer_of(int fd);
  // The bytes the Unix socket `inode` has received and not read yet.
  std::optional<size_t> unread_by(uint32_t inode);

  // Whether this kernel tells what a peer has not read, to the byte (found
  // once, on a pair of sockets of its own).
  static bool available();

 private:
  struct Answer {
    uint32_t peer = 0;
    std::optional<size_t> unread;
  };
  std::optional<Answer> ask(uint32_t inode, uint32_t show);

  int fd_;
  uint32_t seq_ = 0;
};

using Clock = std::chrono::steady_clock;

// When a transfer gives up: `limit` after it starts (fixed), or `limit`
// after the last piece that moved (restarting: a long transfer that keeps
// moving is never cut).
class Deadline {
 public:
  static Deadline fixed(std::chrono::milliseconds limit, Clock::time_point start = Clock::now()) {
    return Deadline(limit, start, false);
  }
  static Deadline restarting(std::chrono::milliseconds limit, Clock::time_point start = Clock::now()) {
    return Deadline(limit, start, true);
  }
  // A piece moved.
  void progressed() {
    if (restarts_) at_ = Clock::now() + limit_;
  }
  Clock::time_point at() const { return at_; }

 private:
  Deadline(std::chrono::milliseconds limit, Clock::time_point start, bool restarts)
      : limit_(limit), at_(start + limit), restarts_(restarts) {}
  std::chrono::milliseconds limit_;
  Clock::time_point at_;
  bool restarts_;
};

// Waits until fd is ready for `events` (as poll takes them); false once
// `deadline` has passed, or when the wait itself fails.
bool wait_ready(int fd, short events, Clock::time_point deadline);

// How a transfer that did not fail ended.
enum class Transfer { complete, out_of_time };

// Sends as much of `bytes` as the non-blocking socket fd takes now, without
// SIGPIPE when the peer is gone; returns how many bytes went. An error when
// a send fails ("failed to write whole buffer" when one takes nothing).
support::Result<size_t> send_some(int fd, std::string_view bytes);

// Sends all of `bytes` on the non-blocking socket fd, waiting for room as
// needed; errors as send_some's.
support::Result<Transfer> send_all(int fd, std::string_view bytes, Deadline& deadline);

// A line collected from the pieces that arrive: up to and including the
// first "\n" (what follows in the same piece is dropped), or all that came
// before the peer closed its side. A line longer than `max` bytes is not
// kept: only its end is looked for.
class LineBuffer {
 public:
  explicit LineBuffer(size_t max = SIZE_MAX) : max_(max) {}
  // Takes the next piece received; true once the line is complete.
  bool take(std::string_view piece);
  bool too_long() const { return too_long_; }
  size_t max() const { return max_; }
  // The line as kept: empty once it is too long.
  std::string_view bytes() const { return bytes_; }
  // The memory the line holds, and makes it hold room for `bytes` (which
  // may take memory: std::bad_alloc); a line too long holds none.
  size_t capacity() const { return bytes_.capacity(); }
  void reserve(size_t bytes) { bytes_.reserve(bytes); }

 private:
  size_t max_;
  std::string bytes_;
  bool too_long_ = false;
};

struct Received {
  bool complete = false;  // the line has ended, or the stream has
  size_t bytes = 0;       // read by this call
};

// Reads what has arrived on the non-blocking socket fd into `line`, with at
// most `max_reads` reads into `buffer`; stops early when nothing more has
// arrived or the line is complete. An error when a read fails.
support::Result<Received> receive(int fd, LineBuffer& line, std::span<char> buffer, size_t max_reads);

// Reads from the non-blocking socket fd until `line` is complete, waiting
// for each piece until `deadline`.
support::Result<Transfer> read_line(int fd, LineBuffer& line, Deadline& deadline);

}  // namespace wm_socket
