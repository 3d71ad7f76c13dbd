// When the daemon gives the memory it no longer uses back to the system:
// the spare blocks of reply lines and the free memory of its heap.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace wm_heap {

using Clock = std::chrono::steady_clock;

// Gives free memory back to the system: the spare blocks of reply lines,
// and the free memory of every heap, where glibc keeps what the output of
// commands and the parsing of a topology took otherwise.
void return_free_memory();

// When the event loop gives free memory back. While requests come, the
// memory freed serves the next replies without a page fault (a fault costs
// more than copying the page); it goes back once the daemon has had no
// reply on hand for kQuiet after making some (or after a sync), or at once
// when more than kMaxFree of the heap lies free, which is looked at each
// time that many bytes of replies have been made. Spare reply blocks past
// their own bound go back at once.
class HeapKeeper {
 public:
  static constexpr auto kQuiet = std::chrono::seconds(10);
  static constexpr size_t kMaxFree = 64u << 20;
  static constexpr size_t kMadeBeforeQuietReturn = 8u << 20;

  void made(size_t bytes);
  void synced() { since_return_ = std::max(since_return_, kMadeBeforeQuietReturn); }

  // Called once a round of the loop with whether a reply is on hand; gives
  // the memory back when the quiet time is over. Returns when it wants to
  // be called next, if it waits for that.
  std::optional<Clock::time_point> tick(bool busy, Clock::time_point now);

 private:
  void give_back();

  size_t since_return_ = 0;  // bytes of replies made since the memory last went back
  size_t since_look_ = 0;    // since the free memory was last looked at
  Clock::time_point last_busy_{};
};

}  // namespace wm_heap
