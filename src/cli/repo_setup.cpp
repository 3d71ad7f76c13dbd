/*
 * Sets a repository up and takes it down again. cmd_enable checks the login, finds the repository
 * with git and installs the git hooks where the hooks directory is ours; otherwise it prints the
 * line to add to the other tool's hooks. It then registers the top level in the retrieval registry
 * and runs the first build in-process, unless the build is skipped and hooks exist.
 * cmd_auto_enable is the quiet session-start form: it returns at once for a registered work tree,
 * and otherwise installs hooks, writes the priming file and agent settings, saves the registry and
 * starts the build detached, ignoring their failures. cmd_disable removes the git hooks, the
 * project and local agent hooks and the registry entry.
 */
#include "cli/repo_setup.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "account/connector.hpp"
#include "cli/agent_settings.hpp"
#include "cli/build_command.hpp"
#include "cli/cli.hpp"
#include "cli/codex_config.hpp"
#include "cli/git_hooks.hpp"
#include "support/env.hpp"
#include "support/home.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/repo.hpp"
#include "support/state.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"
#include "wm/priming.hpp"
#include "wm/wm_client.hpp"

namespace cli {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

constexpr std::string_view kUserHooksNote =
    "User/global hooks: run `quorvel-code install` once per user to drop the SessionStart hook + workload-topology "
    "skill into ~/.claude/ and ~/.codex/.\n";
constexpr std::string_view kCompletion = "quorvel-code: enable complete (repo-scope). ";
// Where another tool runs the git hooks, the index stays as the first build left it until the user adds the build.
constexpr std::string_view kCompletionWithoutHooks =
    "quorvel-code: enable finished without git hooks (repo-scope): the index is built, but it will not follow "
    "merges, checkouts and rewrites until those hooks run the line above. ";

// A non-blank token in the environment is enough. Otherwise a stored active connection must load,
// must hold a connection, and must have a non-blank token; a failure to load it counts as logged
// out.
bool logged_in() {
  if (auto token = env::get("QUORVEL_ACCESS_TOKEN"); token && !text::is_blank(*token)) return true;
  auto connection = connector::load_active_connection();
  return connection && connection->has_value() && !text::is_blank((*connection)->access_token);
}

// "--flag value" or "--flag=value"; true when args[i] was the flag. The
// two-argument form as the last argument leaves the option absent.
bool take_value(const std::vector<std::string>& args, size_t& i, std::string_view flag,
                std::optional<std::string>& option) {
  const std::string& a = args[i];
  if (a == flag) {
    option = i + 1 < args.size() ? std::optional<std::string>(args[++i]) : std::nullopt;
    return true;
  }
  // The length check keeps a[flag.size()] in range and rejects "--cwdx"; "--cwd=" sets an empty
  // value.
  if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
    option = a.substr(flag.size() + 1);
    return true;
  }
  return false;
}

// For example "  post-merge: <status> (refreshed)". Only the earlier hook's file name is shown,
// decoded lossily so that it always prints.
std::string hook_line(const git_hooks::GitHookResult& r) {
  std::string line = "  " + r.name + ": " + std::string(git_hooks::status_text(r.status));
  const std::string previous = r.previous ? text::decode_lossy(r.previous->filename().string()) : "";
  if (r.status == git_hooks::GitHookStatus::already_installed) {
    line += " (refreshed)";
  } else if (r.status == git_hooks::GitHookStatus::chained_existing && r.previous) {
    line += " (chained existing \xE2\x86\x92 " + previous + ")";
  } else if (r.status == git_hooks::GitHookStatus::kept_existing) {
    line += " (" + previous + " already holds an earlier hook of yours; " + r.name +
            " is left as it is and runs no rebuild \xE2\x80\x94 move one of the two away and run enable again)";
  }
  return line + "\n";
}

// A set-up command run where no git repository is found.
CommandFailure outside_repo(Error why, std::string_view command) {
  // Exit status 2, with the hint shown after the program's own message.
  return CommandFailure{std::move(why), 2, CommandFailure::Shown::after_program,
                        "  '" + std::string(command) + "' must be run from inside a git repo.\n"};
}

// Without a home directory (and no QUORVEL_CACHE_DIR) the registry would sit
// below the current directory, often a repository: it is not used then.
bool registry_usable() { return paths::cache_dir().is_absolute(); }

// Only a prefix: each caller appends what it is skipping.
constexpr std::string_view kNoRegistry =
    "quorvel-code: warning: neither $HOME nor $USERPROFILE is set (nor QUORVEL_CACHE_DIR); ";

