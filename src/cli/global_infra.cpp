#include "cli/global_infra.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <cstdio>
#include <functional>

#include "cli/agent_settings.hpp"
#include "support/assets.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/repo.hpp"
#include "support/state.hpp"
#include "support/text.hpp"

namespace global_infra {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kNoHome = "neither $HOME nor $USERPROFILE is set";

std::string pid_text() { return std::to_string(::getpid()); }

std::string_view trim_trailing_lf(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// A shell start-up file rewritten through "<name>.<old extension>.tmp-<pid>"
// and a rename; its mode is kept, and a link (a dotfile managed elsewhere) is
// written through to the file it names.
Status rewrite_shell_file(const fs::path& path, std::string_view content) {
  auto found = files::final_link_target(path);
  if (!found) return std::move(found).error();
  const fs::path& target = *found;
  const std::string old_extension = target.extension().empty() ? "" : target.extension().string().substr(1);
  return files::replace_file(target, content, files::with_extension(target, old_extension + ".tmp-" + pid_text()));
}

// The file as text: nullopt when it is missing; an error when it cannot be
// read or is not UTF-8.
Result<std::optional<std::string>> read_text_if_present(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::optional<std::string>();
  auto bytes = files::read_file(path);
  if (!bytes) return std::move(bytes).error();
  if (!text::is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(bytes).value());
}

Status install_script(const fs::path& script) {
  auto existing = files::read_file(script);
  if (!existing || *existing != shim_script()) {
    const fs::path temp = files::with_extension(script, "sh.tmp-" + pid_text());
    if (auto s = files::replace_file(script, shim_script(), temp, 0755); !s) return s;
  }
  ::chmod(script.c_str(), 0755);
  return {};
}

// rg and grep: links to the script, or two-line wrappers where no link can
// be made.
Status install_link(const fs::path& link, const fs::path& script) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    fs::path target = fs::read_symlink(link, ec);
    if (!ec && target.is_relative()) target = link.parent_path() / target;
    if (!ec && target == script) return {};
  }
  fs::remove(link, ec);
  fs::create_symlink(script, link, ec);
  if (!ec) return {};
  const std::string link_error = support::errno_text(ec.value());
  const std::string wrapper = "#!/usr/bin/env bash\nexec " + text::shell_quote(script.string()) + " \"$@\"\n";
  auto written = files::replace_file(link, wrapper, files::unique_temp_sibling(link), 0755);
  if (!written) return Error(link_error + " (fallback also failed: " + written.error().chain() + ")");
  if (::chmod(link.c_str(), 0755) != 0) return Error(support::errno_text(errno));
  return {};
}

// The block in ~/.zshenv brought to this version's text, or added when
// `add` is true; a file without the block is otherwise left alone.
Status install_zshenv_block(const fs::path& zshenv, bool add) {
  auto existing = read_text_if_present(zshenv);
  if (!existing) return {};  // unreadable for another reason than absence: left alone
  const std::string old = existing->value_or("");
  if (!add && old.find(kZshenvBegin) == std::string::npos) return {};
  const auto placed = place_marked_block(old, zshenv_block(), kZshenvBegin, kZshenvEnd);
  if (!placed || *placed == old) return {};
  return rewrite_shell_file(zshenv, *placed);
}

}  // namespace

std::string_view zshenv_block() { return trim_trailing_lf(assets::get("zshenv_block.zsh")); }

std::string_view shim_script() { return assets::get("rg_shim.sh"); }

// Adding puts "\n", the block and "\n" after the user's text (the block and
// "\n" alone in an empty file); cutting takes exactly that out again, so that
// install then uninstall gives back the user's bytes, a missing last line
// feed and blank lines included. The first line feed ends a last line that
// had none, or makes the empty line before the block.
std::optional<std::string> place_marked_block(std::string_view text, std::string_view block, std::string_view begin,
                                              std::string_view end) {
  const size_t b = text.find(begin);
  if (b == std::string_view::npos) {
    std::string out(text);
    if (!out.empty()) out += '\n';
    out.append(block);
    out += '\n';
    return out;
  }
  const size_t e = text.find(end, b + begin.size());
  if (e == std::string_view::npos) return std::nullopt;
  // An older block is replaced where it stands; every byte around it stays.
  std::string out(text.substr(0, b));
  out.append(block);
  out.append(text.substr(e + end.size()));
  return out;
}

std::optional<std::string> cut_marked_block(std::string_view text, std::string_view begin, std::string_view end) {
  const size_t b = text.find(begin);
  if (b == std::string_view::npos) return std::nullopt;
  const size_t e = text.find(end, b + begin.size());
  if (e == std::string_view::npos) return std::nullopt;
  std::string_view head = text.substr(0, b);
  std::string_view tail = text.substr(e + end.size());
  if (head.ends_with('\n')) head.remove_suffix(1);
  if (tail.starts_with('\n')) tail.remove_prefix(1);
  return std::string(head) + std::string(tail);
}

Result<bool> remove_marked_block(const fs::path& path, std::string_view begin, std::string_view end) {
  auto existing = read_text_if_present(path);
  if (!existing || !existing->has_value()) return false;
  const auto cut = cut_marked_block(**existing, begin, end);
  if (!cut || *cut == **existing) return false;
  if (auto s = rewrite_shell_file(path, *cut); !s) return std::move(s).error();
  return true;
}

