/*
 * Adds or removes the quorvel-code MCP server entry in Claude Code's JSON state file and in
 * Codex's TOML config. It edits the file text in place, so the rest of the user's formatting keeps
 * its bytes. For JSON, the document is parsed once to check it and to read the current entry, and
 * then an offset walk (object_at) finds member positions for splicing text in or out. For TOML,
 * toml_scan items locate the [mcp_servers.quorvel-code] table. The with_ and without_ functions
 * turn text into an Edit, and apply_to_claude and apply_to_codex read the file, run one of them,
 * and write only when the outcome is written.
 */
#include "cli/mcp_registration.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "cli/agent_settings.hpp"
#include "cli/codex_config.hpp"
#include "cli/toml_scan.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace mcp_registration {

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

constexpr std::string_view kClaudeKey = "mcpServers";
constexpr std::string_view kCodexTable = "mcp_servers";
constexpr std::string_view kArgument = "mcp";

// Compares only the part after the last '/', so "/usr/local/bin/quorvel-code" and "quorvel-code"
// both match, while "quorvel-code.exe" does not.
bool is_our_program(std::string_view command) {
  const size_t slash = command.rfind('/');
  return (slash == std::string_view::npos ? command : command.substr(slash + 1)) == "quorvel-code";
}

// --- .claude.json, as text ---------------------------------------------------
//
// The text has been read as JSON already, so the walk over it below needs no
// checks: it only finds where each member of an object stands.

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_json_space(s[i])) ++i;
  return i;
}

// Given i at an opening quote, returns the index just past the closing quote; a backslash skips
// the next byte, so an escaped quote does not end the string.
size_t string_end(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] == '\\') ++i;
  }
  return i + 1;
}

