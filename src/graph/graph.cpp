/*
 * Keeps a directed multigraph of nodes named by string ids. Nodes live in slots that are reused
 * after removal, and order_ lists the live ones. Edges between the same source and target share
 * one pair, which holds interned attribute ids, and each distinct attribute object is stored once
 * with its kind. A node keeps lists of its outgoing and incoming pair indices, and each pair
 * records its position in both lists, so removals swap the last entry into the hole. Text and
 * NodeAttrs store the common node attribute shapes compactly and fall back to a JSON object for
 * the rest. add_new_nodes and add_new_pairs load a graph in bulk and in parallel.
 */
#include "graph/graph.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace graph {

namespace {

// Breaks of the graph's own rules end the process rather than throw.
[[noreturn]] void internal_error(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

// Packs the two 32-bit handles into one 64-bit key, so the pair (1, 2) hashes apart from (2, 1).
uint64_t pair_hash(NodeRef source, NodeRef target) {
  return RefTable::hash_u64((static_cast<uint64_t>(source) << 32) | target);
}

// Equality that also tells 1 from 1.0 and "1" from 1, so that interning never
// changes how an attribute is written.
bool same_value(const Attrs& a, const Attrs& b) {
  // A differing JSON type rejects first, so an unsigned 1, a signed 1 and 1.0 never match. Objects
  // are compared entry by entry in order, so the same keys in another order count as a different
  // value.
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

// Any text not listed here, including an empty one, gives Other.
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

// None and Other have no name and give an empty text.
std::string_view node_type_name(NodeType t) {
  switch (t) {
    case NodeType::Directory: return "directory";
    case NodeType::File: return "file";
    case NodeType::Class: return "class";
    case NodeType::Function: return "function";
    default: return "";
  }
}

// ---- Text ----

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // An upper-case digit gives -1, which makes has_writer_escapes reject the escape.
  return -1;  // the writer's digits are lower case
}

// Gives the letter of the short escape for bytes that have one and 0 for all other bytes.
char short_escape_of(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    case '"': return '"';
    case '\\': return '\\';
    default: return 0;
  }
}

// Whether contents hold only the escapes json::append_string makes: the
// short forms, and \u00xx (lower-case digits) for the other control bytes.
bool has_writer_escapes(std::string_view s) {
  for (size_t i = json::next_escape(s, 0); i < s.size(); i = json::next_escape(s, i)) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Each stop that next_escape gives is checked here: a raw control byte rejects, and any byte
    // other than a backslash is passed over.
    if (c < 0x20) return false;
    if (c != '\\') {
      ++i;
      continue;
    }
    // A backslash as the last byte has nothing to escape and rejects.
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 't' || e == 'n' || e == 'f' || e == 'r') {
      i += 2;
      continue;
    }
    if (e != 'u' || i + 6 > s.size() || s[i + 2] != '0' || s[i + 3] != '0') return false;
    const int hi = hex_value(s[i + 4]);
    const int lo = hex_value(s[i + 5]);
    if (hi < 0 || hi > 1 || lo < 0) return false;
    if (short_escape_of(static_cast<unsigned char>(hi * 16 + lo)) != 0) return false;
    i += 6;
  }
  return true;
}

// Undoes the writer's escapes (see has_writer_escapes).
void unescape_into(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // Copies each run up to the next backslash in one append. The contents are taken as already
    // checked by has_writer_escapes, so an escape is never cut off at the end.
    const void* hit = std::memchr(s.data() + i, '\\', s.size() - i);
    const size_t at = hit == nullptr ? s.size() : static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    out.append(s.data() + i, at - i);
    if (at == s.size()) break;
    const char e = s[at + 1];
    switch (e) {
      case 'b': out += '\b'; break;
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'f': out += '\f'; break;
      case 'r': out += '\r'; break;
      case 'u': {
        out += static_cast<char>(hex_value(s[at + 4]) * 16 + hex_value(s[at + 5]));
        i = at + 6;
        continue;
      }
      // Covers \" and \\, whose second character is the byte itself.
      default: out += e; break;
    }
    i = at + 2;
  }
}

}  // namespace

