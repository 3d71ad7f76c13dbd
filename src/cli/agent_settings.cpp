#include "cli/agent_settings.hpp"

#include <sys/stat.h>

#include <optional>
#include <utility>
#include <vector>

#include "support/home.hpp"
#include "support/paths.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace install {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kPostToolUse = "PostToolUse";
constexpr std::string_view kSessionStart = "SessionStart";
constexpr std::string_view kNoHome = "neither $HOME nor $USERPROFILE is set; not editing user-level settings";

bool metadata_readable(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

json::Value command_item(std::string command, int timeout) {
  json::Value item = json::Value::object();
  item["type"] = "command";
  item["command"] = std::move(command);
  item["timeout"] = timeout;
  return item;
}

bool is_own_item(const json::Value& item) {
  if (!item.is_object()) return false;
  const auto it = item.find("command");
  return it != item.end() && is_our_hook_command(*it);
}

bool matcher_is(const json::Value& entry, std::string_view matcher) {
  const auto it = entry.find("matcher");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == matcher;
}

bool has_hook_array(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("hooks");
  return it != entry.end() && it->is_array();
}

// An entry's items split into ours and the others, each in order.
struct SplitItems {
  json::Value own = json::Value::array();
  json::Value other = json::Value::array();
};

SplitItems split_items(const json::Value& items) {
  SplitItems out;
  for (const auto& item : items) (is_own_item(item) ? out.own : out.other).push_back(item);
  return out;
}

// Keeps only the entries that are objects with a non-empty `hooks` array;
// true when some were dropped.
bool tidy(json::Value& list) {
  json::Value kept = json::Value::array();
  for (auto& entry : list) {
    if (has_hook_array(entry) && !entry["hooks"].empty()) kept.push_back(std::move(entry));
  }
  const bool dropped = kept.size() != list.size();
  list = std::move(kept);
  return dropped;
}

// Deletes a key; the object's last key takes its place.
void remove_key_moving_last(json::Value& object, std::string_view key) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  size_t at = keys.size();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) at = i;
  }
  if (at == keys.size()) return;
  if (at + 1 < keys.size()) {
    keys[at] = keys.back();
  }
  keys.pop_back();
  json::Value rebuilt = json::Value::object();
  for (const auto& k : keys) rebuilt[k] = std::move(object[k]);
  object = std::move(rebuilt);
}

// Why the document cannot take our items under these events, if it cannot.
std::optional<std::string> unusable_shape(const json::Value& document, std::initializer_list<std::string_view> events) {
  if (!document.is_object()) return "the top level is not a JSON object";
  const auto hooks = document.find("hooks");
  if (hooks == document.end()) return std::nullopt;
  if (!hooks->is_object()) return "`hooks` is not a JSON object";
  for (auto event : events) {
    const auto list = hooks->find(std::string(event));
    if (list != hooks->end() && !list->is_array()) return "`hooks." + std::string(event) + "` is not a JSON array";
  }
  return std::nullopt;
}

Error refusal(const fs::path& path, const std::string& why) {
  return Error("quorvel-code: " + path.string() + ": " + why + "; refusing to modify");
}

// The event's list, created (with `hooks`) when absent. The shape was checked.
json::Value& event_list(json::Value& document, std::string_view event) {
  json::Value& hooks = document["hooks"];
  if (hooks.is_null()) hooks = json::Value::object();
  json::Value& list = hooks[std::string(event)];
  if (list.is_null()) list = json::Value::array();
  return list;
}

// Our items out of the event's entries (those under the matcher, or all);
// emptied entries, list and `hooks` go. True when an item or entry went.
bool remove_own_items(json::Value& document, std::string_view event, std::optional<std::string_view> matcher) {
  if (!document.is_object() || !document.contains("hooks")) return false;
  json::Value& hooks = document["hooks"];
  const std::string event_key(event);
  if (!hooks.is_object() || !hooks.contains(event_key)) return false;
  json::Value& list = hooks[event_key];
  if (!list.is_array()) return false;

  bool removed = false;
  for (auto& entry : list) {
    if (!has_hook_array(entry)) continue;
    if (matcher && !matcher_is(entry, *matcher)) continue;
    SplitItems split = split_items(entry["hooks"]);
    if (split.own.empty()) continue;
    entry["hooks"] = std::move(split.other);
    removed = true;
  }
  const bool dropped = tidy(list);
  if (list.empty()) remove_key_moving_last(hooks, event);
  if (hooks.empty()) remove_key_moving_last(document, "hooks");
  return removed || dropped;
}

