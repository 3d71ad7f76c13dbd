/*
 * Implements the command-line front ends that talk to the workload daemon through wm_client.
 * `daemon` either runs the server in this process or forwards ping and shutdown to one that is
 * already running. `workloads` answers help from a static table without any daemon, and forwards
 * every other subcommand; when no daemon answers, it starts one and polls until it connects.
 * Session priming asks a running daemon for its skill text, prints the envelope, then starts a
 * daemon if none runs. Each reply carries stdout, stderr, an optional error line and a 32-bit exit
 * code, which clamp_exit narrows to a process status.
 */
#include "cli/daemon_commands.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "support/error.hpp"
#include "support/paths.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"
#include "wm/priming.hpp"
#include "wm/wm_client.hpp"
#include "wm/wm_server.hpp"

namespace cli {

namespace {

// The main text sits under the empty key. The keys also serve as the list of valid `workloads`
// subcommands: cmd_workloads rejects any word missing from this table before it contacts the
// daemon, so a new daemon subcommand needs an entry here to be reachable.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kHelp = {{
    {"", R"(quorvel-code workloads <subcommand> [args...]

Workload-topology operations. The topology lives in a daemon's in-memory FS;
the subcommands query that, NOT the local filesystem.

Subcommands:
  ls    [-l]                          list all workload files
  find  [args...]                     find workloads by name or has-field filter
  grep  <pattern> [flags]             ripgrep-compatible search inside JSON
  read  <id>... [--field <path>]      print workload JSON (full or projected)
  schema                              print workload field reference
  skill                               print the workload-topology skill
  sync                                refresh topology from source
  status                              daemon status / loaded versions

Run `quorvel-code workloads <subcommand> --help` for subcommand-specific flags.
For the full skill (examples + field reference), run `quorvel-code workloads skill`.
)"},
    {"ls", R"(quorvel-code workloads ls [flags]

  -l                                  long format (`<size>\t<name>`)
  -1, -a                              accepted as no-ops (flat FS, no hidden)
)"},
    {"find", R"(quorvel-code workloads find [args...]

Find workloads by name, by which fields they carry (non-empty), and/or by
value patterns inside those fields.

  .                                   search root (implicit, optional)
  -name <glob>                        match workload file name (case-sensitive)
  -iname <glob>                       case-insensitive name glob
  -type {f|d}                         file-kind filter (flat FS: d → none)
  --has <jsonpath>                    keep workloads with non-empty value at <jsonpath>
  --has=<jsonpath>                    same, long-form equals
  --has-value <path>=<glob>           keep workloads where <path> resolves to a
                                       value matching <glob>. `[]` in the path
                                       iterates array elements; numbers/booleans
                                       are stringified before matching.
  --has-value=<path>=<glob>           same, long-form equals
  --print-id                          emit canonical IDs (no ./, no .json suffix)
                                       so output is directly pipeable as
                                       workload-name arguments

Multiple --has and --has-value flags AND together. <jsonpath> uses the same
dotted-or-pointer syntax as `read --field` (e.g. `pagerduty.escalation_policies`).

Examples:
  find --has wiki --has jira_issues       # workloads with BOTH non-empty
  find --has-value 'outbound_calls[].target.host=*postgres*'
                                          # workloads that call PostgreSQL
  find --has wiki --print-id | xargs quorvel-code workloads read
                                          # pipe IDs into another command
)"},
    {"grep", R"(quorvel-code workloads grep <pattern> [flags]

ripgrep-compatible search inside each workload's JSON.

  -i, --ignore-case                   case-insensitive
  -S, --smart-case                    lowercase pattern → ignore-case
  -F, --fixed-strings                 escape regex metacharacters
  -w, --word-regexp                   match whole words
  -v, --invert-match                  print non-matching lines
  -n, --line-number                   prefix lines with their numbers
  -c, --count                         per-file match counts
  -l, --files-with-matches            file names only
  -A, -B, -C <n>                      after / before / both context lines
  -m, --max-count <n>                 per-file cap on matching lines
  -M, --max-columns <n>               truncate long output lines
  -g, --glob <glob>                   restrict search to file names matching <glob>
  --                                  end-of-flags (for patterns starting with `-`)

Numeric flags accept attached (`-A3`), space-separated (`-A 3`), and long-form
equals (`--after-context=3`) shapes.
)"},
    {"read", R"(quorvel-code workloads read <id>... [flags]

Print one or more workloads' JSON (`cat`-shape).

  --field <path>, -f <path>           print just the value at <path>
  --field=<path>                      same, long-form equals
  --                                  end-of-flags

<path> is either a dotted path (`semantics.description`, `wiki.0.url`) or an
RFC 6901 jsonpointer (`/semantics/description`). String values come out raw
(no JSON quoting); objects/arrays pretty-print, jq-friendly.

Multi-id calls prefix each line with `<id>:` so `cut -d: -f2-` works.
Per-id errors (missing workload, invalid JSON, missing field) go to stderr —
stdout stays jq-parseable.
)"},
    {"schema", R"(quorvel-code workloads schema

Print the workload field reference — JSON schema + per-field explanations.
Exit 2 when no schema is loaded yet (diagnostic on stderr).
)"},
    {"skill", R"(quorvel-code workloads skill

Print the workload-topology SKILL.md the daemon delivers to claude
agents via the SessionStart hook. Always exit 0 (the SKILL.md is a static
asset shipped in the binary; no failure mode).
)"},
    {"sync", R"(quorvel-code workloads sync

Refresh the topology from the configured source (RPC; triggers the same
refresh the daemon runs on its periodic timer).
)"},
    {"status", R"(quorvel-code workloads status

Print the daemon's loaded snapshot identity, workload count, and which
schema versions are retained.
)"},
}};