// The buffer moves into a shared owner, so copies of this Text share it and data_ stays valid as
// long as any copy lives.
Text::Text(std::string text) {
  auto owner = std::make_shared<const std::string>(std::move(text));
  data_ = owner->data();
  size_ = owner->size();
  owner_ = std::move(owner);
}

// slice must lie inside the owner's buffer.
Text::Text(std::shared_ptr<const std::string> owner, std::string_view slice)
    : owner_(std::move(owner)), data_(slice.data()), size_(slice.size()) {}

// Gives nullopt when the contents use any escape the writer would not make. When it does return a
// Text, its bytes can later be copied out between quotes as they stand.
std::optional<Text> Text::escaped(std::shared_ptr<const void> owner, std::string_view contents) {
  if (!has_writer_escapes(contents)) return std::nullopt;
  return escaped_by_writer(std::move(owner), contents);
}

// Does no check: the caller vouches that the contents came from json::append_string.
Text Text::escaped_by_writer(std::shared_ptr<const void> owner, std::string_view contents) {
  Text t;
  t.owner_ = std::move(owner);
  t.data_ = contents.data();
  t.size_ = contents.size();
  t.escaped_ = true;
  return t;
}

std::string_view Text::plain(std::string& scratch) const {
  const std::string_view bytes(data_, size_);
  // Plain text, or escaped text with no backslash, is returned as a view of the stored bytes with
  // no copy. Otherwise the result lives in scratch and is valid only until scratch changes.
  if (!escaped_ || std::memchr(data_, '\\', size_) == nullptr) return bytes;
  unescape_into(bytes, scratch);
  return scratch;
}

std::string Text::str() const {
  std::string scratch;
  return std::string(plain(scratch));
}

// Escaped contents are already JSON string contents, so they go between the quotes verbatim. Plain
// text goes through the escaper.
void Text::append_json(std::string& out) const {
  if (!escaped_) {
    json::append_string(out, std::string_view(data_, size_));
    return;
  }
  out += '"';
  out.append(data_, size_);
  out += '"';
}

// ---- NodeAttrs ----

namespace {

bool is_typed(NodeType t) {
  return t == NodeType::Directory || t == NodeType::File || t == NodeType::Class || t == NodeType::Function;
}

// 24 bytes hold the 20 digits of the largest uint64_t.
void append_uint(std::string& out, uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// attrs must be an object. Keys are written in the object's own order, and strings and unsigned
// numbers are written directly while other values go through append_compact.
void append_attrs_json(std::string& out, const Attrs& attrs) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : attrs.get_ref<const Attrs::object_t&>()) {
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
    if (value.is_string()) {
      json::append_string(out, value.get_ref<const std::string&>());
    } else if (value.is_number_unsigned()) {
      append_uint(out, value.get<uint64_t>());
    } else {
      json::append_compact(out, value);
    }
  }
  out += '}';
}

// The Type, TypeCode and TypeCodeLines constructors delegate one to the next, and each one raises
// shape_ after the constructor it calls.
NodeAttrs::NodeAttrs(NodeType type) : shape_(Shape::Type), type_(type) {
  if (!is_typed(type)) internal_error("a typed node is a directory, file, class or function");
}

NodeAttrs::NodeAttrs(NodeType type, Text code) : NodeAttrs(type) {
  shape_ = Shape::TypeCode;
  code_ = std::move(code);
}

NodeAttrs::NodeAttrs(NodeType type, Text code, uint64_t start_line, uint64_t end_line)
    : NodeAttrs(type, std::move(code)) {
  shape_ = Shape::TypeCodeLines;
  start_line_ = start_line;
  end_line_ = end_line;
}

