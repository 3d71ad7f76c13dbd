// The top-level items of a TOML document, scanned as text: just enough of
// TOML to know, line by line, what stands at the top level (a table header,
// a key and the extent of its value, since strings, arrays and inline tables
// may span lines, or something else), so that an editor can change a few
// lines of a user's file and keep every other byte. Nothing is decoded that
// such edits do not need.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace toml_scan {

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

// The items in order. Lines are the text split at each line feed; a leading
// byte-order mark belongs to no line's content. Blank and comment lines are
// no items.
std::vector<Item> scan(std::string_view text);

// A table header of either kind, or a line that starts like one.
bool is_header(const Item& item);

// Why the text is not a valid TOML document, where it first goes wrong:
// "<what> at line L, column C" (counted from 1); nullopt for a valid one.
// Read by a full TOML parser, as Codex reads the file.
std::optional<std::string> syntax_error(std::string_view text);

// s as a TOML basic string, quotes included: JSON's escapes, which are
// TOML's, and DEL escaped too.
std::string basic_string(std::string_view s);

}  // namespace toml_scan
