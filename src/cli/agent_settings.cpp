/*
 * Adds, replaces and removes this program's own command items in an agent's JSON hook settings,
 * leaving every other part of the document as it was. A document is read with read_json_object and
 * its shape is checked by unusable_shape. It is then edited in memory by place_item or
 * remove_own_items, which recognise our items only through own_command and drop entries they
 * emptied through drop_emptied. The upserts compare the edited value with the one read (same_json)
 * and write only on a difference, through write_settings_atomic; the removals write only when an
 * item went. kPlaces records where install puts each command today, so remove_retired_hooks can
 * take out the rest.
 */
#include "cli/agent_settings.hpp"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "support/home.hpp"
#include "support/paths.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace agent_settings {

namespace fs = std::filesystem;
using support::Error;
using support::Result;
using support::Status;

namespace {

constexpr std::string_view kPostToolUse = "PostToolUse";
constexpr std::string_view kSessionStart = "SessionStart";
// The matchers our PostToolUse item goes under. matcher_is compares them exactly, so an entry
// under "Grep" or "Bash|Grep" counts as a different place.
constexpr std::string_view kClaudeMatcher = "Grep|Bash";
constexpr std::string_view kCodexMatcher = "Bash";

// Why the user's settings cannot be found, as the user-scope operations
// fail: rather than edit settings below the current directory.
Error not_editing(const Error& why) { return Error("quorvel-code: " + why.chain() + "; not editing user-level settings"); }

// True when stat succeeds, following symbolic links, so a dangling link counts as absent.
// read_json_object, finish_upsert and the removals use it as the test for whether the file exists.
bool metadata_readable(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// The commands install writes, by what they run.
enum class OwnCommand { none, claude_hook, codex_hook, priming };

// Where install writes each of them today.
struct Place {
  Agent agent;
  std::string_view event;
  std::string_view matcher;
  OwnCommand command;
};
// Read only by is_current. An item is current only when its agent, event and command kind,
// together with the entry's exact matcher, match one row. A priming item is therefore current only
// in the claude agent's SessionStart entry with the empty matcher.
constexpr Place kPlaces[] = {
    {Agent::claude, kPostToolUse, kClaudeMatcher, OwnCommand::claude_hook},
    {Agent::claude, kSessionStart, "", OwnCommand::priming},
    {Agent::codex, kPostToolUse, kCodexMatcher, OwnCommand::codex_hook},
};

// The word at the start of s quoted as text::shell_quote quotes it, unquoted;
// s is left with what follows. nullopt when s does not start with one.
std::optional<std::string> take_quoted_word(std::string_view& s) {
  // For s = 'it'\''s' x: the first closing quote is at index 3, so "it" is appended. The four
  // bytes '\'' then add one quote and scanning resumes at index 7. The quote at 8 closes the word
  // "it's", and s becomes " x".
  if (!s.starts_with('\'')) return std::nullopt;
  std::string word;
  for (size_t from = 1;;) {
    const size_t quote = s.find('\'', from);
    // An unterminated quote is not a word, so a command that has one is not ours.
    if (quote == std::string_view::npos) return std::nullopt;
    word.append(s.substr(from, quote - from));
    if (s.substr(quote, 4) == "'\\''") {
      word += '\'';
      from = quote + 4;
      continue;
    }
    s.remove_prefix(quote + 1);
    return word;
  }
}

// The text after the last '/', or the whole path when there is none; it lets our program and
// priming file be recognised in any directory.
std::string_view file_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Which of install's commands this is, compared byte for byte with the
// texts hook_command_text and priming_command_text give.
OwnCommand own_command(const json::Value& command) {
  if (!command.is_string()) return OwnCommand::none;
  std::string_view text = command.get_ref<const std::string&>();
  // The priming form is cat, one space, then exactly one quoted word and nothing after it. A
  // redirection, an unquoted path or a name such as session-priming.json.bak makes the item the
  // user's.
  if (text.starts_with("cat ")) {
    text.remove_prefix(4);
    const auto file = take_quoted_word(text);
    return file && text.empty() && file_name(*file) == "session-priming.json" ? OwnCommand::priming
                                                                                : OwnCommand::none;
  }
  // The hook form is a quoted program, exactly one space, then the subcommand with nothing after
  // it. Two spaces, a trailing space, a plural subcommand or a chained "; exit 0" all fail to
  // match.
  const auto program = take_quoted_word(text);
  if (!program || file_name(*program) != "quorvel-code") return OwnCommand::none;
  if (text == " claude-hook") return OwnCommand::claude_hook;
  if (text == " codex-hook") return OwnCommand::codex_hook;
  return OwnCommand::none;
}

// An item that is not an object or has no command, such as a bare 7 in a hooks list, is never
// ours.
OwnCommand item_command(const json::Value& item) {
  if (!item.is_object()) return OwnCommand::none;
  const auto it = item.find("command");
  return it == item.end() ? OwnCommand::none : own_command(*it);
}

// Keys go in as type, command, timeout, and the written document keeps that order, as the expected
// test output shows.
json::Value command_item(std::string command, int timeout) {
  json::Value item = json::Value::object();
  item["type"] = "command";
  item["command"] = std::move(command);
  item["timeout"] = timeout;
  return item;
}

bool matcher_is(const json::Value& entry, std::string_view matcher) {
  const auto it = entry.find("matcher");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == matcher;
}

// Entries without a hooks array, and strings or numbers in the list, are skipped by place_item and
// remove_own_items, so they stay exactly as they were.
bool has_hook_array(const json::Value& entry) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("hooks");
  return it != entry.end() && it->is_array();
}

// Whether install writes this item in this entry today.
bool is_current(Agent agent, std::string_view event, const json::Value& entry, OwnCommand command) {
  for (const Place& place : kPlaces) {
    if (place.agent == agent && place.event == event && place.command == command && matcher_is(entry, place.matcher)) {
      return true;
    }
  }
  return false;
}

// Takes the items of ours that `picks` chooses out of the entry; true when
// one went.
bool take_items(json::Value& entry, const std::function<bool(OwnCommand)>& picks) {
  // Precondition: the entry passed has_hook_array. The array is rebuilt in order from the kept
  // items, so the user's items keep their relative order and leave no gaps.
  json::Value kept = json::Value::array();
  bool took = false;
  for (auto& item : entry["hooks"]) {
    const OwnCommand command = item_command(item);
    if (command != OwnCommand::none && picks(command)) {
      took = true;
    } else {
      kept.push_back(std::move(item));
    }
  }
  entry["hooks"] = std::move(kept);
  return took;
}

// Drops the entries at the indices (ascending) that hold nothing of the
// user's: no key but `matcher` and `hooks`, and no items.
void drop_emptied(json::Value& list, const std::vector<size_t>& emptied) {
  // The indices are walked from the back, so each erase leaves the indices still to visit valid.
  for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) {
    const json::Value& entry = list[*it];
    // An entry with any other key, such as a "note", keeps its empty hooks array, because that key
    // is the user's.
    bool only_ours = entry["hooks"].empty();
    for (auto member = entry.begin(); member != entry.end(); ++member) {
      if (member.key() != "matcher" && member.key() != "hooks") only_ours = false;
    }
    if (only_ours) list.erase(*it);
  }
}

