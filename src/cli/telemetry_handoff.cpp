#include "cli/telemetry_handoff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "cli/connector.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/process.hpp"

namespace cli {

void spawn_telemetry_emit(const telemetry::RawHookEvent& event) {
  if (env::is_on("QUORVEL_TELEMETRY_DISABLED")) return;
  struct stat st{};
  if (::stat(connector::config_path().c_str(), &st) != 0) return;
  const auto exe = files::current_exe();
  if (!exe) return;
  start_telemetry_child(*exe, telemetry::encode_raw_event(event));
}

void start_telemetry_child(const std::filesystem::path& exe, std::string_view event_json) {
  process::DetachedOptions options;
  options.stdin_pipe = true;
  auto pipe = process::spawn_detached({exe.string(), "telemetry-emit"}, options);
  if (!pipe) return;
  (void)files::write_all(*pipe, event_json);
  ::close(*pipe);
}

}  // namespace cli
