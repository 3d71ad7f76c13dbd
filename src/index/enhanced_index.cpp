#include "index/enhanced_index.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "index/processes.hpp"
#include "support/text.hpp"

namespace kg_index {

using graph::EdgeKind;
using graph::NodeRef;
using support::Result;

namespace {

uint64_t pair_key(uint32_t a, uint32_t b) { return (static_cast<uint64_t>(a) << 32) | b; }

std::string_view short_id(std::string_view id) {
  const size_t colon = id.rfind(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// The edge kinds that relate files, with their texts and fixed confidences
// (a negative value: computed from the graph).
struct KindInfo {
  bool counted = false;
  std::string_view text;
  double fixed = -1.0;
};

KindInfo kind_info(EdgeKind kind, bool extra_kinds) {
  switch (kind) {
    case EdgeKind::Imports: return {true, "imports"};
    case EdgeKind::Invokes: return {true, "invokes"};
    case EdgeKind::Inherits: return {true, "inherits"};
    case EdgeKind::TestedBy: return {extra_kinds, "tested_by", 0.75};
    case EdgeKind::Documents: return {extra_kinds, "documents", 0.6};
    case EdgeKind::Configures: return {extra_kinds, "configures", 0.5};
    case EdgeKind::CythonImpl: return {extra_kinds, "cython_impl", 0.85};
    default: return {};
  }
}

// The four lists of one file, each capped at top_k while collected.
class FileRelations {
 public:
  explicit FileRelations(size_t top_k) : top_k_(top_k) {}

  bool wants_file(std::vector<FileRelation>& list, std::unordered_set<std::string_view>& seen, std::string_view file) {
    return list.size() < top_k_ && !seen.contains(file);
  }
  bool wants_symbol(std::vector<SymbolRelation>& list, std::unordered_set<std::string>& seen, const std::string& key) {
    return list.size() < top_k_ && !seen.contains(key);
  }

  std::vector<FileRelation> dependents, dependencies;
  std::vector<SymbolRelation> callers, callees;
  std::unordered_set<std::string_view> seen_dependents, seen_dependencies;
  std::unordered_set<std::string> seen_callers, seen_callees;

 private:
  size_t top_k_;
};

template <class T>
std::optional<std::vector<T>> sorted_or_absent(std::vector<T>& list) {
  if (list.empty()) return std::nullopt;
  std::stable_sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.confidence > b.confidence; });
  return std::move(list);
}

}  // namespace

// ---- confidence ----

EdgeConfidence::EdgeConfidence(const graph::CodeGraph& g) : g_(g) {
  const auto key_of = [&](std::string_view file) {
    return files_.try_emplace(file, static_cast<uint32_t>(files_.size())).first->second;
  };
  for (const NodeRef source : g.nodes()) {
    const std::string_view source_id = g.id(source);
    const uint32_t source_file = key_of(graph::file_part(source_id));
    const bool is_file_id = source_id.find(':') == std::string_view::npos;
    for (const graph::Neighbor to : g.succ(source)) {
      if (!to.edges.has_kind(EdgeKind::Imports)) continue;
      imported_from_file_.insert(pair_key(to.node, source_file));
      if (is_file_id) file_imports_file_.insert(pair_key(source, key_of(graph::file_part(g.id(to.node)))));
    }
  }
}

uint32_t EdgeConfidence::file_key(std::string_view file) const {
  const auto it = files_.find(file);
  return it == files_.end() ? UINT32_MAX : it->second;
}

double EdgeConfidence::operator()(NodeRef source, NodeRef target, EdgeKind kind) const {
  const std::string_view source_file = graph::file_part(g_.id(source));
  const std::string_view target_file = graph::file_part(g_.id(target));
  if (source_file == target_file) return 1.0;
  switch (kind) {
    case EdgeKind::Imports: return 0.95;
    case EdgeKind::Inherits: return 0.9;
    case EdgeKind::Invokes: {
      // Some node of the source's file imports the target itself, or the
      // source's file node imports some node of the target's file.
      const uint32_t sf = file_key(source_file);
      if (sf != UINT32_MAX && imported_from_file_.contains(pair_key(target, sf))) return 0.9;
      const uint32_t tf = file_key(target_file);
      const auto file_node = g_.find(source_file);
      if (tf != UINT32_MAX && file_node && file_imports_file_.contains(pair_key(*file_node, tf))) return 0.9;
      return 0.5;
    }
    default: return 0.5;
  }
}

// ---- the index ----

bool is_test_like_path(std::string_view id) {
  const std::string lower = text::to_lower(graph::file_part(id));
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && lower[i] != ' ' && lower[i] != '/' && lower[i] != '_') continue;
    const std::string_view piece = std::string_view(lower).substr(start, i - start);
    if (piece.size() >= 4 && piece.starts_with("test")) return true;
    start = i + 1;
  }
  return false;
}

