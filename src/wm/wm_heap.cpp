/*
 * Returns free heap memory to the system through malloc_trim, once the event loop has been idle
 * for the quiet time.
 */
#include "wm/wm_heap.hpp"

#include <malloc.h>

#include <algorithm>

namespace wm_heap {

void return_free_memory() { ::malloc_trim(0); }

std::optional<Clock::time_point> HeapKeeper::tick(bool on_hand, Clock::time_point now) {
  if (on_hand) last_on_hand_ = now;
  if (!used_ || on_hand) return std::nullopt;
  // The later of the last busy round and the last give-back starts the wait, so memory goes back
  // at most once per quiet time.
  const Clock::time_point due = std::max(last_on_hand_, last_given_) + quiet_;
  if (now < due) return due;
  give_back(now);
  return std::nullopt;
}

void HeapKeeper::give_back(Clock::time_point now) {
  used_ = false;
  last_given_ = now;
  give_back_();
}

}  // namespace wm_heap
