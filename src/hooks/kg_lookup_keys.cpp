/*
 * Turns a file string from search output into a key of one repository's index in two steps:
 * normalize_file makes it a slash-separated path relative to the top level, and resolve_key, which
 * takes that result, tries it against the index. Every rejection is a nullopt rather than an
 * error, so a caller skips the file. Only KgReader's contains and keys_with_base_name are
 * consulted, and nothing is kept between calls.
 */
#include "hooks/kg_lookup_keys.hpp"

#include <algorithm>
#include <vector>

#include "graph/multilang.hpp"
#include "index/kg_entry_table.hpp"
#include "support/text.hpp"

namespace kg_lookup {

namespace {

// Backslash separators become '/', so that the prefix tests against the top level and the index
// keys see one separator.
void replace_backslashes(std::string& s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
}

// Whether the second character (not byte) of s is ':', as in a drive letter.
bool has_drive_colon(std::string_view s) {
  // next_code_point moves pos past the first code point whatever its byte length, so "C:" counts
  // and so does a multibyte first character followed by ':'.
  size_t pos = 0;
  if (s.empty()) return false;
  text::next_code_point(s, pos);
  return pos < s.size() && s[pos] == ':';
}

}  // namespace

std::optional<std::string> normalize_file(std::string_view file, std::string_view toplevel) {
  std::string_view s = text::trim(file);
  // One matching pair of quotes is stripped and the inside trimmed again: "' a.py '" becomes
  // "a.py"; mismatched quotes stay.
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    s = text::trim(s.substr(1, s.size() - 2));
  }
  if (s.empty()) return std::nullopt;
  std::string path(s);
  replace_backslashes(path);

  std::string result;
  // Absolute means a leading '/' or a drive colon ("C:/x"); such a path can only be made relative
  // to a known top level.
  if (path.starts_with('/') || has_drive_colon(path)) {
    if (toplevel.empty()) return std::nullopt;
    std::string top(toplevel);
    replace_backslashes(top);
    // The "//?/" prefix (the extended-length "\\?\" after backslash replacement) is dropped from
    // both sides, so either form matches the other.
    if (top.starts_with("//?/")) top.erase(0, 4);
    while (top.ends_with('/')) top.pop_back();
    if (path.starts_with("//?/")) path.erase(0, 4);
    // The appended '/' keeps "/repo2/a" from passing as under "/repo", and rejects the top level
    // itself.
    if (!path.starts_with(top + "/")) return std::nullopt;
    result = path.substr(top.size() + 1);
    if (result.empty() || result == ".." || result.starts_with("../")) return std::nullopt;
  } else {
    // A relative path is resolved of "." and ".." first; one that names the top level itself or
    // climbs out of it is rejected.
    result = multilang::normalize_path(path);
    if (result.empty() || result == "." || result == ".." || result.starts_with("../")) return std::nullopt;
  }
  while (result.ends_with('/')) result.pop_back();
  if (result.empty()) return std::nullopt;
  return result;
}

std::optional<std::string> resolve_key(const std::string& p, const KgReader& index) {
  if (index.contains(p)) return p;
  // The first prefix whose removal gives an existing key wins: "src/a/b.py" becomes "a/b.py" when
  // that key exists.
  for (std::string_view prefix : {"src/", "lib/", "source/"}) {
    if (p.starts_with(prefix) && index.contains(std::string_view(p).substr(prefix.size()))) {
      return p.substr(prefix.size());
    }
  }
  // Only "src/" and "lib/" are added in front, each tried in turn.
  for (std::string_view prefix : {"src/", "lib/"}) {
    std::string key = std::string(prefix) + p;
    if (index.contains(key)) return key;
  }
  // Last, the base name: a single key with that base name is taken as it is.
  const auto name = kg_entry_table::base_name(p);
  if (!name) return std::nullopt;
  const std::vector<std::string_view> candidates = index.keys_with_base_name(*name);
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() == 1) return std::string(candidates[0]);
  // The last k pieces of P (k = 2, 3, ...) are the text after its k-th '/'
  // from the end, or all of P. Once that is longer than every candidate, no
  // candidate can end with it, so a path of many pieces costs no more.
  size_t longest = 0;
  for (const auto& c : candidates) longest = std::max(longest, c.size());
  const std::string_view whole = p;
  size_t slash = whole.rfind('/');
  while (slash != std::string_view::npos) {
    // Example: P "x/a/b.py" with candidates "a/b.py" and "c/b.py"; the first pass moves slash from
    // 3 to 1, the suffix is "a/b.py", only one candidate ends with it, and that one is returned. A
    // P without '/' never enters the loop, so several candidates give nullopt.
    slash = slash == 0 ? std::string_view::npos : whole.rfind('/', slash - 1);
    const std::string_view suffix = slash == std::string_view::npos ? whole : whole.substr(slash + 1);
    if (suffix.size() > longest) break;
    const std::string_view* found = nullptr;
    size_t count = 0;
    for (const auto& c : candidates) {
      if (c.ends_with(suffix)) {
        ++count;
        found = &c;
      }
    }
    if (count == 1) return std::string(*found);
  }
  return std::nullopt;
}

}  // namespace kg_lookup
