// Shell scripts: a node per script and a "shell_invokes" edge to each Python
// file of the repository that a Python interpreter call of the head runs,
// by module name (python -m pkg.tool) or by script path (python tools/gen.py).
#include <algorithm>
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
std::unordered_map<std::string, std::string> module_index(const std::unordered_set<std::string>& python_ids) {
  std::vector<std::string> sorted(python_ids.begin(), python_ids.end());
  std::sort(sorted.begin(), sorted.end());
  std::unordered_map<std::string, std::string> index;
  for (const std::string& id : sorted) {
    std::string name = id.substr(0, id.size() - 3);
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

uint64_t extract_shell(graph::CodeGraph& g, const fs::path& root) {
  const std::vector<std::string> paths = collect_files(root, shell_extensions());
  if (paths.empty()) return 0;
  const std::unordered_set<std::string> python_ids = python_file_ids(g);
  const std::unordered_map<std::string, std::string> modules = module_index(python_ids);
  const regex::Regex invocation = regex::Regex::fixed(
      R"((?m)(?:^|[\s&|;(])python[23]?(?:\.\d+)?(?:\s+-[a-zA-Z]+)*\s+(?:(-m)\s+([\w.]+)|(?:[^-\s][^\s<>|&;()]*\.py)))",
      "invalid regex");
  const graph::AttrId shell_invokes = g.intern_edge_attrs(edge_attrs("shell_invokes"));

  uint64_t added = 0;
  for (const std::string& path : paths) {
    const std::string id = graph::repo_relative_path(path, root);
    const std::string head = read_head(path, kScanLimit);
    if (!ensure_file_node(g, id, head, kNodeLimit)) continue;
    ++added;
    const std::string dir(dirname(id));
    const graph::NodeRef from = *g.find(id);
    std::unordered_set<std::string> seen;
    for (const regex::Captures& m : invocation.captures_all(head)) {
      const std::string* target = nullptr;
      if (m.has(1)) {
        if (const auto it = modules.find(std::string(m.str(2))); it != modules.end()) target = &it->second;
      } else {
        const std::string_view token = script_token(m.str(0));
        if (token.starts_with("-")) continue;
        if (const auto it = python_ids.find(normalize_path(dir + "/" + std::string(token))); it != python_ids.end()) {
          target = &*it;
        } else if (const auto same = python_ids.find(std::string(token)); same != python_ids.end()) {
          target = &*same;
        }
      }
      if (target == nullptr || !seen.insert(*target).second) continue;
      g.add_edge(from, *g.find(*target), shell_invokes);
    }
  }
  return added;
}

}  // namespace multilang
