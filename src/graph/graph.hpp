// The code graph of one repository: directories, files, classes and
// functions as nodes, and their relations as directed, attributed edges; and
// its stored form, kg.graph.json.
//
// A directed multigraph whose orders matter: nodes, each node's successors and
// each node's predecessors iterate in insertion order, and removing a node
// moves the last entry of each affected map into the freed place (swap
// removal). Readers walk it as ordered maps:
//
//   for (graph::NodeRef n : g.nodes()) {          // node order
//     g.id(n); g.attrs(n); g.type(n);
//     for (graph::Neighbor out : g.succ(n)) {      // targets, in order
//       for (const graph::Attrs& edge : out.edges) ...   // parallel edges, oldest first
//     }
//   }
//
// Node ids are stored once; each (source, target) pair's edge list is stored
// once and seen from both ends; equal edge attribute objects are stored once.
// Lookups of a node, and of the edges between two nodes, are hash lookups.
// Nothing here is locked: any number of threads may read a graph that nobody
// writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "graph/pool_vector.hpp"
#include "graph/ref_table.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace files {
class Sink;
}

namespace graph {

// An attribute object: a JSON object whose keys keep their insertion order.
// Node attributes are `type`, `code`, `start_line`, `end_line`; edge
// attributes are `type` and, on Python import edges, `alias`.
using Attrs = json::Value;

// A node's kind, read from its `type` attribute. None: no `type` text.
enum class NodeType : uint8_t { None, Directory, File, Class, Function, Other };

// A run of bytes in a text.
struct TextSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Where a node's parts lie in kg.graph.json: its text (see
// NodeAttrs::append_json), its record [id,{attrs}], and its edge block, the
// records of its outgoing edges one after another (empty when it has none).
struct NodeSpans {
  TextSpan text, record, edges;
};

// Where a node read from kg.graph.json lay in that file, for as long as its
// record or its edge block stays as it was: an unknown part is written anew,
// a known one is copied from that file.
struct StoredPlace {
  static constexpr uint64_t kUnknown = UINT64_MAX;
  uint64_t record = kUnknown;  // the record's offset
  uint64_t edges = kUnknown;   // the edge block's offset
  uint32_t record_length = 0;
  uint32_t edges_length = 0;
  uint32_t text_at = 0;  // the text's offset in the record
  uint32_t text_length = 0;
};

// kg.graph.json as a graph was read from it: mapped, and open (see
// graph_store_internal.hpp).
class MappedText;

// A text a node holds, sharing the bytes of whatever holds them: the file a
// definition was cut from, or the stored graph it was read from. Text read
// from the stored graph stays as it was stored, escaped, and is written back
// as it is: only text whose escapes are the ones the writer makes is kept
// that way, so the bytes written are those of its plain form.
class Text {
 public:
  Text() = default;
  explicit Text(std::string text);
  // A slice of *owner.
  Text(std::shared_ptr<const std::string> owner, std::string_view slice);
  // The contents of a JSON string literal as the writer makes them, held by
  // owner; nullopt when they hold another escape or a raw control byte.
  static std::optional<Text> escaped(std::shared_ptr<const void> owner, std::string_view contents);
  // The same for contents known to come from the writer, unchecked.
  static Text escaped_by_writer(std::shared_ptr<const void> owner, std::string_view contents);

  // The text itself: a view of the held bytes, or unescaped into scratch.
  std::string_view plain(std::string& scratch) const;
  std::string str() const;
  // The text as a JSON string literal.
  void append_json(std::string& out) const;

 private:
  std::shared_ptr<const void> owner_;
  const char* data_ = nullptr;
  size_t size_ = 0;
  bool escaped_ = false;
};

// A node's attributes. The ones the graph makes, {"type":t}, {"type":t,
// "code":c} and {"type":t,"code":c,"start_line":s,"end_line":e} with t a
// directory, file, class or function, are kept as typed fields; any other
// object as it is.
class NodeAttrs {
 public:
  NodeAttrs() = default;  // {}
  explicit NodeAttrs(NodeType type);
  NodeAttrs(NodeType type, Text code);
  NodeAttrs(NodeType type, Text code, uint64_t start_line, uint64_t end_line);
  // attrs must be an object (null counts as empty).
  static NodeAttrs from_json(Attrs attrs);

