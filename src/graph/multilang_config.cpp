// Shallow configuration files, Dockerfiles and Makefiles: a node per file at
// the repository root or one directory below it, and a "configures" edge
// from each to every shallow Python package (an __init__.py at most two
// directories deep). The relation rests on position alone.
#include <tbb/parallel_for.h>

#include <algorithm>

#include "graph/imports.hpp"
#include "graph/multilang.hpp"

namespace multilang {

namespace {

constexpr size_t kHeadLimit = 3000;
constexpr size_t kCodeLimit = 1000;

// The __init__.py files whose directory has at most two parts, sorted.
std::vector<graph::NodeRef> shallow_packages(const graph::CodeGraph& g, const FileIds::Set& files) {
  std::vector<std::string_view> ids;
  for (const std::string_view id : files) {
    if (!id.ends_with("__init__.py")) continue;
    const std::string_view dir = dirname(id);
    if (std::count(dir.begin(), dir.end(), '/') <= 1) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<graph::NodeRef> out;
  out.reserve(ids.size());
  for (const std::string_view id : ids) out.push_back(*g.find(id));
  return out;
}

size_t depth(std::string_view id) { return static_cast<size_t>(std::count(id.begin(), id.end(), '/')); }

}  // namespace

uint64_t extract_config_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  const std::vector<graph::NodeRef> packages = shallow_packages(g, ids.all());
  const graph::AttrId configures = g.intern_edge_attrs(edge_attrs("configures"));

  // Only the files at the root or one directory below it are read, in parallel.
  std::vector<std::string> file_ids(paths.size());
  std::vector<std::string> codes(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    file_ids[i] = graph::repo_relative_path(paths[i], root);
    if (depth(file_ids[i]) <= 1) codes[i] = cut_to_boundary(read_head(paths[i], kHeadLimit), kCodeLimit);
  });

  uint64_t added = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& id = file_ids[i];
    // A file listed twice (Makefile.mk) is taken at its first place.
    if (g.contains(id) || depth(id) > 1) continue;
    const graph::NodeRef node = add_file_node(g, id, codes[i], &ids);
    for (const graph::NodeRef package : packages) g.add_edge(node, package, configures);
    ++added;
  }
  return added;
}

}  // namespace multilang
