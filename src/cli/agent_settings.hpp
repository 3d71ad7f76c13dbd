// The agents' settings documents (Claude Code settings.json and
// settings.local.json, Codex hooks.json): putting this program's hook items
// in and taking them out, without touching anything else in them. An item is
// recognised as ours by its command text; a document is rewritten only when
// its JSON value changed, and one that is not valid JSON never is.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace install {

enum class ClaudeScope { project, local, user };
enum class CodexScope { project, user };

// Which file an operation edited, and whether it wrote it.
struct SettingsChange {
  std::filesystem::path path;
  bool changed = false;
};

// <root>/.claude/settings.json, <root>/.claude/settings.local.json or
// <home>/.claude/settings.json (relative without a home directory).
std::filesystem::path claude_settings_path(ClaudeScope scope, const std::filesystem::path& repo_root);
// <root>/.codex/hooks.json or <home>/.codex/hooks.json.
std::filesystem::path codex_hooks_path(CodexScope scope, const std::filesystem::path& repo_root);

// The document's JSON value: an empty object for a missing or blank file;
// an error for an unreadable file or text that is not JSON.
support::Result<json::Value> read_json_object(const std::filesystem::path& path);
// Pretty-printed with a final line feed, through a sibling temporary file
// and a rename. A symbolic link is written through to its target, and a
// replaced file keeps its mode.
support::Status write_settings_atomic(const std::filesystem::path& path, const json::Value& value);

// Whether a hook item's command is one of ours: it names this program and
// one of its hook subcommands as a whole word, or the priming file.
bool is_our_hook_command(const json::Value& command);
// Whether word occurs in text with no ASCII word character on either side.
bool contains_word(std::string_view text, std::string_view word);

// '<program>' <subcommand>, and cat '<priming file>', quoted for the shell.
std::string hook_command_text(std::string_view program, std::string_view subcommand);
std::string priming_command_text(std::string_view priming_file);

// Puts exactly one fresh item of ours under the matcher, replacing our old
// ones. Fails, changing nothing, when the document's shape is not one it can
// edit (a root, `hooks` or `PostToolUse` of another JSON type).
support::Status upsert_post_tool_use_hook(json::Value& document, std::string_view matcher, std::string_view program,
                                          std::string_view subcommand);
// Take our items out (PostToolUse under one matcher; SessionStart under any)
// and drop the entries and keys left empty. True when an item or an entry
// went.
bool remove_post_tool_use_hooks(json::Value& document, std::string_view matcher);
bool remove_session_start_hooks(json::Value& document);

// The user-scope documents; both refuse to run without a home directory,
// rather than edit the settings below the current directory.
support::Result<SettingsChange> upsert_claude_hooks(std::string_view program, std::string_view priming_file);
support::Result<SettingsChange> upsert_codex_hooks(std::string_view program);
// Our items out of one scope's document; a missing file is left missing.
support::Result<SettingsChange> remove_claude_hooks(ClaudeScope scope, const std::filesystem::path& repo_root);
support::Result<SettingsChange> remove_codex_hooks(CodexScope scope, const std::filesystem::path& repo_root);

// Objects compare by key set and values, whatever the key order; numbers by
// kind and value.
bool same_json(const json::Value& a, const json::Value& b);

}  // namespace install