// Only three layouts are kept compact, and each must have these keys in this order: {type}, {type,
// code}, and {type, code, start_line, end_line} with unsigned lines. For example,
// {"type":"function","code":"x","start_line":3,"end_line":5} becomes TypeCodeLines.
// {"code":"x","type":"file"} stays a whole object of shape Other whose type_ is File.
NodeAttrs NodeAttrs::from_json(Attrs attrs) {
  // Both null and {} give the Empty shape.
  if (attrs.is_null()) return NodeAttrs();
  if (!attrs.is_object()) internal_error("node attributes must be an object");
  auto& f = attrs.get_ref<Attrs::object_t&>();
  if (f.empty()) return NodeAttrs();
  // ordered_map's operator[] takes keys: fields are reached by position.
  const auto key_is = [&](size_t i, std::string_view key) { return (f.begin() + i)->first == key; };
  const auto value = [&](size_t i) -> Attrs& { return (f.begin() + i)->second; };
  NodeType type = NodeType::None;
  if (key_is(0, "type") && value(0).is_string()) type = node_type_of(value(0).get_ref<const std::string&>());
  if (is_typed(type)) {
    if (f.size() == 1) return NodeAttrs(type);
    if (key_is(1, "code") && value(1).is_string()) {
      if (f.size() == 2) return NodeAttrs(type, Text(std::move(value(1).get_ref<std::string&>())));
      if (f.size() == 4 && key_is(2, "start_line") && value(2).is_number_unsigned() && key_is(3, "end_line") &&
          value(3).is_number_unsigned()) {
        return NodeAttrs(type, Text(std::move(value(1).get_ref<std::string&>())), value(2).get<uint64_t>(),
                         value(3).get<uint64_t>());
      }
    }
  }
  NodeAttrs out;
  out.shape_ = Shape::Other;
  const auto it = attrs.find("type");
  // An Other node still records its type, so a type lookup does not need to search the object.
  out.type_ = it == attrs.end() || !it->is_string() ? NodeType::None : node_type_of(it->get_ref<const std::string&>());
  out.other_ = std::make_unique<Attrs>(std::move(attrs));
  return out;
}

// The code shapes unescape through Text. Other returns its stored "code" string when there is one.
// Empty and Type have no code.
std::optional<std::string_view> NodeAttrs::code(std::string& scratch) const {
  switch (shape_) {
    case Shape::TypeCode:
    case Shape::TypeCodeLines: return code_.plain(scratch);
    case Shape::Other: {
      const auto it = other_->find("code");
      if (it == other_->end() || !it->is_string()) return std::nullopt;
      return std::string_view(it->get_ref<const std::string&>());
    }
    default: return std::nullopt;
  }
}

// Rebuilds the keys in the order from_json accepts, so from_json(to_json()) gives back the same
// shape.
Attrs NodeAttrs::to_json() const {
  if (shape_ == Shape::Other) return *other_;
  Attrs out = Attrs::object();
  if (shape_ == Shape::Empty) return out;
  out["type"] = std::string(node_type_name(type_));
  if (shape_ == Shape::Type) return out;
  out["code"] = code_.str();
  if (shape_ == Shape::TypeCode) return out;
  out["start_line"] = start_line_;
  out["end_line"] = end_line_;
  return out;
}

// Writes the same JSON as to_json without building an object. For the code shapes, text receives
// the span of the code's contents in out, in escaped form. For the other shapes it receives the
// span of the whole object.
void NodeAttrs::append_json(std::string& out, TextSpan* text) const {
  const size_t start = out.size();
  if (shape_ == Shape::Empty || shape_ == Shape::Other) {
    if (shape_ == Shape::Empty) {
      out += "{}";
    } else {
      append_attrs_json(out, *other_);
    }
    if (text != nullptr) *text = {start, out.size() - start};
    return;
  }
  out += "{\"type\":\"";
  out += node_type_name(type_);
  out += '"';
  if (shape_ == Shape::Type) {
    out += '}';
    if (text != nullptr) *text = {start, out.size() - start};
    return;
  }
  out += ",\"code\":";
  const size_t code = out.size();
  code_.append_json(out);
  // code + 1 skips the opening quote, and the size leaves out both quotes.
  if (text != nullptr) *text = {code + 1, out.size() - code - 2};  // without the quotes
  if (shape_ == Shape::TypeCodeLines) {
    out += ",\"start_line\":";
    append_uint(out, start_line_);
    out += ",\"end_line\":";
    append_uint(out, end_line_);
  }
  out += '}';
}

