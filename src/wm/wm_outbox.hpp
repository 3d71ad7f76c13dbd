// The daemon's replies being sent: each waits, watched by the event loop's
// epoll instance, until its peer has room for more, and is let go a block
// at a time as it goes; the bytes not yet written are all they hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "support/error.hpp"
#include "wm/wm_socket.hpp"

namespace wm_outbox {

using Clock = std::chrono::steady_clock;

// The replies being sent, oldest first (so also by deadline: each has the
// same time-out from its first byte), and how many of their bytes are not
// written to their peers yet. They are also kept in the order their peers
// were last seen to take some of them, the one waiting longest first: a
// peer takes some when the daemon finds room to write more, or when the
// bytes its socket holds for it go down. Those are counted to the byte
// where the kernel's socket diagnostics tell them (the daemon can write
// again only once a peer has read most of what its socket holds, and the
// kernel's own count of a socket's unread bytes goes down only by whole
// pieces of 36 KiB, which a slow reader takes a while to read); else by
// that count. They are counted only while the outbox is watched, which
// costs a question to the kernel for each write.
class Outbox {
 public:
  struct Sending {
    int fd;
    wm_socket::SendBuffer line;  // what is still to send
    wm_socket::Deadline deadline;
    Clock::time_point since{};       // since when its peer is not known to have taken any of it
    std::optional<size_t> unread{};  // what its socket held unread then, when counted
    std::optional<uint32_t> peer{};  // its peer's socket, when its unread bytes are counted to the byte
    bool peer_looked_for = false;
    std::list<int>::iterator in_progress_order{};
  };

  explicit Outbox(int epoll_fd) : epoll_fd_(epoll_fd) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool has(int fd) const { return by_fd_.contains(fd); }
  size_t unsent() const { return unsent_; }
  Clock::time_point next_deadline() const { return list_.front().deadline.at(); }

  // Keeps a reply that did not go at once, until its peer has room for it;
  // when it cannot be kept (epoll does not take it, or there is no memory
  // for it) the connection is closed, and the error says why.
  support::Status add(Sending sending);

  // Sends what the peer on fd has room for; once its reply is done with
  // (all of it sent, or the send failed) the connection is closed. The
  // error of a send that failed.
  support::Status send_more(int fd);

  // Closes the connection of the reply waiting longest.
  void drop_oldest() { remove(list_.begin()); }

  // Watched, the outbox counts what each peer has not read at each step,
  // so that least_progressing_stalled can tell whether it reads; a peer
  // is looked at from when the watch began at the earliest.
  void watch(bool on, Clock::time_point now = Clock::now());

  // When the peer that has taken nothing for longest last took some.
  Clock::time_point least_progress() const { return by_fd_.at(by_progress_.front())->since; }
  // Whether that peer, watched, has read none of what its socket holds for
  // `stall` by `now`: the bytes it has not read have not gone down. Peers
  // found to have read meanwhile (or looked at for the first time) count
  // as taking some now, and the next is looked at.
  bool least_progressing_stalled(Clock::time_point now, std::chrono::milliseconds stall);
  // Closes the connection of that peer.
  void drop_least_progressing() { remove(by_fd_.at(by_progress_.front())); }

  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now);

 private:
  void remove(std::list<Sending>::iterator it);
  // Its peer has taken some of it at `now`, or is looked at from then on.
  void progressed(Sending& sending, Clock::time_point now);
  std::optional<size_t> count_unread(Sending& sending);

  int epoll_fd_;
  wm_socket::UnixDiag diag_;
  bool watching_ = false;
  std::list<Sending> list_;
  std::list<int> by_progress_;  // descriptors, the peer that took some of its reply least recently first
  std::unordered_map<int, std::list<Sending>::iterator> by_fd_;
  size_t unsent_ = 0;
};

}  // namespace wm_outbox
