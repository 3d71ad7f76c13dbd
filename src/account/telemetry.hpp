// The `telemetry-emit` command: the detached process a hook run starts to
// post its usage event to the account's portal.
#pragma once

#include <string_view>

namespace telemetry {

// "quorvel-code telemetry: <message>" on standard error while
// QUORVEL_TELEMETRY_DEBUG is "1".
void debug_log(std::string_view message);

// The `telemetry-emit` command: reads one RawHookEvent from standard input
// and posts its usage event. Every failure drops the event.
void cmd_telemetry_emit();

}  // namespace telemetry
