// The command front ends of the workload daemon: `daemon run|ping|shutdown`,
// `workloads <subcommand>` (help texts here, everything else forwarded to
// the daemon) and `session-priming-claude`.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.hpp"

namespace cli {

// `daemon [run|ping|shutdown]`: the daemon's exit status, or the reply's.
CommandResult cmd_daemon(const std::vector<std::string>& args);

// How long `workloads` waits for a daemon it started: attempts, pause.
struct DaemonWait {
  int attempts = 60;
  std::chrono::milliseconds pause{50};
};

// `workloads <subcommand> [args...]`: the reply's exit status. A daemon it
// starts is waited for as `wait` says.
CommandResult cmd_workloads(const std::vector<std::string>& args);
CommandResult cmd_workloads(const std::vector<std::string>& args, const DaemonWait& wait);

// The built-in help of a `workloads` subcommand ("" for the main text), or
// nullopt for a word that is none.
std::optional<std::string_view> workloads_help(std::string_view subcommand);

// Prints the SessionStart envelope, with the daemon's skill text when a
// daemon answers; starts one when none runs. Always exits 0.
CommandResult cmd_session_priming_claude(const std::vector<std::string>& args);

// A reply's exit status as a process exit status: below 0 gives 0, above
// 255 gives 255.
int clamp_exit(int32_t code);

}  // namespace cli
