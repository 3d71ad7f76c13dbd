// The graph image: kg.graph.json's structure in binary, written beside it
// and valid for exactly the file it was made for, which its header names;
// read back, it gives the graph the text gives, without parsing the text.
//
// A header, the nodes in order, the edges in order (as kg.graph.json lists
// them), where each edge attribute object's text ends, then the ids and the
// edge attribute texts. Numbers are in the machine's own byte order, which
// the header records.
#include <sys/stat.h>

#include <simdjson.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "graph/graph_store_internal.hpp"
#include "graph/pool_vector.hpp"
#include "support/files.hpp"

namespace graph {

using support::Error;
using support::Status;

namespace {

namespace od = simdjson::ondemand;

constexpr char kImageMagic[8] = {'Q', 'G', 'R', 'A', 'P', 'H', 'I', '2'};
constexpr uint64_t kByteOrder = 0x0102030405060708ULL;

struct FileStamp {
  uint64_t dev = 0, ino = 0, size = 0, mtime_sec = 0, mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          static_cast<uint64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_mtim.tv_nsec)};
}

struct ImageHeader {
  char magic[8];
  uint64_t byte_order;
  FileStamp graph;
  uint64_t nodes, edges, edge_attrs, ids_bytes, edge_attr_bytes;
};

struct ImageNode {
  uint64_t text_offset;  // the code's escaped text (a form with code) or the attribute object (the others)
  uint64_t text_length;
  uint64_t start_line, end_line;
  uint64_t id_offset;
  uint32_t id_length;
  uint8_t shape, type;
  uint8_t unused[2];
  uint64_t record_offset, edges_offset;  // the node's record and its edge block
  uint32_t record_length, edges_length;
};

struct ImageEdge {
  uint32_t source, target, attrs;  // node positions, edge attribute index
};

// The reader takes nodes and edges a block of this many at a time.
constexpr uint64_t kImageBlock = 4096;

template <class T>
void append_raw(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

}  // namespace

// Where the parts of an image lie, by its header; the records are read
// where they lie, as they are needed.
struct Reader::ImageLayout {
  std::string_view image;
  ImageHeader h;
  uint64_t nodes_at, edges_at, ends_at, ids_at, attrs_at;

  // nullopt when the header is not one of ours or its counts do not add up
  // to the image's size.
  static std::optional<ImageLayout> of(std::string_view bytes) {
    ImageLayout l;
    l.image = bytes;
    ImageHeader& h = l.h;
    if (bytes.size() < sizeof h) return std::nullopt;
    std::memcpy(&h, bytes.data(), sizeof h);
    if (std::memcmp(h.magic, kImageMagic, sizeof h.magic) != 0 || h.byte_order != kByteOrder) return std::nullopt;
    // Every count is bounded by the image's size before anything is sized by it.
    const uint64_t limit = bytes.size();
    if (h.nodes > limit / sizeof(ImageNode) || h.edges > limit / sizeof(ImageEdge) ||
        h.edge_attrs > limit / sizeof(uint64_t) || h.ids_bytes > limit || h.edge_attr_bytes > limit) {
      return std::nullopt;
    }
    l.nodes_at = sizeof h;
    l.edges_at = l.nodes_at + h.nodes * sizeof(ImageNode);
    l.ends_at = l.edges_at + h.edges * sizeof(ImageEdge);
    l.ids_at = l.ends_at + h.edge_attrs * sizeof(uint64_t);
    l.attrs_at = l.ids_at + h.ids_bytes;
    if (l.attrs_at + h.edge_attr_bytes != limit) return std::nullopt;
    return l;
  }

  ImageNode node(uint64_t i) const {
    ImageNode n;
    std::memcpy(&n, image.data() + nodes_at + i * sizeof n, sizeof n);
    return n;
  }
  std::string_view node_records() const { return image.substr(nodes_at, h.nodes * sizeof(ImageNode)); }
  std::string_view ids() const { return image.substr(ids_at, h.ids_bytes); }
  // Where the text of edge attribute object i ends.
  uint64_t attrs_end(uint64_t i) const {
    uint64_t end;
    std::memcpy(&end, image.data() + ends_at + i * sizeof end, sizeof end);
    return end;
  }
  std::string_view attrs_text(uint64_t start, uint64_t end) const {
    return image.substr(attrs_at + start, end - start);
  }
  ImageEdge edge(uint64_t i) const {
    ImageEdge e;
    std::memcpy(&e, image.data() + edges_at + i * sizeof e, sizeof e);
    return e;
  }
  // Whether edge i (e) starts a run of edges between the same two nodes.
  bool starts_run(uint64_t i, const ImageEdge& e) const {
    if (i == 0) return true;
    const ImageEdge before = edge(i - 1);
    return e.source != before.source || e.target != before.target;
  }
};

