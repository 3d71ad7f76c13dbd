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
// also by deadline: each has the same time-out from its accept).
class PendingSet {
 public:
  PendingSet(int epoll_fd, std::chrono::milliseconds request_timeout, size_t max_request)
      : epoll_fd_(epoll_fd), request_timeout_(request_timeout), max_request_(max_request) {}
  PendingSet(const PendingSet&) = delete;
  PendingSet& operator=(const PendingSet&) = delete;
  ~PendingSet();

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool has(int fd) const { return by_fd_.contains(fd); }
  // The bytes of the request lines kept so far.
  size_t bytes() const { return bytes_; }
  int oldest() const { return list_.front().fd; }
  Clock::time_point next_deadline() const { return list_.front().deadline.at(); }

  // Watches fd for its request line; false when epoll does not take it.
  bool add(int fd);
  // Closes the connection waiting longest.
  void drop_oldest();
  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now);

  // What a read of a pending connection came to.
  struct Read {
    int fd = -1;  // >= 0: its request line is complete; the caller owns fd
    std::optional<support::Result<wm_protocol::Request>> request;  // what it asks for, when fd >= 0
    size_t bytes = 0;                                               // the line's, as kept
    std::optional<std::string> error;  // the read failed; the connection is closed
  };

  // Reads what the peer on fd has sent; nullopt while its line is not
  // complete. A blank line closes the connection quietly.
  std::optional<Read> read(int fd, std::span<char> buf);

 private:
  struct Pending {
    int fd;
    wm_socket::Deadline deadline;
    wm_socket::LineBuffer line;
  };

  void remove(std::list<Pending>::iterator it, bool close_fd);

  int epoll_fd_;
  std::chrono::milliseconds request_timeout_;
  size_t max_request_;
  std::list<Pending> list_;
  std::unordered_map<int, std::list<Pending>::iterator> by_fd_;
  size_t bytes_ = 0;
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