// Sends one request to a running daemon; the error when none answers or
// the exchange fails.
support::Result<wm_client::Response> ask_running(const wm_client::Request& request) {
  // A missing daemon comes back as an error here. Nothing is spawned, unlike in cmd_workloads.
  auto stream = wm_client::connect();
  if (!stream) return std::move(stream).error();
  return wm_client::request(std::move(*stream), request);
}

}  // namespace

// A process exit status holds only 8 bits, so an out-of-range code would wrap. For example, -1
// gives 0, 300 gives 255 and 3 stays 3.
int clamp_exit(int32_t code) {
  if (code < 0) return 0;
  if (code > 255) return 255;
  return code;
}

// The lookup is a linear scan over the table. An empty subcommand returns the main text, so
// callers that take a user's word must rule out "" themselves.
std::optional<std::string_view> workloads_help(std::string_view subcommand) {
  for (const auto& [name, text] : kHelp) {
    if (name == subcommand) return text;
  }
  return std::nullopt;
}

CommandResult cmd_daemon(const std::vector<std::string>& args) {
  // With no arguments, the command runs the daemon in the foreground of this process and returns
  // its exit status.
  const std::string sub = args.empty() ? "run" : args[0];
  if (sub == "run") return wm_server::run_daemon(wm_server::limits_from_env());
  // Only ping and shutdown are forwarded. Any other word fails with the usage status and the usage
  // line shown after the command.
  if (sub != "ping" && sub != "shutdown") {
    return CommandFailure{support::Error("unknown subcommand '" + sub + "'"), kUsageStatus,
                          CommandFailure::Shown::after_command, "usage: quorvel-code daemon <run|shutdown|ping>\n"};
  }
  // Without a usable cache directory there is no daemon to find, and saying
  // so would hide why.
  if (auto dir = paths::checked_cache_dir(); !dir) return CommandFailure{std::move(dir).error()};
  auto stream = wm_client::connect();
  // No daemon to reach counts as success: ping reports it as not running, and shutdown has nothing
  // to stop. No daemon is spawned for either.
  if (!stream) {
    stdio::write_stdout("daemon not running\n");
    return 0;
  }
  // The request carries no arguments and always says stdout is not a terminal.
  auto reply = wm_client::request(std::move(*stream), {sub, {}, false});
  if (!reply) return CommandFailure{std::move(reply).error()};
  stdio::write_stdout(reply->out);
  return clamp_exit(reply->exit);
}

