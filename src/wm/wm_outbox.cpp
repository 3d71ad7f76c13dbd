#include "wm/wm_outbox.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <iterator>
#include <limits>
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
  try {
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
  added.sampled = 0;
  list_.splice(list_.end(), node);
  unsent_ += added.line.size();
  if (added.past_cap) {
    unsent_past_cap_ += added.line.size();
    ++past_cap_;
  }
  return {};
}

support::Status Outbox::send_more(int fd) {
  const auto found = by_fd_.find(fd);
  if (found == by_fd_.end()) return {};
  const auto it = found->second;
  const size_t before = it->line.size();
  const auto settle = [&] {
    unsent_ -= before - it->line.size();
    if (it->past_cap) unsent_past_cap_ -= before - it->line.size();
  };
  std::optional<support::Result<size_t>> sent;
  try {
    sent = it->line.send_some(fd);
  } catch (const std::bad_alloc&) {
    // Some went, perhaps, before the error could not be told: what went is
    // counted, and the connection closed.
    settle();
    remove(it);
    return {};
  }
  settle();
  if (!*sent || it->line.empty()) {
    remove(it);
    if (!*sent) return std::move(*sent).error();
    return {};
  }
  return {};
}

void Outbox::watch(bool on, Clock::time_point now) {
  // What was sampled before is stale: each reply is measured from now.
  if (on && !watching_) {
    forget_samples();
    watching_ = true;
    sample(now, std::chrono::milliseconds(0));
  }
  watching_ = on;
}

void Outbox::forget_samples() {
  for (Sending& sending : list_) sending.sampled = 0;
}

void Outbox::sample(Clock::time_point now, std::chrono::milliseconds window) {
  if (!watching_) return;
  for (Sending& sending : list_) {
    if (sending.sampled > 0 && now - sending.samples[sending.newest].at < window / 4) continue;
    const std::optional<size_t> unread = count_unread(sending);
    if (!unread) {
      sending.sampled = 0;  // cannot be measured now: it starts again when it can
      continue;
    }
    sending.newest = sending.sampled == 0 ? 0 : (sending.newest + 1) % kSamples;
    sending.samples[sending.newest] = {now, sending.line.size() + *unread};
    sending.sampled = std::min(sending.sampled + 1, kSamples);
  }
}

std::optional<int> Outbox::hopeless(std::chrono::milliseconds window) const {
  std::optional<int> worst;
  double worst_seconds = 0;  // to its end, at its peer's rate
  size_t worst_left = 0;
  for (const Sending& sending : list_) {
    if (sending.sampled == 0) continue;
    const Sample& last = sending.samples[sending.newest];
    // The newest sample a whole window before the last one.
    std::optional<Sample> from;
    for (size_t back = 1; back < sending.sampled; ++back) {
      const Sample& s = sending.samples[(sending.newest + kSamples - back) % kSamples];
      if (last.at - s.at >= window) {
        from = s;
        break;
      }
    }
    if (!from) continue;  // not measured for a whole window yet
    const size_t read = from->left > last.left ? from->left - last.left : 0;
    const double span = std::chrono::duration<double>(last.at - from->at).count();
    double seconds = std::numeric_limits<double>::infinity();
    if (read > 0) seconds = static_cast<double>(last.left) * span / static_cast<double>(read);
    const double left_of_deadline = std::chrono::duration<double>(sending.deadline.at() - last.at).count();
    if (seconds <= left_of_deadline) continue;  // it ends in time
    if (!worst || seconds > worst_seconds || (seconds == worst_seconds && last.left > worst_left)) {
      worst = sending.fd;
      worst_seconds = seconds;
      worst_left = last.left;
    }
  }
  return worst;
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
  if (it->past_cap) {
    unsent_past_cap_ -= it->line.size();
    --past_cap_;
  }
  by_fd_.erase(it->fd);
  list_.erase(it);
}

}  // namespace wm_outbox
