/*
 * Splits a TOML text into its top-level items by scanning bytes rather than parsing. Scanner
 * records where each line starts, then items reads each line that is not blank or a comment as a
 * header or as a key with its value. A value may span lines, and each item's end_line sets where
 * the walk resumes, so lines inside a multi-line string or array never become items. syntax_error
 * instead runs toml++'s full parser.
 */
#include "cli/toml_scan.hpp"

#include <algorithm>

#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include "support/json.hpp"
#include "support/text.hpp"

namespace toml_scan {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {
    // A leading byte-order mark is no part of the first line's content.
    line_starts_.push_back(text.size() - text::skip_bom(text).size());
    // There is one start per line feed, so a text ending in a line feed gets an empty last line,
    // which items skips as blank. Example: "a=1" plus a line feed (4 bytes) gives starts {0, 4}.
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
      // A line whose first non-blank character is an opening bracket is always read as a header.
      Item item = s_[i] == '[' ? header(i) : key_value(i);
      item.first_line = line;
      // Headers never set end_line, and neither does a key that failed, so the walk always
      // advances at least one line.
      if (item.end_line <= line) item.end_line = line + 1;
      line = item.end_line;
      out.push_back(std::move(item));
    }
    return out;
  }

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
          // In a double-quoted segment a backslash keeps just the character after it, so an
          // escaped quote does not close the segment. A line feed is never escaped, and reaching
          // one fails the key.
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
    // The item stays bad_header unless the name parses and the closing brackets are followed only
    // by blanks or a comment, so "[a] x" still counts as a header to is_header.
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
      // A backslash skips the character after it, so an escaped quote never closes a basic string.
      // At the text's end this step may overshoot, which still ends the loop with npos.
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
      // Up to two quotes before the closing three belong to the content, so a run of five ends
      // after all five, and a longer run ends after five. Example: '''ab''''' closes at its final
      // quote, with content ab''.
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
      // Brackets and braces share one depth count without being matched against each other.
      // Strings are skipped whole and comments to the line end, so brackets inside either do not
      // count; the opening character itself raises depth to 1.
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
    // Trailing blanks and a carriage return are not part of a bare value. A value with nothing in
    // it, as in a key followed by = and a comment, counts as not ending.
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
      // Unless widened below, only the key's own line is consumed, so a bad bare value or an
      // unclosed one-line string costs just that line.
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
    // The item ends on the line holding the value's last character. Example: "a = [1," then a line
    // feed, then "2]" ends one line after the key, so end_line is the key's line plus 2.
    const size_t last = line_of(end == 0 ? 0 : end - 1);
    const size_t eol = line_end(end);
    item.trailer = std::string(s_.substr(end, eol - end));
    if (!item.trailer.empty() && item.trailer.back() == '\r') item.trailer.pop_back();
    // Text after a closed value other than a comment, as in a = "x" y, marks the line bad while
    // keeping its extent and trailer.
    if (!only_comment_after(end)) item.kind = Item::Kind::bad_line;
    item.end_line = last + 1;
    return item;
  }

  std::string_view s_;
  std::vector<size_t> line_starts_;
};

}  // namespace

std::vector<Item> scan(std::string_view text) { return Scanner(text).items(); }

std::optional<std::string> syntax_error(std::string_view text) {
  const toml::parse_result parsed = toml::parse(text);
  if (parsed) return std::nullopt;
  const toml::parse_error& error = parsed.error();
  const toml::source_position at = error.source().begin;
  return std::string(error.description()) + " at line " + std::to_string(at.line) + ", column " +
         std::to_string(at.column);
}

bool is_header(const Item& item) {
  return item.kind == Item::Kind::table || item.kind == Item::Kind::array_table || item.kind == Item::Kind::bad_header;
}

std::string basic_string(std::string_view s) {
  std::string json;
  json::append_string(json, s);
  std::string out;
  out.reserve(json.size());
  // JSON's writer supplies the quotes and escapes, and any DEL byte it passes through is
  // rewritten, since TOML forbids it unescaped. Checking byte by byte is enough, as no UTF-8
  // multi-byte sequence contains that byte.
  for (const char c : json) {
    if (c == '\x7f') {
      out += "\\u007f";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace toml_scan
