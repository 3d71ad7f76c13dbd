// When the daemon gives the memory it no longer uses back to the system:
// the free memory of its heap.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace wm_heap {

using Clock = std::chrono::steady_clock;

// Gives the free memory of every heap back to the system, where glibc
// keeps what the searches of commands, request lines and the parsing of a
// topology took otherwise.
void return_free_memory();

// When the event loop gives free memory back. While requests come, the
// memory freed serves the next ones without a page fault (a fault costs
// more than copying the page). Once nothing has been on hand for the quiet
// time (no request being answered, no request line arriving), whatever was
// used since the memory last went back goes back, whatever it was used
// for; at most once per quiet time.
class HeapKeeper {
 public:
  static constexpr std::chrono::milliseconds kQuiet{10000};

  explicit HeapKeeper(std::chrono::milliseconds quiet = kQuiet, std::function<void()> give_back = return_free_memory)
      : quiet_(quiet), give_back_(std::move(give_back)) {}

  // Memory was taken or let go: a connection came or went, a request line
  // arrived, a reply was sent or dropped.
  void used() { used_ = true; }

  // Called once a round of the loop with whether anything is on hand;
  // gives the memory back when the quiet time is over. Returns when it
  // wants to be called next, if it waits for that.
  std::optional<Clock::time_point> tick(bool on_hand, Clock::time_point now);

 private:
  void give_back(Clock::time_point now);

  std::chrono::milliseconds quiet_;
  std::function<void()> give_back_;
  bool used_ = false;  // since the memory last went back
  Clock::time_point last_on_hand_{};
  Clock::time_point last_given_{};
};

}  // namespace wm_heap