// Deletes a key; the object's last key takes its place.
void remove_key_moving_last(json::Value& object, std::string_view key) {
  // Example: for keys hooks, model, permissions, removing hooks gives permissions, model. The last
  // key moves into the vacated slot and the others keep their places.
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  size_t at = keys.size();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) at = i;
  }
  // Absent key: the object is left unchanged.
  if (at == keys.size()) return;
  if (at + 1 < keys.size()) {
    keys[at] = keys.back();
  }
  keys.pop_back();
  json::Value rebuilt = json::Value::object();
  // The object is rebuilt because its key order is the order it is written in.
  for (const auto& k : keys) rebuilt[k] = std::move(object[k]);
  object = std::move(rebuilt);
}

// Why the document cannot take our items under these events, if it cannot.
std::optional<std::string> unusable_shape(const json::Value& document, std::initializer_list<std::string_view> events) {
  // A missing hooks key or event list is accepted, because event_list creates them; only a present
  // value of the wrong type refuses. Only the named events are checked, so a malformed list under
  // another event is left alone.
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
  // Relies on unusable_shape having passed, so null here can only mean absent. It becomes an empty
  // object or array, which is how a first install creates both levels.
  json::Value& hooks = document["hooks"];
  if (hooks.is_null()) hooks = json::Value::object();
  json::Value& list = hooks[std::string(event)];
  if (list.is_null()) list = json::Value::array();
  return list;
}

