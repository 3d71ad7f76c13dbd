#include "index/enhanced_index.hpp"

#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <unordered_map>

#include "index/execution_flows.hpp"
#include "support/text.hpp"

namespace enhanced_index {

using graph::EdgeKind;
using graph::NodeRef;
using kg_index::CommunityInfo;
using kg_index::FileIndex;
using kg_index::FileRelation;
using kg_index::KgIndex;
using kg_index::ProcessMembership;
using kg_index::SymbolRelation;
using support::Result;

namespace {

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

// How sure the index is of one relation: confidence::edge_confidence's
// rating, answered from file numbers (the index asks it for many edges of a
// graph that no longer changes).
class Confidence {
 public:
  Confidence(const graph::CodeGraph& g, const node_files::NodeFiles& files) : g_(g), files_(files) {}

  // source and target in the edge's own direction.
  double rate(NodeRef source, NodeRef target, EdgeKind kind) const {
    const uint32_t source_file = files_.of(source);
    const uint32_t target_file = files_.of(target);
    if (source_file == target_file) return 1.0;
    switch (kind) {
      case EdgeKind::Imports: return 0.95;
      case EdgeKind::Invokes: return imported(source_file, target, target_file) ? 0.9 : 0.5;
      case EdgeKind::Inherits: return 0.9;
      default: return 0.5;
    }
  }

 private:
  // Some node of the source's file imports the target itself, or the
  // source's file imports the target's file or something in it.
  bool imported(uint32_t source_file, NodeRef target, uint32_t target_file) const {
    for (const graph::Neighbor from : g_.pred(target)) {
      if (files_.of(from.node) == source_file && from.edges.has_kind(EdgeKind::Imports)) return true;
    }
    if (const auto importer = files_.node_named(source_file)) {
      for (const graph::Neighbor to : g_.succ(*importer)) {
        if (files_.of(to.node) == target_file && to.edges.has_kind(EdgeKind::Imports)) return true;
      }
    }
    return false;
  }

  const graph::CodeGraph& g_;
  const node_files::NodeFiles& files_;
};

// One list of a file: each key taken once, no growth beyond the limit.
template <class T, class Key>
class CappedList {
 public:
  explicit CappedList(size_t limit) : limit_(limit) {}

  // Appends make() under key unless the key was taken or the list is full.
  template <class Make>
  void add(const Key& key, Make make) {
    if (items_.size() >= limit_ || std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
    keys_.push_back(key);
    items_.push_back(make());
  }

  // Highest confidence first, ties in collection order; absent when empty.
  std::optional<std::vector<T>> sorted() {
    if (items_.empty()) return std::nullopt;
    std::stable_sort(items_.begin(), items_.end(), [](const T& a, const T& b) { return a.confidence > b.confidence; });
    return std::move(items_);
  }

 private:
  size_t limit_;
  std::vector<T> items_;
  std::vector<Key> keys_;
};

// The related files and definitions of one file node; `skipped` tells which
// files (by number) are left out.
template <class Skipped>
FileIndex relations_of(const graph::CodeGraph& g, const node_files::NodeFiles& files, const Confidence& confidence,
                       NodeRef file, const IndexOptions& options, Skipped skipped) {
  const size_t top_k = options.full ? 20 : 10;
  // The file's number when its id is a file part (no other file has the same one).
  const uint32_t own = files.is_plain(g, file) ? files.of(file) : UINT32_MAX;
  // The file's own node, then the targets of its "contains" edges.
  std::vector<NodeRef> members{file};
  for (const graph::Neighbor to : g.succ(file)) {
    for (size_t i = 0; i < to.edges.size(); ++i) {
      if (to.edges.kind(i) == EdgeKind::Contains) members.push_back(to.node);
    }
  }

  CappedList<FileRelation, uint32_t> dependents(top_k), dependencies(top_k);
  using SymbolKey = std::pair<uint32_t, std::string_view>;
  CappedList<SymbolRelation, SymbolKey> callers(top_k), callees(top_k);
  // One relation per (other node, member) pair: the first record of a counted kind.
  const auto relate = [&](NodeRef member, const graph::Neighbor& other, bool incoming) {
    const uint32_t other_file = files.of(other.node);
    if (other_file == own || skipped(other_file)) return;
    KindInfo kind;
    EdgeKind edge_kind = EdgeKind::Other;
    for (size_t i = 0; i < other.edges.size() && !kind.counted; ++i) {
      edge_kind = other.edges.kind(i);
      kind = kind_info(edge_kind, options.extra_kinds);
    }
    if (!kind.counted) return;
    const NodeRef source = incoming ? other.node : member;
    const NodeRef target = incoming ? member : other.node;
    std::optional<double> rated;
    const auto conf = [&] {
      if (!rated) rated = kind.fixed >= 0 ? kind.fixed : confidence.rate(source, target, edge_kind);
      return *rated;
    };
    const std::string_view other_name = files.name(other_file);
    (incoming ? dependents : dependencies).add(other_file, [&] {
      return FileRelation{std::string(other_name), std::string(kind.text), std::string(short_id(g.id(target))), conf()};
    });
    if (edge_kind != EdgeKind::Invokes) return;
    const std::string_view symbol = short_id(g.id(other.node));
    (incoming ? callers : callees).add(SymbolKey(other_file, symbol), [&] {
      return SymbolRelation{std::string(symbol), std::string(other_name), conf()};
    });
  };
  for (const NodeRef member : members) {
    for (const graph::Neighbor from : g.pred(member)) relate(member, from, true);
    for (const graph::Neighbor to : g.succ(member)) relate(member, to, false);
  }

  FileIndex entry;
  entry.dependents = dependents.sorted();
  entry.dependencies = dependencies.sorted();
  entry.callers = callers.sorted();
  entry.callees = callees.sorted();
  return entry;
}

// The file nodes in the byte order of their ids.
std::vector<NodeRef> sorted_file_nodes(const graph::CodeGraph& g, const node_files::NodeFiles& files) {
  constexpr size_t kBlock = 16384;
  const std::span<const NodeRef> nodes = g.nodes();
  std::vector<std::vector<NodeRef>> blocks((nodes.size() + kBlock - 1) / kBlock);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    const size_t end = std::min(nodes.size(), (b + 1) * kBlock);
    for (size_t i = b * kBlock; i < end; ++i) {
      if (g.type(nodes[i]) == graph::NodeType::File) blocks[b].push_back(nodes[i]);
    }
  });
  // Plain ids compare as their file numbers do; ids are unique, so any sort
  // gives the one order.
  struct Key {
    NodeRef node;
    uint32_t file;  // UINT32_MAX: the id is not plain
  };
  std::vector<Key> keys;
  for (const auto& block : blocks) {
    for (const NodeRef n : block) keys.push_back({n, files.is_plain(g, n) ? files.of(n) : UINT32_MAX});
  }
  tbb::parallel_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.file != UINT32_MAX && b.file != UINT32_MAX) return a.file < b.file;
    return g.id(a.node) < g.id(b.node);
  });
  std::vector<NodeRef> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) out[i] = keys[i].node;
  return out;
}

