/*
 * Optional debug output for a hook, switched on by environment variables. test_marker and
 * dump_stdin return text only when their variable is set. write_debug_record appends one JSON line
 * to the file its variable names. That line is built by debug_record_json and carries a UTC
 * timestamp with milliseconds from utc_timestamp, which turns days since the epoch into a calendar
 * date with civil_from_days. Nothing is written, and no error is reported, when the variable is
 * unset or the file cannot be opened.
 */
#include "hooks/hook_debug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/env.hpp"
#include "support/json.hpp"

namespace agent_hooks {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Worked example: z = 0 gives era 4, doe 135080, yoe 369 and doy 306, then mp 10, d 1 and m 1;
  // since m <= 2, y goes from 1969 to 1970, giving 1970-01-01.
  z += 719468;
  // Subtracting before the division makes it round toward negative infinity for negative z;
  // utc_timestamp clamps first, so here z is never negative.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

// Read from the environment on every call; nothing is cached.
std::optional<std::string> test_marker() { return env::non_empty("QUORVEL_HOOK_TEST_MARKER"); }

std::optional<std::string> dump_stdin(std::string_view stdin_text) {
  // The stdin text is copied only on request, so a record carries rawStdin only when this variable
  // is set.
  if (!env::non_empty("QUORVEL_HOOK_DUMP_STDIN")) return std::nullopt;
  return std::string(stdin_text);
}

std::string utc_timestamp(const timespec& now) {
  int64_t secs = now.tv_sec;
  int64_t nanos = now.tv_nsec;
  // A time before the epoch prints as 1970-01-01T00:00:00.000Z, and this also keeps rem and the
  // day count non-negative.
  if (secs < 0) secs = 0, nanos = 0;
  const int64_t days = secs / 86400;
  const int64_t rem = secs % 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  // Milliseconds are truncated, not rounded: tv_sec 86399 with tv_nsec 999999999 prints
  // 1970-01-01T23:59:59.999Z.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<long long>(year), month,
                day, static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                static_cast<long long>(rem % 60), static_cast<long long>(nanos / 1000000));
  return buf;
}

std::string debug_record_json(const HookDebugRecord& record, const timespec& now) {
  // Keys come in a fixed order; an absent optional field is left out, not written as null.
  std::string out = "{\"ts\":";
  json::append_string(out, utc_timestamp(now));
  out += ",\"agent\":";
  json::append_string(out, record.agent);
  // Captures out by reference, so each call appends to the record being built.
  const auto optional_text = [&](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    out += ",\"";
    out += key;
    out += "\":";
    json::append_string(out, *value);
  };
  optional_text("sessionId", record.session_id);
  optional_text("toolName", record.tool_name);
  optional_text("cwd", record.cwd);
  out += ",\"hookInvoked\":";
  out += record.hook_invoked ? "true" : "false";
  out += ",\"kgApplied\":";
  out += record.kg_applied ? "true" : "false";
  out += ",\"additionalContextLen\":" + std::to_string(record.additional_context_len);
  out += ",\"testMarkerInjected\":";
  out += record.test_marker_injected ? "true" : "false";
  optional_text("rawStdin", record.raw_stdin);
  out += '}';
  return out;
}

void write_debug_record(const HookDebugRecord& record) {
  const auto path = env::non_empty("QUORVEL_HOOK_DEBUG_LOG");
  if (!path) return;
  // Zeroed first, so the timestamp falls back to the epoch if the clock cannot be read.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The newline belongs to the same buffer, so the record and its terminator go out in a single
  // write.
  const std::string line = debug_record_json(record, now) + "\n";
  // Non-blocking open: a FIFO without a reader fails instead of hanging the hook.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  // An open failure drops the record silently, so debug logging cannot fail the hook.
  if (fd < 0) return;
  // One write, so that concurrent hooks append whole lines.
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace agent_hooks
