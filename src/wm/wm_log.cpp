#include "wm/wm_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>

#include "support/env.hpp"
#include "support/error.hpp"
#include "support/files.hpp"

namespace wm_log {

namespace {

using Clock = std::chrono::steady_clock;

// A line written lately: when, and how often it was said again since.
struct Recent {
  size_t hash = 0;
  size_t size = 0;
  Clock::time_point written{};
  uint64_t held = 0;
  std::array<char, 240> text{};  // its beginning, for the count written once its second is over
  size_t kept = 0;
};

struct State {
  std::mutex mu;
  std::filesystem::path path;  // empty: standard error is not the log file
  uint64_t limit = kDefaultLimit;
  std::array<Recent, 16> recent{};
  std::string problem;  // set once, before any other thread logs
  int wake_fd = -1;     // see set_repeat_wake
  bool woken = false;   // since flush_repeats found none held back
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

// Moves the log to wm.log.1 and starts a fresh one. Called with the mutex
// held.
void rotate_locked(State& s) {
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

// Starts a fresh log when `bytes` more would take the file past its limit.
// Called with the mutex held.
void make_room_locked(State& s, uint64_t bytes) {
  if (s.path.empty()) return;
  struct stat st {};
  if (::fstat(2, &st) != 0) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > 0 && size + bytes > s.limit) rotate_locked(s);
}

// Writes the line, or the beginning of it that was kept, with the count of
// its repeats before its newline, into a fresh log when it would not fit.
// Called with the mutex held.
void write_counted(State& s, std::string_view text, uint64_t held) {
  std::array<char, 64> count{};
  size_t count_size = 0;
  if (held > 0) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    const int n = std::snprintf(count.data(), count.size(), " (and %llu more like it)\n",
                                static_cast<unsigned long long>(held));
    count_size = static_cast<size_t>(std::max(n, 0));
  }
  make_room_locked(s, text.size() + count_size);
  (void)files::write_all(2, text);
  if (count_size > 0) (void)files::write_all(2, std::string_view(count.data(), count_size));
}

void flush_locked(State& s, Clock::time_point now) {
  for (Recent& r : s.recent) {
    if (r.held == 0 || now - r.written < kRepeatInterval) continue;
    write_counted(s, std::string_view(r.text.data(), r.kept), r.held);
    r.held = 0;
    r.written = now;
  }
}

}  // namespace

LimitSetting limit_from_env() {
  const auto value = env::get("QUORVEL_WM_LOG_BYTES");
  if (!value || value->empty()) return {};
  const uint64_t limit = env::count_or("QUORVEL_WM_LOG_BYTES", 0);
  if (limit >= kMinLimit && limit <= kMaxLimit) return {limit, std::nullopt};
  return {kDefaultLimit, "quorvel-code wm: QUORVEL_WM_LOG_BYTES=" + *value +
                             " refused: the log's size is a number of bytes from " + std::to_string(kMinLimit) +
                             " to " + std::to_string(kMaxLimit) + "; it keeps to " + std::to_string(kDefaultLimit) +
                             "\n"};
}

std::optional<std::string> unfit(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto not_a_file = [&](std::string_view what) {
    return path.string() + " is " + std::string(what) + ", not a regular file";
  };
  if (S_ISLNK(st.st_mode)) return not_a_file("a symbolic link");
  if (S_ISFIFO(st.st_mode)) return not_a_file("a FIFO");
  if (S_ISDIR(st.st_mode)) return not_a_file("a directory");
  if (!S_ISREG(st.st_mode)) return not_a_file("a special file");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return path.string() + " cannot be written: " + support::errno_text(errno);
  ::close(fd);
  return std::nullopt;
}

std::string no_log_warning(const std::filesystem::path& path) {
  const auto why = unfit(path);
  return "quorvel-code: warning: " + (why ? *why : path.string() + " could not be opened") +
         ": the workload daemon keeps no log (move it away, then run `quorvel-code daemon shutdown`, to keep one)\n";
}

void attach(const std::filesystem::path& path, uint64_t limit, bool meant_there) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.limit = limit;
  s.path.clear();
  s.problem.clear();
  if (!same_file(2, path)) {
    if (meant_there) s.problem = no_log_warning(path);
    return;
  }
  s.path = path;
  ::fchmod(2, 0600);
  struct stat st {};
  if (::fstat(2, &st) == 0 && static_cast<uint64_t>(st.st_size) > limit) rotate_locked(s);
}

std::string_view problem() { return state().problem; }

void line(std::string_view text) {
  State& s = state();
  const auto now = Clock::now();
  const size_t hash = std::hash<std::string_view>{}(text);
  std::lock_guard lock(s.mu);
  Recent* slot = nullptr;
  for (Recent& r : s.recent) {
    if (r.size == text.size() && r.hash == hash && r.written != Clock::time_point{}) slot = &r;
  }
  if (slot != nullptr && now - slot->written < kRepeatInterval) {
    ++slot->held;
    if (s.wake_fd >= 0 && !s.woken) {
      s.woken = true;
      const uint64_t one = 1;
      (void)::write(s.wake_fd, &one, sizeof one);
    }
    return;
  }
  if (slot == nullptr) {
    // The slot written longest ago takes it, its count written first.
    slot = &s.recent.front();
    for (Recent& r : s.recent) {
      if (r.written < slot->written) slot = &r;
    }
    if (slot->held > 0) write_counted(s, std::string_view(slot->text.data(), slot->kept), slot->held);
    slot->hash = hash;
    slot->size = text.size();
    slot->kept = std::min(text.size(), slot->text.size() - 1);
    std::copy_n(text.data(), slot->kept, slot->text.data());
    if (slot->kept < text.size()) slot->text[slot->kept++] = '\n';
    slot->held = 0;
  }
  // The count stands for the repeats alone, as when written once their
  // second is over.
  if (slot->held > 0) write_counted(s, std::string_view(slot->text.data(), slot->kept), slot->held);
  write_counted(s, text, 0);
  slot->held = 0;
  slot->written = now;
  flush_locked(s, now);
}

bool flush_repeats() {
  State& s = state();
  std::lock_guard lock(s.mu);
  flush_locked(s, Clock::now());
  s.woken = std::any_of(s.recent.begin(), s.recent.end(), [](const Recent& r) { return r.held > 0; });
  return s.woken;
}

void set_repeat_wake(int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.wake_fd = fd;
  s.woken = false;
}

void clear_repeat_wake(int fd) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.wake_fd == fd) s.wake_fd = -1;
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
