/*
 * Implements uninstall: it stops the daemon, strips this program's hooks from the git repository
 * at the chosen directory and from the user's Claude Code and Codex settings, and removes skills
 * and the shell shim. On request it then purges cache and account files. Steps run in a fixed
 * order and report on standard error. A failed repository, Claude or Codex hook removal ends the
 * command with that error, while other failures only warn and the command goes on. Purges remove
 * only listed names, and purge_refusal keeps the cache purge away from the root, the home
 * directory and any directory holding it.
 */
#include "cli/uninstall_command.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <vector>

#include "account/connector.hpp"
#include "cli/agent_settings.hpp"
#include "cli/cli.hpp"
#include "cli/codex_config.hpp"
#include "cli/codex_trust.hpp"
#include "cli/git_hooks.hpp"
#include "cli/global_infra.hpp"
#include "cli/mcp_registration.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/paths.hpp"
#include "support/repo.hpp"
#include "support/stdio.hpp"
#include "wm/wm_client.hpp"
#include "wm/wm_skill.hpp"

namespace cli {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

struct Options {
  std::optional<std::string> cwd;
  bool purge = false;
  bool purge_cache = false;
};

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--cwd") {
      // A --cwd with no value after it is ignored, leaving the fallback directory in use.
      if (i + 1 < args.size()) o.cwd = args[++i];
    } else if (a.rfind("--cwd=", 0) == 0) {
      o.cwd = a.substr(6);
    } else if (a == "--purge") {
      o.purge = true;
    } else if (a == "--purge-cache") {
      o.purge_cache = true;
    } else {
      return Error("unknown arg: " + a);
    }
  }
  return o;
}

void say(const std::string& line) { stdio::write_stderr(line); }

// The path without "." and ".." and links, as far as it exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  // If canonicalising fails, a purely lexical clean-up is used instead, which follows no links.
  if (ec) r = p.lexically_normal();
  // Drops the empty last element a trailing separator leaves, so /srv/x/ and /srv/x compare equal;
  // the root keeps its own.
  if (!r.has_filename() && r != r.root_path()) r = r.parent_path();
  return r;
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  // True when outer's elements are a prefix of inner's, compared whole, so /home/ab is not within
  // /home/a; equal paths count as within.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

void stop_daemon() {
  auto stream = wm_client::connect();
  // A daemon that cannot be reached is taken as not running, and a failed shutdown is only a
  // warning.
  if (!stream) {
    say("  daemon: not running (no shutdown needed)\n");
    return;
  }
  auto reply = wm_client::request(std::move(stream).value(), wm_client::Request{"shutdown", {}, false});
  if (reply) {
    say("  daemon: shutdown sent\n");
  } else {
    say("  warn: daemon shutdown: " + reply.error().chain() + " (continuing)\n");
  }
}

support::Status clean_repository(const std::string& dir) {
  auto repo = repo::discover_repo(dir);
  // Outside a git repository there is nothing to clean. Otherwise git hooks, then Claude's project
  // and local hooks, then Codex's project hooks are removed in that order, and the first failure
  // is returned.
  if (!repo) return {};
  say("  removing repo-scope hooks in " + repo->toplevel + "\n");
  if (auto hooks = git_hooks::uninstall_all(*repo); !hooks) return std::move(hooks).error();
  const fs::path top = repo->toplevel;
  if (auto r = agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::project, top); !r) return std::move(r).error();
  if (auto r = agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::local, top); !r) return std::move(r).error();
  if (auto r = agent_settings::remove_codex_hooks(agent_settings::CodexScope::project, top); !r) return std::move(r).error();
  return {};
}

// The MCP server's registration with one agent taken out, in one line.
void report_unregistration(const Result<mcp_registration::Change>& change, std::string_view agent) {
  if (!change) {
    say("  warn: " + std::string(agent) + " mcp server removal: " + change.error().chain() + "\n");
    return;
  }
  const std::string what = std::string(agent) + " mcp server " + change->path.string();
  if (change->outcome == mcp_registration::Outcome::written) say("  removed: " + what + "\n");
  if (change->outcome == mcp_registration::Outcome::theirs) say("  left: " + what + ": " + change->why + "\n");
}

