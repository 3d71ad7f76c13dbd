/*
 * Turns the debug environment variables into switches and writes one JSON line per hook run to the
 * debug log. from_environment reads the variables once; debug_record_json builds the line field by
 * field in a fixed order and leaves out absent optional texts; write_debug_record stamps the line
 * with the current real time and appends it. When there is no log, or it cannot be opened, the
 * record is silently dropped.
 */
#include "hooks/agent_hooks_debug.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/env.hpp"
#include "support/json.hpp"
#include "support/utc_time.hpp"

namespace agent_hooks {

DebugSwitches DebugSwitches::from_environment() {
  DebugSwitches debug;
  debug.test_marker = env::non_empty("QUORVEL_HOOK_TEST_MARKER");
  debug.dump_stdin = env::non_empty("QUORVEL_HOOK_DUMP_STDIN").has_value();
  debug.debug_log = env::non_empty("QUORVEL_HOOK_DEBUG_LOG");
  return debug;
}

std::optional<std::string> dump_stdin(std::string_view stdin_text, const DebugSwitches& debug) {
  if (!debug.dump_stdin) return std::nullopt;
  return std::string(stdin_text);
}

std::string debug_record_json(const HookDebugRecord& record, const timespec& now) {
  std::string out = "{\"ts\":";
  json::append_string(out, utc_time::format_millis(now));
  out += ",\"agent\":";
  json::append_string(out, record.agent);
  // Adds the key and its quoted value only when the value is present, so absent fields are left
  // out of the line rather than written as null.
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

void write_debug_record(const HookDebugRecord& record, const DebugSwitches& debug) {
  const auto& path = debug.debug_log;
  if (!path) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::string line = debug_record_json(record, now) + "\n";
  // Non-blocking open: a FIFO without a reader fails instead of hanging the hook.
  const int fd = ::open(path->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  // A failed open, such as a missing directory or a FIFO with no reader, drops the record without
  // reporting anything.
  if (fd < 0) return;
  // One write, so that concurrent hooks append whole lines.
  while (::write(fd, line.data(), line.size()) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace agent_hooks
