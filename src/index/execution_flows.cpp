#include "index/execution_flows.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "support/regex.hpp"

namespace processes {

namespace {

constexpr size_t kMaxCandidates = 100;
constexpr size_t kMaxFlows = 50;
constexpr size_t kMaxDepth = 10;
constexpr size_t kMinSteps = 3;
constexpr size_t kFilesInKey = 5;

std::string_view qualified_name(std::string_view id) {
  const size_t colon = id.rfind(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

struct Candidate {
  graph::NodeRef node;
  uint64_t score;
};

bool has_incoming_invokes(const graph::CodeGraph& g, graph::NodeRef n) {
  for (const graph::Neighbor from : g.pred(n)) {
    if (from.edges.has_kind(graph::EdgeKind::Invokes)) return true;
  }
  return false;
}

uint64_t outgoing_invokes(const graph::CodeGraph& g, graph::NodeRef n) {
  uint64_t count = 0;
  for (const graph::Neighbor to : g.succ(n)) {
    for (size_t i = 0; i < to.edges.size(); ++i) count += to.edges.kind(i) == graph::EdgeKind::Invokes;
  }
  return count;
}

std::vector<Candidate> ranked_candidates(const graph::CodeGraph& g) {
  static const regex::Regex kTestPath =
      regex::Regex::fixed(R"((?:^tests?/|/tests?/|^test_|_test\.\w+$|conftest\.py$))", "test-path pattern");
  std::unordered_map<std::string_view, bool> test_file;
  std::vector<Candidate> out;
  for (const graph::NodeRef n : g.nodes()) {
    const graph::NodeType type = g.type(n);
    if (type != graph::NodeType::Class && type != graph::NodeType::Function) continue;
    const std::string_view id = g.id(n);
    const std::string_view file = graph::file_part(id);
    auto [it, inserted] = test_file.try_emplace(file, false);
    if (inserted) it->second = kTestPath.is_match(file);
    if (it->second || !is_entry_name(qualified_name(id)) || has_incoming_invokes(g, n)) continue;
    out.push_back({n, outgoing_invokes(g, n)});
  }
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (out.size() > kMaxCandidates) out.resize(kMaxCandidates);
  return out;
}

// The nodes reached from entry along "invokes" edges, breadth-first.
std::vector<graph::NodeRef> walk(const graph::CodeGraph& g, graph::NodeRef entry) {
  std::vector<graph::NodeRef> steps;
  std::unordered_set<graph::NodeRef> visited;
  std::deque<std::pair<graph::NodeRef, size_t>> queue{{entry, 0}};
  while (!queue.empty()) {
    const auto [n, depth] = queue.front();
    queue.pop_front();
    if (visited.contains(n) || depth > kMaxDepth) continue;
    visited.insert(n);
    steps.push_back(n);
    for (const graph::Neighbor to : g.succ(n)) {
      if (!visited.contains(to.node) && to.edges.has_kind(graph::EdgeKind::Invokes)) {
        queue.emplace_back(to.node, depth + 1);
      }
    }
  }
  return steps;
}

}  // namespace

bool is_entry_name(std::string_view name) {
  if (name.starts_with("test_") || name.starts_with("Test") || name == "_") return false;
  if (name.size() >= 2 && name[0] == '_' && name[1] != '_') return false;
  if (name.starts_with("__") && name.ends_with("__")) return false;
  return true;
}

FlowMap detect_processes(const graph::CodeGraph& g) {
  FlowMap out;
  std::unordered_map<std::string_view, size_t> position;  // file -> index in out
  std::unordered_set<std::string> used_keys;
  size_t flows = 0;
  for (const Candidate& c : ranked_candidates(g)) {
    if (flows == kMaxFlows) break;
    const std::vector<graph::NodeRef> steps = walk(g, c.node);
    if (steps.size() < kMinSteps) continue;
    std::vector<std::string_view> files;
    std::unordered_set<std::string_view> seen_files;
    for (const graph::NodeRef n : steps) {
      const std::string_view f = graph::file_part(g.id(n));
      if (seen_files.insert(f).second) files.push_back(f);
    }
    std::string key;
    for (size_t i = 0; i < std::min(files.size(), kFilesInKey); ++i) {
      if (i > 0) key += "->";
      key += files[i];
    }
    if (!used_keys.insert(std::move(key)).second) continue;
    const std::string name(build::short_name(g.id(c.node)));
    for (size_t i = 0; i < files.size(); ++i) {
      auto [it, inserted] = position.try_emplace(files[i], out.size());
      if (inserted) out.emplace_back(std::string(files[i]), std::vector<kg_index::ProcessMembership>());
      auto& list = out[it->second].second;
      const bool named = std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.name == name; });
      if (!named) list.push_back({name, i + 1, files.size()});
    }
    ++flows;
  }
  return out;
}

}  // namespace processes