// Keys from other overwrite this node's keys, and keys found only here are kept. New keys are
// appended after the existing ones before from_json picks the shape again. For example,
// {type:function} merged with {type:function, code:"x"} gives TypeCode. Merging an empty other
// changes nothing, and ensure_node depends on that.
void NodeAttrs::merge(NodeAttrs other) {
  if (other.shape_ == Shape::Empty) return;
  if (shape_ == Shape::Empty) {
    *this = std::move(other);
    return;
  }
  Attrs mine = to_json();
  Attrs theirs = other.to_json();
  for (auto& [key, value] : theirs.get_ref<Attrs::object_t&>()) mine[key] = std::move(value);
  *this = from_json(std::move(mine));
}

// ---- EdgeList and AdjacencyRange ----

size_t EdgeList::size() const { return pair_ == UINT32_MAX ? 0 : g_->pairs_[pair_].size(); }
AttrId EdgeList::attr_id(size_t i) const { return g_->pairs_[pair_].at(i); }
const Attrs& EdgeList::operator[](size_t i) const { return g_->edge_attrs_[attr_id(i)]; }
EdgeKind EdgeList::kind(size_t i) const { return g_->edge_kinds_[attr_id(i)]; }

// A linear scan over the pair's edges, one kind lookup per edge.
bool EdgeList::has_kind(EdgeKind k) const {
  const size_t n = size();
  for (size_t i = 0; i < n; ++i) {
    if (kind(i) == k) return true;
  }
  return false;
}

// For outgoing adjacency the neighbour is the pair's target; otherwise it is the pair's source.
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

// Matching ids are compared after the hash lookup, so two ids with the same hash are still told
// apart.
std::optional<NodeRef> CodeGraph::find(std::string_view id) const {
  return node_index_.find(RefTable::hash_text(id), [&](uint32_t n) { return nodes_[n].id == id; });
}

std::optional<std::string> CodeGraph::code_text(NodeRef n) const {
  std::string scratch;
  const auto code = this->code(n, scratch);
  if (!code) return std::nullopt;
  return std::string(*code);
}

std::optional<uint32_t> CodeGraph::find_pair(NodeRef source, NodeRef target) const {
  return pair_index_.find(pair_hash(source, target), [&](uint32_t p) {
    return pairs_[p].source == source && pairs_[p].target == target;
  });
}

// Puts n's predecessor list into the order of sources. sources must name each current predecessor
// exactly once: a missing pair, an extra one or a duplicate makes the two sorted lists differ, and
// the function returns false with the list unchanged.
bool CodeGraph::order_predecessors(NodeRef n, std::span<const NodeRef> sources) {
  std::vector<uint32_t>& in = nodes_[n].in;
  if (sources.size() != in.size()) return false;
  std::vector<uint32_t> ordered;
  ordered.reserve(in.size());
  for (const NodeRef s : sources) {
    const auto p = find_pair(s, n);
    if (!p) return false;
    ordered.push_back(*p);
  }
  std::vector<uint32_t> a = ordered;
  std::vector<uint32_t> b = in;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  if (a != b) return false;
  in = std::move(ordered);
  // pos_in is renumbered so that swap removal in drop_pair still finds each pair's place.
  for (uint32_t i = 0; i < in.size(); ++i) pairs_[in[i]].pos_in = i;
  return true;
}

EdgeList CodeGraph::edges(NodeRef source, NodeRef target) const {
  const auto p = find_pair(source, target);
  // With no pair between the two nodes, UINT32_MAX gives an empty list.
  return EdgeList(this, p ? *p : UINT32_MAX);
}


