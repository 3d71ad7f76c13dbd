/*
 * Detects execution flows. The candidates are class and function nodes outside test files that
 * have an entry name and no incoming invokes edge; they are ranked by their outgoing invokes
 * records and cut to a hundred, and each is walked breadth-first along invokes edges to depth ten.
 * In candidate order, a walk of at least three nodes becomes a flow unless the first five files it
 * reaches repeat an earlier flow's, up to fifty flows. Each file of a flow gets the entry's name,
 * its 1-based place among the flow's files and their count. The test-file scan, the ranking and
 * the walks run in parallel, but results are gathered by index, so the output does not depend on
 * scheduling.
 */
#include "index/execution_flows.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "support/regex.hpp"

namespace execution_flows {

namespace {

constexpr size_t kMaxCandidates = 100;
constexpr size_t kMaxFlows = 50;
constexpr size_t kMaxDepth = 10;
constexpr size_t kMinSteps = 3;
constexpr size_t kFilesInKey = 5;

// Returns the part after the last colon, so "pkg/a.py:Outer.run" gives "Outer.run"; an id with no
// colon is returned whole.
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

// Counts records, not neighbours: two invokes records to the same node count twice.
uint64_t outgoing_invokes(const graph::CodeGraph& g, graph::NodeRef n) {
  uint64_t count = 0;
  for (const graph::Neighbor to : g.succ(n)) {
    for (size_t i = 0; i < to.edges.size(); ++i) count += to.edges.kind(i) == graph::EdgeKind::Invokes;
  }
  return count;
}

std::vector<Candidate> ranked_candidates(const graph::CodeGraph& g, const node_files::NodeFiles& files) {
  // Matches tests/ or test/ as a whole folder, test_ at the start of the whole path, _test.<ext>
  // at its end, or conftest.py. So "src/test_utils.py" and "testing/a.py" are not test files.
  static const regex::Regex kTestPath =
      regex::Regex::fixed(R"((?:^tests?/|/tests?/|^test_|_test\.\w+$|conftest\.py$))", "test-path pattern");
  std::vector<uint8_t> test_file(files.size());
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t f) {
    // Every test path holds "test": most names need no match.
    const std::string_view name = files.name(static_cast<uint32_t>(f));
    test_file[f] = name.find("test") != std::string_view::npos && kTestPath.is_match(name);
  });
  // The candidates of each block of nodes, then all of them in node order.
  constexpr size_t kBlock = 4096;
  const std::span<const graph::NodeRef> nodes = g.nodes();
  // Each block collects its own candidates in node order, so joining the blocks in order gives
  // node order whatever the thread schedule.
  std::vector<std::vector<Candidate>> blocks((nodes.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    const size_t end = std::min(nodes.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      const graph::NodeRef n = nodes[i];
      const graph::NodeType type = g.type(n);
      if (type != graph::NodeType::Class && type != graph::NodeType::Function) continue;
      if (test_file[files.of(n)] || !is_entry_name(qualified_name(g.id(n))) || has_incoming_invokes(g, n)) continue;
      blocks[b].push_back({n, outgoing_invokes(g, n)});
    }
  });
  std::vector<Candidate> out;
  for (const auto& block : blocks) out.insert(out.end(), block.begin(), block.end());
  if (out.size() > kMaxCandidates) {
    // Highest scores first, ties in node order: every candidate above the
    // score of the last one kept, then the first ones at that score.
    std::vector<uint64_t> scores(out.size());
    for (size_t i = 0; i < out.size(); ++i) scores[i] = out[i].score;
    // nth_element on a copy of the scores finds the hundredth highest score without sorting them
    // all.
    std::nth_element(scores.begin(), scores.begin() + (kMaxCandidates - 1), scores.end(), std::greater<>());
    const uint64_t last = scores[kMaxCandidates - 1];
    // at_last is how many candidates at exactly that score still fit. For example, twenty scoring
    // 2 and a hundred scoring 1 give last = 1 and at_last = 80, so the twenty are kept along with
    // the first eighty at score 1 in node order.
    size_t at_last = kMaxCandidates - static_cast<size_t>(std::count_if(
                                          out.begin(), out.end(), [&](const Candidate& c) { return c.score > last; }));
    std::vector<Candidate> kept;
    kept.reserve(kMaxCandidates);
    for (const Candidate& c : out) {
      // The post-decrement yields the count before it drops, so exactly at_last ties pass.
      if (c.score > last || (c.score == last && at_last > 0 && at_last--)) kept.push_back(c);
    }
    out = std::move(kept);
  }
  // The sort is stable, so node order holds within a score, whether or not the list was cut.
  std::stable_sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  return out;
}