// What to do when git runs the hooks from a directory another tool manages:
// the line its hooks must run, finding the work tree when they run (the
// directory may serve every worktree, or be committed), in the background
// as this program's own hooks do.
std::string hooks_not_installed(const git_hooks::HooksDir& dir, std::string_view program) {
  return "quorvel-code: git hooks not installed: git runs this repository's hooks from " + dir.path.string() +
         " (core.hooksPath), which is not quorvel-code's to write.\n"
         "  To keep the index current, add this line to the post-merge, post-checkout and post-rewrite hooks "
         "there:\n    " +
         text::shell_quote(program) +
         " build --repo-path \"$(git rev-parse --show-toplevel)\" --out-dir \"$(git rev-parse "
         "--absolute-git-dir)/quorvel-code\" --quiet </dev/null >/dev/null 2>&1 &\n";
}

}  // namespace

// A value flag given last leaves its option unset rather than failing, and a repeated flag keeps
// its last value. Every other argument, positional ones included, is an error.
Result<EnableArgs> parse_enable_args(const std::vector<std::string>& args) {
  EnableArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    if (take_value(args, i, "--cwd", parsed.cwd) || take_value(args, i, "--cli-bin", parsed.cli_bin) ||
        take_value(args, i, "--claude-scope", parsed.claude_scope) ||
        take_value(args, i, "--codex-scope", parsed.codex_scope)) {
      continue;
    }
    if (args[i] == "--skip-initial-build") {
      parsed.skip_initial_build = true;
      continue;
    }
    return Error("unknown arg: " + args[i]);
  }
  return parsed;
}

CommandResult cmd_enable(const std::vector<std::string>& args) {
  auto parsed = parse_enable_args(args);
  if (!parsed) return CommandFailure{std::move(parsed).error()};
  const EnableArgs& opts = *parsed;

  // Login is checked before any git process runs, so a logged-out user gets this message even
  // outside a repository.
  if (!logged_in()) {
    return CommandFailure{Error("`enable` requires you to be logged in."), 1, CommandFailure::Shown::after_program,
                          "  Run: quorvel login\n"};
  }
  const std::string dir = opts.cwd ? *opts.cwd : fallback_dir();
  auto found = repo::discover_repo(dir);
  if (!found) return outside_repo(std::move(found).error(), "enable");
  const repo::RepoLocation& repo = *found;
  const std::string program = opts.cli_bin ? *opts.cli_bin : resolve_cli_bin();

  struct Scope {
    const char* flag;
    const std::optional<std::string>& value;
    std::vector<std::string_view> valid;
    const char* expected;
    const char* target;
  };
  const Scope scopes[] = {
      {"--claude-scope", opts.claude_scope, {"user", "project", "local", "none"}, "user|project|local|none", "claude"},
      {"--codex-scope", opts.codex_scope, {"user", "project", "none"}, "user|project|none", "codex"},
  };
  // Every value is checked before any warning is printed, so an invalid value fails alone. For
  // example, --codex-scope=local fails because Codex accepts only user|project|none.
  for (const auto& s : scopes) {
    if (!s.value || s.value->empty()) continue;
    if (std::find(s.valid.begin(), s.valid.end(), *s.value) == s.valid.end()) {
      return CommandFailure{
          Error("invalid " + std::string(s.flag) + ": " + *s.value + " (expected " + s.expected + ")")};
    }
  }
  // Empty and none pass silently; any other valid scope only produces a warning, since the scope
  // changes nothing.
  for (const auto& s : scopes) {
    if (!s.value || s.value->empty() || *s.value == "none") continue;
    stdio::write_stderr("quorvel-code: warning: " + std::string(s.flag) + "=" + *s.value +
                 " no longer affects `enable` \xE2\x80\x94 agent hooks are installed at user scope by `quorvel-code "
                 "install` instead. Run `quorvel-code install --target " +
                 s.target +
                 "` once per user; `enable` only sets up per-repo git hooks + initial index build.\n");
  }

  auto hooks = git_hooks::hooks_dir(repo);
  if (!hooks) return CommandFailure{std::move(hooks).error()};
  // Whether the directory is ours decides both whether hooks are installed and which completion
  // line is printed at the end.
  const bool with_hooks = hooks->ours;
  if (!with_hooks) {
    stdio::write_stderr(hooks_not_installed(*hooks, program));
  } else {
    stdio::write_stderr("quorvel-code: installing git hooks in " + hooks->path.string() + "\n");
    auto results = git_hooks::install_all(*hooks, program);
    if (!results) return CommandFailure{std::move(results).error()};
    for (const auto& r : *results) stdio::write_stderr(hook_line(r));
  }
  const std::string completion =
      std::string(with_hooks ? kCompletion : kCompletionWithoutHooks) + std::string(kUserHooksNote);

  // When the registry is not usable, the state stays empty and is never saved. add_repo reports
  // only a new addition, so an already registered repository is neither saved nor announced.
  state::QuorvelState st = registry_usable() ? state::load() : state::QuorvelState{};
  if (!registry_usable()) {
    stdio::write_stderr(std::string(kNoRegistry) + "not registering " + repo.toplevel + " in the retrieval registry\n");
  } else if (state::add_repo(st, repo.toplevel)) {
    if (auto saved = state::save(st); !saved) {
      stdio::write_stderr("quorvel-code: warning: could not persist registry (" + saved.error().chain() + ")\n");
    } else {
      stdio::write_stderr("quorvel-code: registered " + repo.toplevel + " in retrieval registry\n");
    }
  }

  // Skipping is honoured only when hooks will run a later build.
  if (opts.skip_initial_build && with_hooks) {
    stdio::write_stderr("quorvel-code: skipping initial build (will run on next post-merge hook).\n");
    stdio::write_stderr(completion);
    return 0;
  }
  // Without the hooks no later build is coming: the first one runs anyway.
  stdio::write_stderr(opts.skip_initial_build ? "quorvel-code: running initial build anyway (no git hook will run it)...\n"
                                       : "quorvel-code: running initial build...\n");
  const fs::path index_dir = repo::own_index_dir(repo.git_dir);
  std::error_code ec;
  // Errors here are ignored; a directory that cannot be made surfaces as a failure of the build.
  fs::create_directories(index_dir, ec);
  // The build runs in this process, and its failure fails enable even though the hooks and
  // registry are already in place.
  auto built = cmd_build({"--repo-path", repo.toplevel, "--out-dir", index_dir.string()});
  if (!built) {
    return CommandFailure{std::move(built).error().error.context("enable finished but initial build failed"), 1,
                          CommandFailure::Shown::after_program,
                          "  Re-run 'quorvel-code build' once the issue is resolved.\n"};
  }
  stdio::write_stderr(completion);
  return 0;
}