  NodeAttrs(NodeAttrs&&) noexcept = default;
  NodeAttrs& operator=(NodeAttrs&&) noexcept = default;

  // Which of the forms above, or another object.
  enum class Shape : uint8_t { Empty, Type, TypeCode, TypeCodeLines, Other };
  Shape shape() const { return shape_; }
  NodeType type() const { return type_; }
  uint64_t start_line() const { return start_line_; }
  uint64_t end_line() const { return end_line_; }
  // The `code` attribute when it is a string.
  std::optional<std::string_view> code(std::string& scratch) const;
  Attrs to_json() const;
  // The object as compact JSON, keys in their order. With text, where in out
  // the code's escaped text lies (between its quotes) for a form with code,
  // and the whole object for the others.
  void append_json(std::string& out, TextSpan* text = nullptr) const;
  // A key it has keeps its position and takes the new value; a new key is
  // appended.
  void merge(NodeAttrs other);

 private:
  Shape shape_ = Shape::Empty;
  NodeType type_ = NodeType::None;
  Text code_;
  uint64_t start_line_ = 0;
  uint64_t end_line_ = 0;
  std::unique_ptr<Attrs> other_;  // Shape::Other
};

// An edge's kind, read from its `type` attribute. Other: any other or none.
enum class EdgeKind : uint8_t {
  Other, Contains, Imports, Invokes, Inherits, TestedBy, Documents, Configures, CythonImpl, NativeImpl,
  ShellInvokes
};

EdgeKind edge_kind_of(std::string_view type_text);
NodeType node_type_of(std::string_view type_text);
// "directory", "file", "class" or "function"; empty for the other types.
std::string_view node_type_name(NodeType type);

// A handle to a live node. It stays valid until that node is removed; the
// handle of a removed node may later be given to a new node.
using NodeRef = uint32_t;
// A shared, immutable edge attribute object of one graph.
using AttrId = uint32_t;

class CodeGraph;

// The parallel edges from one source to one target, oldest first.
class EdgeList {
 public:
  size_t size() const;
  AttrId attr_id(size_t i) const;
  const Attrs& operator[](size_t i) const;
  EdgeKind kind(size_t i) const;
  bool has_kind(EdgeKind k) const;

