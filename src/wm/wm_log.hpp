// The daemon's log: lines on standard error, which is <cache dir>/wm.log when
// a client started the daemon. That file is kept private to the user and
// bounded: past a size limit it moves to wm.log.1 (replacing the older one)
// and a fresh wm.log takes its place. A line said again within a second of
// its last writing is counted, not written: the count comes with its next
// writing, or once the second is over ("... (and 649 more like it)").
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace wm_log {

inline constexpr uint64_t kDefaultLimit = 4u << 20;
// How often one line is written at most; the repeats between are counted.
inline constexpr std::chrono::milliseconds kRepeatInterval{1000};

// Rotation applies only when standard error is the file at `path`, which
// is then made private (0600).
void attach(const std::filesystem::path& path, uint64_t limit = kDefaultLimit);

// Writes one line (the text ends with "\n") to standard error, then rotates
// when the file grew past its limit; a repeat within kRepeatInterval is
// only counted. Takes no memory of its own.
void line(std::string_view text);

// Writes the counts of the repeats held back whose second is over; whether
// some are still held back.
bool flush_repeats();

// Rotates now when the file grew past its limit (other writers of standard
// error do not pass through line()).
void rotate_if_large();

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
