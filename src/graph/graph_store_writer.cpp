// The writer of kg.graph.json: a CodeGraph's nodes and edges serialised by
// the workers in chunks and written in order, with the parts a graph read
// from the stored file kept unchanged copied from that file, and where each
// node's parts lie in what was written (the spans the image records).
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "graph/graph_store_internal.hpp"
#include "support/files.hpp"

namespace graph {

using support::Error;
using support::Status;

namespace {

// The nodes are cut into chunks that workers serialise into their own
// buffers, a window of chunks at a time; windows are written in order while
// the next ones are made, so the bytes are those of a plain loop and memory
// stays bounded: a window of a large tree's nodes with their code is a few
// megabytes, enough to keep every worker busy and little beside the graph.
constexpr size_t kChunkNodes = 256;
constexpr size_t kWindowChunks = 16;
constexpr size_t kWindowsInFlight = 3;

// A run of bytes of the stored file the graph was read from, to be put in
// before text[at] of its piece.
struct Copy {
  size_t at;
  uint64_t from;
  uint64_t length;
};

// A chunk's bytes: its text with the copies put in. For nodes, where each
// node's text and record lie in them; for edges, where each node's edge
// block lies.
struct Piece {
  std::string text;
  std::vector<Copy> copies;
  uint64_t copied = 0;  // the copies' bytes so far
  std::vector<NodeSpans> spans;

  uint64_t size() const { return text.size() + copied; }
  // One element's bytes from the stored file, after a ",": the element
  // before it is extended when it was copied just before and lay just before
  // (the "," between them lies in the file too). Returns where the element
  // lies in the piece.
  uint64_t copy_element(uint64_t from, uint64_t length) {
    if (!copies.empty() && copies.back().at == text.size() &&
        copies.back().from + copies.back().length + 1 == from) {
      copies.back().length += 1 + length;
      copied += 1 + length;
    } else {
      text += ',';
      copies.push_back({text.size(), from, length});
      copied += length;
    }
    return size() - length;
  }
};

// What the workers copy from: the file the graph was read from, when it is
// to be copied from at all.
using CopySource = const MappedText*;

// The node elements of nodes[begin, end), each preceded by ",".
void append_node_chunk(const CodeGraph& g, CopySource source, size_t begin, size_t end, Piece& piece) {
  const auto nodes = g.nodes();
  std::string& out = piece.text;
  piece.spans.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    NodeSpans& spans = piece.spans.emplace_back();
    const StoredPlace& place = g.stored_place(nodes[i]);
    if (source != nullptr && place.record != StoredPlace::kUnknown) {
      const uint64_t at = piece.copy_element(place.record, place.record_length);
      spans.record = {at, place.record_length};
      spans.text = {at + place.text_at, place.text_length};
      continue;
    }
    out += ",[";
    const uint64_t at = piece.size() - 1;
    json::append_string(out, g.id(nodes[i]));
    out += ',';
    g.node_attrs(nodes[i]).append_json(out, &spans.text);
    spans.text.offset += piece.copied;
    out += ']';
    spans.record = {at, piece.size() - at};
  }
}

// The edge elements whose sources are nodes[begin, end), each preceded by ",".
void append_edge_chunk(const CodeGraph& g, CopySource source, size_t begin, size_t end, Piece& piece) {
  std::string& out = piece.text;
  const auto nodes = g.nodes();
  piece.spans.resize(end - begin);
  std::vector<std::string> edge_texts;  // by AttrId, made on first use
  std::string source_id, target_id;
  for (size_t n = begin; n < end; ++n) {
    const AdjacencyRange succ = g.succ(nodes[n]);
    if (succ.empty()) continue;  // an empty block
    TextSpan& block = piece.spans[n - begin].edges;
    const StoredPlace& place = g.stored_place(nodes[n]);
    if (source != nullptr && place.edges != StoredPlace::kUnknown && place.edges_length > 0) {
      block = {piece.copy_element(place.edges, place.edges_length), place.edges_length};
      continue;
    }
    block.offset = piece.size() + 1;
    source_id.clear();
    json::append_string(source_id, g.id(nodes[n]));
    for (const Neighbor nb : succ) {
      target_id.clear();
      json::append_string(target_id, g.id(nb.node));
      for (size_t i = 0; i < nb.edges.size(); ++i) {
        const AttrId a = nb.edges.attr_id(i);
        if (a >= edge_texts.size()) edge_texts.resize(a + 1);
        if (edge_texts[a].empty()) append_attrs_json(edge_texts[a], g.edge_attrs(a));
        out += ",[";
        out += source_id;
        out += ',';
        out += target_id;
        out += ',';
        out += edge_texts[a];
        out += ']';
      }
    }
    block.length = piece.size() - block.offset;
  }
}

// Where each piece lies in the whole text, piece after piece: with spans,
// where each node's parts lie.
class Placer {
 public:
  explicit Placer(std::vector<NodeSpans>* spans) : spans_(spans) {}
  void open(std::string_view text) {
    total_ += text.size();
    first_ = true;
    node_ = 0;
  }
  // The piece's leading bytes to leave out: every element comes with a
  // leading ",", which the very first of a section does without.
  size_t place(const Piece& piece, bool nodes_section) {
    const size_t skip = first_ && piece.size() > 0 ? 1 : 0;
    const uint64_t base = total_ - skip;
    if (spans_ != nullptr) {
      for (size_t i = 0; i < piece.spans.size(); ++i) {
        const NodeSpans& a = piece.spans[i];
        NodeSpans& s = (*spans_)[node_ + i];
        if (nodes_section) {
          s.text = {base + a.text.offset, a.text.length};
          s.record = {base + a.record.offset, a.record.length};
        } else if (a.edges.length > 0) {
          s.edges = {base + a.edges.offset, a.edges.length};
        }
      }
    }
    node_ += piece.spans.size();
    total_ += piece.size() - skip;
    if (piece.size() > 0) first_ = false;
    return skip;
  }

