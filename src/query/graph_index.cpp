/*
 * Answers the code index's questions from a loaded snapshot's graph, where symbols are nodes of
 * file, class or function type, found through the snapshot's name and definition tables. links
 * walks a node's predecessors or successors and weights each link through a per-call memo. Past
 * 256 neighbours, the weight comes from a confidence index built once on first use. tests_of and
 * flows_of cache answers per file in maps behind one mutex, and weights builds its index under
 * call_once, so concurrent const calls share these caches.
 */
#include "query/graph_index.hpp"

#include <algorithm>
#include <unordered_map>


namespace query {

using graph::EdgeKind;
using graph::NodeRef;
using graph::NodeType;

// A value outside either enum falls back to "guess" or "other", as in the names the answers print.
std::string_view certainty_name(Certainty c) {
  switch (c) {
    case Certainty::resolved: return "resolved";
    case Certainty::override: return "override";
    case Certainty::guess: return "guess";
  }
  return "guess";
}

std::string_view relation_name(Relation r) {
  switch (r) {
    case Relation::invokes: return "invokes";
    case Relation::inherits: return "inherits";
    case Relation::imports: return "imports";
  }
  return "other";
}

namespace {

// links tests each neighbour's edge set against the edge kind a relation maps to here.
EdgeKind edge_kind_of(Relation r) {
  switch (r) {
    case Relation::invokes: return EdgeKind::Invokes;
    case Relation::inherits: return EdgeKind::Inherits;
    case Relation::imports: return EdgeKind::Imports;
  }
  return EdgeKind::Other;
}

// Only these three node types count as symbols; find and links skip every other node.
bool is_named(const graph::CodeGraph& g, NodeRef n) {
  const NodeType t = g.type(n);
  return t == NodeType::File || t == NodeType::Class || t == NodeType::Function;
}

SymbolKind kind_of(NodeType t) {
  switch (t) {
    case NodeType::File: return SymbolKind::file;
    case NodeType::Class: return SymbolKind::class_;
    case NodeType::Function: return SymbolKind::function;
    default: return SymbolKind::other;
  }
}

}  // namespace

GraphIndex::GraphIndex(std::shared_ptr<const index_snapshot::Snapshot> snapshot) : snap_(std::move(snapshot)) {}

std::optional<SymbolRef> GraphIndex::find(std::string_view id) const {
  const auto n = snap_->graph.find(id);
  if (!n || !is_named(snap_->graph, *n)) return std::nullopt;
  return *n;
}

std::vector<SymbolRef> GraphIndex::named(std::string_view name) const {
  const auto found = snap_->named(name);
  return {found.begin(), found.end()};
}

std::vector<std::string_view> GraphIndex::all_names() const { return snap_->all_names(); }

std::vector<SymbolRef> GraphIndex::starting_with(std::string_view prefix, size_t limit) const {
  const graph::CodeGraph& g = snap_->graph;
  std::vector<SymbolRef> found;
  // Scans in graph order and stops at limit, so which matches come back depends on that order, not
  // on closeness to prefix.
  for (NodeRef n : g.nodes()) {
    if (found.size() >= limit) break;
    if (!snap_->is_definition(n)) continue;
    const std::string_view id = g.id(n);
    // An id without ':' gives npos, and npos + 1 wraps to 0, so qualified is then the whole id.
    const std::string_view qualified = id.substr(id.find(':') + 1);
    if (build::short_name(id).starts_with(prefix) || qualified.starts_with(prefix) || id.starts_with(prefix)) {
      found.push_back(n);
    }
  }
  return found;
}

std::optional<SymbolRef> GraphIndex::innermost_at(std::string_view file, uint64_t line) const {
  std::optional<SymbolRef> best;
  uint64_t best_span = UINT64_MAX;
  for (NodeRef n : snap_->definitions_of(file)) {
    const auto& a = snap_->graph.node_attrs(n);
    if (a.start_line() <= line && line <= a.end_line() && a.end_line() - a.start_line() < best_span) {
      best = n;
      best_span = a.end_line() - a.start_line();
    }
  }
  return best;
}

std::vector<SymbolRef> GraphIndex::definitions_of(std::string_view file) const {
  const auto defs = snap_->definitions_of(file);
  return {defs.begin(), defs.end()};
}

SymbolInfo GraphIndex::info(SymbolRef s) const {
  const graph::CodeGraph& g = snap_->graph;
  SymbolInfo i;
  i.id = g.id(s);
  i.kind = kind_of(g.type(s));
  i.file = graph::file_part(i.id);
  const auto& a = g.node_attrs(s);
  // Nodes without line attributes keep the 1..1 defaults.
  if (a.shape() == graph::NodeAttrs::Shape::TypeCodeLines) {
    i.start_line = a.start_line();
    i.end_line = a.end_line();
  }
  return i;
}

std::optional<std::string> GraphIndex::code(SymbolRef s) const {
  // Files give no code text. The text is copied out because it may point into scratch, which ends
  // with this call.
  if (snap_->graph.type(s) == NodeType::File) return std::nullopt;
  std::string scratch;
  const auto text = snap_->graph.code(s, scratch);
  if (!text) return std::nullopt;
  return std::string(*text);
}

const confidence::ConfidenceIndex& GraphIndex::weights() const {
  // Built on the first call only, even when calls race; later calls reuse it.
  std::call_once(weights_made_, [this] { weights_ = std::make_unique<confidence::ConfidenceIndex>(snap_->graph); });
  return *weights_;
}

std::vector<Link> GraphIndex::links(SymbolRef s, bool incoming, std::initializer_list<Relation> relations) const {
  const graph::CodeGraph& g = snap_->graph;
  std::vector<Link> out;
  // The stored weight of a link to s depends on the other end's file only
  // (and the relation): asked once per file, as a symbol may have thousands
  // of callers. Each question walks the target's links, so a symbol with
  // many asks the index of the whole graph's imports instead, made once.
  constexpr size_t kManyLinks = 256;
  const auto range = incoming ? g.pred(s) : g.succ(s);
  // Above 256 neighbours, the whole-graph index is paid for once; below, each distinct key is
  // scored directly against the graph.
  const bool many = range.size() > kManyLinks;
  // One memo per relation, indexed by the enum's order: invokes 0, inherits 1, imports 2.
  std::unordered_map<std::string_view, double> weight_by_file[3];
  for (graph::Neighbor nb : range) {
    if (!is_named(g, nb.node)) continue;
    for (Relation r : relations) {
      if (!nb.edges.has_kind(edge_kind_of(r))) continue;
      const std::string_view src = incoming ? g.id(nb.node) : g.id(s);
      const std::string_view dst = incoming ? g.id(s) : g.id(nb.node);
      auto& memo = weight_by_file[static_cast<int>(r)];
      // Toward s the weight depends on the caller's file alone; away from
      // it, on the target itself.
      const std::string_view key = incoming ? graph::file_part(g.id(nb.node)) : g.id(nb.node);
      auto it = memo.find(key);
      if (it == memo.end()) {
        const double weight = many ? weights().edge_confidence(src, dst, relation_name(r))
                                   : confidence::edge_confidence(g, src, dst, relation_name(r));
        it = memo.emplace(key, weight).first;
      }
      Link link;
      link.symbol = nb.node;
      link.relation = r;
      // A call or a base is found by its name alone; an import names its module.
      link.certainty = r == Relation::imports ? Certainty::resolved : Certainty::guess;
      link.confidence = it->second;
      out.push_back(std::move(link));
      // A neighbour joined by several asked relations yields one link, for the first listed
      // relation it has.
      break;
    }
  }
  return out;
}

std::vector<std::string> GraphIndex::tests_of(SymbolRef s) const {
  const graph::CodeGraph& g = snap_->graph;
  const std::string_view file_id = graph::file_part(g.id(s));
  {
    std::lock_guard lock(by_file_mutex_);
    // Cached by the symbol's file, so every symbol of a file gets that file's tests. The lock is
    // not held while the graph is read, so two threads may both compute, and the first emplace
    // wins.
    if (auto it = tests_by_file_.find(std::string(file_id)); it != tests_by_file_.end()) return it->second;
  }
  std::vector<std::string> tests;
  if (const auto file = g.find(file_id)) {
    for (graph::Neighbor out : g.succ(*file)) {
      // The tests are the file node's TestedBy successors, sorted by id below.
      if (out.edges.has_kind(EdgeKind::TestedBy)) tests.emplace_back(g.id(out.node));
    }
  }
  std::sort(tests.begin(), tests.end());
  std::lock_guard lock(by_file_mutex_);
  // emplace keeps an entry already there, and the caller gets a copy of the cached list.
  return tests_by_file_.emplace(std::string(file_id), std::move(tests)).first->second;
}

std::vector<std::string> GraphIndex::flows_of(std::string_view file) const {
  {
    std::lock_guard lock(by_file_mutex_);
    if (auto it = flows_by_file_.find(std::string(file)); it != flows_by_file_.end()) return it->second;
  }
  std::vector<std::string> flows;
  // Without a knowledge graph or an entry for file, an empty list is cached too.
  if (snap_->kg && snap_->kg->contains(file)) {
    if (auto entry = snap_->kg->entry(file, 1000)) {
      for (const auto& step : entry->processes) flows.push_back(step.name);
    }
  }
  std::lock_guard lock(by_file_mutex_);
  return flows_by_file_.emplace(std::string(file), std::move(flows)).first->second;
}

std::optional<std::string> GraphIndex::community_of(std::string_view file) const {
  if (!snap_->kg) return std::nullopt;
  // A community whose label is empty counts as none.
  if (auto c = snap_->kg->community(file); c && !c->label.empty()) return c->label;
  return std::nullopt;
}

bool GraphIndex::has_file(std::string_view file) const { return snap_->graph.contains(file); }

std::optional<std::string> GraphIndex::commit() const { return snap_->commit; }

}  // namespace query