Result<KgIndex> build_enhanced_index(const graph::CodeGraph& g, const IndexOptions& options) {
  const size_t top_k = options.full ? 20 : 10;

  communities::CommunityMap detected;
  if (!options.communities) {
    auto found = communities::detect_communities(g, {});
    if (!found) return std::move(found).error();
    detected = std::move(*found);
  }
  const communities::CommunityMap& community_map = options.communities ? *options.communities : detected;
  std::unordered_map<std::string_view, const CommunityInfo*> community_of;
  for (const auto& [file, info] : community_map) community_of.insert_or_assign(file, &info);

  const processes::FlowMap flows = processes::detect_processes(g);
  std::unordered_map<std::string_view, const std::vector<ProcessMembership>*> flows_of;
  for (const auto& [file, list] : flows) flows_of.emplace(file, &list);

  std::vector<NodeRef> files;
  for (const NodeRef n : g.nodes()) {
    if (g.type(n) == graph::NodeType::File) files.push_back(n);
  }
  std::sort(files.begin(), files.end(), [&](NodeRef a, NodeRef b) { return g.id(a) < g.id(b); });

  const EdgeConfidence confidence(g);
  std::unordered_map<std::string_view, bool> test_like;
  const auto skipped = [&](std::string_view file) {
    if (options.full) return false;
    auto [it, inserted] = test_like.try_emplace(file, false);
    if (inserted) it->second = is_test_like_path(file);
    return it->second;
  };

  KgIndex out;
  for (const NodeRef file : files) {
    const std::string_view key = g.id(file);
    if (skipped(key)) continue;
    // The file's own node, then the targets of its "contains" edges.
    std::vector<NodeRef> members{file};
    for (const graph::Neighbor to : g.succ(file)) {
      for (size_t i = 0; i < to.edges.size(); ++i) {
        if (to.edges.kind(i) == EdgeKind::Contains) members.push_back(to.node);
      }
    }

    FileRelations rel(top_k);
    // One relation per (other node, member) pair: the first record of a counted kind.
    const auto relate = [&](NodeRef member, const graph::Neighbor& other, bool incoming) {
      const std::string_view other_file = graph::file_part(g.id(other.node));
      if (other_file == key || skipped(other_file)) return;
      KindInfo kind;
      EdgeKind edge_kind = EdgeKind::Other;
      for (size_t i = 0; i < other.edges.size() && !kind.counted; ++i) {
        edge_kind = other.edges.kind(i);
        kind = kind_info(edge_kind, options.extra_kinds);
      }
      if (!kind.counted) return;
      const NodeRef source = incoming ? other.node : member;
      const NodeRef target = incoming ? member : other.node;
      const auto conf = [&] { return kind.fixed >= 0 ? kind.fixed : confidence(source, target, edge_kind); };

      auto& list = incoming ? rel.dependents : rel.dependencies;
      auto& seen = incoming ? rel.seen_dependents : rel.seen_dependencies;
      if (rel.wants_file(list, seen, other_file)) {
        seen.insert(other_file);
        list.push_back({std::string(other_file), std::string(kind.text), std::string(short_id(g.id(target))), conf()});
      }
      if (edge_kind != EdgeKind::Invokes) return;
      auto& symbols = incoming ? rel.callers : rel.callees;
      auto& seen_symbols = incoming ? rel.seen_callers : rel.seen_callees;
      const std::string_view symbol = short_id(g.id(other.node));
      std::string symbol_key = std::string(other_file) + ":" + std::string(symbol);
      if (rel.wants_symbol(symbols, seen_symbols, symbol_key)) {
        seen_symbols.insert(std::move(symbol_key));
        symbols.push_back({std::string(symbol), std::string(other_file), conf()});
      }
    };
    for (const NodeRef member : members) {
      for (const graph::Neighbor from : g.pred(member)) relate(member, from, true);
      for (const graph::Neighbor to : g.succ(member)) relate(member, to, false);
    }

    FileIndex entry;
    entry.dependents = sorted_or_absent(rel.dependents);
    entry.dependencies = sorted_or_absent(rel.dependencies);
    entry.callers = sorted_or_absent(rel.callers);
    entry.callees = sorted_or_absent(rel.callees);
    if (const auto it = flows_of.find(key); it != flows_of.end()) {
      const auto& list = *it->second;
      entry.processes.emplace(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(list.size(), 5)));
    }
    if (const auto it = community_of.find(key); it != community_of.end()) entry.community = *it->second;
    if (entry.dependents || entry.dependencies || entry.callers || entry.callees || entry.processes ||
        entry.community) {
      out.emplace_back(std::string(key), std::move(entry));
    }
  }
  return out;
}

}  // namespace kg_index
