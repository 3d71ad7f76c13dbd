// Documentation files (Markdown, reStructuredText, plain text): a node per
// non-empty file and up to ten "documents" edges to the files that its
// autodoc directives, cross-reference roles and double-backquoted dotted
// names refer to, resolved through the dotted names of the known files.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>

#include "graph/imports.hpp"
#include "graph/multilang.hpp"

namespace multilang {

namespace {

constexpr size_t kScanLimit = 10000;
constexpr size_t kNodeLimit = 2000;
constexpr int kMaxEdges = 10;

// pkg/mod.py -> pkg.mod, pkg/__init__.py -> pkg, web/app.js -> web.app.js.
std::string dotted_name(std::string_view id) {
  std::string name(id);
  std::replace(name.begin(), name.end(), '/', '.');
  std::replace(name.begin(), name.end(), '\\', '.');
  if (name.ends_with(".py")) name.resize(name.size() - 3);
  if (name.ends_with(".__init__")) name.resize(name.size() - 9);
  return name;
}

// A file's whole dotted name names it, replacing an earlier file of the same
// name; each shorter trailing run of its components (pkg.sub.mod: sub.mod,
// mod) names it only when nothing named that key before. Files are taken in
// byte order of their ids.
std::unordered_map<std::string, std::string> dotted_index(const std::unordered_set<std::string>& ids) {
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::unordered_map<std::string, std::string> index;
  for (const std::string& id : sorted) {
    const std::string name = dotted_name(id);
    index.insert_or_assign(name, id);
    for (size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1)) {
      index.try_emplace(name.substr(dot + 1), id);
    }
  }
  return index;
}

}  // namespace

uint64_t extract_docs_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  const std::unordered_map<std::string, std::string> index = dotted_index(ids.all());
  const regex::Regex directive = regex::Regex::fixed(R"(\.\.\s+auto(?:module|class|function)::\s*(\S+))", "invalid regex");
  const regex::Regex role_or_literal = regex::Regex::fixed(
      R"((?:\.\.\s+(?:auto(?:module|class|function|method|attribute)::\s*)|:(?:mod|class|func|meth|attr):`~?([^`]+)`|``([a-zA-Z_][\w.]+)``))",
      "invalid regex");
  const graph::AttrId documents = g.intern_edge_attrs(edge_attrs("documents"));

  // The files are read and their references found in parallel: distinct
  // references in first-seen order, directive names first, then role
  // targets and literals that look like dotted names.
  struct Scanned {
    std::string id;
    std::string head;
    std::vector<std::string_view> refs;
  };
  std::vector<Scanned> scanned(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    Scanned& s = scanned[i];
    s.id = graph::repo_relative_path(paths[i], root);
    s.head = read_head(paths[i], kScanLimit);
    std::unordered_set<std::string_view> noted;
    const auto note = [&](std::string_view r) {
      if (noted.insert(r).second) s.refs.push_back(r);
    };
    for (const regex::Captures& m : directive.captures_all(s.head)) note(m.str(1));
    for (const regex::Captures& m : role_or_literal.captures_all(s.head)) {
      for (const size_t group : {1, 2}) {
        const std::string_view r = m.str(group);
        if (r.size() >= 4 && r.find('.') != std::string_view::npos) note(r);
      }
    }
  });

  uint64_t added = 0;
  for (const Scanned& s : scanned) {
    if (g.contains(s.id) || s.head.empty()) continue;
    ensure_file_node(g, s.id, s.head, kNodeLimit, &ids);
    ++added;
    const graph::NodeRef from = *g.find(s.id);
    int linked = 0;
    for (const std::string_view r : s.refs) {
      if (linked == kMaxEdges) break;
      auto it = index.find(std::string(r));
      if (it == index.end()) {
        const size_t dot = r.rfind('.');
        if (dot != std::string_view::npos) it = index.find(std::string(r.substr(0, dot)));
      }
      if (it == index.end()) continue;
      g.add_edge(from, *g.find(it->second), documents);
      ++linked;
    }
  }
  return added;
}

}  // namespace multilang
