// C and C++ sources and headers: a node per file, "native_impl" edges both
// ways between a source and its same-stem header and between a source and
// its same-stem Python file, and "imports" edges for the double-quoted
// include directives of the head.
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>

#include "graph/multilang.hpp"

namespace multilang {

namespace {

constexpr size_t kHeadLimit = 5000;

// dir + "/" + name, or name alone at the repository root.
std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

using Known = std::unordered_set<std::string_view>;
using ByName = std::unordered_map<std::string_view, std::vector<std::string_view>>;  // basename -> ids

// The files of `known` (the pass's files; by_name: the same by name) that a
// file's head includes by double-quoted directives, in the order they
// come, each once, the file itself left out: the path beside the file, or
// else the one other file of that name.
std::vector<std::string_view> included_files(std::string_view id, std::string_view head, const Known& known,
                                             const ByName& by_name) {
  static const regex::Regex include =
      regex::Regex::fixed(R"re((?m)^[\t ]*#\s*include\s+"([^"]+)")re", "invalid regex");
  const std::string_view dir = dirname(id);
  std::vector<std::string_view> out;
  const auto linked = [&](std::string_view file) { return std::find(out.begin(), out.end(), file) != out.end(); };
  for (const regex::Captures& m : include.captures_all(head)) {
    const std::string_view inc = m.str(1);
    if (const auto it = known.find(normalize_path(join(dir, inc))); it != known.end() && *it != id && !linked(*it)) {
      out.push_back(*it);
      continue;
    }
    const auto same_name = by_name.find(basename(inc));
    if (same_name == by_name.end()) continue;
    std::string_view only;
    size_t left = 0;
    for (const std::string_view other : same_name->second) {
      if (other == id || linked(other)) continue;
      only = other;
      if (++left > 1) break;
    }
    if (left == 1) out.push_back(only);
  }
  return out;
}

}  // namespace

uint64_t extract_c_cpp_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  // The file nodes this pass adds are no Python files.
  const FileIds::Set& python_ids = ids.python();

  uint64_t added = 0;
  const std::vector<FileHead> files = add_file_nodes(g, root, paths, kHeadLimit, kHeadLimit, added, &ids);

  Known native_ids;
  ByName by_name;  // ids in list order
  for (const FileHead& f : files) {
    // Two paths can give one id ("a/b.h" and a file named "a\b.h"): one file of that name.
    if (native_ids.insert(f.id).second) by_name[basename(f.id)].push_back(f.id);
  }
  // What each head includes, found in parallel.
  std::vector<std::vector<std::string_view>> includes(files.size());
  tbb::parallel_for(size_t{0}, files.size(),
                    [&](size_t i) { includes[i] = included_files(files[i].id, files[i].head, native_ids, by_name); });
  const ExtensionSet sources = c_source_extensions();
  // std::set iterates in byte order: ".h", ".hh", ".hpp", ".hxx". A source
  // with several same-stem headers is paired with the first of these.
  const ExtensionSet headers = c_header_extensions();
  const graph::AttrId native_impl = g.intern_edge_attrs(edge_attrs("native_impl"));
  const graph::AttrId imports = g.intern_edge_attrs(edge_attrs("imports"));
  const auto link_both = [&](std::string_view a, std::string_view b) {
    const graph::NodeRef x = *g.find(a);
    const graph::NodeRef y = *g.find(b);
    g.add_edge(x, y, native_impl);
    g.add_edge(y, x, native_impl);
  };

  for (size_t i = 0; i < files.size(); ++i) {
    const FileHead& f = files[i];
    const std::string_view dir = dirname(f.id);
    const std::string_view name = basename(f.id);
    const std::string_view file_stem = stem(name);
    if (sources.contains(extension(name))) {
      for (const std::string& h : headers) {
        const std::string candidate = join(dir, std::string(file_stem) + h);
        if (native_ids.contains(candidate)) {
          link_both(f.id, candidate);
          break;
        }
      }
      const std::string py = join(dir, std::string(file_stem) + ".py");
      if (python_ids.contains(py)) link_both(f.id, py);
    }
    const graph::NodeRef from = *g.find(f.id);
    for (const std::string_view target : includes[i]) g.add_edge(from, *g.find(target), imports);
  }
  return added;
}

bool patch_c_cpp_file(graph::CodeGraph& g, const fs::path& root, std::string_view id) {
  return patch_head_file(g, root, id, c_cpp_extensions(), kHeadLimit, kHeadLimit,
                         [](std::string_view file, std::string_view head, const Known& known) {
                           ByName by_name;
                           for (const std::string_view k : known) by_name[basename(k)].push_back(k);
                           return included_files(file, head, known, by_name);
                         });
}

}  // namespace multilang
