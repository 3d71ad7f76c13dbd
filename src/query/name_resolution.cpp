/*
 * Turns a user's text into one symbol of a CodeIndex, or into a refusal that lists the candidates
 * or the nearest names; it also ranks search matches. resolve tries these readings in order: an
 * exact graph id, a path (when files count), file:line, an exact name, and "file:name". A later
 * reading is tried only when the earlier ones gave nothing usable. Each path goes through
 * index_path before lookup, so it takes the index's relative, "/"-separated form.
 */
#include "query/name_resolution.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_set>

namespace name_resolution {

namespace fs = std::filesystem;
using query::CodeIndex;
using query::Refusal;
using query::SymbolKind;
using query::SymbolRef;

namespace {

constexpr size_t kMaxCandidates = 20;
constexpr size_t kMaxClosest = 10;

// Levenshtein distance that ignores ASCII case, kept in one row; diag holds the previous row's
// value at j-1. Example: "Totl" against "total" gives 1, since the case difference costs nothing
// and one insertion remains.
size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// "file.py:12" split, when the tail is a line number.
std::optional<std::pair<std::string_view, uint64_t>> file_and_line(std::string_view text) {
  // rfind splits at the last colon, so "a:b.py:12" gives the file "a:b.py". "x.py:", "x.py:12a",
  // "x.py:-1" and "x.py:0" give nothing: the tail must be all digits and not zero.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
  uint64_t line = 0;
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data() + colon + 1, end, line);
  if (r.ec != std::errc() || r.ptr != end || line == 0) return std::nullopt;
  return std::pair{text.substr(0, colon), line};
}

bool is_definition(const CodeIndex& index, SymbolRef s) {
  const SymbolKind k = index.info(s).kind;
  return k == SymbolKind::class_ || k == SymbolKind::function;
}

std::string location(const CodeIndex& index, SymbolRef s) {
  const auto i = index.info(s);
  return std::string(i.file) + ":" + std::to_string(i.start_line);
}

std::string candidates_text(const CodeIndex& index, std::vector<SymbolRef> found, std::string_view name) {
  // Sorting by id keeps the candidate list the same from run to run. Only the first 20 are listed;
  // the rest are counted.
  std::sort(found.begin(), found.end(), [&](SymbolRef a, SymbolRef b) { return index.info(a).id < index.info(b).id; });
  std::string text = "`" + std::string(name) + "` names " + std::to_string(found.size()) +
                     " symbols; name one by its id or file:line:\n";
  for (size_t i = 0; i < found.size() && i < kMaxCandidates; ++i) {
    text += "  " + std::string(index.info(found[i]).id) + "  (" + location(index, found[i]) + ")\n";
  }
  if (found.size() > kMaxCandidates) text += "  ... and " + std::to_string(found.size() - kMaxCandidates) + " more\n";
  return text;
}

std::vector<std::string> closest_names(const CodeIndex& index, std::string_view name) {
  // Only the part after the last colon is scored, so "pkg/b.py:totl" is compared as "totl".
  // allowed is at least 2 and grows to a third of the tail's length, so a 12-character tail allows
  // 4.
  const size_t colon = name.rfind(':');
  const std::string_view tail = name.substr(colon == std::string_view::npos ? 0 : colon + 1);
  std::vector<std::pair<size_t, std::string_view>> scored;
  const size_t allowed = std::max<size_t>(2, tail.size() / 3);
  for (const std::string_view key : index.all_names()) {
    const size_t diff = key.size() > tail.size() ? key.size() - tail.size() : tail.size() - key.size();
    // A name whose length differs by more than allowed cannot be that close, so edit_distance is
    // skipped for it. A name the tail starts is kept whatever its length and scores 1. An empty
    // tail, from text ending in a colon, is a prefix of every name, so the ten alphabetically
    // first names are offered. Ties sort by the name itself.
    if (diff > allowed && !key.starts_with(tail)) continue;
    const size_t d = key.starts_with(tail) ? 1 : edit_distance(tail, key);
    if (d <= allowed) scored.emplace_back(d, key);
  }
  std::sort(scored.begin(), scored.end());
  std::vector<std::string> names;
  for (size_t i = 0; i < scored.size() && names.size() < kMaxClosest; ++i) names.emplace_back(scored[i].second);
  return names;
}

}  // namespace