namespace {

// The --cwd of auto-enable and disable: "--cwd value" (as the last argument
// it is ignored) or "--cwd=value". Other arguments are handed to `other`.
template <class OnOther>
Result<std::optional<std::string>> parse_cwd(const std::vector<std::string>& args, OnOther on_other) {
  // The last --cwd wins. on_other decides what other arguments mean: auto-enable ignores them,
  // disable rejects them.
  std::optional<std::string> cwd;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--cwd") {
      if (i + 1 < args.size()) cwd = args[++i];
    } else if (args[i].starts_with("--cwd=")) {
      cwd = args[i].substr(6);
    } else if (auto s = on_other(args[i]); !s) {
      return std::move(s).error();
    }
  }
  return cwd;
}

// The nearest directory at or above dir holding a .git entry (a directory,
// or the file of a linked worktree or submodule).
std::optional<std::string> nearest_work_tree(const std::string& dir) {
  std::error_code ec;
  // symlink_status makes a .git link count even when its target is missing. The walk ends at the
  // root, whose relative path is empty. For example, /a/b tries /a/b/.git, then /a/.git, then
  // /.git.
  fs::path d = fs::absolute(dir, ec);
  if (ec) return std::nullopt;
  while (true) {
    if (fs::exists(fs::symlink_status(d / ".git", ec))) return d.string();
    if (!d.has_relative_path()) return std::nullopt;
    d = d.parent_path();
  }
}

bool is_registered(const state::QuorvelState& st, const std::string& top) {
  // Compared in normalized form, as the registry stores it.
  const std::string n = state::normalize_repo_path(top);
  return std::find(st.enabledRepos.begin(), st.enabledRepos.end(), n) != st.enabledRepos.end();
}

// The skill text of a running daemon; none when no daemon answers. The
// daemon is not started here.
std::optional<std::string> daemon_skill_text() {
  auto stream = wm_client::connect();
  if (!stream) return std::nullopt;
  // A reply with a nonzero exit or blank output counts as no skill text.
  auto reply = wm_client::request(std::move(stream).value(), wm_client::Request{"skill", {}, false});
  if (!reply || reply->exit != 0 || text::is_blank(reply->out)) return std::nullopt;
  return reply->out;
}

}  // namespace

