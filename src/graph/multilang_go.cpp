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

// Every trailing run of a file's directory names -> the files below it:
// svc/api/rest/h.go is found under svc/api/rest, api/rest and rest.
using DirSuffixes = std::unordered_map<std::string_view, std::vector<std::string_view>>;

template <class Ids>
DirSuffixes dir_suffixes(const Ids& ids) {
  DirSuffixes out;
  for (const std::string_view id : ids) {
    const std::string_view dir = dirname(id);
    if (id.find('/') == std::string_view::npos) continue;
    size_t start = 0;
    while (true) {
      const std::string_view key = dir.substr(start);
      if (!key.empty()) out[key].push_back(id);
      const size_t slash = dir.find('/', start);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  return out;
}

// The files a Go file's head imports, in order, each once: for each import
// path with a "/", the first file (by id) below a folder that the whole
// path or its last name ends, the file itself left out.
std::vector<std::string_view> imported_files(std::string_view id, std::string_view head,
                                             const DirSuffixes& by_dir_suffix) {
  // An import declaration: a parenthesised block (group 1) or one quoted
  // path (group 2). The block is the text up to the first ")", without the
  // white space next to the parentheses; the possessive form finds what
  // "\(\s*([\s\S]*?)\s*\)" finds, once the trailing white space is trimmed,
  // without its cubic backtracking on an unclosed block.
  static const regex::Regex import_decl =
      regex::Regex::fixed(R"re((?ms)import\s+(?:\(\s*+([^)]*+)\)|"([^"]+)"))re", "invalid regex");
  static const regex::Regex quoted = regex::Regex::fixed(R"re("([^"]+)")re", "invalid regex");
  std::vector<std::string_view> paths;
  for (const regex::Captures& m : import_decl.captures_all(head)) {
    if (m.has(2)) {
      paths.push_back(m.str(2));
      continue;
    }
    for (const regex::Captures& q : quoted.captures_all(text::trim_end(m.str(1)))) paths.push_back(q.str(1));
  }
  std::vector<std::string_view> out;
  std::vector<std::string_view> candidates;
  for (const std::string_view import_path : paths) {
    const size_t slash = import_path.rfind('/');
    if (slash == std::string_view::npos) continue;
    candidates.clear();
    for (const std::string_view key : {import_path, import_path.substr(slash + 1)}) {
      if (const auto it = by_dir_suffix.find(key); it != by_dir_suffix.end()) {
        candidates.insert(candidates.end(), it->second.begin(), it->second.end());
      }
    }
    std::sort(candidates.begin(), candidates.end());
    for (const std::string_view c : candidates) {
      if (c == id || std::find(out.begin(), out.end(), c) != out.end()) continue;
      out.push_back(c);
      break;
    }
  }
  return out;
}

}  // namespace

uint64_t extract_go_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  uint64_t added = 0;
  const std::vector<FileHead> files = add_file_nodes(g, root, paths, kScanLimit, kNodeLimit, added, &ids);
  std::vector<std::string_view> file_ids;
  file_ids.reserve(files.size());
  for (const FileHead& f : files) file_ids.push_back(f.id);
  const DirSuffixes by_dir_suffix = dir_suffixes(file_ids);
  const graph::AttrId imports = g.intern_edge_attrs(edge_attrs("imports"));
  // What each head imports, found in parallel.
  std::vector<std::vector<std::string_view>> targets(files.size());
  tbb::parallel_for(size_t{0}, files.size(),
                    [&](size_t i) { targets[i] = imported_files(files[i].id, files[i].head, by_dir_suffix); });
  for (size_t i = 0; i < files.size(); ++i) {
    const graph::NodeRef from = *g.find(files[i].id);
    for (const std::string_view target : targets[i]) g.add_edge(from, *g.find(target), imports);
  }
  return added;
}

bool patch_go_file(graph::CodeGraph& g, const fs::path& root, std::string_view id) {
  return patch_head_file(g, root, id, go_extensions(), kScanLimit, kNodeLimit,
                         [](std::string_view file, std::string_view head, const std::unordered_set<std::string_view>& known) {
                           return imported_files(file, head, dir_suffixes(known));
                         });
}

}  // namespace multilang