// What install wrote in Claude Code's user directory and state file.
support::Status clean_claude_settings() {
  // Without Claude's config directory this step is skipped with a warning rather than failing the
  // uninstall. A failed hook removal does fail it, while MCP unregistration only reports.
  if (auto dir = home::claude_config_dir(); !dir) {
    say("  warn: claude settings left alone: " + dir.error().chain() + "\n");
    return {};
  }
  auto claude = agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::user, {});
  if (!claude) return Error("claude hook uninstall: " + claude.error().chain());
  if (claude->changed) say("  removed: claude hook " + claude->path.string() + "\n");
  report_unregistration(mcp_registration::unregister_from_claude(), "claude");
  return {};
}

// What install wrote in Codex's home.
support::Status clean_codex_settings() {
  auto codex_hooks = agent_settings::codex_hooks_path(agent_settings::CodexScope::user, {});
  // As for Claude, an unknown hooks path skips the step without failing.
  if (!codex_hooks) {
    say("  warn: codex settings left alone: " + codex_hooks.error().chain() + "\n");
    return {};
  }
  // The trust Codex keeps for our items, found before the items go.
  std::vector<codex_trust::CodexHookTrust> trust;
  // An unreadable hooks file or a failed search leaves the list empty, and then no trust entries
  // are taken out below.
  if (auto doc = agent_settings::read_json_object(*codex_hooks)) {
    auto found = codex_trust::codex_trust_entries(
        *doc, *codex_hooks, [](const std::string& command) { return agent_settings::is_our_hook_command(json::Value(command)); });
    if (found) trust = std::move(*found);
  }
  auto codex = agent_settings::remove_codex_hooks(agent_settings::CodexScope::user, {});
  if (!codex) return Error("codex hook uninstall: " + codex.error().chain());
  if (codex->changed) say("  removed: codex hook " + codex->path.string() + "\n");

  // Priming and trust removal only warn on failure; only the hook removal above can fail the
  // command.
  auto priming = codex_config::remove_codex_priming_block();
  if (!priming) {
    say("  warn: codex priming removal: " + priming.error().chain() + "\n");
  } else if (priming->changed) {
    say("  removed: codex priming " + priming->path.string() + "\n");
  }
  const fs::path config = codex_hooks->parent_path() / "config.toml";
  // A link to a missing file holds no trust to remove.
  if (const auto target = files::final_link_target(config)) {
    // The trust is edited in the file the link chain ends at, so a link in its place stays a link,
    // while the message names config.toml as the user sees it.
    auto untrusted = codex_trust::remove_codex_hook_trust(*target, trust);
    if (!untrusted) {
      say("  warn: codex hook trust removal: " + untrusted.error().chain() + "\n");
    } else if (*untrusted) {
      say("  removed: codex hook trust " + config.string() + "\n");
    }
  }
  report_unregistration(mcp_registration::unregister_from_codex(), "codex");
  return {};
}

void remove_skills() {
  const auto roots = wm_skill::agent_skill_roots();
  // Every agent's skill root is searched under both the current and the legacy skill name;
  // failures are reported only for the current name.
  const auto current = wm_skill::remove_skill_dirs(roots, wm_skill::kSkillName);
  for (const auto& dir : current.removed) say("  removed: skill " + dir.string() + "\n");
  for (const auto& [dir, e] : current.failed) say("  warn: skill " + dir.string() + ": " + e + "\n");
  const auto legacy = wm_skill::remove_skill_dirs(roots, wm_skill::kLegacySkillName);
  for (const auto& dir : legacy.removed) say("  removed: legacy skill " + dir.string() + "\n");
}

