/*
 * Sets up the related-file lookup for Claude Code and Codex: skill files, hooks, priming, hook
 * trust and MCP server registration, then a start of the WM daemon. cmd_install parses the
 * options, and a dry run only prints the plan filtered by target to standard output. Otherwise it
 * removes legacy skill directories, runs install_claude before install_codex, and then warms the
 * daemon. Each step reports a line on standard error through say. A step that cannot run because
 * an agent's directory is missing is warned about and skipped, while a step that fails returns an
 * error and stops the command.
 */
#include "cli/install_command.hpp"

#include <filesystem>

#include "cli/agent_settings.hpp"
#include "cli/codex_config.hpp"
#include "cli/codex_trust.hpp"
#include "cli/mcp_registration.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/paths.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"
#include "wm/priming.hpp"
#include "wm/wm_client.hpp"
#include "wm/wm_skill.hpp"

namespace cli {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

// The Codex step prints this only when it found neither the Codex home nor the home directory and
// the Claude step did not run.
constexpr std::string_view kNoHomeSkills =
    "quorvel-code wm: neither $HOME nor $USERPROFILE is set; skipping skill registration (no user-level skills "
    "directory to write to)\n";

// One line of the dry-run plan; the flags tell which targets show it, so the daemon step, with
// both set, shows for every target.
struct PlanStep {
  std::string text;
  bool claude;
  bool codex;
};

// A directory as the plan names it: the variable's value when it is set,
// else the default below ~. Nothing is read to name it.
std::string shown_dir(const char* variable, std::string_view fallback) {
  // The variable's text is shown as it is, neither expanded nor checked.
  if (auto dir = env::non_empty(variable)) return *dir;
  return std::string(fallback);
}

// The steps in the order the install takes them, less the legacy skill removal; with
// CLAUDE_CONFIG_DIR=/x the first reads "write /x/skills/workload-topology/SKILL.md".
std::vector<PlanStep> plan() {
  const std::string claude = shown_dir("CLAUDE_CONFIG_DIR", "~/.claude");
  // The registration file lies inside the Claude directory only when the variable names it: /x
  // gives /x/.claude.json, unset gives ~/.claude.json.
  const std::string claude_json = env::non_empty("CLAUDE_CONFIG_DIR") ? claude + "/.claude.json" : "~/.claude.json";
  const std::string codex = shown_dir("CODEX_HOME", "~/.codex");
  return {
      {"write " + claude + "/skills/workload-topology/SKILL.md", true, false},
      {"upsert " + claude + "/settings.json SessionStart priming hook", true, false},
      {"upsert " + claude + "/settings.json PostToolUse Grep|Bash hook", true, false},
      {"register " + claude_json + " mcpServers.quorvel-code MCP server (quorvel-code mcp)", true, false},
      {"write " + codex + "/skills/workload-topology/SKILL.md", false, true},
      {"write ~/.agents/skills/workload-topology/SKILL.md", false, true},
      {"upsert " + codex + "/hooks.json PostToolUse Bash hook", false, true},
      {"upsert " + codex + "/config.toml priming developer_instructions block", false, true},
      {"enable " + codex + "/config.toml [features] hooks = true", false, true},
      {"trust " + codex + "/hooks.json PostToolUse Bash hook in " + codex + "/config.toml", false, true},
      {"register " + codex + "/config.toml [mcp_servers.quorvel-code] MCP server (quorvel-code mcp)", false, true},
      {"ensure WM daemon running (wm_client::ensure_daemon_async)", true, true},
  };
}

// With no arguments: every agent, for real.
struct Options {
  InstallTarget target = InstallTarget::all;
  bool dry_run = false;
};

// The last --target wins, so "--target codex --target=claude" gives claude; --dry-run may come
// anywhere, and any other argument fails.
Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::optional<std::string_view> value;
    if (a == "--target") {
      // "--target" as the last argument fails; "--target=" goes on with an empty value, which
      // parse_install_target rejects.
      if (i + 1 >= args.size()) return Error("--target needs a value");
      value = args[++i];
    } else if (a.rfind("--target=", 0) == 0) {
      value = std::string_view(a).substr(9);
    } else if (a == "--dry-run") {
      o.dry_run = true;
      continue;
    } else {
      return Error("unknown arg: " + a);
    }
    auto target = parse_install_target(*value);
    // The target parser's own message, unchanged.
    if (!target) return std::move(target).error();
    o.target = *target;
  }
  return o;
}

// all counts for both agents; each single target excludes only the other.
bool includes_claude(InstallTarget t) { return t != InstallTarget::codex; }
bool includes_codex(InstallTarget t) { return t != InstallTarget::claude; }