// Strings end through string_end, and objects and arrays end by bracket counting that skips over
// strings, so brackets inside strings don't count. Scalars run up to the next space, comma or
// closing bracket.
size_t value_end(std::string_view s, size_t i) {
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // The opening bracket itself raises depth to 1, so its matching close drops depth to 0 and the
    // value ends one past it.
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  while (i < s.size() && !is_json_space(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

struct Member {
  std::string key;
  size_t begin = 0;  // the key's opening quote
  size_t value_begin = 0;
  size_t value_end = 0;
};

struct ObjectText {
  size_t open = 0;   // '{'
  size_t close = 0;  // '}'
  std::vector<Member> members;
};

// Records each member's decoded key and value offsets for the object whose '{' is at open, and
// leaves close at the matching '}'. It relies on the text having parsed as JSON already.
ObjectText object_at(std::string_view s, size_t open) {
  ObjectText object;
  object.open = open;
  size_t i = skip_space(s, open + 1);
  while (i < s.size() && s[i] != '}') {
    Member m;
    m.begin = i;
    const size_t key_end = string_end(s, i);
    // The key is decoded by the JSON parser, so a key written with escapes still compares equal to
    // the plain name.
    auto key = json::parse(s.substr(i, key_end - i));
    if (key && key->root.is_string()) m.key = key->root.get<std::string>();
    // Skips the space after the key, then the ':' itself, then the space before the value.
    i = skip_space(s, skip_space(s, key_end) + 1);  // past ':'
    m.value_begin = i;
    m.value_end = value_end(s, i);
    object.members.push_back(std::move(m));
    i = skip_space(s, m.value_end);
    if (i < s.size() && s[i] == ',') i = skip_space(s, i + 1);
  }
  object.close = i;
  return object;
}

const Member* find_member(const ObjectText& object, std::string_view key) {
  for (const Member& m : object.members) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// How the document is laid out: one indentation step (none when written
// compact), taken from the white space before the root's first member;
// JSON.stringify's two spaces for a document with no member to go by.
struct Layout {
  bool pretty = true;
  std::string step = "  ";
  std::string newline = "\n";
};

// For an object whose first member follows a newline and four spaces, step becomes four spaces. An
// object with no newline before its first member is compact. A carriage return just before that
// last newline selects CRLF.
Layout layout_of(std::string_view s, const ObjectText& root) {
  Layout layout;
  if (root.members.empty()) return layout;
  const std::string_view lead = s.substr(root.open + 1, root.members.front().begin - root.open - 1);
  const size_t nl = lead.rfind('\n');
  if (nl == std::string_view::npos) {
    layout.pretty = false;
    return layout;
  }
  // The root's first member sits at depth 1, so its indentation is exactly one step.
  layout.step = std::string(lead.substr(nl + 1));
  if (nl > 0 && lead[nl - 1] == '\r') layout.newline = "\r\n";
  return layout;
}

std::string repeated(const std::string& step, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += step;
  return out;
}

// The value as it would stand at the depth of an object's members.
std::string rendered(const json::Value& value, const Layout& layout, size_t depth) {
  if (!layout.pretty) return json::dump(value);
  const std::string pretty = json::dump_pretty(value);
  std::string out;
  size_t start = 0;
  // Re-indents the dump_pretty output by reading every two leading spaces as one level, and an odd
  // leftover space is kept. For example, with a tab step at depth 2, a line with four leading
  // spaces becomes a newline plus four tabs. The first line gets no indentation because it follows
  // the key.
  while (start <= pretty.size()) {
    size_t end = pretty.find('\n', start);
    if (end == std::string::npos) end = pretty.size();
    const std::string_view line = std::string_view(pretty).substr(start, end - start);
    size_t spaces = 0;
    while (spaces < line.size() && line[spaces] == ' ') ++spaces;
    if (start > 0) out += layout.newline + repeated(layout.step, depth + spaces / 2);
    out += line.substr(spaces - spaces % 2);
    start = end + 1;
  }
  return out;
}

// Writes the escaped key, a colon (with a space when pretty) and the value; depth is the member's
// own depth.
std::string member_text(std::string_view key, const json::Value& value, const Layout& layout, size_t depth) {
  std::string out;
  json::append_string(out, key);
  out += layout.pretty ? ": " : ":";
  return out + rendered(value, layout, depth);
}

// The text with the member added as the object's last.
std::string with_member(std::string_view s, const ObjectText& object, size_t depth, std::string_view key,
                        const json::Value& value, const Layout& layout) {
  // The new member sits one level deeper than its object.
  const std::string member = member_text(key, value, layout, depth + 1);
  std::string out(s);
  if (!object.members.empty()) {
    // The whitespace before the object's first member is reused as the separator, so the new
    // member lines up with the others. The comma, that whitespace and the member go right after
    // the last value, before any space that precedes '}'.
    const std::string_view between =
        s.substr(object.open + 1, object.members.front().begin - object.open - 1);
    out.insert(object.members.back().value_end, "," + std::string(between) + member);
    return out;
  }
  // An empty object gets the member on its own line, with the closing brace back at the object's
  // own depth; whatever stood between the braces is replaced.
  const std::string inside = layout.pretty ? layout.newline + repeated(layout.step, depth + 1) + member +
                                                 layout.newline + repeated(layout.step, depth)
                                           : member;
  out.replace(object.open + 1, object.close - object.open - 1, inside);
  return out;
}

// The text without the object's member at index, and the separator that
// went with it.
std::string without_member(std::string_view s, const ObjectText& object, size_t index) {
  std::string out(s);
  const auto& m = object.members;
  // With the only member gone, everything between the braces goes too, leaving {}.
  if (m.size() == 1) {
    out.erase(object.open + 1, object.close - object.open - 1);
  } else if (index > 0) {
    // A later member is cut from the end of the previous value through its own value, which takes
    // the preceding comma along; removing b from {"a":1, "b":2} leaves {"a":1}.
    out.erase(m[index - 1].value_end, m[index].value_end - m[index - 1].value_end);
  } else {
    // The first of several members is cut from its key up to the second member's key, taking its
    // comma and the space after it.
    out.erase(m[0].begin, m[1].begin - m[0].begin);
  }
  return out;
}

json::Value claude_entry(std::string_view program) {
  json::Value entry = json::Value::object();
  entry["type"] = "stdio";
  entry["command"] = std::string(program);
  entry["args"] = json::Value::array({std::string(kArgument)});
  entry["env"] = json::Value::object();
  return entry;
}

// Accepts only an object whose keys are drawn from type, command, args and env, with the values
// claude_entry writes. type must be "stdio" if present, env must be empty if present, and the
// command's base name must be ours. Both command and args must be there, and any other key makes
// the entry someone else's.
bool is_our_claude_entry(const json::Value& entry) {
  if (!entry.is_object()) return false;
  for (auto it = entry.begin(); it != entry.end(); ++it) {
    const json::Value& v = it.value();
    if (it.key() == "type") {
      if (v != "stdio") return false;
    } else if (it.key() == "command") {
      if (!v.is_string() || !is_our_program(v.get_ref<const std::string&>())) return false;
    } else if (it.key() == "args") {
      if (v != json::Value::array({std::string(kArgument)})) return false;
    } else if (it.key() == "env") {
      if (!v.is_object() || !v.empty()) return false;
    } else {
      return false;
    }
  }
  return entry.contains("command") && entry.contains("args");
}

// The document's text after a leading byte-order mark, read as JSON.
struct ClaudeDocument {
  std::string_view bom;
  std::string_view body;
  json::Value root;
};

Result<ClaudeDocument> read_claude_document(std::string_view text) {
  ClaudeDocument doc;
  doc.body = text::skip_bom(text);
  // bom is exactly the prefix that skip_bom removed, so callers can write it back unchanged.
  doc.bom = text.substr(0, text.size() - doc.body.size());
  // A blank body returns a null root, which callers treat as a file holding nothing.
  if (text::is_blank(doc.body)) return doc;
  auto parsed = json::parse(doc.body, json::Numbers::as_written);
  if (!parsed) return Error("not valid JSON (" + parsed.error().chain() + ")");
  if (!parsed->root.is_object()) return Error("the top level is not a JSON object");
  const auto servers = parsed->root.find(std::string(kClaudeKey));
  // A non-object mcpServers is refused here, so later object_at calls on its value always start at
  // a '{'.
  if (servers != parsed->root.end() && !servers->is_object()) return Error("`mcpServers` is not a JSON object");
  doc.root = std::move(parsed->root);
  return doc;
}

// --- config.toml, as text ------------------------------------------------------

using toml_scan::Item;
using toml_scan::ValueKind;

std::string dotted(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& segment : path) out += (out.empty() ? "" : ".") + segment;
  return out;
}

bool has_prefix(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// What the file holds of our server.
struct CodexEntry {
  const Item* header = nullptr;    // [mcp_servers.quorvel-code]
  std::vector<const Item*> keys;   // the table's own keys
  std::optional<std::string> elsewhere;  // how the name (or mcp_servers) is defined in another form
};

// Follows the current table from each header and joins it with each key's own path, so a dotted
// key under [mcp_servers] resolves to its full path. The first [mcp_servers.quorvel-code] table
// header becomes the entry, and the keys under it are collected. Any other definition of the name
// or of mcp_servers is recorded in elsewhere, and the first one found wins.
CodexEntry find_codex_entry(const std::vector<Item>& items) {
  const std::vector<std::string> servers{std::string(kCodexTable)};
  const std::vector<std::string> ours{std::string(kCodexTable), std::string(kServerName)};
  CodexEntry found;
  std::vector<std::string> table;
  const Item* current = nullptr;
  for (const Item& item : items) {
    if (toml_scan::is_header(item)) {
      table = item.path;
      current = &item;
      if (item.kind == Item::Kind::table && item.path == ours && found.header == nullptr) {
        found.header = &item;
      } else if (has_prefix(item.path, servers) && item.path.size() <= 2 && item.kind == Item::Kind::array_table) {
        if (!found.elsewhere) found.elsewhere = "an array of tables [[" + dotted(item.path) + "]]";
      } else if (has_prefix(item.path, ours) && item.path != ours) {
        if (!found.elsewhere) found.elsewhere = "a table [" + dotted(item.path) + "] inside it";
      }
      continue;
    }
    if (item.kind != Item::Kind::key_value) continue;
    std::vector<std::string> full = table;
    full.insert(full.end(), item.path.begin(), item.path.end());
    // Keys belong to the entry only while the current header is the one found, so keys under a
    // repeated [mcp_servers.quorvel-code] header fall to the checks below and mark elsewhere.
    if (current != nullptr && current == found.header) {
      found.keys.push_back(&item);
    } else if (has_prefix(full, ours) && !found.elsewhere) {
      found.elsewhere = "the key " + dotted(full);
    } else if (full == servers && !found.elsewhere) {
      // This is a key that is mcp_servers itself, such as an inline table assigned at the top
      // level.
      found.elsewhere = "an inline table mcp_servers";
    }
  }
  return found;
}

// A TOML string's value, for the kinds a command is written in.
std::optional<std::string> toml_string_value(std::string_view raw, ValueKind kind) {
  // A literal string has no escapes, so only its quotes are cut: 'a/b' gives a/b.
  if (kind == ValueKind::literal) return std::string(raw.substr(1, raw.size() - 2));
  if (kind != ValueKind::basic) return std::nullopt;
  // A basic string is decoded as a JSON string, and one the JSON parser rejects yields nullopt,
  // which counts as not ours.
  auto parsed = json::parse(raw);
  if (!parsed || !parsed->root.is_string()) return std::nullopt;
  return parsed->root.get<std::string>();
}

std::string_view value_text(std::string_view s, const Item& item) {
  return s.substr(item.value_begin, item.value_end - item.value_begin);
}

// Compares the text after dropping whitespace, so ["mcp"], [ 'mcp' ] and a form with a trailing
// comma all match, while a comment or any other element does not.
bool is_our_args(std::string_view raw) {
  std::string compact;
  for (char c : raw) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact += c;
  }
  return compact == "[\"mcp\"]" || compact == "['mcp']" || compact == "[\"mcp\",]" || compact == "['mcp',]";
}

// The table's command item when the table is ours: a command of ours, args
// ["mcp"] and no other key.
const Item* our_command(std::string_view s, const CodexEntry& entry) {
  const Item* command = nullptr;
  bool args = false;
  for (const Item* key : entry.keys) {
    if (key->path == std::vector<std::string>{"command"}) {
      const auto value = toml_string_value(value_text(s, *key), key->value_kind);
      if (!value || !is_our_program(*value)) return nullptr;
      command = key;
    } else if (key->path == std::vector<std::string>{"args"} && is_our_args(value_text(s, *key))) {
      args = true;
    } else {
      return nullptr;
    }
  }
  return args ? command : nullptr;
}

// Offsets of each line's start, the text's end last.
std::vector<size_t> line_starts(std::string_view s) {
  std::vector<size_t> starts{0};
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n') starts.push_back(i + 1);
  }
  starts.push_back(s.size());
  return starts;
}

// How many line endings ("\n" or "\r\n") end s, counting up to two.
size_t trailing_line_ends(std::string_view s, size_t& bytes) {
  size_t count = 0;
  bytes = 0;
  while (count < 2 && bytes < s.size() && s[s.size() - bytes - 1] == '\n') {
    ++bytes;
    if (bytes < s.size() && s[s.size() - bytes - 1] == '\r') ++bytes;
    ++count;
  }
  return count;
}

}  // namespace

// An empty file gets a fresh pretty document holding only the server. A file without mcpServers
// gets it as the root's last member. When mcpServers lacks our name, the entry is added inside it.
// An existing entry of ours is left alone when it is equal, and otherwise its value text is
// replaced.
Result<Edit> with_claude_server(std::string_view text, std::string_view program) {
  auto doc = read_claude_document(text);
  if (!doc) return std::move(doc).error();
  const json::Value entry = claude_entry(program);
  if (doc->root.is_null()) {
    json::Value root = json::Value::object();
    root[std::string(kClaudeKey)][std::string(kServerName)] = entry;
    // The byte-order mark is kept, and the new document ends with a newline.
    return Edit{Outcome::written, std::string(doc->bom) + json::dump_pretty(root) + "\n", ""};
  }
  const std::string_view s = doc->body;
  const ObjectText root = object_at(s, skip_space(s, 0));
  const Layout layout = layout_of(s, root);
  const Member* servers = find_member(root, kClaudeKey);
  std::string edited;
  if (servers == nullptr) {
    json::Value value = json::Value::object();
    value[std::string(kServerName)] = entry;
    edited = with_member(s, root, 0, kClaudeKey, value, layout);
  } else {
    const ObjectText listed = object_at(s, servers->value_begin);
    const Member* ours = find_member(listed, kServerName);
    if (ours == nullptr) {
      edited = with_member(s, listed, 1, kServerName, entry, layout);
    } else {
      const json::Value& current = doc->root[std::string(kClaudeKey)][std::string(kServerName)];
      if (!is_our_claude_entry(current)) {
        return Edit{Outcome::theirs, "", "mcpServers holds a server named quorvel-code of another kind"};
      }
      if (agent_settings::same_json(current, entry)) return Edit{};
      edited = std::string(s);
      // Only the value's text is swapped, so the key and everything around it keep their bytes;
      // depth 2 is the entry's place under the root and mcpServers.
      edited.replace(ours->value_begin, ours->value_end - ours->value_begin, rendered(entry, layout, 2));
    }
  }
  return Edit{Outcome::written, std::string(doc->bom) + edited, ""};
}

Result<Edit> without_claude_server(std::string_view text) {
  auto doc = read_claude_document(text);
  if (!doc) return std::move(doc).error();
  // A blank file, a missing mcpServers or a missing entry all return an empty Edit, meaning
  // nothing to write.
  if (doc->root.is_null()) return Edit{};
  const std::string_view s = doc->body;
  const ObjectText root = object_at(s, skip_space(s, 0));
  const Member* servers = find_member(root, kClaudeKey);
  if (servers == nullptr) return Edit{};
  const ObjectText listed = object_at(s, servers->value_begin);
  const Member* ours = find_member(listed, kServerName);
  if (ours == nullptr) return Edit{};
  if (!is_our_claude_entry(doc->root[std::string(kClaudeKey)][std::string(kServerName)])) {
    return Edit{Outcome::theirs, "", "mcpServers holds a server named quorvel-code of another kind"};
  }
  // An mcpServers left empty goes too, as it was before the server came.
  const std::string edited =
      listed.members.size() == 1
          ? without_member(s, root, static_cast<size_t>(servers - root.members.data()))
          : without_member(s, listed, static_cast<size_t>(ours - listed.members.data()));
  return Edit{Outcome::written, std::string(doc->bom) + edited, ""};
}

Result<Edit> with_codex_server(std::string_view file_text, std::string_view program) {
  const std::vector<Item> items = toml_scan::scan(file_text);
  for (const Item& item : items) {
    if (item.value_kind == ValueKind::unterminated) return Error("a value is left open (no closing quote or bracket)");
  }
  const CodexEntry entry = find_codex_entry(items);
  // A server defined in some other form is reported as theirs instead of adding a second,
  // conflicting definition.
  if (entry.elsewhere) {
    return Edit{Outcome::theirs, "", "the file defines the server's place as " + *entry.elsewhere};
  }
  const std::string command_value = toml_scan::basic_string(program);
  if (entry.header != nullptr) {
    const Item* command = our_command(file_text, entry);
    if (command == nullptr) {
      return Edit{Outcome::theirs, "", "[mcp_servers.quorvel-code] holds a server of another kind"};
    }
    // When the command already names this program, the empty Edit means nothing is written;
    // otherwise only the command value is replaced, with a basic string.
    if (toml_string_value(value_text(file_text, *command), command->value_kind) == std::string(program)) {
      return Edit{};
    }
    std::string edited(file_text);
    edited.replace(command->value_begin, command->value_end - command->value_begin, command_value);
    return Edit{Outcome::written, edited, ""};
  }
  const std::string_view body = text::skip_bom(file_text);
  // A single CRLF anywhere in the file makes the added lines use CRLF.
  const std::string nl = file_text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string table = "[mcp_servers." + std::string(kServerName) + "]" + nl + "command = " + command_value + nl +
                            "args = [\"" + std::string(kArgument) + "\"]";
  std::string edited(file_text);
  // A blank file, after any byte-order mark, keeps what it held and gets the table appended with a
  // final newline.
  if (text::is_blank(body)) return Edit{Outcome::written, edited + table + nl, ""};
  // After the last line, a blank line apart; a file that does not end its
  // last line keeps not ending it.
  if (body.ends_with('\n')) return Edit{Outcome::written, edited + nl + table + nl, ""};
  // "x = 1" with no final newline becomes "x = 1", two newlines, then the table with no newline
  // after it; without_codex_server undoes exactly this shape.
  return Edit{Outcome::written, edited + nl + nl + table, ""};
}

Result<Edit> without_codex_server(std::string_view s) {
  const std::vector<Item> items = toml_scan::scan(s);
  const CodexEntry entry = find_codex_entry(items);
  // With no header there is nothing of ours to remove; the forms recorded in elsewhere are never
  // removed here.
  if (entry.header == nullptr) return Edit{};
  if (our_command(s, entry) == nullptr) {
    return Edit{Outcome::theirs, "", "[mcp_servers.quorvel-code] holds a server of another kind"};
  }
  const std::vector<size_t> starts = line_starts(s);
  // Each item covers the lines first_line up to end_line, end excluded; after sorting, they are
  // contiguous when each range ends where the next begins.
  std::vector<std::pair<size_t, size_t>> lines{{entry.header->first_line, entry.header->end_line}};
  for (const Item* key : entry.keys) lines.emplace_back(key->first_line, key->end_line);
  std::sort(lines.begin(), lines.end());
  const bool contiguous = std::adjacent_find(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
                            return a.second != b.first;
                          }) == lines.end();
  if (!contiguous) {
    // Lines of the user's (comments) between ours stay where they are.
    std::string out;
    size_t from = 0;
    for (const auto& [first, end] : lines) {
      out.append(s.substr(from, starts[first] - from));
      // end can point past the last line start, so it is clamped to the entry holding the text's
      // size.
      from = starts[std::min(end, starts.size() - 1)];
    }
    out.append(s.substr(from));
    return Edit{Outcome::written, out, ""};
  }
  const size_t begin = starts[lines.front().first];
  const size_t end = starts[std::min(lines.back().second, starts.size() - 1)];
  std::string_view before = s.substr(0, begin);
  const std::string_view after = s.substr(end);
  // The blank line install put before the table goes with it; and both line
  // ends before a table that ended the file without one of its own.
  size_t bytes = 0;
  // Two line ends right before the table mean a blank line precedes it, and one is dropped: "x =
  // 1", two newlines, then the table, leaves "x = 1" with one newline. When the table also ended
  // the file without a newline, both are dropped, restoring "x = 1".
  const size_t ends = trailing_line_ends(before, bytes);
  const bool ended_file_unterminated = end == s.size() && !s.ends_with('\n');
  if (ended_file_unterminated && ends == 2) {
    before.remove_suffix(bytes);
  } else if (ends == 2) {
    before.remove_suffix(before.ends_with("\r\n") ? 2 : 1);
  }
  return Edit{Outcome::written, std::string(before) + std::string(after), ""};
}

