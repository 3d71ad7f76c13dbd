// Times as the program writes them: ISO 8601 in UTC, to the second or to the
// millisecond. A time before 1970 counts as 1970.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace utc_time {

// "YYYY-MM-DDTHH:MM:SSZ" of seconds since the Unix epoch.
std::string format_seconds(int64_t seconds);
// "YYYY-MM-DDTHH:MM:SS.mmmZ" of a clock reading (milliseconds truncated).
std::string format_millis(const timespec& time);

}  // namespace utc_time
