#include "wm/wm_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.hpp"

namespace wm_log {

namespace {

struct State {
  std::mutex mu;
  std::filesystem::path path;  // empty: standard error is not the log file
  uint64_t limit = kDefaultLimit;
};

State& state() {
  static State* s = new State;  // never destroyed: threads may log until _exit
  return *s;
}

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && S_ISREG(b.st_mode) && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Called with the mutex held.
void rotate_locked(State& s) {
  if (s.path.empty()) return;
  struct stat st {};
  if (::fstat(2, &st) != 0 || static_cast<uint64_t>(st.st_size) <= s.limit) return;
  if (!same_file(2, s.path)) {
    s.path.clear();  // someone replaced or removed it: leave it alone from now on
    return;
  }
  const bool stdout_too = same_file(1, s.path);
  auto backup = s.path;
  backup += ".1";
  if (::rename(s.path.c_str(), backup.c_str()) != 0) return;
  const int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    s.path.clear();
    return;
  }
  ::dup2(fd, 2);
  if (stdout_too) ::dup2(fd, 1);
  ::close(fd);
}

}  // namespace

void attach(const std::filesystem::path& path, uint64_t limit) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.limit = limit;
  s.path.clear();
  if (!same_file(2, path)) return;
  s.path = path;
  ::fchmod(2, 0600);
  rotate_locked(s);
}

void line(std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mu);
  (void)files::write_all(2, text);
  rotate_locked(s);
}

void rotate_if_large() {
  State& s = state();
  std::lock_guard lock(s.mu);
  rotate_locked(s);
}

void RateLimited::line(std::string_view text) {
  const auto now = std::chrono::steady_clock::now();
  std::string out;
  {
    std::lock_guard lock(mu_);
    if (any_ && now - last_ < interval_) {
      ++held_;
      return;
    }
    any_ = true;
    last_ = now;
    out = text;
    if (held_ > 0) {
      if (!out.empty() && out.back() == '\n') out.pop_back();
      out += " (" + std::to_string(held_) + " more like it held back)\n";
      held_ = 0;
    }
  }
  wm_log::line(out);
}

}  // namespace wm_log
