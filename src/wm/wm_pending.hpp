// The daemon's connections that wait before their reply can be sent: those
// whose request line is still arriving, and those whose reply a worker is
// making. Both are watched by the event loop's epoll instance.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "support/error.hpp"
#include "wm/wm_protocol.hpp"
#include "wm/wm_socket.hpp"

namespace wm_pending {

using Clock = std::chrono::steady_clock;

// The connections whose request line is still arriving, oldest first (so
// also by deadline: each has the same time-out from its accept). Their
// lines hold at most `max_held` bytes of memory together, besides the
// first kFirstBytes each may always hold: a line that needs more than it
// holds while the others hold the rest is not read on (its connection is
// watched only for its peer leaving) until a line ends and gives its
// memory back.
class PendingSet {
 public:
  static constexpr size_t kFirstBytes = 4 << 10;

  PendingSet(int epoll_fd, std::chrono::milliseconds request_timeout, size_t max_request, size_t max_held)
      : epoll_fd_(epoll_fd), request_timeout_(request_timeout), max_request_(max_request), max_held_(max_held) {}
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  ~PendingSet();

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool has(int fd) const { return by_fd_.contains(fd); }
  // The bytes of the request lines kept so far, and the memory they hold.
  size_t bytes() const { return bytes_; }
  size_t held() const { return held_; }
  // Whether the line on fd waits for memory before it is read on.
  bool waits_for_room(int fd) const;
  int oldest() const { return list_.front().fd; }
  Clock::time_point next_deadline() const { return list_.front().deadline.at(); }

  // Watches fd for its request line; false when it cannot (epoll does not
  // take it, or there is no memory for it).
  bool add(int fd);
  // Closes the connection on fd, or the one waiting longest.
  void drop(int fd);
  void drop_oldest();
  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now);

  // What a read of a pending connection came to.
  struct Read {
    int fd = -1;  // >= 0: its request line is complete, or without memory; the caller owns fd
    std::optional<support::Result<wm_protocol::Request>> request;  // what it asks for, when complete
    size_t bytes = 0;                                              // the line's, as kept
    std::optional<std::string> error;                              // the read failed; the connection is closed
    bool out_of_memory = false;  // the line could not be kept or understood for want of memory
    bool shutdown = false;       // and it was a "shutdown" all the same (wm_handler::is_shutdown_line)
  };

  // Reads what the peer on fd has sent; nullopt while its line is not
  // complete (or waits for room). A blank line closes the connection quietly.
  std::optional<Read> read(int fd, std::span<char> buf);

 private:
  struct Pending {
    int fd;
    wm_socket::Deadline deadline;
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
  void wait_for_room(Pending& pending);
  // Reads on the lines that wait, as many as the memory given back lets.
  void make_room();
  void remove(std::list<Pending>::iterator it, bool close_fd);

  int epoll_fd_;
  std::chrono::milliseconds request_timeout_;
  size_t max_request_;
  size_t max_held_;
  std::list<Pending> list_;
  std::unordered_map<int, std::list<Pending>::iterator> by_fd_;
  size_t bytes_ = 0;
  size_t held_ = 0;
  size_t waiting_ = 0;  // lines waiting for room
};

// The connections whose reply a worker is making, by descriptor and by job
// id; watched only for their peer leaving (a hang-up, which epoll always
// reports).
class Awaiting {
 public:
  explicit Awaiting(int epoll_fd) : epoll_fd_(epoll_fd) {}
  Awaiting(const Awaiting&) = delete;
  Awaiting& operator=(const Awaiting&) = delete;
  ~Awaiting();

  bool empty() const { return id_of_fd_.empty(); }
  std::optional<uint64_t> id_of(int fd) const;
  // Watches fd for job `id`; std::bad_alloc leaves it as it was.
  void add(int fd, uint64_t id);
  // Hands over the connection of job `id` (the caller owns it); -1 when it
  // is gone.
  int take(uint64_t id);
  void close(uint64_t id);

 private:
  int epoll_fd_;
  std::unordered_map<int, uint64_t> id_of_fd_;
  std::unordered_map<uint64_t, int> fd_of_id_;
};

}  // namespace wm_pending
