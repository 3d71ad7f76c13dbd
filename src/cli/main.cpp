#include "cli/main.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>

#include "cli/build_command.hpp"
#include "cli/daemon_commands.hpp"
#include "cli/global_infra.hpp"
#include "cli/hook_commands.hpp"
#include "cli/install_command.hpp"
#include "cli/mcp_command.hpp"
#include "cli/query_commands.hpp"
#include "cli/repo_setup.hpp"
#include "cli/telemetry_handoff.hpp"
#include "cli/uninstall_command.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/state.hpp"
#include "support/stdio.hpp"
#include "support/version.hpp"
#include "wm/wm_client.hpp"

namespace cli {

namespace {

// The MCP server is started by an agent's client, which waits for its first
// reply: it neither migrates the user's settings nor starts the daemon.
constexpr std::array<std::string_view, 16> kMigrationExempt = {
    "-V", "-v", "-h", "help", "--help", "daemon", "version", "rg-shim", "--version", "post-grep",
    "workloads", "codex-hook", "claude-hook", "telemetry-emit", "session-priming-claude", "mcp"};

// `workloads` starts the daemon itself, and says so when its log cannot be kept.
constexpr std::array<std::string_view, 13> kWarmUpExempt = {
    "-V",        "-v",        "-h",        "help", "--help", "daemon", "version", "install", "--version",
    "uninstall", "telemetry-emit", "mcp", "workloads"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& words, std::string_view w) {
  for (auto x : words) {
    if (x == w) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 32> kUsage = {
    "usage:\n",
    "  quorvel-code version\n",
    "  quorvel-code build       --repo-path <root> --out-dir <dir> [--rebuild] [--no-cluster] [--verbose] "
    "[--python-parser ruff|tree_sitter]\n",
    "  quorvel-code install     [--target claude|codex|all] [--dry-run]\n",
    "  quorvel-code enable      [--cwd <dir>] [--cli-bin <path>] [--skip-initial-build]\n",
    "                           [--claude-scope user|project|local|none] [--codex-scope user|project|none]\n",
    "                           # repo-scope: git hooks + initial index build\n",
    "  quorvel-code auto-enable [--cwd <dir>]   # silent idempotent enable for session hooks\n",
    "  quorvel-code disable     [--cwd <dir>]\n",
    "  quorvel-code uninstall   [--cwd <dir>]   # global removal\n",
    "  quorvel-code query       <file> [--cwd <dir>]\n",
    "  quorvel-code context     <symbol> [--json] [--limit <n>] [--cwd <dir>]\n",
    "  quorvel-code impact      <symbol|file> [--direction up|down] [--depth <n>] [--json] [--limit <n>] [--cwd <dir>]\n",
    "  quorvel-code changes     [--staged | --base <ref>] [--json] [--limit <n>] [--cwd <dir>]\n",
    "  quorvel-code mcp         [--repo <dir>]   # MCP server on stdin/stdout, one message a line (max 1 MiB)\n",
    "  quorvel-code post-grep   (stdin: post-grep JSON; stdout: enriched JSON)\n",
    "  quorvel-code claude-hook (PostToolUse hook for claude)\n",
    "  quorvel-code codex-hook  (PostToolUse hook for codex)\n",
    "  quorvel-code rg-shim     --pattern <p> --cwd <d> --exit-code <n>\n",
    "  quorvel-code session-priming-claude   (emits SessionStart envelope)\n",
    "  quorvel-code workloads ls    [-l]\n",
    "  quorvel-code workloads find  [-name <glob>] [-iname <glob>] [-type f|d] [--has <jsonpath>]... "
    "[--has-value <path>=<glob>]... [--print-id]\n",
    "  quorvel-code workloads grep  <pattern> [-i|-S|-F|-w|-v|-n|-c|-l] [-A|-B|-C n] [-m n] [-M n] [-g glob]\n",
    "                                       (numeric flags accept attached -A3 / long-form --after-context=3; `--` "
    "ends flags)\n",
    "  quorvel-code workloads read  <workload>... [--field <jsonpointer-or-dotted-path>]\n",
    "  quorvel-code workloads schema         (topology schema + field docs)\n",
    "  quorvel-code workloads skill          (generated workload-topology skill markdown)\n",
    "  quorvel-code workloads sync           (refresh topology now)\n",
    "  quorvel-code workloads status         (loaded world-model versions)\n",
    "  quorvel-code daemon run               (run the background daemon in foreground)\n",
    "  quorvel-code daemon shutdown          (stop a running daemon)\n",
    "  quorvel-code daemon ping              (health check)\n",
};

CommandResult cmd_version(const std::vector<std::string>& /*args*/) {
  print_version();
  return 0;
}

// Where a command's exit status comes from.
enum class ExitRule {
  reported,     // the command's own status, or its failure's
  always_zero,  // 0 whatever happens, a failure unsaid: a hook that must never fail runs it
};

// What a command word runs and how its failure is shown.
struct CommandEntry {
  std::string_view word;
  Command run;
  // Before a failure's message on its line.
  std::string_view prefix;
  ExitRule exit = ExitRule::reported;
};

constexpr CommandEntry kCommands[] = {
    {"-V", cmd_version, "quorvel-code: "},
    {"version", cmd_version, "quorvel-code: "},
    {"--version", cmd_version, "quorvel-code: "},
    {"build", cmd_build, "quorvel-code build failed: "},
    {"telemetry-emit", cmd_telemetry_emit, "quorvel-code telemetry-emit: "},
    {"query", cmd_query, "quorvel-code query: "},
    {"context", cmd_context, "quorvel-code context: "},
    {"impact", cmd_impact, "quorvel-code impact: "},
    {"changes", cmd_changes, "quorvel-code changes: "},
    {"mcp", cmd_mcp, "quorvel-code mcp: "},
    {"enable", cmd_enable, "quorvel-code enable: "},
    {"disable", cmd_disable, "quorvel-code disable: "},
    // Agent session hooks run it at every session start.
    {"auto-enable", cmd_auto_enable, "quorvel-code auto-enable: ", ExitRule::always_zero},
    {"install", cmd_install, "quorvel-code install: "},
    {"uninstall", cmd_uninstall, "quorvel-code uninstall: "},
    {"rg-shim", cmd_rg_shim, "quorvel-code rg-shim: "},
    {"post-grep", cmd_post_grep, "quorvel-code post-grep: "},
    {"codex-hook", cmd_codex_hook, "quorvel-code codex-hook: "},
    {"claude-hook", cmd_claude_hook, "quorvel-code claude-hook: "},
    {"daemon", cmd_daemon, "quorvel-code daemon: "},
    {"workloads", cmd_workloads, "quorvel-code workloads: "},
    {"session-priming-claude", cmd_session_priming_claude, "quorvel-code session-priming-claude: "},
};

const CommandEntry* find_command(std::string_view word) {
  for (const auto& c : kCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// The failure's lines on standard error, in one write.
void print_failure(const CommandFailure& failure, std::string_view command_prefix) {
  std::string text;
  switch (failure.shown) {
    case CommandFailure::Shown::after_command: text = command_prefix; break;
    case CommandFailure::Shown::after_program: text = "quorvel-code: "; break;
    case CommandFailure::Shown::alone: break;
  }
  text += failure.error.chain() + "\n" + failure.advice;
  stdio::write_stderr(text);
}

}  // namespace

std::span<const Migration> migration_table() {
  static const Migration table[] = {
      {"sweep-stale-codex-sessionstart", global_infra::sweep_stale_codex_sessionstart, 0, 1},
      {"retire-codex-posttooluse-install-shim", global_infra::install_global_retrieval_infra, 1, 2},
      {"install-opencode-integration", global_infra::install_opencode_integration, 2, 3},
      // The shell shims print what rg-shim printed whenever it succeeded.
      {"refresh-shell-shim", global_infra::refresh_shell_shim, 3, 4},
      // Output that feeds another command gets the plain tool; a search
      // stopped by a signal leaves no temporary directory.
      {"refresh-shell-shim", global_infra::refresh_shell_shim, 4, 5},
      // Scripts count as shells, a plain search never reaches the bash shim,
      // a signal to zsh alone ends the search at once, and an interactive
      // zsh notes its output again at each prompt.
      {"refresh-shell-shim", global_infra::refresh_shell_shim, 5, 6},
      // The search runs in the program, in the shell's foreground: at a
      // terminal it prints what the plain tool prints, as it finds it.
      {"refresh-shell-shim", global_infra::refresh_shell_shim, 6, 7},
      // At a terminal the tool's error joins its output in one order, a
      // list or a picker's search is the plain tool's, QUORVEL_SHIM=off turns
      // the functions off, and zsh's block reads under NO_UNSET and aliases.
      {"refresh-shell-shim", global_infra::refresh_shell_shim, 7, 8},
  };
  return table;
}

bool is_migration_exempt(std::string_view command) { return contains(kMigrationExempt, command); }

bool skips_warm_up(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  if (contains(kWarmUpExempt, args[0])) return true;
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

void run_migrations(std::span<const Migration> table) {
  const state::QuorvelState loaded = state::load();
  const uint32_t start = loaded.schemaVersion;
  uint32_t cur = start;
  for (const auto& m : table) {
    if (m.from < cur) continue;
    if (m.from > cur) {
      std::fprintf(stderr,
                   "quorvel-code: migration chain broken at v%u \xE2\x86\x92 v%u (no migration with from=%u); "
                   "skipping remaining\n",
                   cur, m.to, cur);
      break;
    }
    const support::Status s = m.run();
    if (!s) {
      std::fprintf(stderr,
                   "quorvel-code: migration '%s' (v%u\xE2\x86\x92v%u) failed: %s; will retry on next invocation\n",
                   m.name.c_str(), m.from, m.to, s.error().chain().c_str());
      break;
    }
    cur = m.to;
  }
  if (cur == start) return;
  // Reload: the steps may have saved the file themselves.
  state::QuorvelState now = state::load();
  now.schemaVersion = cur;
  if (auto s = state::save(now); !s) {
    std::fprintf(stderr,
                 "quorvel-code: warning: could not persist state (%s); migrations may rerun next invocation "
                 "(still safe \xE2\x80\x94 they're idempotent)\n",
                 s.error().chain().c_str());
  }
}

void warm_daemon() { (void)wm_client::ensure_daemon_async(); }

void print_version() { stdio::write_stdout("quorvel-code " + std::string(version::kVersion) + "\n"); }

void print_usage() {
  stdio::write_stderr("quorvel-code " + std::string(version::kVersion) + "\n");
  for (auto line : kUsage) stdio::write_stderr(line);
}

uint8_t run(const std::vector<std::string>& argv) {
  const std::vector<std::string> args(argv.size() > 1 ? argv.begin() + 1 : argv.end(), argv.end());
  const std::string command = args.empty() ? std::string() : args[0];
  const bool has_command = !args.empty();

  const std::vector<std::string> rest(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
  // A dry run of install reads and writes nothing, not even the state file.
  const bool dry_run = command == "install" && is_install_dry_run(rest);
  if ((!has_command || !is_migration_exempt(command)) && !dry_run && !env::is_on("QUORVEL_SKIP_MIGRATIONS")) {
    run_migrations(migration_table());
  }
  if (!skips_warm_up(args) && !env::is_on("QUORVEL_SKIP_DAEMON_WARM")) warm_daemon();

  return dispatch(command, rest);
}

uint8_t dispatch(std::string_view command, const std::vector<std::string>& rest) {
  const CommandEntry* entry = find_command(command);
  if (entry == nullptr) {
    // "-v", "-h", "help", "--help", no command and every other word.
    print_usage();
    return kUsageStatus;
  }
  const CommandResult outcome = entry->run(rest);
  if (entry->exit == ExitRule::always_zero) return 0;
  // The low eight bits, as the process reports them.
  if (outcome) return static_cast<uint8_t>(*outcome);
  print_failure(outcome.error(), entry->prefix);
  return static_cast<uint8_t>(outcome.error().status);
}

namespace {
StartState g_start;
}  // namespace

const StartState& start_state() { return g_start; }

namespace {

// A git index of this size lists some three hundred files: a build of
// fewer is over before huge pages pay for the second start.
constexpr int64_t kLargeIndexBytes = 32 * 1024;
constexpr std::string_view kHeapInHugePages = "glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432";

}  // namespace

std::optional<std::string> large_build_tunables(const std::vector<std::string>& args, int64_t git_index_bytes,
                                                const std::optional<std::string>& tunables,
                                                std::string_view huge_page_mode) {
  if (args.empty() || args[0] != "build" || git_index_bytes < kLargeIndexBytes) return std::nullopt;
  if (huge_page_mode.find("[never]") != std::string_view::npos ||
      (huge_page_mode.find("[madvise]") == std::string_view::npos &&
       huge_page_mode.find("[always]") == std::string_view::npos)) {
    return std::nullopt;
  }
  if (tunables && tunables->find("glibc.malloc.hugetlb") != std::string::npos) return std::nullopt;
  return tunables && !tunables->empty() ? *tunables + ":" + std::string(kHeapInHugePages)
                                        : std::string(kHeapInHugePages);
}

void restart_large_build_on_huge_pages(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != "build") return;
  const std::optional<std::string> tunables = env::get("GLIBC_TUNABLES");
  if (tunables && tunables->ends_with(kHeapInHugePages)) {
    // Started again: the C library has read the setting; the programs this
    // one starts (git, the daemon) get the variable as it was.
    const size_t kept = tunables->size() - kHeapInHugePages.size();
    if (kept == 0) {
      ::unsetenv("GLIBC_TUNABLES");
    } else {
      ::setenv("GLIBC_TUNABLES", tunables->substr(0, kept - 1).c_str(), 1);
    }
    return;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int64_t index_bytes = -1;
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] != "--repo-path") continue;
    struct stat st {};
    if (::stat((args[i + 1] + "/.git/index").c_str(), &st) == 0 && S_ISREG(st.st_mode)) index_bytes = st.st_size;
  }
  if (index_bytes < kLargeIndexBytes) return;
  const auto mode = files::read_prefix("/sys/kernel/mm/transparent_hugepage/enabled", 256);
  const auto wanted = large_build_tunables(args, index_bytes, tunables, mode ? std::string_view(*mode) : "");
  if (!wanted) return;
  ::setenv("GLIBC_TUNABLES", wanted->c_str(), 1);
  ::execv("/proc/self/exe", argv);
  // Not started again: the build runs as it is.
  if (tunables) {
    ::setenv("GLIBC_TUNABLES", tunables->c_str(), 1);
  } else {
    ::unsetenv("GLIBC_TUNABLES");
  }
}

void prepare_process() {
  g_start.parent = static_cast<int>(::getppid());
  struct sigaction pipe_signal {};
  g_start.pipe_signal_ignored = ::sigaction(SIGPIPE, nullptr, &pipe_signal) == 0 && pipe_signal.sa_handler == SIG_IGN;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      g_start.closed[static_cast<size_t>(fd)] = true;
      // open() returns the lowest free descriptor, which is this one.
      const int opened = ::open("/dev/null", O_RDWR);
      if (opened != fd && opened >= 0) ::close(opened);
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace cli
