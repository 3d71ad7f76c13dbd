/*
 * Formats Unix times as ISO 8601 UTC strings by breaking them down with gmtime_r and printing the
 * fields. A negative time is clamped to the epoch first, so both formats print 1970-01-01T00:00:00
 * for it.
 */
#include "support/utc_time.hpp"

#include <cstdio>

namespace utc_time {

namespace {
tm broken_down(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  ::gmtime_r(&t, &utc);
  return utc;
}
}  // namespace

std::string format_seconds(int64_t seconds) {
  const tm utc = broken_down(seconds < 0 ? 0 : seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

std::string format_millis(const timespec& time) {
  const bool before_epoch = time.tv_sec < 0;
  const tm utc = broken_down(before_epoch ? 0 : time.tv_sec);
  // Milliseconds are truncated: 123999999 ns gives 123. Before the epoch the fraction is dropped
  // as well, so -5 s with 500000000 ns prints .000.
  const auto millis = before_epoch ? 0u : static_cast<unsigned>(time.tv_nsec / 1000000);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return buf;
}

}  // namespace utc_time
