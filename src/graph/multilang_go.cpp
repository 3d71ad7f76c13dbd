// Go sources: a node per file and "imports" edges for the import paths of
// the head that name a directory of the repository's own Go files, matched
// by a trailing run of directory names.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>

#include "graph/multilang.hpp"
#include "support/text.hpp"

namespace multilang {

namespace {

constexpr size_t kScanLimit = 8000;
constexpr size_t kNodeLimit = 5000;

}  // namespace

uint64_t extract_go_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  uint64_t added = 0;
  const std::vector<FileHead> files = add_file_nodes(g, root, paths, kScanLimit, kNodeLimit, added, &ids);

  // Every trailing run of a file's directory names -> the files below it:
  // svc/api/rest/h.go is found under svc/api/rest, api/rest and rest.
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_dir_suffix;
  for (const FileHead& f : files) {
    const std::string_view dir = dirname(f.id);
    if (f.id.find('/') == std::string::npos) continue;
    size_t start = 0;
    while (true) {
      const std::string_view key = dir.substr(start);
      if (!key.empty()) by_dir_suffix[key].push_back(f.id);
      const size_t slash = dir.find('/', start);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }

  // An import declaration: a parenthesised block (group 1) or one quoted
  // path (group 2). The block is the text up to the first ")", without the
  // white space next to the parentheses; the possessive form finds what
  // "\(\s*([\s\S]*?)\s*\)" finds, once the trailing white space is trimmed,
  // without its cubic backtracking on an unclosed block.
  const regex::Regex import_decl =
      regex::Regex::fixed(R"re((?ms)import\s+(?:\(\s*+([^)]*+)\)|"([^"]+)"))re", "invalid regex");
  const regex::Regex quoted = regex::Regex::fixed(R"re("([^"]+)")re", "invalid regex");
  const graph::AttrId imports = g.intern_edge_attrs(edge_attrs("imports"));

  // The import paths of each head in order, found in parallel.
  std::vector<std::vector<std::string_view>> import_paths(files.size());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    std::vector<std::string_view>& out = import_paths[i];
    for (const regex::Captures& m : import_decl.captures_all(files[i].head)) {
      if (m.has(2)) {
        out.push_back(m.str(2));
        continue;
      }
      for (const regex::Captures& q : quoted.captures_all(text::trim_end(m.str(1)))) out.push_back(q.str(1));
    }
  });

  std::vector<std::string_view> candidates;
  for (size_t i = 0; i < files.size(); ++i) {
    const FileHead& f = files[i];
    std::unordered_set<std::string_view> seen;
    const graph::NodeRef from = *g.find(f.id);
    const auto resolve = [&](std::string_view import_path) {
      const size_t slash = import_path.rfind('/');
      if (slash == std::string_view::npos) return;
      candidates.clear();
      for (const std::string_view key : {import_path, import_path.substr(slash + 1)}) {
        if (const auto it = by_dir_suffix.find(key); it != by_dir_suffix.end()) {
          candidates.insert(candidates.end(), it->second.begin(), it->second.end());
        }
      }
      std::sort(candidates.begin(), candidates.end());
      for (const std::string_view c : candidates) {
        if (c == f.id || seen.contains(c)) continue;
        seen.insert(c);
        g.add_edge(from, *g.find(c), imports);
        return;
      }
    };
    for (const std::string_view import_path : import_paths[i]) resolve(import_path);
  }
  return added;
}

}  // namespace multilang
