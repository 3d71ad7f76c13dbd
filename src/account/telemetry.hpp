// Posting one hook run's usage event to the account's portal: the work of
// the detached `telemetry-emit` process a hook run starts.
#pragma once

#include <string_view>

namespace telemetry {

// "quorvel-code telemetry: <message>" on standard error while
// QUORVEL_TELEMETRY_DEBUG is "1".
void debug_log(std::string_view message);

// Reads one RawHookEvent from standard input and posts its usage event.
// Every failure drops the event.
void post_event_from_stdin();

}  // namespace telemetry
