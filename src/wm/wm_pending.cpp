#include "wm/wm_pending.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <iterator>
#include <utility>

#include "wm/wm_handler.hpp"

namespace wm_pending {

PendingSet::~PendingSet() {
  while (!list_.empty()) drop_oldest();
}

bool PendingSet::add(int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  list_.push_back({fd, wm_socket::Deadline::fixed(request_timeout_), wm_socket::LineBuffer(max_request_)});
  by_fd_[fd] = std::prev(list_.end());
  return true;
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
  // A few pieces at a time, so that one fast sender holds up no one.
  bytes_ -= it->line.bytes().size();
  auto got = wm_socket::receive(fd, it->line, buf, 16);
  bytes_ += it->line.bytes().size();
  if (!got) {
    Read failed{-1, std::nullopt, 0, got.error().message()};
    remove(it, true);
    return failed;
  }
  if (!got->complete) return std::nullopt;
  Read done{fd, wm_handler::parse_request_line(it->line), it->line.bytes().size(), std::nullopt};
  if (!done.request) done.fd = -1;
  remove(it, !done.request);
  return done;
}

void PendingSet::remove(std::list<Pending>::iterator it, bool close_fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->fd, nullptr);
  if (close_fd) ::close(it->fd);
  bytes_ -= it->line.bytes().size();
  by_fd_.erase(it->fd);
  list_.erase(it);
}

Awaiting::~Awaiting() {
  for (const auto& [fd, id] : id_of_fd_) ::close(fd);
}

std::optional<uint64_t> Awaiting::id_of(int fd) const {
  const auto it = id_of_fd_.find(fd);
  return it == id_of_fd_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
}

void Awaiting::add(int fd, uint64_t id) {
  epoll_event ev{};
  ev.data.fd = fd;
  (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  id_of_fd_[fd] = id;
  fd_of_id_[id] = fd;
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
