#include "wm/wm_pending.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "wm/wm_handler.hpp"

namespace wm_pending {

namespace {

// Reads of one line at a time, so that one fast sender holds up no one.
constexpr size_t kReadsAtOnce = 16;

void watch_for(int epoll_fd, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &ev);
}

}  // namespace

PendingSet::~PendingSet() {
  while (!queue_.empty()) drop_oldest();
}

bool PendingSet::add(int fd) {
  try {
    queue_.add(fd, Pending{Clock::now() + request_timeout_, wm_socket::LineBuffer(max_request_)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    queue_.remove(fd);
    return false;
  }
  return true;
}

size_t PendingSet::expire(Clock::time_point now) {
  size_t n = 0;
  for (; !queue_.empty() && next_deadline() <= now; ++n) drop_oldest();
  return n;
}

std::optional<PendingSet::Read> PendingSet::read(int fd, std::span<char> buf) {
  if (!queue_.has(fd)) return std::nullopt;
  Pending& pending = queue_.at(fd);
  try {
    for (size_t n = 0; n < kReadsAtOnce; ++n) {
      const bool fresh = pending.line.bytes().empty() && !pending.line.too_long() && !pending.waiting;
      if (fresh) {
        // The first bytes of a line, which most often hold all of it: read
        // where they take no memory of their own.
        const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), kFirstBytes), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
        if (r < 0) {
          Read failed;
          failed.error = support::errno_text(errno);
          remove(fd, true);
          return failed;
        }
        if (r == 0) {  // gone without a word
          remove(fd, true);
          return Read{};
        }
        const std::string_view piece(buf.data(), static_cast<size_t>(r));
        const size_t end = piece.find('\n');
        if (end != std::string_view::npos) {
          Read done;
          done.fd = fd;
          done.too_long = end + 1 > max_request_;
          if (!done.too_long) done.line = piece.substr(0, end + 1);
          remove(fd, false);
          return done;
        }
        room_for(pending);  // the first bytes of a line always have room
        pending.line.take(piece);
        recount(pending);
        continue;
      }
      const size_t room = room_for(pending);
      if (room == 0) {
        wait_for_room(fd, pending);
        return std::nullopt;
      }
      if (pending.waiting) {  // read before its turn (to see whether it has ended), and there is room now
        pending.waiting = false;
        --waiting_;
        watch_for(epoll_fd_, fd, EPOLLIN);
      }
      auto got = wm_socket::receive(fd, pending.line, buf.first(std::min(room, buf.size())), 1);
      recount(pending);
      if (!got) {
        Read failed;
        failed.error = got.error().message();
        remove(fd, true);
        return failed;
      }
      if (got->complete) {
        finished_ = std::move(pending.line);
        Read done;
        done.fd = fd;
        done.line = finished_.bytes();
        done.too_long = finished_.too_long();
        remove(fd, false);
        return done;
      }
      if (got->bytes == 0) return std::nullopt;  // nothing more has arrived
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // What the line took goes with it; its peer is told.
    Read failed;
    failed.shutdown = wm_handler::shutdown_arrived(fd, pending.line.bytes());
    remove(fd, false);
    failed.fd = fd;
    failed.out_of_memory = true;
    return failed;
  }
}

size_t PendingSet::room_for(Pending& pending) {
  const wm_socket::LineBuffer& line = pending.line;
  const size_t size = line.bytes().size();
  // Nothing more is kept of a line too long, or at its longest: the rest
  // is only looked through for its end.
  if (line.too_long() || size >= max_request_) return SIZE_MAX;
  const size_t capacity = line.capacity();
  if (capacity > size && capacity >= std::min(kFirstBytes, max_request_)) return capacity - size;
  const size_t growth = growth_of(pending);
  if (capacity >= kFirstBytes && held_ + growth > max_held_) return 0;
  pending.line.reserve(capacity + growth);
  recount(pending);
  return line.capacity() - size;
}

size_t PendingSet::growth_of(const Pending& pending) const {
  // Twice as much each time, from the first kFirstBytes up to the longest
  // line kept: a long line is copied a few times, never byte by byte.
  const size_t capacity = pending.line.capacity();
  return std::min(std::max(kFirstBytes, 2 * capacity), std::max(max_request_, capacity)) - capacity;
}

void PendingSet::recount(Pending& pending) {
  const size_t bytes = pending.line.bytes().size();
  const size_t held = pending.line.capacity();
  bytes_ = bytes_ - pending.counted_bytes + bytes;
  held_ = held_ - pending.counted_held + held;
  const bool gave_back = held < pending.counted_held;  // a line too long lets its memory go
  pending.counted_bytes = bytes;
  pending.counted_held = held;
  if (gave_back) make_room();
}

void PendingSet::wait_for_room(int fd, Pending& pending) {
  if (pending.waiting) return;
  pending.waiting = true;
  ++waiting_;
  // Epoll still tells when its peer leaves (a hang-up is always reported).
  watch_for(epoll_fd_, fd, 0);
}

void PendingSet::make_room() {
  size_t promised = 0;
  for (int fd = queue_.empty() ? -1 : queue_.front(); waiting_ > 0 && fd >= 0; fd = queue_.next(fd)) {
    Pending& pending = queue_.at(fd);
    if (!pending.waiting) continue;
    const size_t growth = growth_of(pending);
    if (held_ + promised + growth > max_held_) continue;
    promised += growth;
    pending.waiting = false;
    --waiting_;
    watch_for(epoll_fd_, fd, EPOLLIN);
  }
}

void PendingSet::remove(int fd, bool close_fd) {
  if (!queue_.has(fd)) return;
  Pending& pending = queue_.at(fd);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  if (close_fd) ::close(fd);
  bytes_ -= pending.counted_bytes;
  held_ -= pending.counted_held;
  if (pending.waiting) --waiting_;
  queue_.remove(fd);
  make_room();
}

Awaiting::~Awaiting() {
  while (!ids_.empty()) {
    const int fd = ids_.front();
    ids_.remove(fd);
    ::close(fd);
  }
}

std::optional<uint64_t> Awaiting::id_of(int fd) const {
  return ids_.has(fd) ? std::optional<uint64_t>(ids_.at(fd)) : std::nullopt;
}

void Awaiting::add(int fd, uint64_t id) {
  ids_.add(fd, id);
  epoll_event ev{};
  ev.data.fd = fd;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

bool Awaiting::take(int fd, uint64_t id) {
  if (!ids_.has(fd) || ids_.at(fd) != id) return false;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ids_.remove(fd);
  return true;
}

void Awaiting::forget_peer(int fd) { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

}  // namespace wm_pending
