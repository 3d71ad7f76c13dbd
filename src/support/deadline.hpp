// Deadlines on the steady clock for waits given in whole seconds, as the
// lock waits are set from the environment.
#pragma once

#include <chrono>
#include <cstdint>

namespace deadline {

// The moment `seconds` from now. A wait longer than the clock can count
// (some 290 years from the machine's start) never ends, rather than
// overflowing into one that is over at once.
std::chrono::steady_clock::time_point after_seconds(uint64_t seconds);

}  // namespace deadline
