#include "wm/wm_pending.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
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
  while (!list_.empty()) drop_oldest();
}

bool PendingSet::waits_for_room(int fd) const {
  const auto found = by_fd_.find(fd);
  return found != by_fd_.end() && found->second->waiting;
}

bool PendingSet::add(int fd) {
  // Made aside and spliced in once all its memory is had.
  std::list<Pending> node;
  try {
    node.push_back({fd, wm_socket::Deadline::fixed(request_timeout_), wm_socket::LineBuffer(max_request_)});
    by_fd_.emplace(fd, node.begin());
  } catch (const std::bad_alloc&) {
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    by_fd_.erase(fd);
    return false;
  }
  list_.splice(list_.end(), node);
  return true;
}

void PendingSet::drop(int fd) {
  const auto found = by_fd_.find(fd);
  if (found != by_fd_.end()) remove(found->second, true);
}

void PendingSet::drop_oldest() { remove(list_.begin(), true); }

size_t PendingSet::expire(Clock::time_point now) {
  size_t n = 0;
  for (; !list_.empty() && list_.front().deadline.at() <= now; ++n) drop_oldest();
  return n;
}

std::optional<PendingSet::Read> PendingSet::read(int fd, std::span<char> buf) {
  const auto found = by_fd_.find(fd);
  if (found == by_fd_.end()) return std::nullopt;
  const auto it = found->second;
  try {
    for (size_t n = 0; n < kReadsAtOnce; ++n) {
      const size_t room = room_for(*it);
      if (room == 0) {
        wait_for_room(*it);
        return std::nullopt;
      }
      if (it->waiting) {  // read before its turn (to see whether it has ended), and there is room now
        it->waiting = false;
        --waiting_;
        watch_for(epoll_fd_, fd, EPOLLIN);
      }
      auto got = wm_socket::receive(fd, it->line, buf.first(std::min(room, buf.size())), 1);
      recount(*it);
      if (!got) {
        Read failed{-1, std::nullopt, 0, got.error().message()};
        remove(it, true);
        return failed;
      }
      if (got->complete) {
        Read done{fd, wm_handler::parse_request_line(it->line), it->line.bytes().size(), std::nullopt};
        if (!done.request) done.fd = -1;
        remove(it, !done.request);
        return done;
      }
      if (got->bytes == 0) return std::nullopt;  // nothing more has arrived
    }
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    // What the line took goes with it; its peer is told.
    Read failed;
    failed.shutdown = wm_handler::shutdown_arrived(fd, it->line.bytes());
    remove(it, false);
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

void PendingSet::wait_for_room(Pending& pending) {
  if (pending.waiting) return;
  pending.waiting = true;
  ++waiting_;
  // Epoll still tells when its peer leaves (a hang-up is always reported).
  watch_for(epoll_fd_, pending.fd, 0);
}

void PendingSet::make_room() {
  size_t promised = 0;
  for (auto it = list_.begin(); waiting_ > 0 && it != list_.end(); ++it) {
    if (!it->waiting) continue;
    const size_t growth = growth_of(*it);
    if (held_ + promised + growth > max_held_) continue;
    promised += growth;
    it->waiting = false;
    --waiting_;
    watch_for(epoll_fd_, it->fd, EPOLLIN);
  }
}

void PendingSet::remove(std::list<Pending>::iterator it, bool close_fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
  if (close_fd) ::close(it->fd);
  bytes_ -= it->counted_bytes;
  held_ -= it->counted_held;
  if (it->waiting) --waiting_;
  by_fd_.erase(it->fd);
  list_.erase(it);
  make_room();
}

Awaiting::~Awaiting() {
  for (const auto& [fd, id] : id_of_fd_) ::close(fd);
}

std::optional<uint64_t> Awaiting::id_of(int fd) const {
  const auto it = id_of_fd_.find(fd);
  return it == id_of_fd_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

void Awaiting::add(int fd, uint64_t id) {
  id_of_fd_[fd] = id;
  try {
    fd_of_id_[id] = fd;
  } catch (const std::bad_alloc&) {
    id_of_fd_.erase(fd);
    throw;
  }
  epoll_event ev{};
  ev.data.fd = fd;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

int Awaiting::take(uint64_t id) {
  const auto it = fd_of_id_.find(id);
  if (it == fd_of_id_.end()) return -1;
  const int fd = it->second;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  id_of_fd_.erase(fd);
  fd_of_id_.erase(it);
  return fd;
}

void Awaiting::close(uint64_t id) {
  const int fd = take(id);
  if (fd >= 0) ::close(fd);
}

}  // namespace wm_pending