// Takes the items of ours that `picks` chooses (by entry and command) out of
// the event's entries; an entry, list and `hooks` left empty go as the
// header says. True when an item went.
bool remove_own_items(json::Value& document, std::string_view event,
                      const std::function<bool(const json::Value& entry, OwnCommand)>& picks) {
  // A document shaped so that it cannot hold our items counts as having nothing to remove, so
  // removal never fails on it; [1,2] is an example.
  if (!document.is_object() || !document.contains("hooks")) return false;
  json::Value& hooks = document["hooks"];
  const std::string event_key(event);
  if (!hooks.is_object() || !hooks.contains(event_key)) return false;
  json::Value& list = hooks[event_key];
  if (!list.is_array()) return false;

  bool removed = false;
  std::vector<size_t> emptied;
  for (size_t i = 0; i < list.size(); ++i) {
    json::Value& entry = list[i];
    if (!has_hook_array(entry)) continue;
    // picks also sees the entry, so a caller can filter by matcher or by whether the item is
    // current in that entry.
    if (!take_items(entry, [&](OwnCommand command) { return picks(entry, command); })) continue;
    removed = true;
    if (entry["hooks"].empty()) emptied.push_back(i);
  }
  // When nothing was removed, even an already empty list is left in place.
  if (!removed) return false;
  drop_emptied(list, emptied);
  // An event list emptied here goes, then hooks if that leaves it empty; in each case the last key
  // takes the vacated slot.
  if (list.empty()) {
    remove_key_moving_last(hooks, event);
    if (hooks.empty()) remove_key_moving_last(document, "hooks");
  }
  return true;
}

// Puts the item into the first entry under the matcher that holds items of
// ours, in their place, or else into an entry of its own at the end; our
// other items under the matcher (under any matcher with sweep_others) go.
void place_item(json::Value& list, std::string_view matcher, const json::Value& item, bool sweep_others) {
  // The fresh item is appended after the user items that remain in the entry, so an old item of
  // ours that stood before a user item ends up behind it.
  bool placed = false;
  std::vector<size_t> emptied;
  for (size_t i = 0; i < list.size(); ++i) {
    json::Value& entry = list[i];
    if (!has_hook_array(entry)) continue;
    const bool at_place = matcher_is(entry, matcher);
    // With sweep_others, entries under other matchers lose our items but never receive the new
    // one. Our priming item in a user's "startup" entry therefore moves to an entry of its own.
    if (!at_place && !sweep_others) continue;
    if (!take_items(entry, [](OwnCommand) { return true; })) continue;
    if (at_place && !placed) {
      entry["hooks"].push_back(item);
      placed = true;
    }
    if (entry["hooks"].empty()) emptied.push_back(i);
  }
  drop_emptied(list, emptied);
  // When no entry under the matcher held our items, a new entry {matcher, hooks:[item]} goes at
  // the end, even if a user entry with the same matcher exists.
  if (placed) return;
  json::Value entry = json::Value::object();
  entry["matcher"] = std::string(matcher);
  entry["hooks"] = json::Value::array({item});
  list.push_back(std::move(entry));
}

// Success always reports changed; a failure carries the path.
Result<SettingsChange> write_change(const fs::path& path, const json::Value& document) {
  if (auto s = write_settings_atomic(path, document); !s) {
    return Error("quorvel-code: write " + path.string() + ": " + s.error().chain());
  }
  return SettingsChange{path, true};
}

// Writes the edited document unless it equals what was read and the file
// exists.
Result<SettingsChange> finish_upsert(const fs::path& path, const json::Value& edited, const json::Value& as_read) {
  // A missing file reads as an empty object, so equal values alone do not show that the file holds
  // them. The stat check makes "unchanged" mean the file is there.
  if (same_json(edited, as_read) && metadata_readable(path)) return SettingsChange{path, false};
  return write_change(path, edited);
}

}  // namespace

