/*
 * Wraps one non-blocking inotify descriptor and a map from watch descriptors to the directory
 * strings they were added with. add registers directories; drain reads every queued event, hands
 * each named entry to the callback and reports any lost events.
 */
#include "support/dir_watch.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dir_watch {

namespace {

// IN_ONLYDIR makes add fail for a path that is not a directory.
constexpr uint32_t kEntryEvents = IN_ATTRIB | IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::optional<Watch> Watch::open() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::nullopt;
  return Watch(fd);
}

// The moved-from fd_ is set to -1, so only one destructor closes the descriptor.
Watch::Watch(Watch&& other) noexcept : fd_(other.fd_), dirs_(std::move(other.dirs_)) { other.fd_ = -1; }

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    dirs_ = std::move(other.dirs_);
    other.fd_ = -1;
  }
  return *this;
}

Watch::~Watch() {
  if (fd_ >= 0) ::close(fd_);
}

bool Watch::add(const std::string& dir) {
  const int wd = ::inotify_add_watch(fd_, dir.empty() ? "." : dir.c_str(), kEntryEvents);
  if (wd < 0) return false;
  dirs_[wd] = dir;
  return true;
}

bool Watch::drain(const std::function<void(const std::string& dir, std::string_view name)>& changed) {
  alignas(inotify_event) char buffer[16 * 1024];
  bool whole = true;
  for (;;) {
    // EINTR retries the read. Because the descriptor is non-blocking, an empty queue ends the loop
    // instead of waiting.
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      // Copying the header out avoids an unaligned read. The name that follows it is NUL-padded up
      // to len, hence strnlen.
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      // A loss event makes the result false, but reading goes on, so the queue is still emptied.
      if (event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        whole = false;
        continue;
      }
      const auto dir = dirs_.find(event.wd);
      if (dir == dirs_.end() || event.len == 0) continue;
      changed(dir->second, std::string_view(name, ::strnlen(name, event.len)));
    }
  }
  return whole;
}

}  // namespace dir_watch
