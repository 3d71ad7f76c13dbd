/*
 * Checks both formatters against fixed times, including a negative time clamped to the epoch,
 * millisecond truncation and a leap day.
 */
#include "support/utc_time.hpp"

#include <gtest/gtest.h>

namespace {

TEST(UtcTime, SecondsAndMillis) {
  const struct {
    int64_t seconds;
    long nanoseconds;
    const char* to_second;
    const char* to_milli;
  } cases[] = {
      {0, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {-5, 500000000, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {1709967902, 0, "2024-03-09T07:05:02Z", "2024-03-09T07:05:02.000Z"},
      {1700000000, 123999999, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20.123Z"},
      {951782400, 999999999, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.999Z"},
  };
  // Each case goes through both functions with the same seconds, so the two formats must agree on
  // the date and time part.
  for (const auto& c : cases) {
    EXPECT_EQ(utc_time::format_seconds(c.seconds), c.to_second) << c.seconds;
    EXPECT_EQ(utc_time::format_millis(timespec{c.seconds, c.nanoseconds}), c.to_milli) << c.seconds;
  }
}

}  // namespace
