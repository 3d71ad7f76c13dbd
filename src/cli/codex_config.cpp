#include "cli/codex_config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "support/home.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace codex_config {

using agent_settings::SettingsChange;

namespace fs = std::filesystem;
using support::Error;
using support::Result;

namespace {

constexpr std::string_view kKey = "developer_instructions";
constexpr std::string_view kNoHome = "neither $HOME nor $USERPROFILE is set; not editing the user's Codex config.toml";

// --- A scan of the file's top-level items -----------------------------------
//
// Just enough of TOML to know, line by line, what stands at the top level: a
// table header, a key and the extent of its value (strings, arrays and
// inline tables may span lines), or something else. Nothing is decoded that
// the edits do not need.

enum class ValueKind { basic, ml_basic, literal, ml_literal, array, inline_table, bare, unterminated };

struct Item {
  enum class Kind { table, array_table, bad_header, key_value, bad_line };
  Kind kind = Kind::bad_line;
  size_t first_line = 0;
  size_t end_line = 0;             // one past the last line
  std::vector<std::string> path;   // header name or key, segment by segment
  size_t key_last_begin = 0;       // offsets of the key's last segment
  size_t key_last_end = 0;
  ValueKind value_kind = ValueKind::bare;
  size_t value_begin = 0;          // offsets of the value
  size_t value_end = 0;
  std::string trailer;             // after the value on its last line, line feed excluded
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {
    // A leading byte-order mark is no part of the first line's content.
    line_starts_.push_back(text.size() - text::skip_bom(text).size());
    for (size_t i = 0; i < s_.size(); ++i) {
      if (s_[i] == '\n') line_starts_.push_back(i + 1);
    }
  }

  std::vector<Item> items() {
    std::vector<Item> out;
    size_t line = 0;
    while (line < line_starts_.size()) {
      const size_t start = line_starts_[line];
      size_t i = skip_blank(start);
      if (at_line_end(i) || s_[i] == '#') {
        ++line;
        continue;
      }
      Item item = s_[i] == '[' ? header(i) : key_value(i);
      item.first_line = line;
      if (item.end_line <= line) item.end_line = line + 1;
      line = item.end_line;
      out.push_back(std::move(item));
    }
    return out;
  }

  size_t line_count() const { return line_starts_.size(); }

 private:
  // The end of the text, a line feed, or a carriage return before either.
  bool at_line_end(size_t i) const {
    if (i < s_.size() && s_[i] == '\r') ++i;
    return i >= s_.size() || s_[i] == '\n';
  }

  size_t skip_blank(size_t i) const {
    while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    return i;
  }

  size_t line_of(size_t offset) const {
    size_t lo = 0;
    size_t hi = line_starts_.size();
    while (hi - lo > 1) {
      const size_t mid = (lo + hi) / 2;
      (line_starts_[mid] <= offset ? lo : hi) = mid;
    }
    return lo;
  }

  size_t line_end(size_t i) const {
    const size_t nl = s_.find('\n', i);
    return nl == std::string_view::npos ? s_.size() : nl;
  }

  // White space and an optional comment up to the end of the line.
  bool only_comment_after(size_t i) const {
    i = skip_blank(i);
    return at_line_end(i) || s_[i] == '#';
  }

  static bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  }

  // A dotted key; i moves past it. Quoted segments keep their text without
  // the quotes (escapes other than \" and \\ are left as written).
  bool key(size_t& i, std::vector<std::string>& path, size_t& last_begin, size_t& last_end) const {
    path.clear();
    while (true) {
      i = skip_blank(i);
      if (i >= s_.size()) return false;
      last_begin = i;
      std::string segment;
      if (s_[i] == '"' || s_[i] == '\'') {
        const char quote = s_[i++];
        while (i < s_.size() && s_[i] != quote && s_[i] != '\n') {
          if (quote == '"' && s_[i] == '\\' && i + 1 < s_.size() && s_[i + 1] != '\n') {
            segment += s_[i + 1];
            i += 2;
            continue;
          }
          segment += s_[i++];
        }
        if (i >= s_.size() || s_[i] != quote) return false;
        ++i;
      } else {
        while (i < s_.size() && is_bare_key_char(s_[i])) segment += s_[i++];
        if (segment.empty()) return false;
      }
      last_end = i;
      path.push_back(std::move(segment));
      i = skip_blank(i);
      if (i >= s_.size() || s_[i] != '.') return true;
      ++i;
    }
  }