// Null is treated as {}. Attribute objects equal under same_value share one AttrId, and the kind
// is read from "type" only once, when the object is first stored. For example, {"type":"invokes"}
// interned twice gives the same id, with kind Invokes.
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

uint64_t CodeGraph::id_hash(std::string_view id) { return RefTable::hash_text(id); }

NodeRef CodeGraph::add_node(std::string_view id, NodeAttrs attrs) {
  return add_node(id, RefTable::hash_text(id), std::move(attrs));
}

NodeRef CodeGraph::add_node(std::string_view id, uint64_t hash, NodeAttrs attrs) {
  // An id that already exists keeps its handle and merges in the new attributes;
  // forget_stored_record runs first, but only when the attributes are not empty.
  if (const auto existing = node_index_.find(hash, [&](uint32_t n) { return nodes_[n].id == id; })) {
    if (attrs.shape() != NodeAttrs::Shape::Empty) forget_stored_record(*existing);
    nodes_[*existing].attrs.merge(std::move(attrs));
    return *existing;
  }
  NodeRef n;
  // Freed slots are reused before the array grows, so handles stay dense.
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
  node.live = true;
  // pos is the node's index in order_, which remove_node needs for swap removal.
  node.pos = static_cast<uint32_t>(order_.size());
  order_.push_back(n);
  node_index_.insert(hash, n);
  return n;
}

void CodeGraph::reserve(size_t nodes, size_t pairs, bool make_pages) {
  nodes_.reserve(nodes, make_pages);
  order_.reserve(nodes);
  node_index_.reserve(nodes);
  pairs_.reserve(pairs, make_pages);
  pair_index_.reserve(pairs);
}

// Needs no freed slots, so the new handles are exactly base to base+count-1. make fills each
// node's attributes and returns its id. The result is what insert_all reports, given an equality
// on ids.
bool CodeGraph::add_new_nodes(size_t count, const std::function<std::string_view(size_t, NodeAttrs&)>& make) {
  if (!free_nodes_.empty()) internal_error("add_new_nodes needs a graph without removed nodes");
  const size_t base = nodes_.size();
  const size_t first_pos = order_.size();
  order_.resize(first_pos + count);
  nodes_.append_on_pool(count, [&](size_t i, Node& node) {
    node.id.assign(make(i, node.attrs));
    node.live = true;
    node.pos = static_cast<uint32_t>(first_pos + i);
    order_[first_pos + i] = static_cast<NodeRef>(base + i);
  });
  return node_index_.insert_all(
      count,
      [&](size_t i) {
        const auto n = static_cast<NodeRef>(base + i);
        return std::pair{RefTable::hash_text(nodes_[n].id), n};
      },
      [&](uint32_t a, uint32_t b) { return nodes_[a].id == nodes_[b].id; });
}

// add_node with no attributes leaves a node that is there as it is.
NodeRef CodeGraph::ensure_node(std::string_view id) { return add_node(id, NodeAttrs()); }

// Both ends must be live nodes. A second edge between the same two nodes joins the existing pair,
// even when its attributes equal an edge already there.
void CodeGraph::add_edge(NodeRef source, NodeRef target, AttrId attrs) {
  if (!nodes_[source].live || !nodes_[target].live) internal_error("edge endpoint is not a node");
  // A node with no pairs on that side (a node just added, say) has no pair
  // to look up.
  const bool may_have_pair = !nodes_[source].out.empty() && !nodes_[target].in.empty();
  if (const auto p = may_have_pair ? find_pair(source, target) : std::nullopt) {
    ++edge_count_;
    pairs_[*p].more.push_back(attrs);
    forget_stored_edges(source);
    return;
  }
  add_pair(source, target, std::span<const AttrId>(&attrs, 1));
}

