#include "wm/wm_outbox.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <new>
#include <utility>

namespace wm_outbox {

Outbox::~Outbox() {
  while (!list_.empty()) remove(list_.begin());
}

support::Status Outbox::add(Sending sending) {
  const int fd = sending.fd;
  // Every node it takes is made aside first, and spliced in once all are
  // had: memory that runs out leaves the outbox as it was.
  std::list<Sending> node;
  std::list<int> order;
  try {
    order.push_back(fd);
    node.push_back(std::move(sending));
    by_fd_.emplace(fd, node.begin());
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return support::Error("out of memory for the reply's place in the outbox");
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    const int err = errno;
    by_fd_.erase(fd);
    ::close(fd);
    return support::Error(support::errno_text(err));
  }
  Sending& added = node.front();
  added.in_progress_order = order.begin();
  by_progress_.splice(by_progress_.end(), order);
  list_.splice(list_.end(), node);
  unsent_ += added.line.size();
  progressed(added, Clock::now());
  return {};
}

support::Status Outbox::send_more(int fd) {
  const auto found = by_fd_.find(fd);
  if (found == by_fd_.end()) return {};
  const auto it = found->second;
  const size_t before = it->line.size();
  auto sent = it->line.send_some(fd);
  unsent_ -= before - it->line.size();
  if (!sent || it->line.empty()) {
    remove(it);
    if (!sent) return std::move(sent).error();
    return {};
  }
  // Room to write more: the peer has read.
  if (*sent > 0) progressed(*it, Clock::now());
  return {};
}

void Outbox::watch(bool on, Clock::time_point now) {
  if (on && !watching_) {
    // What was counted before is stale: each peer is looked at from now.
    // All keep their order, as they all come to the end in it.
    watching_ = true;
    for (size_t n = by_progress_.size(); n > 0; --n) progressed(*by_fd_.at(by_progress_.front()), now);
  }
  watching_ = on;
}

bool Outbox::least_progressing_stalled(Clock::time_point now, std::chrono::milliseconds stall) {
  while (!by_progress_.empty()) {
    Sending& sending = *by_fd_.at(by_progress_.front());
    if (sending.since + stall > now) return false;
    const std::optional<size_t> unread = count_unread(sending);
    if (unread && sending.unread && *unread > 0 && *unread >= *sending.unread) return true;
    // It has read since; or it was not counted then, or cannot be now: its
    // wait starts again.
    progressed(sending, now);
  }
  return false;
}

void Outbox::progressed(Sending& sending, Clock::time_point now) {
  sending.since = now;
  sending.unread = watching_ ? count_unread(sending) : std::nullopt;
  by_progress_.splice(by_progress_.end(), by_progress_, sending.in_progress_order);
}

std::optional<size_t> Outbox::count_unread(Sending& sending) {
  if (!sending.peer_looked_for) {
    sending.peer = diag_.peer_of(sending.fd);
    sending.peer_looked_for = true;
  }
  return sending.peer ? diag_.unread_by(*sending.peer) : wm_socket::unread_bytes(sending.fd);
}

size_t Outbox::expire(Clock::time_point now) {
  size_t n = 0;
  for (; !list_.empty() && list_.front().deadline.at() <= now; ++n) drop_oldest();
  return n;
}

void Outbox::remove(std::list<Sending>::iterator it) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
  ::close(it->fd);
  unsent_ -= it->line.size();
  by_progress_.erase(it->in_progress_order);
  by_fd_.erase(it->fd);
  list_.erase(it);
}

}  // namespace wm_outbox
