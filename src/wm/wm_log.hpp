// The daemon's log: lines on standard error, which is <cache dir>/wm.log when
// a client started the daemon. Every line the daemon writes goes through it
// (the program's other writes to standard error too, once attached). That
// file is kept private to the user and bounded: a line that would take it
// past its size limit goes to a fresh wm.log, the full one moving to
// wm.log.1 (replacing the older one), so that it passes the limit by one
// line at most, a line longer than the limit alone. A line said again
// within a second of its last writing is counted, not written: the count
// is written once the second is over, or before its next writing ("...
// (and 649 more like it)", for the repeats alone). A wm.log that is not a regular file the user can write
// (a link, a FIFO, a directory) is never followed: the daemon then keeps
// no log, and says why to `status`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace wm_log {

inline constexpr uint64_t kDefaultLimit = 4u << 20;
// The sizes QUORVEL_WM_LOG_BYTES may set.
inline constexpr uint64_t kMinLimit = 4u << 10;
inline constexpr uint64_t kMaxLimit = 1u << 30;
// How often one line is written at most; the repeats between are counted.
inline constexpr std::chrono::milliseconds kRepeatInterval{1000};

// The size limit QUORVEL_WM_LOG_BYTES sets: a number of bytes from
// kMinLimit to kMaxLimit. Any other value is refused, with the warning to
// log, and the default holds.
struct LimitSetting {
  uint64_t limit = kDefaultLimit;
  std::optional<std::string> refused;
};
LimitSetting limit_from_env();

// Why the file at `path` cannot be the log, in words for the user: it is
// not a regular file, or cannot be written; nullopt when it can (or is not
// there). Never follows a link, never waits on a FIFO.
std::optional<std::string> unfit(const std::filesystem::path& path);

// Why a daemon whose output was meant for `path` keeps no log there, as
// the command that starts it and `status` say it (a whole line).
std::string no_log_warning(const std::filesystem::path& path);

// Rotation applies only when standard error is the file at `path`, which
// is then made private (0600). When the log was meant to be there
// (`meant_there`: a client started the daemon with its output there) and
// standard error is not that file, why (unfit) is the log's problem.
void attach(const std::filesystem::path& path, uint64_t limit = kDefaultLimit, bool meant_there = false);

// Why the daemon keeps no log (no_log_warning), when `status` says so;
// empty when it keeps one. Takes no memory.
std::string_view problem();

// Writes one line (the text ends with "\n") to standard error, first
// starting a fresh log when the line would take the file past its limit; a
// repeat within kRepeatInterval is only counted. Takes no memory of its own.
void line(std::string_view text);

// Writes the counts of the repeats held back whose second is over; whether
// some are still held back.
bool flush_repeats();

// The eventfd that a line counted rather than written wakes (once until
// flush_repeats finds none held back), for the thread that flushes the
// repeats once their second is over and otherwise sleeps until something
// happens; -1 for none. clear_repeat_wake forgets fd while it is the one.
void set_repeat_wake(int fd);
void clear_repeat_wake(int fd);

// Lets one line through per interval; the ones held back are counted and
// their number added to the next line let through.
class RateLimited {
 public:
  explicit RateLimited(std::chrono::milliseconds interval) : interval_(interval) {}
  void line(std::string_view text);

 private:
  std::mutex mu_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
  uint64_t held_ = 0;
};

}  // namespace wm_log
