// Codex runs a hook of hooks.json only once the user has trusted it: config.toml
// then holds a table [hooks.state."<hooks.json path>:<event>:<group>:<item>"]
// whose trusted_hash is "sha256:" and the SHA-256 of the hook's identity,
// the compact JSON (keys sorted) of {"event_name", "hooks": [the item with
// Codex's defaults filled in], "matcher"}. A hook whose hash differs from the
// recorded one counts as modified and is skipped too. install records the
// trust for the hook it wrote itself, so that the hook runs at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace codex_trust {

struct CodexHookTrust {
  std::string key;           // "<hooks.json path>:post_tool_use:<group>:<item>"
  std::string trusted_hash;  // "sha256:<64 hex digits>"
};

// The hash Codex records for a command item (timeout in seconds: Codex's
// default is 600; async false; no status message).
support::Result<std::string> codex_hook_hash(std::string_view event_name, const std::optional<std::string>& matcher,
                                             std::string_view command, uint64_t timeout_sec);

// The trust entries of the PostToolUse items of a hooks.json document whose
// command is exactly `command` (or, in the second form, one that is_ours
// accepts), with their places in the document. Only items in the shape
// install writes (type, command, timeout) count.
support::Result<std::vector<CodexHookTrust>> codex_trust_entries(const json::Value& hooks_document,
                                                                 const std::filesystem::path& hooks_path,
                                                                 std::string_view command);
support::Result<std::vector<CodexHookTrust>> codex_trust_entries(
    const json::Value& hooks_document, const std::filesystem::path& hooks_path,
    const std::function<bool(const std::string&)>& is_ours);

// config.toml's text with each entry's trusted_hash set: in the entry's
// table when the text has its header, else in a new table at the end.
std::string with_codex_hook_trust(std::string_view config_text, const std::vector<CodexHookTrust>& entries);

// config.toml's text without the trust of the entries, wherever it stands:
// a table of the same hooks file and event at any place whose trusted_hash
// is an entry's goes (the items before ours move ours to other places), or
// only that line when the table holds other keys too. Another hash is the
// user's and stays.
std::string without_codex_hook_trust(std::string_view config_text, const std::vector<CodexHookTrust>& entries);

// Records the trust of the items of the hooks.json at hooks_path (read as
// agent_settings reads the documents it edits) whose command is `command`
// in the config.toml at config_path (written through
// a sibling "config.toml.tmp-<pid>" only when its text changes). Returns
// whether the file was written.
support::Result<bool> upsert_codex_hook_trust(const std::filesystem::path& config_path,
                                              const std::filesystem::path& hooks_path, std::string_view command);

// Takes the entries' trust out of the config.toml at config_path, as
// without_codex_hook_trust does (a missing file is left missing). Returns
// whether the file was written.
support::Result<bool> remove_codex_hook_trust(const std::filesystem::path& config_path,
                                              const std::vector<CodexHookTrust>& entries);

// What the user does when the trust cannot be recorded: Codex asks at its
// next interactive start.
inline constexpr std::string_view kCodexTrustStep =
    "start codex and, where it says \"Hooks need review\", choose \"Trust all and continue\"";

}  // namespace codex_trust
