/*
 * Holds replies whose sockets are full, each watched by epoll for EPOLLOUT and queued by the time
 * it is next looked at. add registers a reply, take hands it back once epoll reports room, and
 * drop closes the connection. expire works from the front of the queue, measures each socket's
 * unread bytes, and closes clients that have read nothing for the time-out.
 */
#include "wm/wm_outbox.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace wm_outbox {

Outbox::~Outbox() {
  while (!queue_.empty()) drop(queue_.front());
}

bool Outbox::add(int fd, uint64_t id, std::unique_ptr<wm_reply::Reply> reply, Clock::time_point now) {
  Waiting waiting;
  waiting.id = id;
  waiting.reply = std::move(reply);
  waiting.last_read = now;
  waiting.next_look = now + look_every_;
  try {
    queue_.add(fd, std::move(waiting));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLOUT;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Removes the queue entry again, so no fd stays queued without an epoll watch.
    queue_.remove(fd);
    ::close(fd);
    return false;
  }
  return true;
}

std::unique_ptr<wm_reply::Reply> Outbox::take(int fd, uint64_t& id) {
  Waiting& waiting = queue_.at(fd);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  id = waiting.id;
  auto reply = std::move(waiting.reply);
  queue_.remove(fd);
  return reply;
}

void Outbox::drop(int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  queue_.remove(fd);
}

size_t Outbox::expire(Clock::time_point now) {
  size_t closed = 0;
  // Each entry looked at moves to the back with a later next_look, so the front is the next one
  // due.
  while (!queue_.empty() && next_look() <= now) {
    const int fd = queue_.front();
    Waiting& waiting = queue_.at(fd);
    if (!waiting.looked) waiting.peer = diag_.peer_of(fd);  // once a client waits a while: most never do
    waiting.looked = true;
    const std::optional<size_t> unread = unread_of(fd, waiting);
    // Fewer unread bytes than at the last look count as a read and restart the time-out.
    if (unread && waiting.unread && *unread < *waiting.unread) waiting.last_read = now;
    if (unread) waiting.unread = unread;
    // For example, with an 800 ms time-out and a read seen at 500, the client is kept at 1250 and
    // closed at the first look at or after 1300.
    if (now - waiting.last_read >= timeout_) {
      drop(fd);
      ++closed;
      continue;
    }
    waiting.next_look = now + look_every_;
    queue_.move_to_back(fd);
  }
  return closed;
}

std::optional<size_t> Outbox::unread_of(int fd, const Waiting& waiting) {
  return waiting.peer ? diag_.unread_by(*waiting.peer) : wm_socket::unread_bytes(fd);
}

}  // namespace wm_outbox
