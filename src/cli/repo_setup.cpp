#include "cli/repo_setup.hpp"

#include <algorithm>
#include <filesystem>

#include "account/connector.hpp"
#include "cli/build_command.hpp"
#include "cli/cli.hpp"
#include "cli/git_hooks.hpp"
#include "support/env.hpp"
#include "support/repo.hpp"
#include "support/state.hpp"
#include "support/stdio.hpp"
#include "support/text.hpp"

namespace cli {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

constexpr std::string_view kCompletionNote =
    "quorvel-code: enable complete (repo-scope). User/global hooks: run `quorvel-code install` once per user to drop "
    "the SessionStart hook + workload-topology skill into ~/.claude/ and ~/.codex/.\n";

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
  if (a.size() > flag.size() && a.starts_with(flag) && a[flag.size()] == '=') {
    option = a.substr(flag.size() + 1);
    return true;
  }
  return false;
}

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

// What to do when git runs the hooks from a directory another tool manages.
std::string managed_elsewhere_warning(const git_hooks::HooksDir& dir, const repo::RepoLocation& repo,
                                      std::string_view program) {
  return "quorvel-code: warning: git runs this repository's hooks from " + dir.path.string() +
         " (core.hooksPath), which is not quorvel-code's to write; git hooks not installed. To keep the index "
         "current, run " +
         text::shell_quote(program) + " build --repo-path " + text::shell_quote(repo.toplevel) + " --out-dir " +
         text::shell_quote((repo.git_dir / "quorvel-code").string()) +
         " from its post-merge, post-checkout and post-rewrite hooks.\n";
}

}  // namespace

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

Result<int> cmd_enable(const std::vector<std::string>& args) {
  auto parsed = parse_enable_args(args);
  if (!parsed) return std::move(parsed).error();
  const EnableArgs& opts = *parsed;

  if (!logged_in()) {
    write_stderr("quorvel-code: `enable` requires you to be logged in.\n");
    write_stderr("  Run: quorvel login\n");
    return 1;
  }
  const std::string dir = opts.cwd ? *opts.cwd : fallback_dir();
  auto found = repo::discover_repo(dir);
  if (!found) {
    write_stderr("quorvel-code: " + found.error().chain() + "\n");
    write_stderr("  'enable' must be run from inside a git repo.\n");
    return 2;
  }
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
  for (const auto& s : scopes) {
    if (!s.value || s.value->empty()) continue;
    if (std::find(s.valid.begin(), s.valid.end(), *s.value) == s.valid.end()) {
      return Error("invalid " + std::string(s.flag) + ": " + *s.value + " (expected " + s.expected + ")");
    }
  }
  for (const auto& s : scopes) {
    if (!s.value || s.value->empty() || *s.value == "none") continue;
    write_stderr("quorvel-code: warning: " + std::string(s.flag) + "=" + *s.value +
                 " no longer affects `enable` \xE2\x80\x94 agent hooks are installed at user scope by `quorvel-code "
                 "install` instead. Run `quorvel-code install --target " +
                 s.target +
                 "` once per user; `enable` only sets up per-repo git hooks + initial index build.\n");
  }

  auto hooks = git_hooks::hooks_dir(repo);
  if (!hooks) return std::move(hooks).error();
  write_stderr("quorvel-code: installing git hooks in " + hooks->path.string() + "\n");
  if (!hooks->ours) {
    write_stderr(managed_elsewhere_warning(*hooks, repo, program));
  } else {
    auto results = git_hooks::install_all(*hooks, program);
    if (!results) return std::move(results).error();
    for (const auto& r : *results) write_stderr(hook_line(r));
  }

  state::QuorvelState st = state::load();
  if (state::add_repo(st, repo.toplevel)) {
    if (auto saved = state::save(st); !saved) {
      write_stderr("quorvel-code: warning: could not persist registry (" + saved.error().chain() + ")\n");
    } else {
      write_stderr("quorvel-code: registered " + repo.toplevel + " in retrieval registry\n");
    }
  }

  if (opts.skip_initial_build) {
    write_stderr("quorvel-code: skipping initial build (will run on next post-merge hook).\n");
    write_stderr(kCompletionNote);
    return 0;
  }
  write_stderr("quorvel-code: running initial build...\n");
  const fs::path index_dir = repo.git_dir / "quorvel-code";
  std::error_code ec;
  fs::create_directories(index_dir, ec);
  const auto built = cmd_build({"--repo-path", repo.toplevel, "--out-dir", index_dir.string()});
  if (!built) {
    write_stderr("quorvel-code: enable finished but initial build failed: " + built.error().chain() + "\n");
    write_stderr("  Re-run 'quorvel-code build' once the issue is resolved.\n");
    return 1;
  }
  write_stderr(kCompletionNote);
  return 0;
}

}  // namespace cli
