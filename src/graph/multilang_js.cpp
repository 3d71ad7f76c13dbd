// JavaScript and TypeScript sources: a node per file and "imports" edges for
// the relative specifiers of the static imports, side-effect imports and
// require calls of the head, resolved to the repository's own source files.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_set>

#include "graph/multilang.hpp"

namespace multilang {

namespace {

constexpr size_t kScanLimit = 8000;
constexpr size_t kNodeLimit = 5000;

// A TypeScript file wins over a JavaScript file of the same base.
constexpr std::string_view kSuffixes[] = {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"};

// The statements a head imports by: static imports, side-effect imports and
// require calls, each with its specifier in group 1, 2 or 3.
constexpr std::string_view kSpecifier =
    R"(^\s*import\s+[^'"]*?from\s+['"]([^'"]+)['"]|^\s*import\s+['"]([^'"]+)['"]|(?:^|[^a-zA-Z0-9_])require\s*\(\s*['"]([^'"]+)['"]\s*\))";

}  // namespace

std::vector<std::string_view> import_specifiers(std::string_view head) {
  // A match holds "import" with only white space before it from a line's
  // start (the two statements), or "require" with one character or a
  // line's start before it (a call). So the pattern is tried, anchored,
  // only where such a match of the next of those words can start, and the
  // search goes on past the word when none matches: what it finds is what
  // a search of the whole head finds, match for match.
  static const regex::Regex here =
      regex::Regex::fixed("(?m)\\G(?:" + std::string(kSpecifier) + ")", "invalid regex");
  constexpr auto npos = std::string_view::npos;
  size_t import_at = head.find("import");
  size_t require_at = head.find("require");
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < head.size()) {
    if (import_at != npos && import_at < pos) import_at = head.find("import", pos);
    if (require_at != npos && require_at < pos) require_at = head.find("require", pos);
    const size_t word = std::min(import_at, require_at);
    if (word == npos) break;
    // No match starts before what may be white space (ASCII spaces and
    // controls, every byte of a character past ASCII) and one character
    // more in front of the word.
    size_t from = word;
    while (from > pos && (static_cast<unsigned char>(head[from - 1]) <= 0x20 ||
                          static_cast<unsigned char>(head[from - 1]) >= 0x80)) {
      --from;
    }
    if (from > pos) --from;
    const auto boundary = [&](size_t at) { return (static_cast<unsigned char>(head[at]) & 0xC0) != 0x80; };
    const auto line_start = [&](size_t at) { return at == 0 || head[at - 1] == '\n'; };
    std::optional<regex::Captures> m;
    if (word == require_at) {
      // A require call: the character before the word (where the character
      // starts), or the word itself at a line's start.
      size_t last = word;
      while (last > from) {
        if (boundary(--last)) break;
      }
      if (last < word && boundary(last)) m = here.captures(head, last);
      if (!m && line_start(word)) m = here.captures(head, word);
    } else {
      // An import statement: a line's start, white space up to the word.
      // When a line starting in the ASCII white space just before the word
      // does not match, no later one there does: what follows is the same.
      size_t spaces = word;
      while (spaces > from && (head[spaces - 1] == ' ' || (head[spaces - 1] >= '\t' && head[spaces - 1] <= '\r'))) {
        --spaces;
      }
      for (size_t at = from; at <= word && !m; ++at) {
        if (!line_start(at) || !boundary(at)) continue;
        m = here.captures(head, at);
        if (!m && at >= spaces) break;
      }
    }
    if (!m) {
      pos = word + 1;
      continue;
    }
    out.push_back(m->has(1) ? m->str(1) : m->has(2) ? m->str(2) : m->str(3));
    pos = m->span().end;
  }
  return out;
}

namespace {

// The files of `known` that a file's head imports by relative specifiers,
// in the order they come, each once, the file itself left out.
std::vector<std::string_view> imported_files(std::string_view id, std::string_view head,
                                             const std::unordered_set<std::string_view>& known) {
  // The known file a relative specifier names: base plus a suffix, then
  // base/index plus a suffix, then base itself.
  const auto resolve = [&](const std::string& base) -> std::string_view {
    std::string candidate;
    for (const std::string_view prefix : {std::string_view(), std::string_view("/index")}) {
      for (const std::string_view suffix : kSuffixes) {
        candidate.assign(base).append(prefix).append(suffix);
        if (const auto it = known.find(candidate); it != known.end()) return *it;
      }
    }
    const auto it = known.find(base);
    return it == known.end() ? std::string_view() : *it;
  };
  const std::string dir(dirname(id));
  std::vector<std::string_view> out;
  for (const std::string_view module_path : import_specifiers(head)) {
    if (!module_path.starts_with("./") && !module_path.starts_with("../")) continue;
    const std::string_view target = resolve(normalize_path(dir + "/" + std::string(module_path)));
    if (target.empty() || target == id || std::find(out.begin(), out.end(), target) != out.end()) continue;
    out.push_back(target);
  }
  return out;
}

}  // namespace

uint64_t extract_js_ts_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  return extract_js_ts_files_read(g, root, paths, ids, nullptr);
}

uint64_t extract_js_ts_files_read(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids,
                                  const FilePrefixes* prefixes) {
  if (paths.empty()) return 0;
  uint64_t added = 0;
  const std::vector<FileHead> files = add_file_nodes(g, root, paths, kScanLimit, kNodeLimit, added, &ids, prefixes);
  std::unordered_set<std::string_view> known;
  for (const FileHead& f : files) known.insert(f.id);
  const graph::AttrId imports = g.intern_edge_attrs(edge_attrs("imports"));
  // What each head imports, found in parallel.
  std::vector<std::vector<std::string_view>> targets(files.size());
  tbb::parallel_for(size_t{0}, files.size(),
                    [&](size_t i) { targets[i] = imported_files(files[i].id, files[i].head, known); });
  for (size_t i = 0; i < files.size(); ++i) {
    const graph::NodeRef from = *g.find(files[i].id);
    for (const std::string_view target : targets[i]) g.add_edge(from, *g.find(target), imports);
  }
  return added;
}

bool patch_js_ts_file(graph::CodeGraph& g, const fs::path& root, std::string_view id) {
  return patch_head_file(g, root, id, js_ts_extensions(), kScanLimit, kNodeLimit, imported_files);
}

}  // namespace multilang