Status install_shell_shim() {
  const auto home = home::home_dir();
  if (!home) return Error(std::string(kNoHome));
  const fs::path script = paths::shim_path("_shim.sh");
  if (auto s = paths::make_cache_dir(); !s) return s;
  if (auto s = files::create_dirs(script.parent_path()); !s) return s;
  if (auto s = install_script(script); !s) return s;
  for (const char* tool : {"rg", "grep"}) {
    if (auto s = install_link(paths::shim_path(tool), script); !s) return s;
  }
  if (auto s = install_zshenv_block(*home / ".zshenv", true); !s) return s;
  (void)remove_marked_block(*home / ".zshrc", kLegacyBegin, kLegacyEnd);
  (void)remove_marked_block(*home / ".bashrc", kLegacyBegin, kLegacyEnd);
  return {};
}

Status refresh_shell_shim() {
  const auto home = home::home_dir();
  if (!home) return Error(std::string(kNoHome));
  const fs::path script = paths::shim_path("_shim.sh");
  struct stat st{};
  if (script.is_absolute() && ::lstat(script.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto s = install_script(script); !s) return s;
  }
  return install_zshenv_block(*home / ".zshenv", false);
}

void remove_shell_shim() {
  const auto home = home::home_dir();
  std::error_code ec;
  if (home || paths::cache_dir().is_absolute()) {
    for (const char* name : {"rg", "grep", "_shim.sh"}) fs::remove(paths::shim_path(name), ec);
    fs::remove(paths::shim_path("_shim.sh").parent_path(), ec);  // only when empty
  }
  if (!home) return;
  (void)remove_marked_block(*home / ".zshrc", kLegacyBegin, kLegacyEnd);
  (void)remove_marked_block(*home / ".bashrc", kLegacyBegin, kLegacyEnd);
  (void)remove_marked_block(*home / ".zshenv", kZshenvBegin, kZshenvEnd);
}

namespace {

using Removal = std::function<void(json::Value&)>;

// Applies the removals to a settings document and writes it back when its
// value changed. A missing or unreadable file, and one that is not a JSON
// object, is left untouched without a word.
Status clean_settings(const fs::path& path, const std::vector<Removal>& removals) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto doc = agent_settings::read_json_object(path);
  if (!doc || !doc->is_object()) return {};
  const std::string before = json::dump(*doc);
  for (const auto& remove : removals) remove(*doc);
  if (json::dump(*doc) == before) return {};
  return agent_settings::write_settings_atomic(path, *doc);
}

std::optional<fs::path> home_or_none() { return home::home_dir(); }

Status no_home() { return Error(std::string(kNoHome) + "; skipping user-scope set-up"); }

void register_current_repo() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return;
  const std::string dir = text::is_valid_utf8(cwd.string()) ? cwd.string() : std::string();
  const auto found = repo::find_indexed_repo(dir);
  if (!found) return;
  state::QuorvelState st = state::load();
  if (state::add_repo(st, text::decode_lossy(found->string()))) (void)state::save(st);
}

}  // namespace

Result<fs::path> user_codex_hooks_path() {
  return agent_settings::codex_hooks_path(agent_settings::CodexScope::user, {});
}

Status sweep_stale_codex_sessionstart() {
  if (!home_or_none()) return no_home();
  // Only what install no longer writes: a start-up that runs again (its
  // state file lost) must not take out the items install put in since.
  const auto retired = [](agent_settings::Agent agent) {
    return [agent](json::Value& d) { agent_settings::remove_retired_hooks(d, agent, "SessionStart", std::nullopt); };
  };
  // An agent whose directory cannot be found has no document to clean.
  if (auto codex = user_codex_hooks_path()) {
    if (auto s = clean_settings(*codex, {retired(agent_settings::Agent::codex)}); !s) return s;
  }
  auto claude = agent_settings::claude_settings_path(agent_settings::ClaudeScope::user, {});
  if (!claude) return {};
  return clean_settings(*claude, {retired(agent_settings::Agent::claude)});
}

Status install_global_retrieval_infra() {
  if (!home_or_none()) return no_home();
  std::vector<Removal> retired;
  for (const char* matcher : {"Bash", "Grep", "Bash|Grep", "Grep|Bash"}) {
    retired.push_back(
        [matcher](json::Value& d) { agent_settings::remove_retired_hooks(d, agent_settings::Agent::codex, "PostToolUse", matcher); });
  }
  if (auto codex = user_codex_hooks_path()) {
    if (auto s = clean_settings(*codex, retired); !s) return s;
  }
  register_current_repo();
  if (auto s = install_shell_shim(); !s) {
    const std::string why = s.error().chain();
    std::fprintf(stderr,
                 "quorvel-code: warning: could not install global retrieval infra (%s); will retry on next "
                 "invocation\n",
                 why.c_str());
    // A failed step is what runs again in the next process.
    return Error("could not install global retrieval infra (" + why + ")");
  }
  return {};
}

Status install_opencode_integration() { return {}; }

}  // namespace global_infra