CommandResult cmd_auto_enable(const std::vector<std::string>& args) {
  auto cwd = parse_cwd(args, [](const std::string&) { return support::Status(); });
  if (!cwd) return CommandFailure{std::move(cwd).error()};
  const std::string dir = cwd->value_or(fallback_dir());
  // Every session start after the first: the working tree around the
  // directory is registered already, which needs no git to tell.
  state::QuorvelState st = registry_usable() ? state::load() : state::QuorvelState{};
  // A fast path that starts no git process; it applies only when the nearest .git holder is
  // exactly the registered top level.
  if (auto top = nearest_work_tree(dir); top && is_registered(st, *top)) return 0;

  auto found = repo::discover_repo(dir);
  // Outside a repository, auto-enable does nothing and still succeeds, so a session start never
  // fails for it.
  if (!found) return 0;
  const repo::RepoLocation& repo = *found;
  if (!registry_usable()) {
    stdio::write_stderr(std::string(kNoRegistry) + "skipping auto-enable\n");
    return 0;
  }
  // Reached when git's top level is registered but the nearest .git holder was some other
  // directory, such as a subdirectory holding its own .git entry.
  if (!state::add_repo(st, repo.toplevel)) return 0;  // done before: nothing more, nothing written
  const std::string program = resolve_cli_bin();

  if (auto hooks = git_hooks::hooks_dir(repo)) (void)git_hooks::install_all(*hooks, program);

  // The priming file, Claude hooks and Codex block all live under the user's home, so all of them
  // are skipped without one.
  if (home::home_dir()) {
    const fs::path priming_file = paths::cache_dir() / "session-priming.json";
    (void)paths::make_cache_dir();
    (void)priming::write_if_changed(priming_file, priming::session_start_envelope(daemon_skill_text()) + "\n");
    (void)agent_settings::upsert_claude_hooks(program, priming_file.string());
    (void)codex_config::upsert_codex_priming_block(priming::priming_text());
  } else {
    stdio::write_stderr(
        "quorvel-code: warning: neither $HOME nor $USERPROFILE is set; skipping the user's agent settings and "
        "SessionStart priming file\n");
  }

  (void)state::save(st);
  const fs::path index_dir = repo::own_index_dir(repo.git_dir);
  std::error_code ec;
  fs::create_directories(index_dir, ec);
  (void)process::spawn_detached({program, "build", "--repo-path", repo.toplevel, "--out-dir", index_dir.string()});
  stdio::write_stderr("quorvel-code: auto-enabled " + repo.toplevel + "\n");
  return 0;
}

CommandResult cmd_disable(const std::vector<std::string>& args) {
  auto cwd = parse_cwd(args, [](const std::string& a) { return support::Status(Error("unknown arg: " + a)); });
  if (!cwd) return CommandFailure{std::move(cwd).error()};
  auto found = repo::discover_repo(cwd->value_or(fallback_dir()));
  if (!found) return outside_repo(std::move(found).error(), "disable");
  const repo::RepoLocation& repo = *found;

  auto hooks = git_hooks::hooks_dir(repo);
  if (!hooks) return CommandFailure{std::move(hooks).error()};
  stdio::write_stderr("quorvel-code: uninstalling git hooks in " + hooks->path.string() + "\n");
  // A failure to remove the hooks stops disable before the agent settings and the registry are
  // touched.
  auto removed = git_hooks::uninstall_all(*hooks);
  if (!removed) return CommandFailure{std::move(removed).error()};
  for (const auto& r : *removed) stdio::write_stderr("  " + r.name + ": " + std::string(git_hooks::removal_text(r.removal)) + "\n");

  const fs::path top(repo.toplevel);
  struct Removal {
    const char* agent;
    const char* scope;
    std::function<Result<agent_settings::SettingsChange>()> run;
  };
  // Only the repository-scoped settings are undone; user-scope hooks from `install` stay.
  const Removal removals[] = {
      {"Claude", "project", [&] { return agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::project, top); }},
      {"Claude", "local", [&] { return agent_settings::remove_claude_hooks(agent_settings::ClaudeScope::local, top); }},
      {"Codex", "project", [&] { return agent_settings::remove_codex_hooks(agent_settings::CodexScope::project, top); }},
  };
  for (const auto& r : removals) {
    auto change = r.run();
    // The first failing removal ends the command, and the removals after it are not tried.
    if (!change) return CommandFailure{std::move(change).error()};
    if (change->changed) {
      stdio::write_stderr("quorvel-code: " + std::string(r.agent) + " hook removed (scope=" + r.scope + ") \xE2\x86\x90 " +
                   change->path.string() + "\n");
    }
  }

  if (!registry_usable()) return 0;
  state::QuorvelState st = state::load();
  const std::string normalized = state::normalize_repo_path(repo.toplevel);
  // Removes only the normalized path; a registry that does not hold it is neither saved nor
  // reported.
  const auto entry = std::find(st.enabledRepos.begin(), st.enabledRepos.end(), normalized);
  if (entry != st.enabledRepos.end()) {
    st.enabledRepos.erase(entry);
    if (auto saved = state::save(st); !saved) {
      stdio::write_stderr("quorvel-code: warning: could not persist registry (" + saved.error().chain() + ")\n");
    } else {
      stdio::write_stderr("quorvel-code: unregistered " + repo.toplevel + " from retrieval registry\n");
    }
  }
  return 0;
}

}  // namespace cli
