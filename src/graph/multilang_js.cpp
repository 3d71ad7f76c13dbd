// JavaScript and TypeScript sources: a node per file and "imports" edges for
// the relative specifiers of the static imports, side-effect imports and
// require calls of the head, resolved to the repository's own source files.
#include <tbb/parallel_for.h>

#include "graph/multilang.hpp"

namespace multilang {

namespace {

constexpr size_t kScanLimit = 8000;
constexpr size_t kNodeLimit = 5000;

// A TypeScript file wins over a JavaScript file of the same base.
constexpr std::string_view kSuffixes[] = {".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs"};

}  // namespace

uint64_t extract_js_ts_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  uint64_t added = 0;
  const std::vector<FileHead> files = add_file_nodes(g, root, paths, kScanLimit, kNodeLimit, added, &ids);
  std::unordered_set<std::string_view> known;
  for (const FileHead& f : files) known.insert(f.id);

  const regex::Regex specifier = regex::Regex::fixed(
      R"((?m)^\s*import\s+[^'"]*?from\s+['"]([^'"]+)['"]|^\s*import\s+['"]([^'"]+)['"]|(?:^|[^a-zA-Z0-9_])require\s*\(\s*['"]([^'"]+)['"]\s*\))",
      "invalid regex");
  const graph::AttrId imports = g.intern_edge_attrs(edge_attrs("imports"));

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

  // The relative specifiers of each head in order, found in parallel.
  std::vector<std::vector<std::string_view>> specifiers(files.size());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    for (const regex::Captures& m : specifier.captures_all(files[i].head)) {
      const std::string_view module_path = m.has(1) ? m.str(1) : m.has(2) ? m.str(2) : m.str(3);
      if (module_path.starts_with("./") || module_path.starts_with("../")) specifiers[i].push_back(module_path);
    }
  });

  for (size_t i = 0; i < files.size(); ++i) {
    const FileHead& f = files[i];
    const std::string dir(dirname(f.id));
    const graph::NodeRef from = *g.find(f.id);
    std::unordered_set<std::string_view> seen;
    for (const std::string_view module_path : specifiers[i]) {
      const std::string_view target = resolve(normalize_path(dir + "/" + std::string(module_path)));
      if (target.empty() || target == f.id || !seen.insert(target).second) continue;
      g.add_edge(from, *g.find(target), imports);
    }
  }
  return added;
}

}  // namespace multilang
