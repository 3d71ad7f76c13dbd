// Which entries of some directories changed, told by the kernel (inotify)
// instead of looked for: a long-lived process learns what changed since it
// last asked with one read, however many files the directories hold.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dir_watch {

class Watch {
 public:
  // A watch of no directory yet; nullopt when the system gives none.
  static std::optional<Watch> open();
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch();

  // Watches dir's entries (their content, times, creation, removal and
  // renames); false when the system allows no more watches (errno ENOSPC),
  // or dir is none (errno as the system said).
  bool add(const std::string& dir);

  // Hands on each entry changed since the last call (the directory as
  // added, the entry's name) without waiting. False when the changes were
  // more than the kernel kept, or a watched directory itself went away or
  // moved: then anything may have changed.
  bool drain(const std::function<void(const std::string& dir, std::string_view name)>& changed);

 private:
  explicit Watch(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::unordered_map<int, std::string> dirs_;  // by watch descriptor
};

}  // namespace dir_watch