// The default wait is 60 attempts with a 50 ms pause each, which is the 3 s named in the timeout
// message below.
CommandResult cmd_workloads(const std::vector<std::string>& args) { return cmd_workloads(args, DaemonWait{}); }

CommandResult cmd_workloads(const std::vector<std::string>& args, const DaemonWait& wait) {
  const auto is_help = [](const std::string& a) { return a == "-h" || a == "--help"; };
  // Help is answered before any connection, so it works even when no daemon can start.
  if (args.empty() || is_help(args[0])) {
    stdio::write_stdout(*workloads_help(""));
    return 0;
  }
  const std::string& sub = args[0];
  // Without the empty check, an empty first argument would find the main help text and pass as a
  // valid subcommand.
  const auto help = sub.empty() ? std::nullopt : workloads_help(sub);
  if (!help) return CommandFailure{support::Error("unknown subcommand '" + sub + "'"), kUsageStatus};
  // A help flag anywhere after the subcommand wins, even after `--`. For example, `grep -- --help`
  // prints grep's help rather than searching for "--help".
  for (size_t i = 1; i < args.size(); ++i) {
    if (is_help(args[i])) {
      stdio::write_stdout(*help);
      return 0;
    }
  }
  // The daemon receives the arguments after the subcommand untouched, plus whether this process's
  // stdout is a terminal.
  const wm_client::Request request{sub, std::vector<std::string>(args.begin() + 1, args.end()),
                                   ::isatty(STDOUT_FILENO) == 1};
  auto stream = wm_client::connect();
  // The warning is printed only by the process that spawns the daemon. It is kept so the same text
  // in the reply's stderr is not printed twice.
  std::optional<std::string> log_warning;  // said once, by the command that starts the daemon
  if (!stream) {
    auto started = wm_client::spawn_daemon();
    if (!started) return CommandFailure{std::move(started).error()};
    log_warning = started->log_warning();
    if (log_warning) stdio::write_stderr(*log_warning);
    // Each attempt first waits up to one pause for the spawned daemon to report a failure, then
    // tries to connect. If attempts is zero, no connection is tried and the timeout error follows
    // at once.
    for (int i = 0; i < wait.attempts && !stream; ++i) {
      if (auto why = started->failure(wait.pause)) {
        return CommandFailure{support::Error("wm daemon did not start: " + *why)};
      }
      stream = wm_client::connect();
    }
    // The message names 3 s whatever `wait` holds.
    if (!stream) return CommandFailure{support::Error("wm daemon did not become ready within 3s")};
  }
  auto reply = wm_client::request(std::move(*stream), request);
  if (!reply) return CommandFailure{std::move(reply).error()};
  if (!reply->out.empty()) stdio::write_stdout(reply->out);
  // The reply's stderr is dropped only when it equals the warning already printed.
  if (!reply->err.empty() && reply->err != log_warning) stdio::write_stderr(reply->err);
  // The reply's error line comes last, with the reply's own exit status, whatever it is.
  if (reply->error) return CommandFailure{support::Error(*reply->error), clamp_exit(reply->exit)};
  return clamp_exit(reply->exit);
}

// The arguments are ignored. Every path returns 0, so the hook that runs this never sees a
// failure.
CommandResult cmd_session_priming_claude(const std::vector<std::string>& /*args*/) {
  std::optional<std::string> extra;
  // Skill text is used only from a reply with exit 0 and non-blank output. No daemon, an error or
  // an empty reply all leave the envelope without it.
  if (auto reply = ask_running({"skill", {}, false}); reply && reply->exit == 0 && !text::is_blank(reply->out)) {
    extra = std::move(reply->out);
  }
  // The daemon is started after the query, so a daemon started here contributes no skill text to
  // this call. A failed spawn is ignored.
  if (auto again = wm_client::connect(); !again) (void)wm_client::spawn_daemon();
  stdio::write_stdout(priming::session_start_envelope(extra) + "\n");
  return 0;
}

}  // namespace cli
