// The daemon's replies waiting for room in their clients' sockets: each a
// cursor and no bytes (wm_reply::Reply), watched by the event loop's epoll
// instance until its socket has room again. A client that has read nothing
// of its reply for the reply time-out, counted from its last read, is
// closed; however slowly a client reads, it keeps its reply.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "wm/wm_fd_queue.hpp"
#include "wm/wm_reply.hpp"
#include "wm/wm_socket.hpp"

namespace wm_outbox {

using Clock = std::chrono::steady_clock;

// The replies waiting, in the order they are next looked at. What a client
// has read is seen in what its socket still holds: to the byte where the
// kernel's socket diagnostics tell it, else as the kernel counts the bytes
// written (whole pieces, which a slow reader takes a while to read), looked
// at several times a time-out; a socket that takes more bytes counts as read
// too.
class Outbox {
 public:
  Outbox(int epoll_fd, std::chrono::milliseconds timeout)
      : epoll_fd_(epoll_fd), timeout_(timeout), look_every_(std::max(timeout / 8, std::chrono::milliseconds(1))) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  bool has(int fd) const { return queue_.has(fd); }
  // When expire() has a client to look at next.
  Clock::time_point next_look() const { return queue_.at(queue_.front()).next_look; }

  // Keeps the reply of the connection fd (given `id`), whose client read
  // last `now`, until its socket has room; when it cannot be kept (epoll
  // does not take it, or there is no memory for its place) the connection
  // is closed and false returned.
  bool add(int fd, uint64_t id, std::unique_ptr<wm_reply::Reply> reply, Clock::time_point now = Clock::now());

  // Hands back the reply on fd, whose socket has room (the caller owns the
  // connection again), and the id it was given.
  std::unique_ptr<wm_reply::Reply> take(int fd, uint64_t& id);

  // Closes the connection on fd.
  void drop(int fd);

  // Looks at the clients due; closes the connections of those that have
  // read nothing for the time-out, and returns how many.
  size_t expire(Clock::time_point now);

 private:
  struct Waiting {
    uint64_t id = 0;
    std::unique_ptr<wm_reply::Reply> reply;
    Clock::time_point last_read{};
    Clock::time_point next_look{};
    bool looked = false;
    std::optional<size_t> unread;  // what its socket held unread at the last look
    std::optional<uint32_t> peer;  // the client's socket, when its unread bytes are told to the byte
  };
  std::optional<size_t> unread_of(int fd, const Waiting& waiting);

  int epoll_fd_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds look_every_;
  wm_socket::UnixDiag diag_;
  wm_fd_queue::FdQueue<Waiting> queue_;
};

}  // namespace wm_outbox