  Item header(size_t i) const {
    Item item;
    item.kind = Item::Kind::bad_header;
    const bool array = i + 1 < s_.size() && s_[i + 1] == '[';
    i += array ? 2 : 1;
    size_t b = 0;
    size_t e = 0;
    std::vector<std::string> path;
    if (!key(i, path, b, e)) return item;
    i = skip_blank(i);
    const std::string_view close = array ? "]]" : "]";
    if (s_.substr(i, close.size()) != close || !only_comment_after(i + close.size())) return item;
    item.kind = array ? Item::Kind::array_table : Item::Kind::table;
    item.path = std::move(path);
    return item;
  }

  // The end of a string starting at i with its opening delimiter, or npos.
  size_t string_end(size_t i, ValueKind kind) const {
    const bool multi = kind == ValueKind::ml_basic || kind == ValueKind::ml_literal;
    const bool basic = kind == ValueKind::basic || kind == ValueKind::ml_basic;
    const char quote = basic ? '"' : '\'';
    size_t j = i + (multi ? 3 : 1);
    while (j < s_.size()) {
      const char c = s_[j];
      if (!multi && c == '\n') return std::string_view::npos;
      if (basic && c == '\\') {
        j += 2;
        continue;
      }
      if (c != quote) {
        ++j;
        continue;
      }
      if (!multi) return j + 1;
      size_t run = 0;
      while (j + run < s_.size() && s_[j + run] == quote) ++run;
      if (run >= 3) return j + std::min<size_t>(run, 5);
      j += run;
    }
    return std::string_view::npos;
  }

  static ValueKind string_kind(std::string_view at) {
    if (at.substr(0, 3) == "\"\"\"") return ValueKind::ml_basic;
    if (at.substr(0, 3) == "'''") return ValueKind::ml_literal;
    return at[0] == '"' ? ValueKind::basic : ValueKind::literal;
  }

  // The end of the value starting at i, or npos when it does not end.
  size_t value_end(size_t i, ValueKind& kind) const {
    if (i >= s_.size()) return std::string_view::npos;
    const char c = s_[i];
    if (c == '"' || c == '\'') {
      kind = string_kind(s_.substr(i));
      return string_end(i, kind);
    }
    if (c == '[' || c == '{') {
      kind = c == '[' ? ValueKind::array : ValueKind::inline_table;
      size_t depth = 0;
      size_t j = i;
      while (j < s_.size()) {
        const char d = s_[j];
        if (d == '"' || d == '\'') {
          ValueKind inner = ValueKind::bare;
          j = value_end(j, inner);
          if (j == std::string_view::npos) return j;
          continue;
        }
        if (d == '#') {
          j = line_end(j);
          continue;
        }
        if (d == '[' || d == '{') ++depth;
        if (d == ']' || d == '}') {
          if (--depth == 0) return j + 1;
        }
        ++j;
      }
      return std::string_view::npos;
    }
    kind = ValueKind::bare;
    size_t j = i;
    while (j < s_.size() && s_[j] != '\n' && s_[j] != '#') ++j;
    while (j > i && (s_[j - 1] == ' ' || s_[j - 1] == '\t' || s_[j - 1] == '\r')) --j;
    return j > i ? j : std::string_view::npos;
  }