// The nodes reached from entry along "invokes" edges, breadth-first.
// `visited` is indexed by NodeRef and holds `mark` for the nodes seen
// in this walk (each walk takes a fresh mark).
std::vector<graph::NodeRef> walk(const graph::CodeGraph& g, graph::NodeRef entry, std::vector<uint32_t>& visited,
                                 uint32_t mark) {
  std::vector<graph::NodeRef> steps;
  std::vector<std::pair<graph::NodeRef, size_t>> queue{{entry, 0}};
  for (size_t head = 0; head < queue.size(); ++head) {
    const auto [n, depth] = queue[head];
    // A node may be queued more than once before it is visited; this check keeps its first,
    // shallowest visit. Nodes past depth ten are dropped, so a chain f0 to f11 yields eleven
    // steps.
    if (visited[n] == mark || depth > kMaxDepth) continue;
    visited[n] = mark;
    steps.push_back(n);
    for (const graph::Neighbor to : g.succ(n)) {
      // Skipping targets already marked only keeps the queue short; the check on dequeue still
      // decides.
      if (visited[to.node] != mark && to.edges.has_kind(graph::EdgeKind::Invokes)) queue.emplace_back(to.node, depth + 1);
    }
  }
  return steps;
}

}  // namespace

// Rejects names that look like tests ("test_x", "TestX", "Test"), the lone "_", single-underscore
// names and names that both start and end with "__", such as "__init__" or "__". Only the start is
// checked, so "Outer._private" and "__mangled" pass, and so does the empty name.
bool is_entry_name(std::string_view name) {
  if (name.starts_with("test_") || name.starts_with("Test") || name == "_") return false;
  if (name.size() >= 2 && name[0] == '_' && name[1] != '_') return false;
  if (name.starts_with("__") && name.ends_with("__")) return false;
  return true;
}

FlowMap detect_processes(const graph::CodeGraph& g) { return detect_processes(g, node_files::NodeFiles(g)); }

FlowMap detect_processes(const graph::CodeGraph& g, const node_files::NodeFiles& files) {
  const std::vector<Candidate> candidates = ranked_candidates(g, files);
  // The walks do not depend on one another: all of them run at once.
  std::vector<std::vector<graph::NodeRef>> walks(candidates.size());
  tbb::enumerable_thread_specific<std::pair<std::vector<uint32_t>, uint32_t>> visited(
      [&] { return std::pair<std::vector<uint32_t>, uint32_t>(std::vector<uint32_t>(g.ref_bound(), 0), 0); });
  tbb::parallel_for(size_t{0}, candidates.size(), [&](size_t c) {
    auto& [seen, mark] = visited.local();
    walks[c] = walk(g, candidates[c].node, seen, ++mark);
  });

  FlowMap out;
  std::vector<uint32_t> position(files.size(), UINT32_MAX);  // file -> index in out
  // Comparing with the candidate index lists each file once per flow without resetting the array
  // between candidates.
  std::vector<size_t> file_seen_in(files.size(), SIZE_MAX);  // file -> the last candidate that met it
  std::unordered_set<std::string> used_keys;
  size_t flows = 0;
  // Skipped candidates, whether short walks or repeated keys, do not count towards the fifty.
  for (size_t c = 0; c < candidates.size() && flows < kMaxFlows; ++c) {
    const std::vector<graph::NodeRef>& steps = walks[c];
    if (steps.size() < kMinSteps) continue;
    std::vector<uint32_t> flow_files;
    for (const graph::NodeRef n : steps) {
      const uint32_t f = files.of(n);
      // flow_files holds the files in the order the walk first reached them.
      if (file_seen_in[f] != c) file_seen_in[f] = c, flow_files.push_back(f);
    }
    std::string key;
    for (size_t i = 0; i < std::min(flow_files.size(), kFilesInKey); ++i) {
      if (i > 0) key += "->";
      key += files.name(flow_files[i]);
    }
    // Two flows whose first five files match count as one, even when their later files differ; the
    // later flow is dropped.
    if (!used_keys.insert(std::move(key)).second) continue;
    const std::string name(build::short_name(g.id(candidates[c].node)));
    for (size_t i = 0; i < flow_files.size(); ++i) {
      uint32_t& at = position[flow_files[i]];
      if (at == UINT32_MAX) {
        at = static_cast<uint32_t>(out.size());
        out.emplace_back(std::string(files.name(flow_files[i])), std::vector<kg_index::ProcessMembership>());
      }
      auto& list = out[at].second;
      const bool named = std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.name == name; });
      // step is the file's 1-based place among the flow's files, and total_steps is their count,
      // not the number of nodes. A file that already holds a membership with this name keeps only
      // the first.
      if (!named) list.push_back({name, i + 1, flow_files.size()});
    }
    ++flows;
  }
  return out;
}

}  // namespace execution_flows
