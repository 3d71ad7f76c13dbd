// The agents' settings documents (Claude Code settings.json and
// settings.local.json, Codex hooks.json): putting this program's hook items
// in and taking them out, without touching anything else in them. An item is
// ours only when its command is, byte for byte, a form install writes; an
// entry goes only when our items were all it held. A document is rewritten
// only when its JSON value changed, numbers keep the text they were written
// in, and a document that is not valid JSON is never rewritten.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace agent_settings {

enum class ClaudeScope { project, local, user };
enum class CodexScope { project, user };

// Which file an operation edited, and whether it wrote it.
struct SettingsChange {
  std::filesystem::path path;
  bool changed = false;
};

// <root>/.claude/settings.json, <root>/.claude/settings.local.json or the
// settings.json of Claude Code's user directory (home::claude_config_dir).
support::Result<std::filesystem::path> claude_settings_path(ClaudeScope scope, const std::filesystem::path& repo_root);
// <root>/.codex/hooks.json or the hooks.json of Codex's home
// (home::codex_home).
support::Result<std::filesystem::path> codex_hooks_path(CodexScope scope, const std::filesystem::path& repo_root);

// The document's JSON value, numbers kept as written (json::Numbers): an
// empty object for a missing or blank file; an error for an unreadable file
// or text that is not JSON.
support::Result<json::Value> read_json_object(const std::filesystem::path& path);
// Pretty-printed with a final line feed, through a sibling temporary file
// and a rename. A symbolic link is written through to its target, and a
// replaced file keeps its mode.
support::Status write_settings_atomic(const std::filesystem::path& path, const json::Value& value);

// Whether a hook item's command is one of ours: exactly hook_command_text of
// a program whose file name is quorvel-code with claude-hook or codex-hook,
// or priming_command_text of a file named session-priming.json. The one
// rule install, uninstall, disable and the start-up steps go by.
bool is_our_hook_command(const json::Value& command);

// '<program>' <subcommand>, and cat '<priming file>', quoted for the shell.
std::string hook_command_text(std::string_view program, std::string_view subcommand);
std::string priming_command_text(std::string_view priming_file);

// Puts exactly one fresh item of ours under the matcher, replacing our old
// ones. Fails, changing nothing, when the document's shape is not one it can
// edit (a root, `hooks` or `PostToolUse` of another JSON type).
support::Status upsert_post_tool_use_hook(json::Value& document, std::string_view matcher, std::string_view program,
                                          std::string_view subcommand);
// Take our items out (PostToolUse under one matcher; SessionStart under any).
// An entry they leave empty goes when it holds no key but `matcher` and
// `hooks`; an event list left empty goes, and then an emptied `hooks`. The
// user's entries, empty or not, stay. True when an item went.
bool remove_post_tool_use_hooks(json::Value& document, std::string_view matcher);
bool remove_session_start_hooks(json::Value& document);

enum class Agent { claude, codex };
// Takes out, as the removals do, the event's items of ours (under the
// matcher, or under any) that install no longer writes there for the agent:
// an item it writes today, in the entry it writes it in, stays.
bool remove_retired_hooks(json::Value& document, Agent agent, std::string_view event,
                          std::optional<std::string_view> matcher);

// The user-scope documents; both refuse to run when the agent's directory
// cannot be found (home::claude_config_dir, home::codex_home), rather than
// edit the settings below the current directory.
support::Result<SettingsChange> upsert_claude_hooks(std::string_view program, std::string_view priming_file);
support::Result<SettingsChange> upsert_codex_hooks(std::string_view program);
// Our items out of one scope's document; a missing file is left missing.
support::Result<SettingsChange> remove_claude_hooks(ClaudeScope scope, const std::filesystem::path& repo_root);
support::Result<SettingsChange> remove_codex_hooks(CodexScope scope, const std::filesystem::path& repo_root);

// Objects compare by key set and values, whatever the key order; numbers by
// kind and value.
bool same_json(const json::Value& a, const json::Value& b);

}  // namespace agent_settings