// What this program writes in the cache directory: the registry, the
// daemon's socket, lock and logs, the priming file (each also as a
// writer's leftover temporary file), and the shell shim's directory.
// config.json is not among them: the user writes it, the daemon only reads
// it. The cache directory may be shared (QUORVEL_CACHE_DIR=~/.cache), so
// nothing else in it is touched.
constexpr std::string_view kCacheFiles[] = {"state.json", "session-priming.json", "wm.sock",
                                            "wm.lock",    "wm.log",               "wm.log.1"};
constexpr std::string_view kShimDir = "shim";
constexpr std::string_view kShimFiles[] = {"rg", "grep", "_shim.sh"};

bool is_listed(std::string_view name, std::span<const std::string_view> files) {
  // A name matches when it equals a listed one or when files::is_temporary_of takes it for that
  // file's temporary copy, so a writer's leftovers go too.
  return std::any_of(files.begin(), files.end(),
                     [&](std::string_view file) { return name == file || files::is_temporary_of(name, file); });
}

// A directory itself, not a link to one.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  // symlink_status makes a link to a directory, or a path whose status cannot be read, count as no
  // directory.
  return fs::is_directory(fs::symlink_status(path, ec));
}

// Removes the entries of dir named in files (a directory never); returns
// how many entries are left, warning about each one that could not go.
size_t remove_listed(const fs::path& dir, std::span<const std::string_view> files) {
  size_t others = 0;
  std::vector<fs::path> listed;
  std::error_code ec;
  // Iteration stops at the first error, and the error then counts as one entry left, so the
  // directory is kept.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A real directory is never removed even with a listed name, and it counts as left; a link
    // with a listed name is unlinked itself.
    const bool ours = is_listed(it->path().filename().string(), files) && !is_real_directory(it->path());
    if (ours) {
      listed.push_back(it->path());
    } else {
      ++others;
    }
  }
  if (ec) {
    say("  warn: cache purge: " + dir.string() + ": " + support::errno_text(ec.value()) + "\n");
    ++others;
  }
  // Unlinking waits until iteration is done, so the listing is not changed under it, and an entry
  // already gone counts as removed. Example: a shim directory holding rg, grep, _shim.sh and one
  // user file returns 1, and the directory stays.
  for (const auto& path : listed) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      say("  warn: cache purge: " + path.string() + ": " + support::errno_text(errno) + "\n");
      ++others;
    }
  }
  return others;
}

void purge_cache() {
  const fs::path dir = paths::cache_dir();
  // The refusal is checked before anything is touched, so a refused directory loses nothing.
  if (auto why = purge_refusal(dir)) {
    say("  warn: cache purge: refusing to remove " + dir.string() + " (" + *why + ")\n");
    return;
  }
  std::error_code ec;
  const auto status = fs::status(dir, ec);
  if (!fs::exists(status)) return;
  if (!fs::is_directory(status)) {
    say("  warn: cache purge: " + dir.string() + " is not a directory\n");
    return;
  }
  const fs::path shim = dir / kShimDir;
  // The shim directory goes first, and only when it was left empty. While it exists it counts as
  // another entry of the cache directory, which would then keep that directory too.
  if (is_real_directory(shim) && remove_listed(shim, kShimFiles) == 0 && ::rmdir(shim.c_str()) != 0) {
    say("  warn: cache purge: " + shim.string() + ": " + support::errno_text(errno) + "\n");
  }
  const size_t others = remove_listed(dir, kCacheFiles);
  // Other entries left mean the cache directory itself stays.
  if (others > 0) {
    say("  purged: quorvel-code's files in " + dir.string() + "; the directory stays, holding " +
        std::to_string(others) + " other entr" + (others == 1 ? "y" : "ies") + "\n");
    return;
  }
  // A link to the directory stays a link; the directory goes when empty.
  if (!is_real_directory(dir) || ::rmdir(dir.c_str()) != 0) {
    say("  purged: quorvel-code's files in " + dir.string() + "\n");
    return;
  }
  say("  purged: cache dir " + dir.string() + "\n");
}