std::string index_path(std::string_view text, const fs::path& root) {
  fs::path p(text);
  // An absolute path inside root becomes relative. A path that cannot be related, or whose
  // relative form starts with "..", stays absolute.
  if (p.is_absolute()) {
    std::error_code ec;
    const fs::path rel = fs::relative(p, root, ec);
    if (!ec && !rel.empty() && !rel.string().starts_with("..")) p = rel;
  }
  std::string s = p.lexically_normal().generic_string();
  while (s.starts_with("./")) s.erase(0, 2);
  return s;
}

query::Outcome<SymbolRef> resolve(const CodeIndex& index, std::string_view text, const fs::path& root, bool files_too) {
  // Status 2 marks a malformed request; the refusals below, for no match or several, use 1.
  if (text.empty()) return Refusal{2, "no symbol given"};
  const std::string as_path = index_path(text, root);
  const auto is_file = [&](SymbolRef s) { return index.info(s).kind == SymbolKind::file; };
  // An exact id answers only when it is a class or function, or a file when files_too is set. An
  // id of any other kind falls through to the name lookups.
  if (auto s = index.find(text); s && (is_definition(index, *s) || (files_too && is_file(*s)))) return *s;
  // Trying the normalized path second lets "./pkg/b.py", or an absolute path inside root, name the
  // file "pkg/b.py".
  if (auto s = index.find(as_path); files_too && s && is_file(*s)) return *s;
  if (auto fl = file_and_line(text)) {
    const std::string file = index_path(fl->first, root);
    if (auto s = index.find(file); s && is_file(*s)) {
      // file:line is taken only when its file part is an indexed file. A line where innermost_at
      // finds no definition is then refused, not retried as a name.
      if (auto d = index.innermost_at(file, fl->second)) return *d;
      return Refusal{1, "no function or class at " + file + ":" + std::to_string(fl->second)};
    }
  }
  std::vector<SymbolRef> found = index.named(text);
  // "file.py:name": the name within that file.
  if (const size_t colon = text.find(':'); found.empty() && colon != std::string_view::npos) {
    const std::string file = index_path(text.substr(0, colon), root);
    for (SymbolRef s : index.named(text.substr(colon + 1))) {
      if (index.info(s).file == file) found.push_back(s);
    }
  }
  if (found.size() == 1) return found.front();
  if (found.size() > 1) return Refusal{1, candidates_text(index, found, text)};
  std::string message = "no symbol named `" + std::string(text) + "` in the index";
  const auto names = closest_names(index, text);
  if (!names.empty()) {
    message += "; the closest names:\n";
    for (const auto& n : names) message += "  " + n + "\n";
  } else {
    message += "\n";
  }
  return Refusal{1, message};
}

std::vector<std::pair<int, SymbolRef>> search(const CodeIndex& index, std::string_view text) {
  std::vector<std::pair<int, SymbolRef>> found;
  std::unordered_set<SymbolRef> seen;
  for (SymbolRef s : index.named(text)) {
    if (seen.insert(s).second) found.emplace_back(0, s);
  }
  // An exact id joins the rank-0 matches only when it is a class or function. seen keeps each
  // symbol once, at the first and best rank that found it.
  if (auto s = index.find(text); s && is_definition(index, *s) && seen.insert(*s).second) found.emplace_back(0, *s);
  // SIZE_MAX asks for every prefix match; search returns them all, sorted, and any cut is left to
  // its caller.
  for (SymbolRef s : index.starting_with(text, SIZE_MAX)) {
    if (seen.insert(s).second) found.emplace_back(1, s);
  }
  // The short name is what follows the id's last colon, then that part's last dot:
  // "pkg/b.py:Order.total" gives "total".
  const auto short_name = [&](SymbolRef s) {
    const std::string_view id = index.info(s).id;
    const std::string_view tail = id.substr(id.rfind(':') == std::string_view::npos ? 0 : id.rfind(':') + 1);
    return tail.substr(tail.rfind('.') == std::string_view::npos ? 0 : tail.rfind('.') + 1);
  };
  // Matches sort by rank, then by shorter short name, then by id. For "tot", "pkg/a.py:tot" (rank
  // 0) comes before "pkg/b.py:total" (rank 1), and among rank-1 matches "x:total" comes before
  // "x:totals".
  std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    const auto an = short_name(a.second).size();
    const auto bn = short_name(b.second).size();
    return an != bn ? an < bn : index.info(a.second).id < index.info(b.second).id;
  });
  return found;
}

}  // namespace name_resolution
