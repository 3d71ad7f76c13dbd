// Cython sources and declaration files: a node per file, "cython_impl" edges
// both ways to the Python file of the same directory and stem, and "imports"
// edges for the from-import and cimport lines of the head.
#include <tbb/parallel_for.h>

#include <unordered_map>

#include "graph/imports.hpp"
#include "graph/multilang.hpp"
#include "support/text.hpp"

namespace multilang {

namespace {

constexpr size_t kHeadLimit = 5000;

// The key of a file for the partner search: its directory and stem.
std::string partner_key(std::string_view id) {
  std::string key(dirname(id));
  key += '\0';
  key += stem(basename(id));
  return key;
}

// The lines of a text: split at "\n", a "\r" before it dropped, no empty
// line after a final "\n".
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
    start = next;
  }
}

}  // namespace

uint64_t extract_cython_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  // The file nodes this pass adds are Cython files, which no lookup below
  // asks for: known stays what it was when the pass began.
  const FileIds::Set& known = ids.all();
  // The partner of a Cython file is the known file of its directory and stem
  // that comes first in byte order, so that a tie has one fixed answer.
  std::unordered_map<std::string, std::string_view> partners;
  for (const std::string_view k : known) {
    auto [it, added] = partners.try_emplace(partner_key(k), k);
    if (!added && k < it->second) it->second = k;
  }
  const regex::Regex import_line = regex::Regex::fixed(R"(^(?:from|cimport)\s+([\w.]+))", "invalid regex");
  const graph::AttrId cython_impl = g.intern_edge_attrs(edge_attrs("cython_impl"));
  const graph::AttrId imports = g.intern_edge_attrs(edge_attrs("imports"));

  // The files are read and their import lines found in parallel: the
  // imported modules as paths without suffix, in line order.
  struct Scanned {
    std::string id;
    std::string head;
    std::vector<std::string> modules;
  };
  std::vector<Scanned> scanned(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    Scanned& s = scanned[i];
    s.id = graph::repo_relative_path(paths[i], root);
    s.head = read_head(paths[i], kHeadLimit);
    for_each_line(s.head, [&](std::string_view raw) {
      const std::string_view line = text::trim_start(raw);
      if (!line.starts_with("from ") && !line.starts_with("cimport ")) return;
      const auto m = import_line.captures(line);
      if (!m) return;
      std::string module(m->str(1));
      for (char& c : module) {
        if (c == '.') c = '/';
      }
      s.modules.push_back(std::move(module));
    });
  });

  uint64_t added = 0;
  for (const Scanned& s : scanned) {
    if (g.contains(s.id)) continue;
    ensure_file_node(g, s.id, s.head, kHeadLimit, &ids);
    const graph::NodeRef node = *g.find(s.id);
    if (const auto partner = partners.find(partner_key(s.id)); partner != partners.end()) {
      const graph::NodeRef k = *g.find(partner->second);
      g.add_edge(node, k, cython_impl);
      g.add_edge(k, node, cython_impl);
    }
    ++added;
    for (const std::string& module : s.modules) {
      for (const char* suffix : {".py", "/__init__.py"}) {
        const std::string candidate = module + suffix;
        if (known.contains(candidate)) {
          g.add_edge(node, *g.find(candidate), imports);
          break;
        }
      }
    }
  }
  return added;
}

}  // namespace multilang