namespace {

Error refusal(const fs::path& path, const Error& why) {
  return Error("quorvel-code: " + path.string() + ": " + why.chain() + "; refusing to modify");
}

// Any successful stat counts as present, whatever kind of file it is.
bool is_present(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<fs::path> claude_file() {
  auto path = home::claude_state_file();
  if (!path) return Error("quorvel-code: " + path.error().chain() + "; not editing Claude Code's MCP servers");
  return path;
}

Result<fs::path> codex_file() {
  auto path = codex_config::codex_config_toml_path();
  if (!path) return Error("quorvel-code: " + path.error().chain());
  return path;
}

// A missing file is edited as empty text, so registering creates it; content that is not UTF-8 is
// refused before any parsing.
Result<Change> apply_to_claude(const fs::path& path, const std::function<Result<Edit>(std::string_view)>& edit) {
  const bool present = is_present(path);
  std::string old;
  if (present) {
    auto bytes = files::read_file(path);
    if (!bytes) return Error("quorvel-code: cannot read " + path.string() + ": " + bytes.error().chain());
    if (!text::is_valid_utf8(*bytes)) return refusal(path, Error("not UTF-8 text"));
    old = std::move(*bytes);
  }
  auto edited = edit(old);
  if (!edited) return refusal(path, edited.error());
  if (edited->outcome != Outcome::written) return Change{path, edited->outcome, edited->why};
  // The write goes to the path's final link target, through a unique temporary sibling of that
  // target.
  auto target = files::final_link_target(path);
  if (!target) return Error("quorvel-code: write " + path.string() + ": " + target.error().chain());
  // Claude Code keeps account state in the file: a new one is the user's alone.
  if (auto s = files::replace_file(*target, edited->text, files::unique_temp_sibling(*target), 0600); !s) {
    return Error("quorvel-code: write " + path.string() + ": " + s.error().chain());
  }
  return Change{path, Outcome::written, ""};
}

// Here the file is read and written through codex_config, and the old text must pass
// check_valid_toml before any edit runs.
Result<Change> apply_to_codex(const fs::path& path, const std::function<Result<Edit>(std::string_view)>& edit) {
  auto old = codex_config::read_config_text(path);
  if (!old) return Error("quorvel-code: cannot read " + path.string() + ": " + old.error().chain());
  if (auto valid = codex_config::check_valid_toml(path, *old); !valid) return valid.error();
  auto edited = edit(*old);
  if (!edited) return refusal(path, edited.error());
  if (edited->outcome != Outcome::written) return Change{path, edited->outcome, edited->why};
  if (auto s = codex_config::write_config_text(path, edited->text); !s) {
    return Error("quorvel-code: write " + path.string() + ": " + s.error().chain());
  }
  return Change{path, Outcome::written, ""};
}

}  // namespace

Result<Change> register_with_claude(std::string_view program) {
  auto path = claude_file();
  if (!path) return std::move(path).error();
  return apply_to_claude(*path, [&](std::string_view text) { return with_claude_server(text, program); });
}

Result<Change> unregister_from_claude() {
  auto path = claude_file();
  if (!path) return std::move(path).error();
  // Unregistering never creates the file: a missing one reports unchanged.
  if (!is_present(*path)) return Change{*path, Outcome::unchanged, ""};
  return apply_to_claude(*path, without_claude_server);
}

Result<Change> register_with_codex(std::string_view program) {
  auto path = codex_file();
  if (!path) return std::move(path).error();
  return apply_to_codex(*path, [&](std::string_view text) { return with_codex_server(text, program); });
}

Result<Change> unregister_from_codex() {
  auto path = codex_file();
  if (!path) return std::move(path).error();
  // As with Claude, a missing config file is reported unchanged and is not created.
  if (!is_present(*path)) return Change{*path, Outcome::unchanged, ""};
  return apply_to_codex(*path, without_codex_server);
}

}  // namespace mcp_registration