 private:
  std::vector<NodeSpans>* spans_;
  uint64_t total_ = 0;
  bool first_ = true;
  size_t node_ = 0;
};

constexpr std::string_view kNodesOpen = "{\"v\":1,\"nodes\":[";
constexpr std::string_view kEdgesOpen = "],\"edges\":[";
constexpr std::string_view kClose = "]}";

// Writes the stored form, handing each piece's text to emit and its runs of
// the stored file to copy, in order; with spans, where each node's parts lie
// in the whole text, in node order. Copies are made only from source, when
// given; then the pieces, mostly copies, are all made first. placed is
// called once everything is written.
template <class Emit, class CopyOut>
Status write_graph(const CodeGraph& g, CopySource source, Emit emit, CopyOut copy, std::vector<NodeSpans>* spans,
                   const std::function<void()>& placed = {}) {
  const size_t count = g.nodes().size();
  const size_t chunks = (count + kChunkNodes - 1) / kChunkNodes;
  const auto emit_text = [&](std::string_view bytes) -> Status {
    if (bytes.empty()) return {};
    return emit(bytes);
  };
  // A run of copies is held back while the next copy continues it.
  std::optional<Copy> held;
  const auto flush_held = [&]() -> Status {
    if (!held) return {};
    const Copy run = *held;
    held.reset();
    return copy(run.from, run.length);
  };
  // The spans' fresh pages are made beside the pieces of a copying write.
  tbb::task_group sizing;
  const auto size_spans = [&] {
    if (spans == nullptr) return;
    spans->clear();
    spans->resize(count);
  };
  if (source != nullptr) {
    sizing.run(size_spans);
  } else {
    size_spans();
  }
  Placer placer(spans);
  // Each piece's bytes, its copies merged with the held run where they continue it.
  const auto emit_piece = [&](const Piece& piece, size_t skip) -> Status {
    size_t at = skip;
    for (const Copy& c : piece.copies) {
      const std::string_view before = std::string_view(piece.text).substr(at, c.at - at);
      at = c.at;
      if (held && before == "," && held->from + held->length + 1 == c.from) {
        held->length += 1 + c.length;
        continue;
      }
      if (auto s = flush_held(); !s) return s;
      if (auto s = emit_text(before); !s) return s;
      held = Copy{0, c.from, c.length};
    }
    if (at == piece.text.size()) return {};
    if (auto s = flush_held(); !s) return s;
    return emit_text(std::string_view(piece.text).substr(at));
  };
  // With a source, the pieces, mostly copies, are all made first.
  const auto copying = [&]() -> Status {
    std::vector<Piece> node_pieces(chunks), edge_pieces(chunks);
    tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
      const size_t begin = c * kChunkNodes;
      const size_t end = std::min(count, begin + kChunkNodes);
      append_node_chunk(g, source, begin, end, node_pieces[c]);
      append_edge_chunk(g, source, begin, end, edge_pieces[c]);
    });
    sizing.wait();
    std::vector<size_t> node_skips(chunks), edge_skips(chunks);
    placer.open(kNodesOpen);
    for (size_t c = 0; c < chunks; ++c) node_skips[c] = placer.place(node_pieces[c], true);
    placer.open(kEdgesOpen);
    for (size_t c = 0; c < chunks; ++c) edge_skips[c] = placer.place(edge_pieces[c], false);
    const auto emit_section = [&](std::string_view open, const std::vector<Piece>& pieces,
                                  const std::vector<size_t>& skips) -> Status {
      if (auto s = emit_text(open); !s) return s;
      for (size_t c = 0; c < chunks; ++c) {
        if (pieces[c].size() == 0) continue;
        if (auto s = emit_piece(pieces[c], skips[c]); !s) return s;
      }
      return flush_held();
    };
    if (auto s = emit_section(kNodesOpen, node_pieces, node_skips); !s) return s;
    return emit_section(kEdgesOpen, edge_pieces, edge_skips);
  };
  // Without, each section's pieces are made a window at a time while the
  // windows before are written.
  const auto section = [&](std::string_view open, auto append_chunk, bool nodes_section) -> Status {
    if (auto s = emit_text(open); !s) return s;
    placer.open(open);
    Status written;
    size_t next = 0;
    tbb::parallel_pipeline(
        kWindowsInFlight,
        tbb::make_filter<void, size_t>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> size_t {
                                         if (next >= chunks || !written) {
                                           fc.stop();
                                           return 0;
                                         }
                                         const size_t w = next;
                                         next += kWindowChunks;
                                         return w;
                                       }) &
            tbb::make_filter<size_t, std::vector<Piece>>(
                tbb::filter_mode::parallel,
                [&](size_t w) {
                  std::vector<Piece> window(std::min(kWindowChunks, chunks - w));
                  tbb::parallel_for(size_t{0}, window.size(), [&](size_t c) {
                    const size_t begin = (w + c) * kChunkNodes;
                    append_chunk(g, source, begin, std::min(count, begin + kChunkNodes), window[c]);
                  });
                  return window;
                }) &
            tbb::make_filter<std::vector<Piece>, void>(
                tbb::filter_mode::serial_in_order, [&](const std::vector<Piece>& window) {
                  for (const Piece& piece : window) {
                    if (!written) return;
                    const size_t skip = placer.place(piece, nodes_section);
                    if (piece.size() == 0) continue;
                    written = emit_piece(piece, skip);
                  }
                }));
    if (!written) return written;
    return flush_held();
  };
  const auto streaming = [&]() -> Status {
    if (auto s = section(kNodesOpen, append_node_chunk, true); !s) return s;
    return section(kEdgesOpen, append_edge_chunk, false);
  };
  if (auto s = source != nullptr ? copying() : streaming(); !s) return s;
  if (auto s = emit_text(kClose); !s) return s;
  if (placed) placed();
  return {};
}

}  // namespace