  Item key_value(size_t i) const {
    Item item;
    const size_t line = line_of(i);
    if (!key(i, item.path, item.key_last_begin, item.key_last_end)) return item;
    i = skip_blank(i);
    if (i >= s_.size() || s_[i] != '=') return item;
    i = skip_blank(i + 1);
    item.kind = Item::Kind::key_value;
    item.value_begin = i;
    const size_t end = value_end(i, item.value_kind);
    if (end == std::string_view::npos) {
      item.value_end = s_.size();
      item.end_line = line + 1;
      const bool opened = i < s_.size() && (s_[i] == '"' || s_[i] == '\'' || s_[i] == '[' || s_[i] == '{');
      if (!opened) {
        item.kind = Item::Kind::bad_line;
        return item;
      }
      // A string, array or table left open: a multi-line one takes the rest
      // of the file with it.
      if (item.value_kind != ValueKind::basic && item.value_kind != ValueKind::literal) {
        item.end_line = line_starts_.size();
      }
      item.value_kind = ValueKind::unterminated;
      return item;
    }
    item.value_end = end;
    const size_t last = line_of(end == 0 ? 0 : end - 1);
    const size_t eol = line_end(end);
    item.trailer = std::string(s_.substr(end, eol - end));
    if (!item.trailer.empty() && item.trailer.back() == '\r') item.trailer.pop_back();
    if (!only_comment_after(end)) item.kind = Item::Kind::bad_line;
    item.end_line = last + 1;
    return item;
  }

  std::string_view s_;
  std::vector<size_t> line_starts_;
};

bool is_header(const Item& item) {
  return item.kind == Item::Kind::table || item.kind == Item::Kind::array_table || item.kind == Item::Kind::bad_header;
}

std::vector<std::string_view> split_lines_lf(std::string_view text) { return text::split(text, '\n'); }

