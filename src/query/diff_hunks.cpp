/*
 * Splits `git diff -U0` output into one FileDiff per "diff --git" line. Paths come from the rename
 * lines and the "---"/"+++" lines, and line ranges come from each "@@" hunk header. header_path
 * unquotes a path and strips its side prefix. read_range turns "start,count" into an inclusive
 * range, which is empty when count is 0.
 */
#include "query/diff_hunks.hpp"

#include <charconv>

namespace diff_hunks {

namespace {

// A path of a "--- " or "+++ " line: "/dev/null" gives nullopt; "a/x" and
// "b/x" give x; a quoted path is unquoted (octal escapes and \" \\ \t \n).
std::optional<std::string> header_path(std::string_view text, bool prefixed = true) {
  // Rename lines pass prefixed false, so neither the /dev/null check nor the a/ b/ strip applies
  // to them.
  if (prefixed && text == "/dev/null") return std::nullopt;
  std::string path;
  if (!text.empty() && text.front() == '"') {
    // Stops at the closing quote; a backslash as the last character is kept as a plain character.
    for (size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] != '\\' || i + 1 >= text.size()) {
        path += text[i];
        continue;
      }
      const char c = text[++i];
      // Three octal digits make one byte: \303 gives (3<<6)|(0<<3)|3 = 195.
      if (c >= '0' && c <= '7' && i + 2 < text.size()) {
        path += static_cast<char>(((c - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0'));
        i += 2;
      } else {
        path += c == 't' ? '\t' : c == 'n' ? '\n' : c;
      }
    }
  } else {
    path = std::string(text);
  }
  // The size test leaves a bare "a/" as it is; "b/src/x.py" becomes "src/x.py".
  if (prefixed && path.size() > 2 && (path.starts_with("a/") || path.starts_with("b/"))) path.erase(0, 2);
  return path;
}

// "12,3" or "12" after the sign: the range; count 0 gives an empty range at start.
LineRange read_range(std::string_view text, uint64_t& start) {
  uint64_t count = 1;
  const size_t comma = text.find(',');
  std::from_chars(text.data(), text.data() + (comma == std::string_view::npos ? text.size() : comma), start);
  if (comma != std::string_view::npos) std::from_chars(text.data() + comma + 1, text.data() + text.size(), count);
  // "12,0" gives 13..12, an empty range, while start stays 12: the new-side line the removal
  // follows.
  if (count == 0) return {start + 1, start};
  // "12,3" gives 12..14, and a missing count means 1, so "12" gives 12..12.
  return {start, start + count - 1};
}

}  // namespace

std::vector<FileDiff> parse(std::string_view diff) {
  std::vector<FileDiff> files;
  size_t at = 0;
  while (at < diff.size()) {
    size_t end = diff.find('\n', at);
    if (end == std::string_view::npos) end = diff.size();
    const std::string_view line = diff.substr(at, end - at);
    // After the last line, at passes the size, which ends the loop.
    at = end + 1;
    if (line.starts_with("diff --git ")) {
      files.emplace_back();
    } else if (files.empty()) {
      // Lines before the first diff header belong to no file and are dropped.
      continue;
    } else if (line.starts_with("rename from ")) {
      // A rename without a change of content has no "---" and "+++" lines.
      files.back().old_path = header_path(line.substr(12), false);
    } else if (line.starts_with("rename to ")) {
      files.back().new_path = header_path(line.substr(10), false);
    } else if (line.starts_with("--- ")) {
      files.back().old_path = header_path(line.substr(4));
    } else if (line.starts_with("+++ ")) {
      files.back().new_path = header_path(line.substr(4));
    } else if (line.starts_with("@@ -")) {
      // In "@@ -a,b +c,d @@" the new side starts after " +", and its range ends at the next space.
      const size_t plus = line.find(" +", 4);
      if (plus == std::string_view::npos) continue;
      size_t close = line.find(' ', plus + 2);
      if (close == std::string_view::npos) close = line.size();
      uint64_t old_start = 0;
      uint64_t new_start = 0;
      const LineRange old_range = read_range(line.substr(4, plus - 4), old_start);
      const LineRange new_range = read_range(line.substr(plus + 2, close - plus - 2), new_start);
      FileDiff& f = files.back();
      if (!old_range.empty()) f.old_lines.push_back(old_range);
      if (!new_range.empty()) f.new_lines.push_back(new_range);
      // For a removal, new_start is the header's own number (the line the removed lines follow),
      // not the empty range's first line.
      if (new_range.empty()) f.removed_after.push_back(new_start);
    }
  }
  return files;
}

}  // namespace diff_hunks
