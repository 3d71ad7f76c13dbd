// How much memory the process holds, for the build's profile lines: what
// the system counts (resident now and at most so far) and what the heap
// says of it (in use, and freed but kept by its arenas).
#pragma once

#include <string>

namespace memory_use {

// "rss 812 MB, peak 1003 MB, heap in use 640 MB, free in heap 120 MB".
std::string note();

}  // namespace memory_use