std::optional<CodeGraph> Reader::read_image(std::string_view image, simdjson::padded_string_view text,
                                            std::shared_ptr<const void> owner) {
  text_end_ = text.data() + text.capacity();
  owner_ = std::move(owner);
  const std::optional<ImageLayout> layout = ImageLayout::of(image);
  if (!layout) return std::nullopt;
  const std::string_view json(text.data(), text.size());
  // With room for what the build then adds, so that the arrays are not
  // moved for a few more nodes and pairs.
  g_.reserve(layout->h.nodes + layout->h.nodes / 16 + 1024, layout->h.edges + layout->h.edges / 16 + 1024);
  if (!add_image_nodes(*layout, json)) return std::nullopt;
  const std::span<const NodeRef> refs = g_.nodes();
  const std::optional<std::vector<AttrId>> attr_ids = intern_image_edge_attrs(*layout);
  if (!attr_ids) return std::nullopt;
  if (!add_image_edges(*layout, *attr_ids, refs)) return std::nullopt;
  if (!read_places(layout->node_records(), json.size(), refs)) return std::nullopt;
  return std::move(g_);
}

// The nodes are made on the worker pool. Their texts share the file's
// bytes through one holder per block of nodes, so that the threads do
// not all count references to the same holder.
bool Reader::add_image_nodes(const ImageLayout& layout, std::string_view json) {
  const uint64_t node_blocks = (layout.h.nodes + kImageBlock - 1) / kImageBlock;
  std::vector<std::shared_ptr<const void>> holders(node_blocks);
  tbb::parallel_for(uint64_t{0}, node_blocks,
                    [&](uint64_t b) { holders[b] = std::make_shared<const std::shared_ptr<const void>>(owner_); });
  std::atomic<bool> bad{false};
  const bool unique = g_.add_new_nodes(layout.h.nodes, [&](size_t i, NodeAttrs& attrs) -> std::string_view {
    std::string_view id;
    if (!read_image_node(layout, json, i, holders[i / kImageBlock], attrs, id)) bad = true;
    return id;
  });
  return !bad && unique;
}

// Node i of the image: its id, and its attributes into attrs; false when
// its record is out of place.
bool Reader::read_image_node(const ImageLayout& layout, std::string_view json, size_t i,
                             const std::shared_ptr<const void>& holder, NodeAttrs& attrs, std::string_view& id) const {
  const ImageNode n = layout.node(i);
  const std::string_view ids = layout.ids();
  if (n.id_offset > ids.size() || n.id_length > ids.size() - n.id_offset || n.text_offset > json.size() ||
      n.text_length > json.size() - n.text_offset) {
    return false;
  }
  id = ids.substr(n.id_offset, n.id_length);
  const std::string_view body = json.substr(n.text_offset, n.text_length);
  const auto type = static_cast<NodeType>(n.type);
  const bool typed = !node_type_name(type).empty();
  switch (static_cast<NodeAttrs::Shape>(n.shape)) {
    case NodeAttrs::Shape::Empty: return true;
    case NodeAttrs::Shape::Type:
      if (!typed) return false;
      attrs = NodeAttrs(type);
      return true;
    case NodeAttrs::Shape::TypeCode:
      if (!typed) return false;
      attrs = NodeAttrs(type, Text::escaped_by_writer(holder, body));
      return true;
    case NodeAttrs::Shape::TypeCodeLines:
      if (!typed) return false;
      attrs = NodeAttrs(type, Text::escaped_by_writer(holder, body), n.start_line, n.end_line);
      return true;
    case NodeAttrs::Shape::Other: {
      auto read = parse_node_attrs(body);
      if (!read) return false;
      attrs = std::move(*read);
      return true;
    }
    default: return false;
  }
}

