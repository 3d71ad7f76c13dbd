// Documentation files (Markdown, reStructuredText, plain text): a node per
// non-empty file and up to ten "documents" edges to the files that its
// autodoc directives, cross-reference roles and double-backquoted dotted
// names refer to, resolved through the dotted names of the known files.
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

#include <algorithm>
#include <memory_resource>
#include <optional>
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
class DottedIndex {
 public:
  explicit DottedIndex(const FileIds::Set& ids) {
    std::vector<std::string_view> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    size_t bytes = 0;
    for (const std::string_view id : sorted) bytes += id.size();
    names_.reserve(bytes);  // never outgrown: a name is no longer than its id
    std::vector<size_t> ends;
    ends.reserve(sorted.size());
    for (const std::string_view id : sorted) {
      names_ += dotted_name(id);
      ends.push_back(names_.size());
    }
    index_.reserve(sorted.size() * 4);
    size_t start = 0;
    for (size_t i = 0; i < sorted.size(); ++i) {
      const std::string_view name = std::string_view(names_).substr(start, ends[i] - start);
      start = ends[i];
      index_.insert_or_assign(name, sorted[i]);
      for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
        index_.try_emplace(name.substr(dot + 1), sorted[i]);
      }
    }
  }

  // The file that name names.
  std::optional<std::string_view> find(std::string_view name) const {
    const auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::string names_;
  std::pmr::monotonic_buffer_resource pool_;  // the entries, freed at once
  std::pmr::unordered_map<std::string_view, std::string_view> index_{&pool_};
};

}  // namespace

uint64_t extract_docs_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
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
  std::optional<DottedIndex> index;
  const auto scan = [&](size_t i) {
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
  };
  tbb::parallel_invoke([&] { index.emplace(ids.all()); },
                       [&] { tbb::parallel_for(size_t{0}, paths.size(), scan); });

  uint64_t added = 0;
  for (const Scanned& s : scanned) {
    if (g.contains(s.id) || s.head.empty()) continue;
    ensure_file_node(g, s.id, s.head, kNodeLimit, &ids);
    ++added;
    const graph::NodeRef from = *g.find(s.id);
    int linked = 0;
    for (const std::string_view r : s.refs) {
      if (linked == kMaxEdges) break;
      std::optional<std::string_view> target = index->find(r);
      if (!target) {
        const size_t dot = r.rfind('.');
        if (dot != std::string_view::npos) target = index->find(r.substr(0, dot));
      }
      if (!target) continue;
      g.add_edge(from, *g.find(*target), documents);
      ++linked;
    }
  }
  return added;
}

}  // namespace multilang
