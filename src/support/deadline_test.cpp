#include "support/deadline.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Clock = std::chrono::steady_clock;

TEST(Deadline, LongWaitsNeverEndAndShortOnesDoAsAsked) {
  const Clock::time_point before = Clock::now();
  const auto now = deadline::after_seconds(0);
  const auto hour = deadline::after_seconds(3600);
  const Clock::time_point after = Clock::now();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
  EXPECT_GE(hour, before + std::chrono::hours(1));
  EXPECT_LE(hour, after + std::chrono::hours(1));
  // Past what nanoseconds since the clock's start can hold, and past what
  // seconds can: a deadline that is never reached, not one in the past.
  for (const uint64_t seconds : {uint64_t{10000000000}, uint64_t{9223372036}, uint64_t{9223372037},
                                 uint64_t{std::numeric_limits<int64_t>::max()} + 1,
                                 std::numeric_limits<uint64_t>::max()}) {
    EXPECT_GT(deadline::after_seconds(seconds), Clock::now() + std::chrono::hours(24 * 365 * 200)) << seconds;
  }
}

}  // namespace