std::string join_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// A literal string's content written for a basic string: backslashes and
// double quotes escaped, everything else as it is.
std::string escaped_for_basic(std::string_view literal) {
  std::string out;
  for (char c : literal) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string_view drop_leading_newline(std::string_view body) {
  if (body.substr(0, 1) == "\n") return body.substr(1);
  if (body.substr(0, 2) == "\r\n") return body.substr(2);
  return body;
}

// The three (or more) lines of the key written in triple-quoted form.
std::vector<std::string> written_key(std::string_view value, std::string_view trailer) {
  return {std::string(kKey) + " = \"\"\"", std::string(value), "\"\"\"" + std::string(trailer)};
}

std::string replace_lines(const std::vector<std::string_view>& lines, size_t first, size_t end,
                          const std::vector<std::string>& replacement) {
  std::vector<std::string_view> out(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  for (const auto& r : replacement) out.push_back(r);
  out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  return join_lines(out);
}

// Shortens the run of line feeds around offset seam: none at the start of
// the text, one at its end, at most two in between. Only the run at the seam
// is touched, so no other key's value changes.
std::string collapse_seam(std::string text, size_t seam) {
  size_t from = seam;
  while (from > 0 && text[from - 1] == '\n') --from;
  size_t to = seam;
  while (to < text.size() && text[to] == '\n') ++to;
  const size_t run = to - from;
  size_t keep = 2;
  if (from == 0) {
    keep = 0;
  } else if (to == text.size()) {
    keep = 1;
  }
  if (run > keep) text.erase(from, run - keep);
  return text;
}

// The lines without [first, end), the blank lines around the gap collapsed.
std::string without_lines(const std::vector<std::string_view>& lines, size_t first, size_t end) {
  const std::vector<std::string_view> before(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(first));
  const std::vector<std::string_view> after(lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  std::string joined = join_lines(before);
  size_t seam = joined.size();
  if (!before.empty() && !after.empty()) {
    joined += '\n';
    seam = joined.size();
  }
  joined += join_lines(after);
  return collapse_seam(std::move(joined), seam);
}

bool metadata_readable(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> read_config(const fs::path& path) {
  if (!metadata_readable(path)) return std::string();
  auto bytes = files::read_file(path);
  if (!bytes) return std::move(bytes).error();
  if (!text::is_valid_utf8(*bytes)) return Error("stream did not contain valid UTF-8");
  return std::move(bytes).value();
}

support::Status write_config(const fs::path& path, std::string_view text) {
  auto target = files::final_link_target(path);
  if (!target) return std::move(target).error();
  return files::replace_file(*target, text, files::with_extension(*target, "toml.tmp-" + std::to_string(::getpid())));
}

Error refusal(const fs::path& path, const Error& why) {
  return Error(path.string() + ": " + why.chain() + "; refusing to modify");
}

}  // namespace

fs::path codex_config_toml_path() { return home::home_dir().value_or(fs::path()) / ".codex" / "config.toml"; }

Result<DeveloperInstructions> find_developer_instructions(std::string_view text) {
  DeveloperInstructions out;
  bool in_root = true;
  for (const Item& item : Scanner(text).items()) {
    if (is_header(item)) {
      in_root = false;
      if (!item.path.empty() && item.path[0] == kKey) return Error("developer_instructions is a table");
      continue;
    }
    if (!in_root || out.found || item.kind != Item::Kind::key_value || item.path.empty() || item.path[0] != kKey) {
      continue;
    }
    if (item.path.size() > 1) return Error("developer_instructions is a table");
    const std::string_view raw = text.substr(item.value_begin, item.value_end - item.value_begin);
    switch (item.value_kind) {
      case ValueKind::basic:
        out.value = std::string(raw.substr(1, raw.size() - 2));
        out.quoting = DeveloperInstructions::Quoting::single;
        break;
      case ValueKind::literal:
        out.value = escaped_for_basic(raw.substr(1, raw.size() - 2));
        out.quoting = DeveloperInstructions::Quoting::single;
        break;
      case ValueKind::ml_basic:
        out.value = std::string(drop_leading_newline(raw.substr(3, raw.size() - 6)));
        out.quoting = DeveloperInstructions::Quoting::triple;
        break;
      case ValueKind::ml_literal:
        out.value = escaped_for_basic(drop_leading_newline(raw.substr(3, raw.size() - 6)));
        out.quoting = DeveloperInstructions::Quoting::triple;
        break;
      case ValueKind::unterminated: return Error("developer_instructions holds a string without its closing quotes");
      default: return Error("developer_instructions is not a string");
    }
    out.found = true;
    out.first_line = item.first_line;
    out.end_line = item.end_line;
    out.trailer = item.trailer;
  }
  return out;
}

std::string strip_priming_blocks(std::string_view text) {
  std::string s(text);
  size_t from = 0;
  while (true) {
    // Each end marker closes the nearest begin marker before it, so a stray
    // begin marker of the user's never swallows the text up to our block.
    const size_t end = s.find(kPrimingEnd, from);
    if (end == std::string::npos) break;
    const size_t begin = s.rfind(kPrimingBegin, end);
    if (begin == std::string::npos || begin < from) {
      from = end + kPrimingEnd.size();
      continue;
    }
    size_t cut_from = begin;
    if (cut_from > 0 && s[cut_from - 1] == '\n') {
      --cut_from;
      if (cut_from > 0 && s[cut_from - 1] == '\n') --cut_from;
    }
    size_t cut_to = end + kPrimingEnd.size();
    if (cut_to < s.size() && s[cut_to] == '\n') ++cut_to;
    // Text on both sides stays on lines of its own.
    const bool between = cut_from > 0 && cut_to < s.size();
    s.replace(cut_from, cut_to - cut_from, between ? "\n" : "");
    from = cut_from;
  }
  return std::string(text::trim_end(s));
}

std::string priming_block(std::string_view priming_text) {
  return std::string(kPrimingBegin) + "\n" + std::string(text::trim_end(priming_text)) + "\n" +
         std::string(kPrimingEnd);
}

namespace {

Result<std::string> with_priming_block_in(std::string_view text, std::string_view priming_text) {
  auto key = find_developer_instructions(text);
  if (!key) return std::move(key).error();
  const std::string block = priming_block(priming_text);
  const auto lines = split_lines_lf(text);
  if (key->found) {
    const std::string kept = strip_priming_blocks(key->value);
    const std::string value = kept.empty() ? block : kept + "\n\n" + block;
    return replace_lines(lines, key->first_line, key->end_line, written_key(value, key->trailer));
  }
  const std::vector<std::string> key_lines = written_key(block, "");
  std::optional<size_t> first_header;
  for (const Item& item : Scanner(text).items()) {
    if (is_header(item)) {
      first_header = item.first_line;
      break;
    }
  }
  if (first_header) {
    std::vector<std::string> inserted;
    if (*first_header > 0 && !text::is_blank(lines[*first_header - 1])) inserted.emplace_back();
    inserted.insert(inserted.end(), key_lines.begin(), key_lines.end());
    inserted.emplace_back();
    return replace_lines(lines, *first_header, *first_header, inserted);
  }
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  out += '\n';
  for (size_t i = 0; i < key_lines.size(); ++i) out += key_lines[i] + (i + 1 < key_lines.size() ? "\n" : "");
  out += '\n';
  return out;
}

Result<std::string> without_priming_block_in(std::string_view text) {
  // A key that cannot be read holds no block of ours.
  auto key = find_developer_instructions(text);
  if (!key || !key->found) return std::string(text);
  const std::string kept = strip_priming_blocks(key->value);
  // A value without a block of ours stays as the user wrote it.
  if (kept == text::trim_end(key->value)) return std::string(text);
  const auto lines = split_lines_lf(text);
  if (!text::is_blank(kept)) return replace_lines(lines, key->first_line, key->end_line, written_key(kept, key->trailer));
  return without_lines(lines, key->first_line, key->end_line);
}

// The edit applied to the text after a leading byte-order mark, which stays
// in front.
template <class Edit>
Result<std::string> keeping_bom(std::string_view text, const Edit& edit) {
  const std::string_view body = text::skip_bom(text);
  auto edited = edit(body);
  if (!edited) return edited;
  return std::string(text.substr(0, text.size() - body.size())) + *edited;
}

}  // namespace

Result<std::string> with_priming_block(std::string_view file_text, std::string_view priming_text) {
  return keeping_bom(file_text, [&](std::string_view text) { return with_priming_block_in(text, priming_text); });
}

Result<std::string> without_priming_block(std::string_view file_text) {
  return keeping_bom(file_text, without_priming_block_in);
}

Result<HooksFeature> with_hooks_feature(std::string_view text) {
  struct Entry {
    const Item* item;
    std::string name;  // hooks or codex_hooks
  };
  const std::vector<Item> items = Scanner(text).items();
  std::vector<Entry> entries;
  const Item* features_header = nullptr;
  const Item* last_dotted = nullptr;
  bool features_inline = false;
  bool features_array = false;
  bool inline_enabled = false;

  std::vector<std::string> table;
  bool in_array_table = false;
  for (const Item& item : items) {
    if (is_header(item)) {
      table = item.kind == Item::Kind::bad_header ? std::vector<std::string>{"\n"} : item.path;
      in_array_table = item.kind == Item::Kind::array_table;
      if (item.path == std::vector<std::string>{"features"}) {
        if (in_array_table) features_array = true;
        if (item.kind == Item::Kind::table && features_header == nullptr) features_header = &item;
      }
      continue;
    }
    if (item.kind != Item::Kind::key_value || in_array_table) continue;
    std::vector<std::string> full = table;
    full.insert(full.end(), item.path.begin(), item.path.end());
    if (full.empty() || full[0] != "features") continue;
    if (table.empty()) last_dotted = &item;
    if (full.size() == 1) {
      features_inline = true;
      const std::string_view v = text.substr(item.value_begin, item.value_end - item.value_begin);
      // Scanned as a small document of its own, one member per line.
      std::string members(v.substr(1, v.size() >= 2 ? v.size() - 2 : 0));
      for (char& c : members) {
        if (c == ',') c = '\n';
      }
      for (const Item& m : Scanner(members).items()) {
        if (m.kind != Item::Kind::key_value || m.path.size() != 1) continue;
        if ((m.path[0] == "hooks" || m.path[0] == "codex_hooks") &&
            members.substr(m.value_begin, m.value_end - m.value_begin) == "true") {
          inline_enabled = true;
        }
      }
      continue;
    }
    if (full.size() == 2 && (full[1] == "hooks" || full[1] == "codex_hooks")) entries.push_back({&item, full[1]});
  }

  const auto value_of = [&](const Entry& e) {
    return text.substr(e.item->value_begin, e.item->value_end - e.item->value_begin);
  };
  if (inline_enabled) return HooksFeature{true, ""};
  for (const Entry& e : entries) {
    if (value_of(e) == "true") return HooksFeature{true, ""};
  }
  for (const Entry& e : entries) {
    if (value_of(e) != "false") {
      return Error("[features] " + e.name + " = " + std::string(value_of(e)) + " is neither true nor false");
    }
  }
  std::string out(text);
  for (const char* name : {"hooks", "codex_hooks"}) {
    for (const Entry& e : entries) {
      if (e.name != name) continue;
      // The value first: its offset lies behind the key's.
      out.replace(e.item->value_begin, e.item->value_end - e.item->value_begin, "true");
      if (e.name == "codex_hooks") out.replace(e.item->key_last_begin, e.item->key_last_end - e.item->key_last_begin, "hooks");
      return HooksFeature{false, out};
    }
  }
  if (features_inline) return Error("[features] is an inline table this editor does not change");
  if (features_array) return Error("features is an array of tables");

  // A line of its own after the given line, with that line's ending.
  const auto insert_after = [&](size_t line, std::string_view key_line) {
    size_t at = 0;
    for (size_t l = 0; l < line; ++l) at = text.find('\n', at) + 1;
    const size_t eol = text.find('\n', at);
    if (eol == std::string_view::npos) return std::string(text) + "\n" + std::string(key_line);
    const bool crlf = eol > at && text[eol - 1] == '\r';
    std::string result(text);
    result.insert(eol + 1, std::string(key_line) + (crlf ? "\r\n" : "\n"));
    return result;
  };
  if (features_header != nullptr) return HooksFeature{false, insert_after(features_header->first_line, "hooks = true")};
  if (last_dotted != nullptr) return HooksFeature{false, insert_after(last_dotted->end_line - 1, "features.hooks = true")};
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\n[features]\nhooks = true\n";
  return HooksFeature{false, out};
}

Result<SettingsChange> upsert_codex_priming_block(std::string_view priming_text) {
  if (!home::home_dir()) return Error(std::string(kNoHome));
  const fs::path path = codex_config_toml_path();
  auto old = read_config(path);
  if (!old) return std::move(old).error();
  auto placed = with_priming_block(*old, priming_text);
  if (!placed) return refusal(path, placed.error());
  if (*placed == *old && metadata_readable(path)) return SettingsChange{path, false};
  if (auto s = write_config(path, *placed); !s) return s.error();
  return SettingsChange{path, true};
}

Result<SettingsChange> remove_codex_priming_block() {
  if (!home::home_dir()) return Error(std::string(kNoHome));
  const fs::path path = codex_config_toml_path();
  if (!metadata_readable(path)) return SettingsChange{path, false};
  auto old = read_config(path);
  if (!old) return std::move(old).error();
  auto removed = without_priming_block(*old);
  if (!removed) return refusal(path, removed.error());
  if (*removed == *old) return SettingsChange{path, false};
  if (auto s = write_config(path, *removed); !s) return s.error();
  return SettingsChange{path, true};
}

Result<SettingsChange> enable_codex_hooks_feature() {
  if (!home::home_dir()) return Error(std::string(kNoHome));
  const fs::path path = codex_config_toml_path();
  auto old = read_config(path);
  if (!old) return std::move(old).error();
  auto switched = with_hooks_feature(*old);
  if (!switched) return refusal(path, switched.error());
  if (switched->already_enabled) return SettingsChange{path, false};
  if (auto s = write_config(path, switched->text); !s) return s.error();
  return SettingsChange{path, true};
}

}  // namespace codex_config