std::optional<std::vector<AttrId>> Reader::intern_image_edge_attrs(const ImageLayout& layout) {
  std::vector<AttrId> attr_ids(layout.h.edge_attrs);
  uint64_t start = 0;
  od::parser parser;
  for (uint64_t i = 0; i < layout.h.edge_attrs; ++i) {
    const uint64_t end = layout.attrs_end(i);
    if (end < start || end > layout.h.edge_attr_bytes) return std::nullopt;
    const simdjson::padded_string raw(layout.attrs_text(start, end));
    od::document doc;
    od::object obj;
    if (parser.iterate(raw).get(doc) || doc.get_object().get(obj)) return std::nullopt;
    auto read = read_object(obj, 1);
    if (!read) return std::nullopt;
    attr_ids[i] = g_.intern_edge_attrs(*read);
    start = end;
  }
  return attr_ids;
}

// The writer lists the edges by source in node order, each (source,
// target) pair's edges together: each run of edges between the same two
// nodes makes a pair. The runs are found a block of edges at a time,
// counted, then listed; a pair in two runs (a target met again in a later
// run of its source) is refused by add_new_pairs.
bool Reader::add_image_edges(const ImageLayout& layout, const std::vector<AttrId>& attr_ids,
                             std::span<const NodeRef> refs) {
  const uint64_t edges = layout.h.edges;
  if (edges > UINT32_MAX) return false;
  const uint64_t edge_blocks = (edges + kImageBlock - 1) / kImageBlock;
  // The arrays of edges and pairs are made on the pool: made on this thread,
  // their fresh pages alone took a few milliseconds.
  PoolVector<AttrId> edge_attrs;
  edge_attrs.resize_on_pool(edges);
  std::vector<uint64_t> runs_before(edge_blocks + 1, 0);
  if (!count_image_edge_runs(layout, attr_ids, edge_attrs, runs_before)) return false;
  const uint64_t pairs = runs_before[edge_blocks];
  PoolVector<NodeRef> sources, targets;
  PoolVector<uint32_t> ends;
  sources.resize_on_pool(pairs);
  targets.resize_on_pool(pairs);
  ends.resize_on_pool(pairs);
  tbb::parallel_for(uint64_t{0}, edge_blocks, [&](uint64_t b) {
    uint64_t run = runs_before[b];
    for (uint64_t i = b * kImageBlock; i < std::min(edges, (b + 1) * kImageBlock); ++i) {
      const ImageEdge e = layout.edge(i);
      if (!layout.starts_run(i, e)) continue;
      if (run > 0) ends[run - 1] = static_cast<uint32_t>(i);
      sources[run] = refs[e.source];
      targets[run] = refs[e.target];
      ++run;
    }
  });
  if (pairs > 0) ends[pairs - 1] = static_cast<uint32_t>(edges);
  return g_.add_new_pairs(sources.span(), targets.span(), ends.span(), edge_attrs.span());
}

// Checks each edge, takes its attributes' id into edge_attrs, and counts the
// runs before each block of edges (runs_before[b], then summed up: those
// before block b; the last entry, all of them).
bool Reader::count_image_edge_runs(const ImageLayout& layout, const std::vector<AttrId>& attr_ids,
                                   PoolVector<AttrId>& edge_attrs, std::vector<uint64_t>& runs_before) {
  const ImageHeader& h = layout.h;
  const uint64_t edge_blocks = runs_before.size() - 1;
  std::atomic<bool> bad{false};
  tbb::parallel_for(uint64_t{0}, edge_blocks, [&](uint64_t b) {
    uint64_t runs = 0;
    for (uint64_t i = b * kImageBlock; i < std::min(h.edges, (b + 1) * kImageBlock); ++i) {
      const ImageEdge e = layout.edge(i);
      if (e.source >= h.nodes || e.target >= h.nodes || e.attrs >= h.edge_attrs ||
          (i > 0 && e.source < layout.edge(i - 1).source)) {
        bad = true;
        return;
      }
      if (layout.starts_run(i, e)) ++runs;
      edge_attrs[i] = attr_ids[e.attrs];
    }
    runs_before[b + 1] = runs;
  });
  if (bad) return false;
  for (uint64_t b = 0; b < edge_blocks; ++b) runs_before[b + 1] += runs_before[b];
  return true;
}