// The running executable, canonical when possible: the program the hooks run.
std::string program_path() {
  auto exe = files::current_exe();
  // Without the executable's path the bare program name is used.
  if (!exe) return "quorvel-code";
  std::error_code ec;
  const fs::path canonical = fs::canonical(*exe, ec);
  // A path that cannot be made canonical is kept as found; decode_lossy keeps the text valid when
  // the bytes are not.
  return text::decode_lossy((ec ? *exe : canonical).string());
}

// Every progress line goes to standard error; only the dry-run plan goes to standard output.
void say(const std::string& line) { stdio::write_stderr(line); }

// One line per written, unchanged and failed skill file; an error when any failed.
support::Status report_skills(const wm_skill::SkillWriteReport& report, std::string_view agent) {
  for (const auto& p : report.written) say("  installed: " + std::string(agent) + " skill " + p.string() + "\n");
  for (const auto& p : report.unchanged) say("  unchanged: " + std::string(agent) + " skill " + p.string() + "\n");
  for (const auto& [p, e] : report.failed) say("  error: " + std::string(agent) + " skill " + p.string() + ": " + e + "\n");
  // Every file gets its line before the error, so all failures show before the command stops.
  if (report.failed.empty()) return {};
  return Error(std::string(agent) + " skill registration failed for " + std::to_string(report.failed.size()) +
               " path(s) \xE2\x80\x94 see lines above");
}

void warn_skipped(std::string_view step, const Error& why) {
  say("  warn: skipped " + std::string(step) + ": " + why.chain() + " (no user-level settings to edit)\n");
}

// The MCP server's registration with one agent, in one line.
support::Status report_registration(const Result<mcp_registration::Change>& change, std::string_view agent) {
  // A failed registration stops the install; an entry the agent already holds as theirs only warns
  // and counts as done.
  if (!change) return Error(std::string(agent) + " mcp server registration failed: " + change.error().chain());
  const std::string what = std::string(agent) + " mcp server " + change->path.string();
  switch (change->outcome) {
    case mcp_registration::Outcome::written: say("  registered: " + what + "\n"); break;
    case mcp_registration::Outcome::unchanged: say("  unchanged: " + what + "\n"); break;
    case mcp_registration::Outcome::theirs:
      say("  warn: " + what + " not registered: " + change->why + "; left as it is\n");
      break;
  }
  return {};
}

support::Status install_claude(const std::string& program) {
  // A failed skill write stops the step before the settings are touched.
  if (auto s = report_skills(wm_skill::register_claude_skill(), "claude"); !s) return s;
  // Without a Claude directory the hook and MCP steps are skipped with warnings and the step still
  // succeeds.
  if (auto dir = home::claude_config_dir(); !dir) {
    warn_skipped("claude hook", dir.error());
    warn_skipped("claude mcp server", dir.error());
    return {};
  }
  const fs::path cache = paths::cache_dir();
  // A relative cache directory would be resolved against Claude Code's working directory, so the
  // hook is skipped, but the MCP registration below still runs.
  if (cache.is_relative()) {
    // The hook would read the priming file below whatever directory Claude Code starts in.
    warn_skipped("claude hook", Error("neither $HOME nor QUORVEL_CACHE_DIR is set"));
  } else {
    const std::string priming_file = text::decode_lossy((cache / "session-priming.json").string());
    auto hooks = agent_settings::upsert_claude_hooks(program, priming_file);
    if (!hooks) return Error("claude hook install failed: " + hooks.error().chain());
    say(std::string(hooks->changed ? "  installed" : "  unchanged") + ": claude hook " + hooks->path.string() + "\n");
  }
  return report_registration(mcp_registration::register_with_claude(program), "claude");
}