// The connector file and the telemetry state, where they really are; their
// directory too when nothing else is left in it.
void purge_account_files() {
  const fs::path home = home::quorvel_home();
  const std::pair<const char*, fs::path> account_files[] = {
      {"connector config", connector::config_path()},
      {"telemetry state", home / "telemetry-state.json"},
  };
  for (const auto& [what, path] : account_files) {
    if (path.is_relative()) continue;  // no home directory to find it in
    std::error_code ec;
    // symlink_status finds a dangling link as well, and fs::remove then removes the link, not its
    // target.
    if (!fs::exists(fs::symlink_status(path, ec))) continue;
    if (!fs::remove(path, ec) || ec) {
      say("  warn: connector purge: " + path.string() + ": " + support::errno_text(ec.value()) + "\n");
      continue;
    }
    say("  purged: " + std::string(what) + " " + path.string() + "\n");
  }
  std::error_code ec;
  // The directory goes only when it is absolute, a real directory and empty; a link to it, or one
  // still holding other files, stays.
  if (home.is_absolute() && fs::is_directory(fs::symlink_status(home, ec)) && fs::is_empty(home, ec) && !ec &&
      fs::remove(home, ec)) {
    say("  purged: connector dir " + home.string() + "\n");
  }
}

}  // namespace

std::optional<std::string> purge_refusal(const fs::path& dir) {
  // Reasons are tried in order: empty, relative, the root, the home directory, a directory holding
  // it. Both paths are resolved first, so links and .. cannot hide them. Example: /home/u/..
  // resolves to /home, which holds /home/u, and is refused.
  if (dir.empty()) return "an empty path";
  if (dir.is_relative()) return "a path relative to the current directory";
  const fs::path real = resolved(dir);
  if (real == real.root_path()) return "the root directory";
  // With no known home directory, only the form of the path and the root are checked.
  if (auto home = home::home_dir()) {
    const fs::path h = resolved(*home);
    if (h == real) return "the home directory";
    if (is_within(h, real)) return "it holds the home directory";
  }
  return std::nullopt;
}

CommandResult cmd_uninstall(const std::vector<std::string>& args) {
  auto options = parse_options(args);
  if (!options) return CommandFailure{std::move(options).error()};
  const std::string dir = options->cwd.value_or(fallback_dir());

  say("quorvel-code: uninstalling user/global-scope state\n");
  stop_daemon();
  // A repository failure ends the command before any user-level file is changed.
  if (auto s = clean_repository(dir); !s) return CommandFailure{std::move(s).error()};

  // User-level cleanup runs when a home directory or either agent's directory can be found, so an
  // agent directory alone is enough even without HOME.
  const bool agents_found = home::claude_config_dir() || home::codex_home();
  if (!home::home_dir() && !agents_found) {
    say("  warn: neither $HOME nor $USERPROFILE is set; user-level hooks, Codex priming, skills and shell blocks "
        "left alone\n");
  } else {
    if (auto s = clean_claude_settings(); !s) return CommandFailure{std::move(s).error()};
    if (auto s = clean_codex_settings(); !s) return CommandFailure{std::move(s).error()};
    remove_skills();
  }
  global_infra::remove_shell_shim();
  say("  removed: rg-shim infra (shim binaries + ~/.zshenv block)\n");

  // The cache is purged only with --purge-cache and the account files only with --purge; the two
  // switches are independent.
  if (options->purge_cache) {
    purge_cache();
  } else {
    say("  cache: " + paths::cache_dir().string() + " preserved (pass --purge-cache to remove)\n");
  }
  if (options->purge) purge_account_files();

  say("quorvel-code: uninstall complete\n");
  if (options->purge) {
    say("  Note: access tokens in the desktop keychain are left in place; remove them with `secret-tool clear "
        "service quorvel-code`.\n");
  } else {
    say("  Note: ~/.quorvel (connector config + auth tokens) preserved. Pass --purge to remove.\n");
  }
  return 0;
}

}  // namespace cli