bool Reader::read_places(std::string_view records, uint64_t file_size, std::span<const NodeRef> refs) {
  std::atomic<bool> bad{false};
  tbb::parallel_for(size_t{0}, refs.size(), [&](size_t i) {
    ImageNode n;
    std::memcpy(&n, records.data() + i * sizeof n, sizeof n);
    const bool record_in_file = n.record_offset <= file_size && n.record_length <= file_size - n.record_offset;
    const bool text_in_record = n.text_offset >= n.record_offset &&
                                n.text_offset - n.record_offset <= n.record_length &&
                                n.text_length <= n.record_length - (n.text_offset - n.record_offset);
    const bool edges_in_file = n.edges_offset <= file_size && n.edges_length <= file_size - n.edges_offset;
    if (n.record_length == 0 || !record_in_file || !text_in_record || !edges_in_file ||
        (n.edges_length == 0) != g_.succ(refs[i]).empty()) {
      bad = true;
      return;
    }
    StoredPlace place;
    // An object of another form may read back as one of the graph's own
    // forms, whose text is another part of the record: such a record is
    // written anew.
    if (g_.node_attrs(refs[i]).shape() == static_cast<NodeAttrs::Shape>(n.shape)) place.record = n.record_offset;
    place.record_length = n.record_length;
    place.text_at = static_cast<uint32_t>(n.text_offset - n.record_offset);
    place.text_length = static_cast<uint32_t>(n.text_length);
    place.edges = n.edges_offset;
    place.edges_length = n.edges_length;
    g_.set_stored_place(refs[i], place);
  });
  return !bad;
}

Status write_graph_image(const std::filesystem::path& image, const std::filesystem::path& graph_file,
                         const CodeGraph& g, const std::vector<NodeSpans>& spans) {
  return write_graph_image(image, graph_file, g, spans, [] { return Status(); });
}

