/*
 * Turns a wait in whole seconds into a steady-clock deadline, clamped to the clock's maximum.
 */
#include "support/deadline.hpp"

namespace deadline {

std::chrono::steady_clock::time_point after_seconds(uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  // A wait at least as long as the seconds left before max returns max, so adding it to now cannot
  // overflow.
  if (room <= 0 || seconds >= static_cast<uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<int64_t>(seconds));
}

}  // namespace deadline