// Values keyed by file id, found for file nodes: by file number for plain
// ids, by text for the others.
template <class T>
class ByFile {
 public:
  explicit ByFile(const node_files::NodeFiles& files) : files_(files), by_number_(files.size(), nullptr) {}

  // Keeps the first (replace false) or the last (replace true) value of a key.
  void put(std::string_view key, const T* value, bool replace) {
    const T** slot = nullptr;
    if (const auto f = files_.find(key)) {
      slot = &by_number_[*f];
    } else {
      slot = &by_text_.try_emplace(key, nullptr).first->second;
    }
    if (replace || *slot == nullptr) *slot = value;
  }

  const T* get(const graph::CodeGraph& g, NodeRef file) const {
    if (files_.is_plain(g, file)) return by_number_[files_.of(file)];
    const auto it = by_text_.find(g.id(file));
    return it == by_text_.end() ? nullptr : it->second;
  }

 private:
  const node_files::NodeFiles& files_;
  std::vector<const T*> by_number_;
  std::unordered_map<std::string_view, const T*> by_text_;
};

}  // namespace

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
  const node_files::NodeFiles files(g);

  // Community detection waits for leiden_helper: it runs beside the rest.
  std::optional<Result<communities::CommunityMap>> detected;
  tbb::task_group detecting;
  if (!options.communities) {
    detecting.run([&] { detected = communities::detect_communities(g, files, {}, options.community_cache); });
  }

  const execution_flows::FlowMap flows = execution_flows::detect_processes(g, files);

  const std::vector<NodeRef> file_nodes = sorted_file_nodes(g, files);

  // Test-like files are left out of a short index.
  std::vector<uint8_t> test_like(options.full ? 0 : files.size());
  tbb::parallel_for(size_t{0}, test_like.size(), [&](size_t f) {
    test_like[f] = is_test_like_path(files.name(static_cast<uint32_t>(f)));
  });
  const auto skipped = [&](uint32_t file) { return !options.full && test_like[file]; };

  const Confidence confidence(g, files);
  std::vector<std::optional<FileIndex>> entries(file_nodes.size());
  tbb::parallel_for(size_t{0}, file_nodes.size(), [&](size_t i) {
    if (skipped(files.of(file_nodes[i]))) return;
    entries[i] = relations_of(g, files, confidence, file_nodes[i], options, skipped);
  });

  detecting.wait();
  if (detected && !*detected) return std::move(*detected).error();
  const communities::CommunityMap& community_map = options.communities ? *options.communities : **detected;
  ByFile<CommunityInfo> community_of(files);
  for (const auto& [file, info] : community_map) community_of.put(file, &info, true);
  ByFile<std::vector<ProcessMembership>> flows_of(files);
  for (const auto& [file, list] : flows) flows_of.put(file, &list, false);

  KgIndex out;
  for (size_t i = 0; i < file_nodes.size(); ++i) {
    if (!entries[i]) continue;
    FileIndex& entry = *entries[i];
    if (const auto* list = flows_of.get(g, file_nodes[i])) {
      entry.processes.emplace(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(list->size(), 5)));
    }
    if (const auto* community = community_of.get(g, file_nodes[i])) entry.community = *community;
    if (entry.dependents || entry.dependencies || entry.callers || entry.callees || entry.processes ||
        entry.community) {
      out.emplace_back(std::string(g.id(file_nodes[i])), std::move(entry));
    }
  }
  return out;
}

}  // namespace enhanced_index