std::string serialize_graph(const CodeGraph& g, std::vector<NodeSpans>* spans) {
  std::string out;
  (void)write_graph(
      g, nullptr,
      [&](std::string_view piece) -> Status {
        out += piece;
        return {};
      },
      [](uint64_t, uint64_t) -> Status { return Error("nothing to copy from"); }, spans);
  return out;
}

Status write_serialized_graph(files::Sink& sink, const CodeGraph& g, std::vector<NodeSpans>* spans,
                              const std::function<void()>& placed) {
  const MappedText* source = g.stored_file();
  if (source != nullptr && source->fd() < 0) source = nullptr;
  const auto copy = [&](uint64_t from, uint64_t length) -> Status {
    // What the kernel does not copy is written from the mapping.
    const uint64_t copied = sink.copy_in(source->fd(), from, length);
    if (copied >= length) return {};
    const auto text = source->text();
    return sink.write(std::string_view(text.data(), text.size()).substr(from + copied, length - copied));
  };
  return write_graph(
      g, source, [&](std::string_view piece) { return sink.write(piece); }, copy, spans, placed);
}

Status write_serialized_graph(const std::filesystem::path& path, const CodeGraph& g, std::vector<NodeSpans>* spans,
                              const std::function<void()>& placed, std::jthread* old_file_removal) {
  return files::replace_large_file_streamed(
      path, files::unique_temp_sibling(path),
      [&](files::Sink& sink) -> Status { return write_serialized_graph(sink, g, spans, placed); }, old_file_removal);
}

}  // namespace graph