  class iterator {
   public:
    using value_type = Attrs;
    using difference_type = std::ptrdiff_t;
    iterator(const EdgeList* list, size_t i) : list_(list), i_(i) {}
    const Attrs& operator*() const { return (*list_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const EdgeList* list_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  friend class CodeGraph;
  friend class AdjacencyRange;
  EdgeList(const CodeGraph* g, uint32_t pair) : g_(g), pair_(pair) {}
  const CodeGraph* g_ = nullptr;
  uint32_t pair_ = UINT32_MAX;  // UINT32_MAX: no edges
};

// One entry of a node's successor or predecessor map.
struct Neighbor {
  NodeRef node;    // the target (successors) or the source (predecessors)
  EdgeList edges;  // never empty
};

// A node's successors or predecessors, in insertion order.
class AdjacencyRange {
 public:
  size_t size() const { return pairs_.size(); }
  bool empty() const { return pairs_.empty(); }
  Neighbor operator[](size_t i) const;

  class iterator {
   public:
    using value_type = Neighbor;
    using difference_type = std::ptrdiff_t;
    iterator(const AdjacencyRange* r, size_t i) : r_(r), i_(i) {}
    Neighbor operator*() const { return (*r_)[i_]; }
    iterator& operator++() { ++i_; return *this; }
    bool operator==(const iterator& o) const { return i_ == o.i_; }
    bool operator!=(const iterator& o) const { return i_ != o.i_; }

   private:
    const AdjacencyRange* r_;
    size_t i_;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

 private:
  friend class CodeGraph;
  AdjacencyRange(const CodeGraph* g, std::span<const uint32_t> pairs, bool outgoing)
      : g_(g), pairs_(pairs), outgoing_(outgoing) {}
  const CodeGraph* g_;
  std::span<const uint32_t> pairs_;
  bool outgoing_;
};

class CodeGraph {
 public:
  CodeGraph();
  CodeGraph(CodeGraph&&) noexcept;
  CodeGraph& operator=(CodeGraph&&) noexcept;
  CodeGraph(const CodeGraph&) = delete;
  CodeGraph& operator=(const CodeGraph&) = delete;
  ~CodeGraph();

  size_t node_count() const { return order_.size(); }
  // Every parallel edge counted once.
  size_t edge_count() const { return edge_count_; }

  // The nodes in order. Invalidated by any change of the graph.
  std::span<const NodeRef> nodes() const { return order_; }
  std::optional<NodeRef> find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id).has_value(); }

  // The id and attributes stay valid until a node is added or removed (or
  // the node's attributes are merged into).
  std::string_view id(NodeRef n) const { return nodes_[n].id; }
  const NodeAttrs& node_attrs(NodeRef n) const { return nodes_[n].attrs; }
  // The attributes as a JSON object.
  Attrs attrs(NodeRef n) const { return nodes_[n].attrs.to_json(); }
  NodeType type(NodeRef n) const { return nodes_[n].attrs.type(); }
  // Every live handle is below this bound (for arrays indexed by NodeRef).
  size_t ref_bound() const { return nodes_.size(); }
  // The node's position in node order.
  size_t position(NodeRef n) const { return nodes_[n].pos; }
  // The node's `code` attribute when it is a string (see NodeAttrs::code).
  std::optional<std::string_view> code(NodeRef n, std::string& scratch) const { return nodes_[n].attrs.code(scratch); }
  // The same, as a copy.
  std::optional<std::string> code_text(NodeRef n) const;

  // Where the node lay in the file the graph was read from (see StoredPlace).
  const StoredPlace& stored_place(NodeRef n) const { return nodes_[n].stored; }
  // The file the places are in; null when the graph was not read from one.
  const MappedText* stored_file() const { return stored_file_.get(); }
  // For a loader: the file, then each node's place once its edges are in.
  void set_stored_file(std::shared_ptr<MappedText> file) { stored_file_ = std::move(file); }
  // Lets go of the file the graph was read from, for a caller that will
  // neither read the graph's code nor write the graph again: once the file
  // has been replaced, the kernel frees its pages now, on the caller's
  // thread, rather than when the process ends. The code read from the file
  // is unreadable from then on (its memory stays reserved, so that a stray
  // read faults instead of finding other data). Safe while other threads
  // read anything else of the graph.
  void release_stored_file();
  void set_stored_place(NodeRef n, const StoredPlace& place) { nodes_[n].stored = place; }

  // Successors (targets with their edges) and predecessors (sources with
  // their edges), in insertion order. Invalidated by any change of the graph.
  AdjacencyRange succ(NodeRef n) const { return {this, nodes_[n].out, true}; }
  AdjacencyRange pred(NodeRef n) const { return {this, nodes_[n].in, false}; }
  // The edges from source to target (empty when there are none).
  EdgeList edges(NodeRef source, NodeRef target) const;

  // Edge attribute objects are shared: equal objects get one id.
  AttrId intern_edge_attrs(const Attrs& attrs);
  const Attrs& edge_attrs(AttrId a) const { return edge_attrs_[a]; }
  EdgeKind edge_kind(AttrId a) const { return edge_kinds_[a]; }

  // Makes room for this many nodes and (source, target) pairs in all. With
  // make_pages, the room is made on the worker pool now, for a single thread
  // that then fills it.
  void reserve(size_t nodes, size_t pairs, bool make_pages = false);
  // The pages of the node room made up front and not filled go back to the
  // system (the room stays).
  void release_unused_node_room() { nodes_.release_unused_room(); }

  // Adds count nodes in order, as add_node would, for a loader whose ids are
  // all new and distinct. The nodes are made on the worker pool: make(i,
  // attrs) is called once for each i, from any thread, and gives the i-th
  // node's id and sets its attributes. False when an id was already there
  // or came twice (the graph then holds some of the nodes and is to be
  // dropped).
  bool add_new_nodes(size_t count, const std::function<std::string_view(size_t, NodeAttrs&)>& make);

  // The operations below are what add_node, add_edge and remove_node do.
  NodeRef add_node(std::string_view id, NodeAttrs attrs);
  // As add_node, with the id's id_hash worked out beforehand (on any thread).
  NodeRef add_node(std::string_view id, uint64_t id_hash, NodeAttrs attrs);
  static uint64_t id_hash(std::string_view id);
  NodeRef add_node(std::string_view id, Attrs attrs) { return add_node(id, NodeAttrs::from_json(std::move(attrs))); }
  // The node, created with empty attributes when missing.
  NodeRef ensure_node(std::string_view id);
  void add_edge(NodeRef source, NodeRef target, AttrId attrs);
  // Adds the edges of a graph that has none yet, as add_edge would one by
  // one, for a loader whose edges come grouped by (source, target) pair, the
  // pairs distinct: pair k goes from sources[k] to targets[k] with the edges
  // attrs[ends[k - 1], ends[k]) (from 0 for the first), at least one. The
  // pairs are made on the worker pool. False when a pair came twice (the
  // graph is then to be dropped).
  bool add_new_pairs(std::span<const NodeRef> sources, std::span<const NodeRef> targets,
                     std::span<const uint32_t> ends, std::span<const AttrId> attrs);
  void remove_node(NodeRef n);
  // Removes the edges from source to target whose kind drop accepts; the
  // others keep their order. A pair left without edges leaves both maps by
  // swap removal. Returns the number of edges removed.
  size_t remove_edges_if(NodeRef source, NodeRef target, const std::function<bool(EdgeKind)>& drop);
  // Puts the node's predecessors in this order (each of them once): for a
  // patch that took edges out and put them back where a build puts them.
  // False, changing nothing, when the list is not the predecessors.
  bool order_predecessors(NodeRef n, std::span<const NodeRef> sources);

 private:
  friend class EdgeList;
  friend class AdjacencyRange;

  struct Node {
    std::string id;
    NodeAttrs attrs;
    bool live = false;
    uint32_t pos = 0;
    std::vector<uint32_t> out;  // pairs with this node as source, in insertion order
    std::vector<uint32_t> in;   // pairs with this node as target, in insertion order
    StoredPlace stored;
  };
  // The edges from one source to one target, seen from both ends.
  struct Pair {
    NodeRef source = 0;
    NodeRef target = 0;
    uint32_t pos_out = 0;  // index in nodes_[source].out
    uint32_t pos_in = 0;   // index in nodes_[target].in
    AttrId first = 0;
    std::vector<AttrId> more;  // the edges after the first
    size_t size() const { return 1 + more.size(); }
    AttrId at(size_t i) const { return i == 0 ? first : more[i - 1]; }
  };

  std::optional<uint32_t> find_pair(NodeRef source, NodeRef target) const;
  // A new pair holding these edges (at least one), for live endpoints.
  void add_pair(NodeRef source, NodeRef target, std::span<const AttrId> attrs);
  void drop_pair(uint32_t p);
  // The node's stored record, or its stored edge block, no longer holds.
  void forget_stored_record(NodeRef n) { nodes_[n].stored.record = StoredPlace::kUnknown; }
  void forget_stored_edges(NodeRef n) { nodes_[n].stored.edges = StoredPlace::kUnknown; }

  PoolVector<Node> nodes_;  // indexed by NodeRef; dead slots are on free_nodes_
  std::vector<NodeRef> free_nodes_;
  std::vector<NodeRef> order_;
  RefTable node_index_;  // id -> NodeRef
  PoolVector<Pair> pairs_;
  std::vector<uint32_t> free_pairs_;
  RefTable pair_index_;  // (source, target) -> pair
  std::vector<Attrs> edge_attrs_;
  std::vector<EdgeKind> edge_kinds_;
  RefTable edge_attrs_index_;  // attribute object -> AttrId
  size_t edge_count_ = 0;
  std::shared_ptr<MappedText> stored_file_;
};

// Adds the node, or merges the attributes into an existing node: a key it
// has keeps its position and takes the new value, a new key is appended.
// attrs must be an object (null counts as empty).
void add_node(CodeGraph& g, std::string_view id, Attrs attrs);
void add_node(CodeGraph& g, std::string_view id, NodeAttrs attrs);
// Appends one edge; a missing endpoint is first added with empty
// attributes (the source before the target). Parallel edges accumulate.
void add_edge(CodeGraph& g, std::string_view source, std::string_view target, const Attrs& attrs);
// Removes the node and every edge at it; an absent id changes nothing.
void remove_node(CodeGraph& g, std::string_view id);
// {"type": kind}
Attrs type_attrs(std::string_view kind);
// An attribute object as compact JSON, keys in their order.
void append_attrs_json(std::string& out, const Attrs& attrs);

// The file part of an id: the text before the first ":" (all of it when it
// has none).
std::string_view file_part(std::string_view id);

// Writes the graph as kg.graph.json: compact JSON
// {"v":1,"nodes":[[id,{attrs}],...],"edges":[[source,target,{attrs}],...]},
// edges by source in node order, then target in successor order, then
// oldest first. The parent directories are created; the bytes go to a
// uniquely named sibling temporary file that then replaces the file, so a
// reader never sees a partial file. Errors carry the system's message.
// With spans, where each node's parts lie in the file, in node order.
// Runs of records and edge blocks still as they lay in the file the graph
// was read from (see StoredPlace) are copied from it, in the kernel where
// the sink can; the bytes are those of serialising everything. placed, when
// given, is called once the bytes are written (the spans complete), before
// the file replaces the old one: work that reads the graph then no longer
// competes with the writing. With old_file_removal, the file replaced is
// removed on that thread (see files::replace_large_file_streamed).
support::Status write_serialized_graph(const std::filesystem::path& path, const CodeGraph& g,
                                       std::vector<NodeSpans>* spans = nullptr,
                                       const std::function<void()>& placed = {},
                                       std::jthread* old_file_removal = nullptr);
// The same bytes, to a sink.
support::Status write_serialized_graph(files::Sink& sink, const CodeGraph& g, std::vector<NodeSpans>* spans = nullptr,
                                       const std::function<void()>& placed = {});
// The same bytes, in memory, every part serialised.
std::string serialize_graph(const CodeGraph& g, std::vector<NodeSpans>* spans = nullptr);

// The graph image: kg.graph.json's structure in binary, written beside it
// (spans from write_serialized_graph) and valid for exactly the file it was
// made for (device, inode, size and time), whose bytes it goes on using:
// reading it gives the graph read_serialized_graph gives, without parsing
// the JSON text, with every node's place in the file known.
support::Status write_graph_image(const std::filesystem::path& image, const std::filesystem::path& graph_file,
                                  const CodeGraph& g, const std::vector<NodeSpans>& spans);
// The same, for a graph file still being written: the image's records are
// made meanwhile, then graph_file_written waits for that file to be in place
// (its error leaves the image as it was), and the image is written.
support::Status write_graph_image(const std::filesystem::path& image, const std::filesystem::path& graph_file,
                                  const CodeGraph& g, const std::vector<NodeSpans>& spans,
                                  const std::function<support::Status()>& graph_file_written);
// nullopt when there is no image, or none for this file.
std::optional<CodeGraph> read_graph_image(const std::filesystem::path& image,
                                          const std::filesystem::path& graph_file);

// Reads kg.graph.json back: every node added in file order, then every edge
// in file order. The file must be one object with "v" (an unsigned 32-bit
// integer, any value), "nodes" ([string, object] pairs) and "edges"
// ([string, string, object] triples); other keys are ignored; a repeated
// key, a wrong type or trailing text is an error.
support::Result<CodeGraph> read_serialized_graph(const std::filesystem::path& path);
support::Result<CodeGraph> parse_serialized_graph(std::string_view text);

}  // namespace graph

namespace build {

// The short name of an id: the text after the last ":" (all of it when it
// has none), and of that the text after the last "." (all of it when it has
// none). "pkg/mod.py:Outer.inner" -> "inner", "pkg/mod.py" -> "py".
std::string_view short_name(std::string_view id);

}  // namespace build
