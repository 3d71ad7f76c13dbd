#include "wm/wm_heap.hpp"

#include <malloc.h>

#include "wm/wm_socket.hpp"

namespace wm_heap {

void return_free_memory() {
  wm_socket::release_spare_blocks();
  ::malloc_trim(0);
}

void HeapKeeper::made(size_t bytes) {
  since_return_ += bytes;
  since_look_ += bytes;
  if (since_look_ < kMaxFree) return;
  since_look_ = 0;
  if (::mallinfo2().fordblks > kMaxFree) give_back();
}

std::optional<Clock::time_point> HeapKeeper::tick(bool busy, Clock::time_point now) {
  if (busy) last_busy_ = now;
  if (since_return_ < kMadeBeforeQuietReturn) return std::nullopt;
  if (busy) return std::nullopt;
  if (now - last_busy_ < kQuiet) return last_busy_ + kQuiet;
  give_back();
  return std::nullopt;
}

void HeapKeeper::give_back() {
  since_return_ = 0;
  since_look_ = 0;
  return_free_memory();
}

}  // namespace wm_heap
