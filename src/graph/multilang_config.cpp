// Shallow configuration files, Dockerfiles and Makefiles: a node per file at
// the repository root or one directory below it, and a "configures" edge
// from each to every shallow Python package (an __init__.py at most two
// directories deep). The relation rests on position alone.
#include <algorithm>

#include "graph/imports.hpp"
#include "graph/multilang.hpp"

namespace multilang {

namespace {

constexpr size_t kHeadLimit = 3000;
constexpr size_t kCodeLimit = 1000;

// The __init__.py files whose directory has at most two parts, sorted.
std::vector<graph::NodeRef> shallow_packages(const graph::CodeGraph& g) {
  std::vector<std::string> ids;
  for (const std::string& id : file_node_ids(g)) {
    if (!id.ends_with("__init__.py")) continue;
    const std::string_view dir = dirname(id);
    if (std::count(dir.begin(), dir.end(), '/') <= 1) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<graph::NodeRef> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(*g.find(id));
  return out;
}

}  // namespace

uint64_t extract_config(graph::CodeGraph& g, const fs::path& root) {
  ExtensionSet extensions = config_extensions();
  extensions.merge(make_extensions());
  const regex::Regex dockerfile = regex::Regex::fixed(R"((?i)^Dockerfile(\..+)?$|.+\.dockerfile$)", "invalid regex");
  const regex::Regex makefile = regex::Regex::fixed(R"(^(?:GNU)?[Mm]akefile(\..+)?$)", "invalid regex");
  std::vector<std::string> paths = collect_files(root, extensions);
  for (const regex::Regex* pattern : {&dockerfile, &makefile}) {
    const std::vector<std::string> named = collect_files_by_name(root, *pattern);
    paths.insert(paths.end(), named.begin(), named.end());
  }
  if (paths.empty()) return 0;
  const std::vector<graph::NodeRef> packages = shallow_packages(g);
  const graph::AttrId configures = g.intern_edge_attrs(edge_attrs("configures"));

  uint64_t added = 0;
  for (const std::string& path : paths) {
    const std::string id = graph::repo_relative_path(path, root);
    // A file listed twice (Makefile.mk) is taken at its first place.
    if (g.contains(id) || std::count(id.begin(), id.end(), '/') > 1) continue;
    graph::Attrs attrs = graph::type_attrs("file");
    attrs["code"] = std::string(cut_to_boundary(read_head(path, kHeadLimit), kCodeLimit));
    const graph::NodeRef node = g.add_node(id, std::move(attrs));
    for (const graph::NodeRef package : packages) g.add_edge(node, package, configures);
    ++added;
  }
  return added;
}

}  // namespace multilang
