#include "graph/graph.hpp"

#include <cstdio>
#include <cstdlib>

namespace graph {

namespace {

[[noreturn]] void internal_error(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

uint64_t pair_hash(NodeRef source, NodeRef target) {
  return RefTable::hash_u64((static_cast<uint64_t>(source) << 32) | target);
}

// Equality that also tells 1 from 1.0 and "1" from 1, so that interning never
// changes how an attribute is written.
bool same_value(const Attrs& a, const Attrs& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    const auto& x = a.get_ref<const Attrs::object_t&>();
    const auto& y = b.get_ref<const Attrs::object_t&>();
    if (x.size() != y.size()) return false;
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
      if (i->first != j->first || !same_value(i->second, j->second)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!same_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

EdgeKind edge_kind_of(std::string_view t) {
  if (t == "contains") return EdgeKind::Contains;
  if (t == "imports") return EdgeKind::Imports;
  if (t == "invokes") return EdgeKind::Invokes;
  if (t == "inherits") return EdgeKind::Inherits;
  if (t == "tested_by") return EdgeKind::TestedBy;
  if (t == "documents") return EdgeKind::Documents;
  if (t == "configures") return EdgeKind::Configures;
  if (t == "cython_impl") return EdgeKind::CythonImpl;
  if (t == "native_impl") return EdgeKind::NativeImpl;
  if (t == "shell_invokes") return EdgeKind::ShellInvokes;
  return EdgeKind::Other;
}

NodeType node_type_of(std::string_view t) {
  if (t == "directory") return NodeType::Directory;
  if (t == "file") return NodeType::File;
  if (t == "class") return NodeType::Class;
  if (t == "function") return NodeType::Function;
  return NodeType::Other;
}

// ---- EdgeList and AdjacencyRange ----

size_t EdgeList::size() const { return pair_ == UINT32_MAX ? 0 : g_->pairs_[pair_].size(); }
AttrId EdgeList::attr_id(size_t i) const { return g_->pairs_[pair_].at(i); }
const Attrs& EdgeList::operator[](size_t i) const { return g_->edge_attrs_[attr_id(i)]; }
EdgeKind EdgeList::kind(size_t i) const { return g_->edge_kinds_[attr_id(i)]; }

bool EdgeList::has_kind(EdgeKind k) const {
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    if (kind(i) == k) return true;
  }
  return false;
}

Neighbor AdjacencyRange::operator[](size_t i) const {
  const uint32_t p = pairs_[i];
  const auto& pair = g_->pairs_[p];
  return Neighbor{outgoing_ ? pair.target : pair.source, EdgeList(g_, p)};
}

// ---- CodeGraph ----

CodeGraph::CodeGraph() = default;
CodeGraph::CodeGraph(CodeGraph&&) noexcept = default;
CodeGraph& CodeGraph::operator=(CodeGraph&&) noexcept = default;
CodeGraph::~CodeGraph() = default;

std::optional<NodeRef> CodeGraph::find(std::string_view id) const {
  return node_index_.find(RefTable::hash_text(id), [&](uint32_t n) { return nodes_[n].id == id; });
}

std::optional<std::string_view> CodeGraph::string_attr(NodeRef n, std::string_view key) const {
  const Attrs& a = nodes_[n].attrs;
  const auto it = a.find(key);
  if (it == a.end() || !it->is_string()) return std::nullopt;
  return std::string_view(it->get_ref<const std::string&>());
}

std::optional<uint32_t> CodeGraph::find_pair(NodeRef source, NodeRef target) const {
  return pair_index_.find(pair_hash(source, target), [&](uint32_t p) {
    return pairs_[p].source == source && pairs_[p].target == target;
  });
}

EdgeList CodeGraph::edges(NodeRef source, NodeRef target) const {
  const auto p = find_pair(source, target);
  return EdgeList(this, p ? *p : UINT32_MAX);
}

NodeType CodeGraph::type_of(const Attrs& attrs) {
  const auto it = attrs.find("type");
  if (it == attrs.end() || !it->is_string()) return NodeType::None;
  return node_type_of(it->get_ref<const std::string&>());
}

AttrId CodeGraph::intern_edge_attrs(const Attrs& attrs) {
  if (attrs.is_null()) return intern_edge_attrs(Attrs::object());
  if (!attrs.is_object()) internal_error("edge attributes must be an object");
  const uint64_t h = std::hash<Attrs>{}(attrs);
  if (auto a = edge_attrs_index_.find(h, [&](uint32_t i) { return same_value(edge_attrs_[i], attrs); })) return *a;
  const auto a = static_cast<AttrId>(edge_attrs_.size());
  edge_attrs_.push_back(attrs);
  EdgeKind kind = EdgeKind::Other;
  if (const auto it = attrs.find("type"); it != attrs.end() && it->is_string()) {
    kind = edge_kind_of(it->get_ref<const std::string&>());
  }
  edge_kinds_.push_back(kind);
  edge_attrs_index_.insert(h, a);
  return a;
}

NodeRef CodeGraph::add_node(std::string_view id, Attrs attrs) {
  if (attrs.is_null()) attrs = Attrs::object();
  if (!attrs.is_object()) internal_error("node attributes must be an object");
  if (const auto existing = find(id)) {
    Node& node = nodes_[*existing];
    for (auto& [key, value] : attrs.get_ref<Attrs::object_t&>()) node.attrs[key] = std::move(value);
    node.type = type_of(node.attrs);
    return *existing;
  }
  NodeRef n;
  if (!free_nodes_.empty()) {
    n = free_nodes_.back();
    free_nodes_.pop_back();
  } else {
    n = static_cast<NodeRef>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& node = nodes_[n];
  node.id.assign(id);
  node.attrs = std::move(attrs);
  node.type = type_of(node.attrs);
  node.live = true;
  node.pos = static_cast<uint32_t>(order_.size());
  order_.push_back(n);
  node_index_.insert(RefTable::hash_text(id), n);
  return n;
}

NodeRef CodeGraph::ensure_node(std::string_view id) {
  if (const auto n = find(id)) return *n;
  return add_node(id, Attrs::object());
}

void CodeGraph::add_edge(NodeRef source, NodeRef target, AttrId attrs) {
  if (!nodes_[source].live || !nodes_[target].live) internal_error("edge endpoint is not a node");
  ++edge_count_;
  if (const auto p = find_pair(source, target)) {
    pairs_[*p].more.push_back(attrs);
    return;
  }
  uint32_t p;
  if (!free_pairs_.empty()) {
    p = free_pairs_.back();
    free_pairs_.pop_back();
  } else {
    p = static_cast<uint32_t>(pairs_.size());
    pairs_.emplace_back();
  }
  Pair& pair = pairs_[p];
  pair.source = source;
  pair.target = target;
  pair.first = attrs;
  pair.more.clear();
  pair.pos_out = static_cast<uint32_t>(nodes_[source].out.size());
  nodes_[source].out.push_back(p);
  pair.pos_in = static_cast<uint32_t>(nodes_[target].in.size());
  nodes_[target].in.push_back(p);
  pair_index_.insert(pair_hash(source, target), p);
}

// Takes pair p out of its source's successors and its target's predecessors,
// each by swap removal, and frees it.
void CodeGraph::drop_pair(uint32_t p) {
  Pair& pair = pairs_[p];
  auto& out = nodes_[pair.source].out;
  const uint32_t moved_out = out.back();
  out[pair.pos_out] = moved_out;
  pairs_[moved_out].pos_out = pair.pos_out;
  out.pop_back();
  auto& in = nodes_[pair.target].in;
  const uint32_t moved_in = in.back();
  in[pair.pos_in] = moved_in;
  pairs_[moved_in].pos_in = pair.pos_in;
  in.pop_back();
  pair_index_.erase(pair_hash(pair.source, pair.target), p);
  edge_count_ -= pair.size();
  pair.more = {};
  free_pairs_.push_back(p);
}

void CodeGraph::remove_node(NodeRef n) {
  // Every pair at the node, incoming first: each is one entry in the node's
  // own map and one in the neighbour's, both taken out by swap removal.
  while (!nodes_[n].in.empty()) drop_pair(nodes_[n].in.front());
  while (!nodes_[n].out.empty()) drop_pair(nodes_[n].out.front());
  Node& node = nodes_[n];
  const NodeRef last = order_.back();
  order_[node.pos] = last;
  nodes_[last].pos = node.pos;
  order_.pop_back();
  node_index_.erase(RefTable::hash_text(node.id), n);
  node = Node{};
  free_nodes_.push_back(n);
}

size_t CodeGraph::remove_edges_if(NodeRef source, NodeRef target, const std::function<bool(EdgeKind)>& drop) {
  const auto p = find_pair(source, target);
  if (!p) return 0;
  Pair& pair = pairs_[*p];
  std::vector<AttrId> kept;
  for (size_t i = 0; i < pair.size(); ++i) {
    if (!drop(edge_kinds_[pair.at(i)])) kept.push_back(pair.at(i));
  }
  const size_t removed = pair.size() - kept.size();
  if (kept.empty()) {
    drop_pair(*p);
  } else if (removed > 0) {
    edge_count_ -= removed;
    pair.first = kept.front();
    pair.more.assign(kept.begin() + 1, kept.end());
  }
  return removed;
}

// ---- the operations ----

void add_node(CodeGraph& g, std::string_view id, Attrs attrs) { g.add_node(id, std::move(attrs)); }

void add_edge(CodeGraph& g, std::string_view source, std::string_view target, const Attrs& attrs) {
  const NodeRef s = g.ensure_node(source);
  const NodeRef t = g.ensure_node(target);
  g.add_edge(s, t, g.intern_edge_attrs(attrs));
}

void remove_node(CodeGraph& g, std::string_view id) {
  if (const auto n = g.find(id)) g.remove_node(*n);
}

Attrs type_attrs(std::string_view kind) {
  Attrs a = Attrs::object();
  a["type"] = std::string(kind);
  return a;
}

std::string_view file_part(std::string_view id) { return id.substr(0, id.find(':')); }

}  // namespace graph

namespace build {

std::string_view short_name(std::string_view id) {
  const size_t colon = id.rfind(':');
  if (colon != std::string_view::npos) id.remove_prefix(colon + 1);
  const size_t dot = id.rfind('.');
  if (dot != std::string_view::npos) id.remove_prefix(dot + 1);
  return id;
}

}  // namespace build