// Needs a graph with no pairs. ends[k] is the exclusive end of pair k's run in attrs: with ends
// {2, 3} and attrs {a, b, c}, pair 0 gets a then b, and pair 1 gets c. Every pair must have at
// least one edge.
bool CodeGraph::add_new_pairs(std::span<const NodeRef> sources, std::span<const NodeRef> targets,
                              std::span<const uint32_t> ends, std::span<const AttrId> attrs) {
  if (pairs_.size() != 0) internal_error("add_new_pairs needs a graph without edges");
  const size_t count = sources.size();
  if (targets.size() != count || ends.size() != count || (count > 0 && ends.back() != attrs.size())) {
    internal_error("add_new_pairs needs every pair's ends and edges");
  }
  // The pairs at each node are listed in the pairs' own order. The nodes are
  // shared out by ranges of handles: the job of a range reads every pair
  // and takes those whose source (or target) lies in its range, so no two
  // jobs write the same list.
  const size_t bound = nodes_.size();
  // This makes 16 jobs: 8 ranges of handles for the outgoing lists and 8 more for the incoming
  // lists.
  constexpr size_t kRanges = 8;
  const auto by_ranges = [&](auto visit) {
    tbb::parallel_for(size_t{0}, 2 * kRanges, [&](size_t job) {
      const bool outgoing = job < kRanges;
      const size_t range = job % kRanges;
      // For example, with bound 100, range 3 covers handles 37 up to 50.
      const size_t lo = bound * range / kRanges, hi = bound * (range + 1) / kRanges;
      const std::span<const NodeRef> ends_at = outgoing ? sources : targets;
      for (size_t k = 0; k < count; ++k) {
        const NodeRef n = ends_at[k];
        if (n >= lo && n < hi) visit(outgoing, n, k);
      }
    });
  };
  // The first pass counts each node's pairs so that every list is sized once. The counts are then
  // reset to zero and reused as write cursors in the second pass.
  std::vector<uint32_t> out_count(bound, 0), in_count(bound, 0);
  by_ranges([&](bool outgoing, NodeRef n, size_t) { ++(outgoing ? out_count : in_count)[n]; });
  tbb::parallel_for(tbb::blocked_range<size_t>(0, bound, 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t n = r.begin(); n != r.end(); ++n) {
      // The live check runs only here, on nodes that some pair touches.
      if (!nodes_[n].live && (out_count[n] > 0 || in_count[n] > 0)) internal_error("edge endpoint is not a node");
      if (out_count[n] > 0) forget_stored_edges(static_cast<NodeRef>(n));
      nodes_[n].out.resize(out_count[n]);
      nodes_[n].in.resize(in_count[n]);
      out_count[n] = in_count[n] = 0;
    }
  });
  pairs_.append_on_pool(count, [&](size_t k, Pair& pair) {
    const uint32_t begin = k == 0 ? 0 : ends[k - 1];
    if (ends[k] <= begin) internal_error("add_new_pairs needs at least one edge per pair");
    if (sources[k] >= bound || targets[k] >= bound) internal_error("edge endpoint is not a node");
    pair.source = sources[k];
    pair.target = targets[k];
    pair.first = attrs[begin];
    pair.more.assign(attrs.begin() + begin + 1, attrs.begin() + ends[k]);
  });
  // Each job visits the pairs in increasing k, so every node's list follows the pairs' input
  // order.
  by_ranges([&](bool outgoing, NodeRef n, size_t k) {
    const auto pair = static_cast<uint32_t>(k);
    if (outgoing) {
      pairs_[k].pos_out = out_count[n]++;
      nodes_[n].out[pairs_[k].pos_out] = pair;
    } else {
      pairs_[k].pos_in = in_count[n]++;
      nodes_[n].in[pairs_[k].pos_in] = pair;
    }
  });
  edge_count_ += attrs.size();
  return pair_index_.insert_all(
      count,
      [&](size_t k) { return std::pair{pair_hash(sources[k], targets[k]), static_cast<uint32_t>(k)}; },
      [&](uint32_t a, uint32_t b) { return sources[a] == sources[b] && targets[a] == targets[b]; });
}