// The project and local scopes use only repo_root; the user scope ignores it and fails whenever
// home::claude_config_dir fails.
Result<fs::path> claude_settings_path(ClaudeScope scope, const fs::path& repo_root) {
  switch (scope) {
    case ClaudeScope::project: return repo_root / ".claude" / "settings.json";
    case ClaudeScope::local: return repo_root / ".claude" / "settings.local.json";
    case ClaudeScope::user: break;
  }
  auto dir = home::claude_config_dir();
  if (!dir) return std::move(dir).error();
  return *dir / "settings.json";
}

Result<fs::path> codex_hooks_path(CodexScope scope, const fs::path& repo_root) {
  if (scope == CodexScope::project) return repo_root / ".codex" / "hooks.json";
  auto dir = home::codex_home();
  if (!dir) return std::move(dir).error();
  return *dir / "hooks.json";
}

Result<json::Value> read_json_object(const fs::path& path) {
  // A missing file reads as an empty object, so a first install creates it.
  if (!metadata_readable(path)) return json::Value::object();
  auto bytes = files::read_file(path);
  if (!bytes) return Error("quorvel-code: cannot read " + path.string() + ": " + bytes.error().chain());
  // UTF-8 is checked before parsing, so an invalid byte fails as unreadable rather than as invalid
  // JSON.
  if (!text::is_valid_utf8(*bytes)) {
    return Error("quorvel-code: cannot read " + path.string() + ": stream did not contain valid UTF-8");
  }
  std::string_view content = *bytes;
  // A leading UTF-8 byte-order mark is skipped; a file that holds only the mark then counts as
  // blank.
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  // as_written keeps each number's source text, so 1e400, 1.50 or a 30-digit integer are written
  // back unchanged.
  auto doc = json::parse(content, json::Numbers::as_written);
  if (doc) return std::move(doc->root);
  // Blankness is checked only after a failed parse. Any other parse failure, duplicate keys
  // included, refuses.
  if (text::is_blank(content)) return json::Value::object();
  return Error("quorvel-code: " + path.string() + " is not valid JSON; refusing to modify (" + doc.error().chain() +
               ")");
}

Status write_settings_atomic(const fs::path& path, const json::Value& value) {
  // Resolving the final link target first makes the rename replace the linked file rather than the
  // symbolic link.
  auto target = files::final_link_target(path);
  if (!target) return std::move(target).error();
  return paths::atomic_write(*target, json::dump_pretty(value) + "\n");
}

bool is_our_hook_command(const json::Value& command) { return own_command(command) != OwnCommand::none; }

// Only the program is quoted; the subcommand follows after one space verbatim, which is the form
// own_command expects.
std::string hook_command_text(std::string_view program, std::string_view subcommand) {
  return text::shell_quote(program) + " " + std::string(subcommand);
}

std::string priming_command_text(std::string_view priming_file) { return "cat " + text::shell_quote(priming_file); }

Status upsert_post_tool_use_hook(json::Value& document, std::string_view matcher, std::string_view program,
                                 std::string_view subcommand) {
  // The shape is checked before anything is created, so a refused document stays unchanged.
  if (auto why = unusable_shape(document, {kPostToolUse})) return Error(*why);
  // sweep_others is false, so our items under other matchers stay for remove_retired_hooks to
  // judge.
  place_item(event_list(document, kPostToolUse), matcher, command_item(hook_command_text(program, subcommand), 30),
             false);
  return {};
}

// Every kind of our item under exactly this matcher goes, whatever its command.
bool remove_post_tool_use_hooks(json::Value& document, std::string_view matcher) {
  return remove_own_items(document, kPostToolUse,
                          [&](const json::Value& entry, OwnCommand) { return matcher_is(entry, matcher); });
}

bool remove_session_start_hooks(json::Value& document) {
  return remove_own_items(document, kSessionStart, [](const json::Value&, OwnCommand) { return true; });
}

bool remove_retired_hooks(json::Value& document, Agent agent, std::string_view event,
                          std::optional<std::string_view> matcher) {
  return remove_own_items(document, event, [&](const json::Value& entry, OwnCommand command) {
    // Without a matcher, every entry of the event qualifies. An item stays only when a kPlaces row
    // matches its agent, event, command and this entry's matcher.
    return (!matcher || matcher_is(entry, *matcher)) && !is_current(agent, event, entry, command);
  });
}