void upsert_session_start_item(json::Value& document, const std::string& priming_file) {
  json::Value item = command_item(priming_command_text(priming_file), 10);
  json::Value& list = event_list(document, kSessionStart);
  bool placed = false;
  for (auto& entry : list) {
    if (!has_hook_array(entry)) continue;
    SplitItems split = split_items(entry["hooks"]);
    if (split.own.empty()) continue;
    if (!placed) {
      entry["matcher"] = "";
      split.other.push_back(item);
      placed = true;
    }
    entry["hooks"] = std::move(split.other);
  }
  if (!placed) {
    json::Value entry = json::Value::object();
    entry["matcher"] = "";
    entry["hooks"] = json::Value::array({item});
    list.push_back(std::move(entry));
  }
  tidy(list);
}

Result<SettingsChange> write_change(const fs::path& path, const json::Value& document) {
  if (auto s = write_settings_atomic(path, document); !s) {
    return Error("quorvel-code: write " + path.string() + ": " + s.error().chain());
  }
  return SettingsChange{path, true};
}

// Writes the edited document unless it equals what was read and the file
// exists.
Result<SettingsChange> finish_upsert(const fs::path& path, const json::Value& edited, const json::Value& as_read) {
  if (same_json(edited, as_read) && metadata_readable(path)) return SettingsChange{path, false};
  return write_change(path, edited);
}

}  // namespace

fs::path claude_settings_path(ClaudeScope scope, const fs::path& repo_root) {
  switch (scope) {
    case ClaudeScope::project: return repo_root / ".claude" / "settings.json";
    case ClaudeScope::local: return repo_root / ".claude" / "settings.local.json";
    case ClaudeScope::user: break;
  }
  return home_dir().value_or(fs::path()) / ".claude" / "settings.json";
}

fs::path codex_hooks_path(CodexScope scope, const fs::path& repo_root) {
  if (scope == CodexScope::project) return repo_root / ".codex" / "hooks.json";
  return home_dir().value_or(fs::path()) / ".codex" / "hooks.json";
}

Result<json::Value> read_json_object(const fs::path& path) {
  if (!metadata_readable(path)) return json::Value::object();
  auto bytes = files::read_file(path);
  if (!bytes) return Error("quorvel-code: cannot read " + path.string() + ": " + bytes.error().chain());
  if (!text::is_valid_utf8(*bytes)) {
    return Error("quorvel-code: cannot read " + path.string() + ": stream did not contain valid UTF-8");
  }
  std::string_view content = *bytes;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  auto doc = json::parse(content);
  if (doc) return std::move(doc->root);
  if (text::is_blank(content)) return json::Value::object();
  return Error("quorvel-code: " + path.string() + " is not valid JSON; refusing to modify (" + doc.error().chain() +
               ")");
}

Status write_settings_atomic(const fs::path& path, const json::Value& value) {
  auto target = files::final_link_target(path);
  if (!target) return std::move(target).error();
  return paths::atomic_write(*target, json::dump_pretty(value) + "\n");
}

bool contains_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    const bool free_before = at == 0 || !is_word_byte(static_cast<unsigned char>(text[at - 1]));
    const bool free_after = end == text.size() || !is_word_byte(static_cast<unsigned char>(text[end]));
    if (free_before && free_after) return true;
  }
  return false;
}

bool is_our_hook_command(const json::Value& command) {
  if (!command.is_string()) return false;
  const std::string& text = command.get_ref<const std::string&>();
  if (text.find("session-priming.json") != std::string::npos) return true;
  if (text.find("quorvel-code") == std::string::npos) return false;
  return contains_word(text, "claude-hook") || contains_word(text, "codex-hook") ||
         contains_word(text, "opencode-hook");
}

std::string hook_command_text(std::string_view program, std::string_view subcommand) {
  return text::shell_quote(program) + " " + std::string(subcommand);
}

std::string priming_command_text(std::string_view priming_file) { return "cat " + text::shell_quote(priming_file); }

