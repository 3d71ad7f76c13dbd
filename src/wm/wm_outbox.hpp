// The daemon's replies being sent: each waits, watched by the event loop's
// epoll instance, until its peer has room for more, and is let go a block
// at a time as it goes; the bytes not yet written are all they hold.
#pragma once

#include <array>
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
// written to their peers yet. While watched, the outbox also measures how
// fast each peer reads: what is left of a reply (the bytes not written yet
// and those its socket holds unread) is sampled a few times a window, and
// the rate is what went down over the last whole window. The socket's
// unread bytes are counted to the byte where the kernel's socket
// diagnostics tell them (the kernel's own count of a socket's unread bytes
// goes down only by whole pieces of 36 KiB, which a slow reader takes a
// while to read); else by that count. A window of seconds spans many of a
// reader's reads and many of the socket's buffers, so the rate does not
// hang on when within them the samples fall.
class Outbox {
 public:
  // What was left of a reply at a moment.
  struct Sample {
    Clock::time_point at{};
    size_t left = 0;
  };
  static constexpr size_t kSamples = 6;  // one every quarter window, and a spare

  struct Sending {
    int fd;
    wm_socket::SendBuffer line;  // what is still to send
    wm_socket::Deadline deadline;
    std::optional<uint32_t> peer{};  // its peer's socket, when its unread bytes are counted to the byte
    bool peer_looked_for = false;
    bool past_cap = false;  // let out while the others held the unsent bytes past the cap
    std::array<Sample, kSamples> samples{};  // a ring, the newest at `newest`
    size_t sampled = 0;                      // how many of them hold a sample
    size_t newest = 0;
  };

  explicit Outbox(int epoll_fd) : epoll_fd_(epoll_fd) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  bool has(int fd) const { return by_fd_.contains(fd); }
  size_t unsent() const { return unsent_; }
  // Of those, the bytes and the number of the replies let out past the cap.
  size_t unsent_past_cap() const { return unsent_past_cap_; }
  size_t past_cap() const { return past_cap_; }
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

  // Watched, the outbox samples what is left of each reply (sample), so
  // that hopeless can tell how fast its peer reads; each is measured from
  // when the watch began at the earliest.
  void watch(bool on, Clock::time_point now = Clock::now());
  bool watching() const { return watching_; }

  // Takes a sample of every reply not sampled for a quarter of `window`.
  void sample(Clock::time_point now, std::chrono::milliseconds window);

  // Of the replies measured over a whole `window`, the one that will not
  // be read to its end before its deadline at the rate its peer read it
  // over the window (a peer that read nothing never ends), the one
  // furthest from its end first; nullopt when every reply may still end in
  // time, or has not been measured for a whole window yet. Judged as of
  // each reply's last sample.
  std::optional<int> hopeless(std::chrono::milliseconds window) const;

  // Closes the connection of the reply on fd.
  void drop(int fd) { remove(by_fd_.at(fd)); }

  // Closes every connection whose deadline has passed; returns how many.
  size_t expire(Clock::time_point now);

 private:
  void remove(std::list<Sending>::iterator it);
  std::optional<size_t> count_unread(Sending& sending);
  void forget_samples();

  int epoll_fd_;
  wm_socket::UnixDiag diag_;
  bool watching_ = false;
  std::list<Sending> list_;
  std::unordered_map<int, std::list<Sending>::iterator> by_fd_;
  size_t unsent_ = 0;
  size_t unsent_past_cap_ = 0;
  size_t past_cap_ = 0;
};

}  // namespace wm_outbox