Status write_graph_image(const std::filesystem::path& image, const std::filesystem::path& graph_file,
                         const CodeGraph& g, const std::vector<NodeSpans>& spans,
                         const std::function<Status()>& graph_file_written) {
  if (spans.size() != g.node_count()) return Error("the spans do not match the graph");
  for (const NodeSpans& s : spans) {
    if (s.record.length > UINT32_MAX || s.edges.length > UINT32_MAX) return Error("a node too large for the image");
  }
  const auto order = g.nodes();

  // The records are made on the pool, a block of nodes at a time: the
  // nodes', their edges' (with the graph's own attribute ids for now), the
  // nodes' ids and the attribute ids in the order the block first meets them.
  struct Block {
    std::string nodes, edges, ids;
    std::vector<AttrId> first_met;
  };
  constexpr size_t kBlockNodes = 4096;
  std::vector<Block> blocks((order.size() + kBlockNodes - 1) / kBlockNodes);
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    Block& block = blocks[b];
    const size_t begin = b * kBlockNodes;
    const size_t end = std::min(order.size(), begin + kBlockNodes);
    block.nodes.reserve((end - begin) * sizeof(ImageNode));
    std::vector<bool> met;
    for (size_t i = begin; i < end; ++i) {
      const NodeAttrs& a = g.node_attrs(order[i]);
      ImageNode n{};
      n.id_length = static_cast<uint32_t>(g.id(order[i]).size());
      n.shape = static_cast<uint8_t>(a.shape());
      n.type = static_cast<uint8_t>(a.type());
      n.text_offset = spans[i].text.offset;
      n.text_length = spans[i].text.length;
      n.start_line = a.start_line();
      n.end_line = a.end_line();
      n.record_offset = spans[i].record.offset;
      n.record_length = static_cast<uint32_t>(spans[i].record.length);
      n.edges_offset = spans[i].edges.offset;
      n.edges_length = static_cast<uint32_t>(spans[i].edges.length);
      append_raw(block.nodes, n);
      block.ids += g.id(order[i]);
      for (const Neighbor nb : g.succ(order[i])) {
        for (size_t k = 0; k < nb.edges.size(); ++k) {
          const AttrId attr = nb.edges.attr_id(k);
          if (attr >= met.size()) met.resize(attr + 1, false);
          if (!met[attr]) {
            met[attr] = true;
            block.first_met.push_back(attr);
          }
          append_raw(block.edges, ImageEdge{static_cast<uint32_t>(i), static_cast<uint32_t>(g.position(nb.node)), attr});
        }
      }
    }
  });

  ImageHeader h{};
  std::memcpy(h.magic, kImageMagic, sizeof h.magic);
  h.byte_order = kByteOrder;
  h.nodes = order.size();
  h.edges = g.edge_count();
  // Edge attribute objects in the order they first appear, as the reader
  // of kg.graph.json meets them.
  std::vector<uint32_t> index_of;
  std::string ends, attr_texts;
  for (const Block& block : blocks) {
    for (const AttrId a : block.first_met) {
      if (a >= index_of.size()) index_of.resize(a + 1, UINT32_MAX);
      if (index_of[a] != UINT32_MAX) continue;
      index_of[a] = static_cast<uint32_t>(h.edge_attrs++);
      append_attrs_json(attr_texts, g.edge_attrs(a));
      append_raw(ends, static_cast<uint64_t>(attr_texts.size()));
    }
  }
  h.edge_attr_bytes = attr_texts.size();
  // The ids' places, and the edges' attribute numbers, now that both are known.
  uint64_t id_offset = 0;
  for (Block& block : blocks) {
    for (size_t at = 0; at < block.nodes.size(); at += sizeof(ImageNode)) {
      ImageNode n;
      std::memcpy(&n, block.nodes.data() + at, sizeof n);
      n.id_offset = id_offset;
      id_offset += n.id_length;
      std::memcpy(block.nodes.data() + at, &n, sizeof n);
    }
  }
  h.ids_bytes = id_offset;
  tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t b) {
    std::string& edges = blocks[b].edges;
    for (size_t at = 0; at < edges.size(); at += sizeof(ImageEdge)) {
      ImageEdge e;
      std::memcpy(&e, edges.data() + at, sizeof e);
      e.attrs = index_of[e.attrs];
      std::memcpy(edges.data() + at, &e, sizeof e);
    }
  });

  // The file is written once the graph file it goes with is in place.
  if (auto s = graph_file_written(); !s) return s;
  struct stat st{};
  if (::stat(graph_file.c_str(), &st) != 0) return Error(support::errno_text(errno));
  h.graph = stamp_of(st);
  return files::replace_large_file_streamed(image, files::unique_temp_sibling(image), [&](files::Sink& sink) -> Status {
    std::string head;
    append_raw(head, h);
    if (auto s = sink.write(head); !s) return s;
    for (const Block& block : blocks) {
      if (auto s = sink.write(block.nodes); !s) return s;
    }
    for (const Block& block : blocks) {
      if (auto s = sink.write(block.edges); !s) return s;
    }
    if (auto s = sink.write(ends); !s) return s;
    for (const Block& block : blocks) {
      if (auto s = sink.write(block.ids); !s) return s;
    }
    return sink.write(attr_texts);
  });
}

std::optional<CodeGraph> read_graph_image(const std::filesystem::path& image, const std::filesystem::path& graph_file) {
  // Both files are mapped as they are read: the image by the workers that
  // read its records, the graph's text by those that later copy its code.
  // The graph's file stays open for the writer, which copies what is
  // unchanged from it in the kernel.
  MappedText mapped_image;
  if (!mapped_image.map(image, false)) return std::nullopt;
  auto text = std::make_shared<MappedText>();
  if (!text->map(graph_file, false, /*keep_open=*/true)) return std::nullopt;
  const auto image_text = mapped_image.text();
  const std::string_view bytes(image_text.data(), image_text.size());
  ImageHeader h;
  if (bytes.size() < sizeof h) return std::nullopt;
  std::memcpy(&h, bytes.data(), sizeof h);
  if (!(h.graph == stamp_of(text->file_stat()))) return std::nullopt;
  auto g = Reader().read_image(bytes, text->text(), text);
  if (g) g->set_stored_file(std::move(text));
  return g;
}

}  // namespace graph
