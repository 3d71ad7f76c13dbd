/*
 * Builds one hook run's usage record and hands it, encoded, over a pipe to a detached copy of this
 * program running telemetry-emit, which posts it. spawn_telemetry_emit drops the record when
 * telemetry is switched off or no connector file exists, fills a RawHookEvent from the hook's
 * metrics and calls start_telemetry_child. cmd_telemetry_emit is the child's end and reads the
 * record from standard input.
 */
#include "cli/telemetry_handoff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "account/connector.hpp"
#include "account/telemetry.hpp"
#include "account/telemetry_event.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace cli {

void spawn_telemetry_emit(const std::string& cmd, const std::string& agent, const std::string& cwd,
                          const std::optional<std::string>& session_id, const kg_lookup::HookMetrics& metrics,
                          uint64_t latency_ms, uint64_t tokens_processed) {
  if (env::is_on("QUORVEL_TELEMETRY_DISABLED")) return;
  // An account that was never set up sends nothing; the file is not read here.
  struct stat st{};
  if (::stat(connector::config_path().c_str(), &st) != 0) return;
  const auto exe = files::current_exe();
  // Without a path to this program's own executable no child can be started, so the record is
  // dropped.
  if (!exe) return;
  telemetry::RawHookEvent event;
  event.cmd = cmd;
  event.agent = agent;
  event.cwd = cwd;
  event.session_id = session_id;
  event.files_surfaced = metrics.files_surfaced;
  event.relationship_callers = metrics.relationship_callers;
  event.relationship_callees = metrics.relationship_callees;
  event.relationship_imports = metrics.relationship_imports;
  event.tokens_processed = tokens_processed;
  event.repo_language = metrics.repo_language;
  event.latency_ms = latency_ms;
  start_telemetry_child(*exe, telemetry::encode_raw_event(event));
}

void start_telemetry_child(const std::filesystem::path& exe, std::string_view event_json) {
  process::DetachedOptions options;
  options.stdin_pipe = true;
  auto pipe = process::spawn_detached({exe.string(), "telemetry-emit"}, options);
  // A child that fails to start loses the record, and the write's result is ignored too, so no
  // failure reaches the caller.
  if (!pipe) return;
  (void)files::write_all(*pipe, event_json);
  ::close(*pipe);
}

CommandResult cmd_telemetry_emit(const std::vector<std::string>& /*args*/) {
  telemetry::post_event_from_stdin();
  return 0;
}

}  // namespace cli