Status upsert_post_tool_use_hook(json::Value& document, std::string_view matcher, std::string_view program,
                                 std::string_view subcommand) {
  if (auto why = unusable_shape(document, {kPostToolUse})) return Error(*why);
  json::Value item = command_item(hook_command_text(program, subcommand), 30);
  json::Value& list = event_list(document, kPostToolUse);
  bool placed = false;
  for (auto& entry : list) {
    if (!has_hook_array(entry) || !matcher_is(entry, matcher)) continue;
    SplitItems split = split_items(entry["hooks"]);
    if (split.own.empty()) continue;
    if (!placed) {
      split.other.push_back(item);
      placed = true;
    }
    entry["hooks"] = std::move(split.other);
  }
  if (!placed) {
    json::Value entry = json::Value::object();
    entry["matcher"] = std::string(matcher);
    entry["hooks"] = json::Value::array({item});
    list.push_back(std::move(entry));
  }
  tidy(list);
  return {};
}

bool remove_post_tool_use_hooks(json::Value& document, std::string_view matcher) {
  return remove_own_items(document, kPostToolUse, matcher);
}

bool remove_session_start_hooks(json::Value& document) {
  return remove_own_items(document, kSessionStart, std::nullopt);
}

Result<SettingsChange> upsert_claude_hooks(std::string_view program, std::string_view priming_file) {
  if (!home_dir()) return Error("quorvel-code: " + std::string(kNoHome));
  const fs::path path = claude_settings_path(ClaudeScope::user, {});
  auto read = read_json_object(path);
  if (!read) return std::move(read).error();
  json::Value document = *read;
  if (auto why = unusable_shape(document, {kPostToolUse, kSessionStart})) return refusal(path, *why);
  if (auto s = upsert_post_tool_use_hook(document, "Grep|Bash", program, "claude-hook"); !s) {
    return refusal(path, s.error().chain());
  }
  remove_post_tool_use_hooks(document, "Grep");
  upsert_session_start_item(document, std::string(priming_file));
  return finish_upsert(path, document, *read);
}

Result<SettingsChange> upsert_codex_hooks(std::string_view program) {
  if (!home_dir()) return Error("quorvel-code: " + std::string(kNoHome));
  const fs::path path = codex_hooks_path(CodexScope::user, {});
  auto read = read_json_object(path);
  if (!read) return std::move(read).error();
  json::Value document = *read;
  if (auto s = upsert_post_tool_use_hook(document, "Bash", program, "codex-hook"); !s) {
    return refusal(path, s.error().chain());
  }
  remove_session_start_hooks(document);
  return finish_upsert(path, document, *read);
}

Result<SettingsChange> remove_claude_hooks(ClaudeScope scope, const fs::path& repo_root) {
  if (scope == ClaudeScope::user && !home_dir()) return Error("quorvel-code: " + std::string(kNoHome));
  const fs::path path = claude_settings_path(scope, repo_root);
  if (!metadata_readable(path)) return SettingsChange{path, false};
  auto document = read_json_object(path);
  if (!document) return std::move(document).error();
  bool changed = remove_post_tool_use_hooks(*document, "Grep|Bash");
  changed = remove_post_tool_use_hooks(*document, "Grep") || changed;
  changed = remove_session_start_hooks(*document) || changed;
  if (!changed) return SettingsChange{path, false};
  return write_change(path, *document);
}

Result<SettingsChange> remove_codex_hooks(CodexScope scope, const fs::path& repo_root) {
  if (scope == CodexScope::user && !home_dir()) return Error("quorvel-code: " + std::string(kNoHome));
  const fs::path path = codex_hooks_path(scope, repo_root);
  if (!metadata_readable(path)) return SettingsChange{path, false};
  auto document = read_json_object(path);
  if (!document) return std::move(document).error();
  bool changed = remove_post_tool_use_hooks(*document, "Bash");
  changed = remove_session_start_hooks(*document) || changed;
  if (!changed) return SettingsChange{path, false};
  return write_change(path, *document);
}

bool same_json(const json::Value& a, const json::Value& b) {
  using T = json::Value::value_t;
  const auto is_integer = [](const json::Value& v) {
    return v.type() == T::number_integer || v.type() == T::number_unsigned;
  };
  if (is_integer(a) && is_integer(b)) {
    if (a.type() == b.type()) return a == b;
    const json::Value& s = a.type() == T::number_integer ? a : b;
    const json::Value& u = a.type() == T::number_integer ? b : a;
    const int64_t sv = s.get<int64_t>();
    return sv >= 0 && static_cast<uint64_t>(sv) == u.get<uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      const auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace install