// The skill goes below the Codex home and below ~/.agents, each only when its directory is known.
support::Status install_codex(const std::string& program, bool claude_step_ran) {
  const auto dir = home::codex_home();
  const fs::path skill = fs::path("skills") / std::string(wm_skill::kSkillName) / "SKILL.md";
  std::vector<fs::path> skills;
  if (dir) skills.push_back(*dir / skill);
  if (auto home = home::home_dir()) skills.push_back(*home / ".agents" / skill);
  // Empty only when both directories are unknown.
  if (skills.empty()) {
    // The Claude step has said it already when it ran.
    if (!claude_step_ran) say(std::string(kNoHomeSkills));
  } else if (auto s = report_skills(wm_skill::write_skill_files(skills), "codex"); !s) {
    return s;
  }
  // Without a Codex home the ~/.agents skill may still have been written, but the four settings
  // steps are only warned about, and the step succeeds.
  if (!dir) {
    for (const char* step : {"codex hook", "codex priming", "codex hooks feature", "codex mcp server"}) {
      warn_skipped(step, dir.error());
    }
    return {};
  }

  // Hooks, priming and the feature flag each stop the install on failure; the trust below only
  // warns.
  auto hooks = agent_settings::upsert_codex_hooks(program);
  if (!hooks) return Error("codex hook install failed: " + hooks.error().chain());
  say(std::string(hooks->changed ? "  installed" : "  unchanged") + ": codex hook " + hooks->path.string() + "\n");

  auto primed = codex_config::upsert_codex_priming_block(priming::priming_text());
  if (!primed) return Error("codex priming install failed: " + primed.error().chain());
  say(std::string(primed->changed ? "  installed" : "  unchanged") + ": codex priming " + primed->path.string() + "\n");

  auto feature = codex_config::enable_codex_hooks_feature();
  if (!feature) return Error("codex hooks feature enable failed: " + feature.error().chain());
  say(feature->changed ? "  enabled: codex hooks feature " + feature->path.string() + "\n"
                       : "  unchanged: codex hooks feature already enabled " + feature->path.string() + "\n");

  // Codex skips a hook the user has not trusted, silently: record the trust
  // of the item written above, or say how to give it.
  const fs::path config = feature->path;
  // The trust goes into the file config.toml finally links to; when that cannot be found, its
  // error becomes the trust's.
  const auto target = files::final_link_target(config);
  auto trusted = target ? codex_trust::upsert_codex_hook_trust(*target, hooks->path,
                                                           agent_settings::hook_command_text(program, "codex-hook"))
                        : Result<bool>(target.error());
  if (!trusted) {
    say("  warn: codex hook not trusted (" + trusted.error().chain() + "); Codex skips it until you " +
        std::string(codex_trust::kCodexTrustStep) + "\n");
  } else {
    // true means a trust entry was written now, false that it was there already.
    say(std::string(*trusted ? "  trusted: codex hook " : "  unchanged: codex hook trust ") + config.string() + "\n");
  }
  return report_registration(mcp_registration::register_with_codex(program), "codex");
}

}  // namespace

// "claude-code" is taken as another name for claude.
Result<InstallTarget> parse_install_target(std::string_view text) {
  if (text == "all") return InstallTarget::all;
  if (text == "claude" || text == "claude-code") return InstallTarget::claude;
  if (text == "codex") return InstallTarget::codex;
  return Error("--target: unknown value " + text::debug_quoted(text) + " (expected claude|codex|all)");
}

// all leaves the switch through the final return, which also covers any other value.
std::string_view install_target_name(InstallTarget target) {
  switch (target) {
    case InstallTarget::claude: return "claude";
    case InstallTarget::codex: return "codex";
    case InstallTarget::all: break;
  }
  return "all";
}

// Scans the raw arguments without parsing them, so "--target --dry-run" counts as a dry run here
// while parse_options takes "--dry-run" as the target value and fails.
bool is_install_dry_run(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--dry-run") return true;
  }
  return false;
}

CommandResult cmd_install(const std::vector<std::string>& args) {
  auto options = parse_options(args);
  if (!options) return CommandFailure{std::move(options).error()};
  const InstallTarget target = options->target;

  // A dry run writes nothing and prints each wanted step with "would:" before it.
  if (options->dry_run) {
    std::string out;
    for (const PlanStep& step : plan()) {
      const bool wanted = (step.claude && includes_claude(target)) || (step.codex && includes_codex(target));
      if (wanted) out += "would: " + std::string(step.text) + "\n";
    }
    stdio::write_stdout(out);
    return 0;
  }

  say("quorvel-code install: target=" + std::string(install_target_name(target)) + "\n");
  {
    // Runs for every target, before either agent's step; a directory that cannot be removed only
    // warns.
    const auto legacy = wm_skill::remove_skill_dirs(wm_skill::agent_skill_roots(), wm_skill::kLegacySkillName);
    for (const auto& dir : legacy.removed) say("  migrated: removed legacy skill dir " + dir.string() + "\n");
    for (const auto& [dir, e] : legacy.failed) {
      say("  warn: failed to remove legacy skill dir " + dir.string() + ": " + e + "\n");
    }
  }
  const std::string program = program_path();
  say("  cli_bin: " + program + "\n");

  // Claude goes first; its failure returns before Codex is touched.
  if (includes_claude(target)) {
    if (auto s = install_claude(program); !s) return CommandFailure{std::move(s).error()};
  }
  if (includes_codex(target)) {
    // Tells the Codex step whether the Claude step ran, so the missing-home notice is printed
    // once.
    if (auto s = install_codex(program, includes_claude(target)); !s) return CommandFailure{std::move(s).error()};
  }

  // Any failure above has already returned, so the daemon is warmed only after both agents' steps
  // succeeded.
  if (env::is_on("QUORVEL_SKIP_DAEMON_WARM")) {
    say("  daemon: skipped (QUORVEL_SKIP_DAEMON_WARM=1)\n");
  } else {
    const auto log_warning = wm_client::ensure_daemon_async();
    say("  daemon: ensure-running fired\n");
    // The daemon client's warning is written out as it comes.
    if (log_warning) stdio::write_stderr(*log_warning);
  }
  say("quorvel-code install: done\n");
  return 0;
}

}  // namespace cli
