// Shell scripts: a node per script and a "shell_invokes" edge to each Python
// file of the repository that a Python interpreter call of the head runs,
// by module name (python -m pkg.tool) or by script path (python tools/gen.py).
#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "graph/imports.hpp"
#include "graph/multilang.hpp"

namespace multilang {

namespace {

constexpr size_t kScanLimit = 5000;
constexpr size_t kNodeLimit = 3000;

bool is_token_delimiter(char c) { return c == ' ' || c == '\t' || c == '&' || c == '(' || c == ';' || c == '|'; }

// pkg/tool.py -> pkg.tool, pkg/__init__.py -> pkg; taken in byte order of
// the ids, so pkg/mod/__init__.py wins over pkg/mod.py.
std::unordered_map<std::string, std::string_view> module_index(const FileIds::Set& python_ids) {
  std::vector<std::string_view> sorted(python_ids.begin(), python_ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::unordered_map<std::string, std::string_view> index;
  for (const std::string_view id : sorted) {
    std::string name(id.substr(0, id.size() - 3));
    if (name.ends_with("/__init__")) name.resize(name.size() - 9);
    std::replace(name.begin(), name.end(), '/', '.');
    index.insert_or_assign(std::move(name), id);
  }
  return index;
}

// The script path of a match of the script form: the text from the nearest
// token delimiter before its last ".py" up to and including that ".py".
std::string_view script_token(std::string_view match) {
  const size_t py = match.rfind(".py");
  size_t start = py;
  while (start > 0 && !is_token_delimiter(match[start - 1])) --start;
  return match.substr(start, py + 3 - start);
}

}  // namespace

uint64_t extract_shell_files(graph::CodeGraph& g, const fs::path& root, const Paths& paths, FileIds& ids) {
  if (paths.empty()) return 0;
  // The file nodes this pass adds are no Python files.
  const FileIds::Set& python_ids = ids.python();
  // Made on the first module call: most scripts have none.
  std::optional<std::unordered_map<std::string, std::string_view>> modules;
  const regex::Regex invocation = regex::Regex::fixed(
      R"((?m)(?:^|[\s&|;(])python[23]?(?:\.\d+)?(?:\s+-[a-zA-Z]+)*\s+(?:(-m)\s+([\w.]+)|(?:[^-\s][^\s<>|&;()]*\.py)))",
      "invalid regex");
  const graph::AttrId shell_invokes = g.intern_edge_attrs(edge_attrs("shell_invokes"));

  // The files are read and their interpreter calls found in parallel: a
  // module name (python -m) or a script path, in order.
  struct Call {
    bool is_module;
    std::string_view name;
  };
  struct Scanned {
    std::string id;
    std::string head;
    std::vector<Call> calls;
  };
  std::vector<Scanned> scanned(paths.size());
  tbb::parallel_for(size_t{0}, paths.size(), [&](size_t i) {
    Scanned& s = scanned[i];
    s.id = graph::repo_relative_path(paths[i], root);
    s.head = read_head(paths[i], kScanLimit);
    for (const regex::Captures& m : invocation.captures_all(s.head)) {
      if (m.has(1)) {
        s.calls.push_back({true, m.str(2)});
        continue;
      }
      const std::string_view token = script_token(m.str(0));
      if (!token.starts_with("-")) s.calls.push_back({false, token});
    }
  });

  uint64_t added = 0;
  for (const Scanned& s : scanned) {
    if (!ensure_file_node(g, s.id, s.head, kNodeLimit, &ids)) continue;
    ++added;
    const std::string dir(dirname(s.id));
    const graph::NodeRef from = *g.find(s.id);
    std::unordered_set<std::string_view> seen;
    for (const Call& call : s.calls) {
      std::optional<std::string_view> target;
      if (call.is_module) {
        if (!modules) modules = module_index(python_ids);
        if (const auto it = modules->find(std::string(call.name)); it != modules->end()) target = it->second;
      } else if (const auto it = python_ids.find(normalize_path(dir + "/" + std::string(call.name)));
                 it != python_ids.end()) {
        target = *it;
      } else if (const auto same = python_ids.find(call.name); same != python_ids.end()) {
        target = *same;
      }
      if (!target || !seen.insert(*target).second) continue;
      g.add_edge(from, *g.find(*target), shell_invokes);
    }
  }
  return added;
}

}  // namespace multilang