Result<SettingsChange> upsert_claude_hooks(std::string_view program, std::string_view priming_file) {
  auto found = claude_settings_path(ClaudeScope::user, {});
  if (!found) return not_editing(found.error());
  const fs::path& path = *found;
  auto read = read_json_object(path);
  if (!read) return std::move(read).error();
  json::Value document = *read;
  // Both events are checked first, so a bad SessionStart refuses before PostToolUse is touched.
  if (auto why = unusable_shape(document, {kPostToolUse, kSessionStart})) return refusal(path, *why);
  if (auto s = upsert_post_tool_use_hook(document, kClaudeMatcher, program, "claude-hook"); !s) {
    return refusal(path, s.error().chain());
  }
  // No kPlaces row puts a claude PostToolUse item under "Grep", so every item of ours under that
  // matcher goes.
  remove_retired_hooks(document, Agent::claude, kPostToolUse, "Grep");
  // The priming item goes under the empty matcher with timeout 10; sweep_others takes our items
  // out of every other SessionStart entry.
  place_item(event_list(document, kSessionStart), "", command_item(priming_command_text(priming_file), 10), true);
  // The comparison is with the unedited copy, so a second run, or the same value in another
  // layout, writes nothing.
  return finish_upsert(path, document, *read);
}

Result<SettingsChange> upsert_codex_hooks(std::string_view program) {
  auto found = codex_hooks_path(CodexScope::user, {});
  if (!found) return not_editing(found.error());
  const fs::path& path = *found;
  auto read = read_json_object(path);
  if (!read) return std::move(read).error();
  json::Value document = *read;
  if (auto s = upsert_post_tool_use_hook(document, kCodexMatcher, program, "codex-hook"); !s) {
    return refusal(path, s.error().chain());
  }
  // kPlaces lists nothing under SessionStart for codex, so every one of our items there goes.
  remove_retired_hooks(document, Agent::codex, kSessionStart, std::nullopt);
  return finish_upsert(path, document, *read);
}

Result<SettingsChange> remove_claude_hooks(ClaudeScope scope, const fs::path& repo_root) {
  auto found = claude_settings_path(scope, repo_root);
  if (!found) return not_editing(found.error());
  const fs::path& path = *found;
  // A missing file is reported unchanged without being read or created.
  if (!metadata_readable(path)) return SettingsChange{path, false};
  auto document = read_json_object(path);
  if (!document) return std::move(document).error();
  // The current matcher, the older Grep matcher, then SessionStart. Putting the call before ||
  // makes each removal run even after changed is true.
  bool changed = remove_post_tool_use_hooks(*document, kClaudeMatcher);
  changed = remove_post_tool_use_hooks(*document, "Grep") || changed;
  changed = remove_session_start_hooks(*document) || changed;
  // Only an actual removal writes, so the file's bytes stay when nothing of ours was there.
  if (!changed) return SettingsChange{path, false};
  return write_change(path, *document);
}

Result<SettingsChange> remove_codex_hooks(CodexScope scope, const fs::path& repo_root) {
  auto found = codex_hooks_path(scope, repo_root);
  if (!found) return not_editing(found.error());
  const fs::path& path = *found;
  if (!metadata_readable(path)) return SettingsChange{path, false};
  auto document = read_json_object(path);
  if (!document) return std::move(document).error();
  // Codex removal looks under only its current matcher and SessionStart.
  bool changed = remove_post_tool_use_hooks(*document, kCodexMatcher);
  changed = remove_session_start_hooks(*document) || changed;
  if (!changed) return SettingsChange{path, false};
  return write_change(path, *document);
}

// Integers parsed as signed and as unsigned compare by value, so parsed 30 equals json::Value(30).
// A negative signed value never equals an unsigned one, so -1 differs from the all-ones 64-bit
// unsigned value.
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
  // Otherwise, different types never compare equal, so 30 and 30.0 differ.
  if (a.type() != b.type()) return false;
  // Objects compare by key set and values, ignoring key order; arrays compare element by element
  // in order.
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

}  // namespace agent_settings
