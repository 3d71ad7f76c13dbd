// The daemon's connections before their reply waits for room: those whose
// request line is still arriving, and those a worker has (answering their
// request, or sending their reply). Both are watched by the event loop's
// epoll instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "support/error.hpp"
#include "wm/wm_fd_queue.hpp"
#include "wm/wm_socket.hpp"

namespace wm_pending {

using Clock = std::chrono::steady_clock;

// The connections whose request line is still arriving, oldest first (so
// also by deadline: each has the same time-out from its accept). A line
// that comes whole in its first 4 KiB, as most do, is read into the
// caller's buffer and takes no memory of its own. Longer lines hold at
// most `max_held` bytes of memory together, besides the first kFirstBytes
// each may always hold: a line that needs more than it holds while the
// others hold the rest is not read on (its connection is watched only for
// its peer leaving) until a line ends and gives its memory back.
class PendingSet {
 public:
  static constexpr size_t kFirstBytes = 4 << 10;

  PendingSet(int epoll_fd, std::chrono::milliseconds request_timeout, size_t max_request, size_t max_held)
      : epoll_fd_(epoll_fd), request_timeout_(request_timeout), max_request_(max_request), max_held_(max_held) {}
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  ~PendingSet();

  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  bool has(int fd) const { return queue_.has(fd); }
  // The bytes of the request lines kept so far, and the memory they hold.
  size_t bytes() const { return bytes_; }
  size_t held() const { return held_; }
  // Whether the line on fd waits for memory before it is read on.
  bool waits_for_room(int fd) const { return queue_.has(fd) && queue_.at(fd).waiting; }
  int oldest() const { return queue_.front(); }
  Clock::time_point next_deadline() const { return queue_.at(queue_.front()).deadline; }

  // Watches fd for its request line; false when it cannot (epoll does not
  // take it, or there is no memory for its place).
  bool add(int fd);
  // Closes the connection on fd, or the one waiting longest.
  void drop(int fd) { remove(fd, true); }
  void drop_oldest() { remove(queue_.front(), true); }
  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now);

  // What a read of a pending connection came to.
  struct Read {
    int fd = -1;  // >= 0: its request line is complete, or without memory; the caller owns fd
    // The line as received, "\n" included (until the next read): empty when
    // it was too long to keep.
    std::string_view line;
    bool too_long = false;
    std::optional<std::string> error;  // the read failed; the connection is closed
    bool out_of_memory = false;        // the line could not be kept for want of memory
    bool shutdown = false;             // and it was a "shutdown" all the same (wm_handler::shutdown_arrived)
  };

  // Reads what the peer on fd has sent, into buf first; nullopt while its
  // line is not complete (or waits for room). A peer that leaves without a
  // byte is closed quietly (fd -1, no error).
  std::optional<Read> read(int fd, std::span<char> buf);

 private:
  struct Pending {
    Clock::time_point deadline{};
    wm_socket::LineBuffer line;
    size_t counted_bytes = 0;  // what bytes_ and held_ count of it
    size_t counted_held = 0;
    bool waiting = false;  // for room: not read on
  };

  // How many bytes the line may take in now, grown when there is room; 0
  // when it must wait for room.
  size_t room_for(Pending& pending);
  // How much more memory the line needs to take in more.
  size_t growth_of(const Pending& pending) const;
  void recount(Pending& pending);
  void wait_for_room(int fd, Pending& pending);
  // Reads on the lines that wait, as many as the memory given back lets.
  void make_room();
  void remove(int fd, bool close_fd);

  int epoll_fd_;
  std::chrono::milliseconds request_timeout_;
  size_t max_request_;
  size_t max_held_;
  wm_fd_queue::FdQueue<Pending> queue_;
  wm_socket::LineBuffer finished_;  // the last line read whole through memory of its own
  size_t bytes_ = 0;
  size_t held_ = 0;
  size_t waiting_ = 0;  // lines waiting for room
};

// The connections on which a worker answers a request or sends a reply,
// with the id each was given; watched only for their peer leaving (a
// hang-up, which epoll always reports).
class Awaiting {
 public:
  explicit Awaiting(int epoll_fd) : epoll_fd_(epoll_fd) {}
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
  ~Awaiting();

  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  std::optional<uint64_t> id_of(int fd) const;
  // Watches fd, a connection given to a worker as `id`; std::bad_alloc
  // leaves it as it was.
  void add(int fd, uint64_t id);
  // Hands back the connection on fd when it is still that of `id` (the
  // caller owns it); false otherwise.
  bool take(int fd, uint64_t id);
  // No longer watches fd, whose peer has left while a worker still has it.
  void forget_peer(int fd);

 private:
  int epoll_fd_;
  wm_fd_queue::FdQueue<uint64_t> ids_;  // by descriptor
};

}  // namespace wm_pending