// attrs must not be empty, because the first id becomes pair.first. The pair records its position
// at the end of both node lists.
void CodeGraph::add_pair(NodeRef source, NodeRef target, std::span<const AttrId> attrs) {
  edge_count_ += attrs.size();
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
  pair.first = attrs[0];
  pair.more.assign(attrs.begin() + 1, attrs.end());
  pair.pos_out = static_cast<uint32_t>(nodes_[source].out.size());
  nodes_[source].out.push_back(p);
  forget_stored_edges(source);
  pair.pos_in = static_cast<uint32_t>(nodes_[target].in.size());
  nodes_[target].in.push_back(p);
  pair_index_.insert(pair_hash(source, target), p);
}

// Takes pair p out of its source's successors and its target's predecessors,
// each by swap removal, and frees it.
void CodeGraph::drop_pair(uint32_t p) {
  Pair& pair = pairs_[p];
  forget_stored_edges(pair.source);
  auto& out = nodes_[pair.source].out;
  // When the pair is itself the last entry, moved_out is p and the writes are harmless before the
  // pop.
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
  // Frees the extra ids' storage. The slot waits in free_pairs_ for add_pair to reuse it.
  pair.more = {};
  free_pairs_.push_back(p);
}

void CodeGraph::remove_node(NodeRef n) {
  // Every pair at the node, incoming first: each is one entry in the node's
  // own map and one in the neighbour's, both taken out by swap removal.
  while (!nodes_[n].in.empty()) drop_pair(nodes_[n].in.front());
  while (!nodes_[n].out.empty()) drop_pair(nodes_[n].out.front());
  Node& node = nodes_[n];
  // The last node in order_ takes the removed node's place, so removal changes the iteration
  // order.
  const NodeRef last = order_.back();
  order_[node.pos] = last;
  nodes_[last].pos = node.pos;
  order_.pop_back();
  node_index_.erase(RefTable::hash_text(node.id), n);
  node = Node{};
  free_nodes_.push_back(n);
}

// Keeps the edges that drop rejects, in their order. When every edge is dropped the pair goes too,
// and when none is dropped nothing changes. Returns how many edges were dropped.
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
    forget_stored_edges(source);
    edge_count_ -= removed;
    pair.first = kept.front();
    pair.more.assign(kept.begin() + 1, kept.end());
  }
  return removed;
}

// ---- the operations ----

void add_node(CodeGraph& g, std::string_view id, Attrs attrs) { g.add_node(id, std::move(attrs)); }
void add_node(CodeGraph& g, std::string_view id, NodeAttrs attrs) { g.add_node(id, std::move(attrs)); }

// Missing endpoints are created as empty nodes, and existing ones are left as they are.
void add_edge(CodeGraph& g, std::string_view source, std::string_view target, const Attrs& attrs) {
  const NodeRef s = g.ensure_node(source);
  const NodeRef t = g.ensure_node(target);
  g.add_edge(s, t, g.intern_edge_attrs(attrs));
}

void remove_node(CodeGraph& g, std::string_view id) {
  // An id that names no node is ignored.
  if (const auto n = g.find(id)) g.remove_node(*n);
}

Attrs type_attrs(std::string_view kind) {
  Attrs a = Attrs::object();
  a["type"] = std::string(kind);
  return a;
}

// The text before the first colon, or the whole id when there is no colon: "b.py:g" gives "b.py",
// and "pkg/a.py" gives itself.
std::string_view file_part(std::string_view id) { return id.substr(0, id.find(':')); }

}  // namespace graph

namespace build {

// Takes what follows the last colon, then what follows the last dot within that:
// "a.py:Session.get" gives "get".
std::string_view short_name(std::string_view id) {
  const size_t colon = id.rfind(':');
  if (colon != std::string_view::npos) id.remove_prefix(colon + 1);
  const size_t dot = id.rfind('.');
  if (dot != std::string_view::npos) id.remove_prefix(dot + 1);
  return id;
}

}  // namespace build
