// kg.graph.json: the streaming writer and the streaming reader of a CodeGraph.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "graph/graph.hpp"
#include "support/files.hpp"
#include "support/padded_file.hpp"

namespace graph {

using support::Error;
using support::Result;
using support::Status;

// A regular file mapped read-only with simdjson's padding readable after its
// bytes: the file's pages are followed by zeroed pages of our own, so that
// the text is parsed in place instead of being copied. The stored graph is
// only ever replaced by rename, never rewritten in place, so the mapped pages
// stay those of the file that was opened. Kept open, the file is also where
// a writer copies the unchanged parts of a graph read from it.
class MappedText {
 public:
  MappedText() = default;
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  ~MappedText() {
    if (base_ != nullptr) ::munmap(base_, length_);
    if (fd_ >= 0) ::close(fd_);
  }

  // False when the file cannot be mapped (the caller then reads it). With
  // populate, the pages are mapped now, for a reader of the whole file;
  // without, as they are first read. With keep_open, the file stays open.
  bool map(const std::filesystem::path& path, bool populate = true, bool keep_open = false) {
    struct stat st{};
    auto opened = files::open_regular(path, &st);
    if (!opened) return false;
    const int fd = *opened;
    if (st.st_size <= 0) {
      ::close(fd);
      return false;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t length = (size + simdjson::SIMDJSON_PADDING + page - 1) / page * page;
    void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      ::close(fd);
      return false;
    }
    void* file = ::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | (populate ? MAP_POPULATE : 0), fd, 0);
    if (file == MAP_FAILED) {
      ::close(fd);
      ::munmap(base, length);
      return false;
    }
    if (keep_open) {
      fd_ = fd;
    } else {
      ::close(fd);
    }
    base_ = base;
    length_ = length;
    size_ = size;
    stat_ = st;
    return true;
  }

  // Closes the file and puts reserved, unreadable memory where its text was:
  // the mapping no longer holds the file, and a read of the text faults.
  void release() {
    if (base_ != nullptr && size_ > 0) {
      ::mmap(base_, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // The file as it was when mapped.
  const struct stat& file_stat() const { return stat_; }
  // The open file (-1 unless kept open).
  int fd() const { return fd_; }

  simdjson::padded_string_view text() const {
    return simdjson::padded_string_view(static_cast<const char*>(base_), size_, length_);
  }

 private:
  void* base_ = nullptr;
  size_t length_ = 0;
  size_t size_ = 0;
  struct stat stat_{};
  int fd_ = -1;
};

namespace {

// The nodes are cut into chunks that workers serialise into their own
// buffers, a window of chunks at a time; windows are written in order while
// the next ones are made, so the bytes are those of a plain loop and memory
// stays bounded.
constexpr size_t kChunkNodes = 256;
constexpr size_t kWindowChunks = 64;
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

// ---- reading ----

namespace {

namespace od = simdjson::ondemand;

Error json_error(simdjson::error_code e) { return Error(simdjson::error_message(e)); }

std::string_view type_name(od::json_type t) {
  switch (t) {
    case od::json_type::array: return "sequence";
    case od::json_type::object: return "map";
    case od::json_type::number: return "number";
    case od::json_type::string: return "string";
    case od::json_type::boolean: return "boolean";
    case od::json_type::null: return "null";
  }
  return "value";
}

// Any JSON value, as the attribute objects may hold.
Result<json::Value> read_value(od::value v, int depth);

Result<Attrs> read_object(od::object obj, int depth) {
  if (depth > 128) return Error("recursion limit exceeded");
  Attrs out = Attrs::object();
  auto& fields = out.get_ref<Attrs::object_t&>();
  fields.reserve(4);  // a node's type, code, start_line and end_line
  for (auto field : obj) {
    std::string_view key;
    if (auto e = field.unescaped_key().get(key)) return json_error(e);
    od::value value;
    if (auto e = field.value().get(value)) return json_error(e);
    auto v = read_value(value, depth + 1);
    if (!v) return std::move(v).error();
    // A repeated key keeps its place and takes the last value.
    const auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == key; });
    if (same != fields.end()) {
      same->second = std::move(*v);
    } else {
      fields.emplace_back(std::string(key), std::move(*v));
    }
  }
  return out;
}

Result<json::Value> read_value(od::value v, int depth) {
  od::json_type t;
  if (auto e = v.type().get(t)) return json_error(e);
  switch (t) {
    case od::json_type::string: {
      std::string_view s;
      if (auto e = v.get_string().get(s)) return json_error(e);
      return json::Value(std::string(s));
    }
    case od::json_type::number: {
      od::number num;
      if (auto e = v.get_number().get(num)) return json_error(e);
      if (num.is_uint64()) return json::Value(num.get_uint64());
      if (num.is_int64()) {
        const int64_t i = num.get_int64();
        if (i >= 0) return json::Value(static_cast<uint64_t>(i));
        return json::Value(i);
      }
      return json::Value(num.get_double());
    }
    case od::json_type::boolean: {
      bool b;
      if (auto e = v.get_bool().get(b)) return json_error(e);
      return json::Value(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      if (auto e = v.is_null().get(is_null)) return json_error(e);
      return json::Value(nullptr);
    }
    case od::json_type::object: {
      od::object obj;
      if (auto e = v.get_object().get(obj)) return json_error(e);
      return read_object(obj, depth);
    }
    case od::json_type::array: {
      if (depth > 128) return Error("recursion limit exceeded");
      od::array arr;
      if (auto e = v.get_array().get(arr)) return json_error(e);
      json::Value out = json::Value::array();
      for (auto item : arr) {
        od::value x;
        if (auto e = item.get(x)) return json_error(e);
        auto r = read_value(x, depth + 1);
        if (!r) return std::move(r).error();
        out.push_back(std::move(*r));
      }
      return out;
    }
  }
  return Error("unexpected JSON value");
}

Error wrong_type(od::value v, std::string_view expected) {
  od::json_type t{};
  const std::string_view found = v.type().get(t) ? "value" : type_name(t);
  return Error("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}

Result<std::string_view> read_string(od::value v) {
  std::string_view s;
  if (v.get_string().get(s)) return wrong_type(v, "a string");
  return s;
}

// Reads one [id, attrs] or [source, target, attrs] element: the texts are
// copied into texts[], the object is handed to read_attrs.
template <class ReadAttrs>
Status read_tuple(od::value v, size_t arity, std::string* texts, ReadAttrs read_attrs) {
  od::array arr;
  if (v.get_array().get(arr)) return wrong_type(v, "a tuple");
  size_t i = 0;
  for (auto item : arr) {
    od::value x;
    if (auto e = item.get(x)) return json_error(e);
    if (i + 1 < arity) {
      auto s = read_string(x);
      if (!s) return std::move(s).error();
      texts[i].assign(*s);
    } else if (i + 1 == arity) {
      od::object obj;
      if (x.get_object().get(obj)) return wrong_type(x, "a map");
      if (auto s = read_attrs(obj); !s) return s;
    }
    ++i;
  }
  if (i != arity) {
    return Error("invalid length " + std::to_string(i) + ", expected a tuple of size " + std::to_string(arity));
  }
  return {};
}

class Reader {
 public:
  // owner holds text's bytes: texts of the graph may go on sharing them.
  Result<CodeGraph> read(simdjson::padded_string_view text, std::shared_ptr<const void> owner) {
    text_end_ = text.data() + text.capacity();
    owner_ = std::move(owner);
    od::parser parser;
    od::document doc;
    if (auto e = parser.iterate(text).get(doc)) return json_error(e);
    od::json_type t{};
    if (auto e = doc.type().get(t)) return json_error(e);
    od::object top;
    if (t != od::json_type::object || doc.get_object().get(top)) {
      return Error("invalid type: " + std::string(type_name(t)) + ", expected struct SerializedGraph");
    }
    bool seen_v = false, seen_nodes = false, seen_edges = false;
    for (auto field : top) {
      std::string_view key;
      if (auto e = field.unescaped_key().get(key)) return json_error(e);
      od::value value;
      if (auto e = field.value().get(value)) return json_error(e);
      bool* seen = key == "v" ? &seen_v : key == "nodes" ? &seen_nodes : key == "edges" ? &seen_edges : nullptr;
      if (seen == nullptr) continue;  // other keys are ignored (and skipped by the parser)
      if (*seen) return Error("duplicate field `" + std::string(key) + "`");
      *seen = true;
      Status s = key == "v" ? read_version(value) : key == "nodes" ? read_nodes(value) : read_edges(value);
      if (!s) return std::move(s).error();
      if (key == "nodes") nodes_done_ = true;
    }
    // Past the end of the object there must be nothing but white space.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return Error("trailing characters");
    if (!seen_v) return Error("missing field `v`");
    if (!seen_nodes) return Error("missing field `nodes`");
    if (!seen_edges) return Error("missing field `edges`");
    for (const auto& e : pending_) add(e.source, e.target, e.attrs);
    pending_.clear();
    return std::move(g_);
  }

  // The graph of an image (see below) whose file is text, held by owner.
  std::optional<CodeGraph> read_image(std::string_view image, simdjson::padded_string_view text,
                                      std::shared_ptr<const void> owner);

 private:
  // Each node's place in the file (of file_size bytes), from the image's
  // node records; false when one is out of place.
  bool read_places(std::string_view records, uint64_t file_size, std::span<const NodeRef> refs);

  struct PendingEdge {
    std::string source, target;
    AttrId attrs;
  };

  Status read_version(od::value v) {
    uint64_t n;
    if (v.get_uint64().get(n) || n > UINT32_MAX) return Error("invalid value for `v`, expected u32");
    return {};
  }

  // The nodes come in windows: their ids and the raw text of their attribute
  // objects are taken in order, the objects are read by the workers (most of
  // the file is the `code` text in them), and the nodes are added in order.
  Status read_nodes(od::value v) {
    od::array arr;
    if (v.get_array().get(arr)) return wrong_type(v, "a sequence");
    struct Pending {
      std::string id;
      std::string_view raw;
      Result<NodeAttrs> attrs = NodeAttrs();
    };
    std::vector<Pending> window;
    window.reserve(kNodeWindow);
    const auto flush = [&]() -> Status {
      tbb::parallel_for(size_t{0}, window.size(), [&](size_t i) { window[i].attrs = parse_node_attrs(window[i].raw); });
      for (Pending& p : window) {
        if (!p.attrs) return std::move(p.attrs).error();
        g_.add_node(p.id, std::move(*p.attrs));
      }
      window.clear();
      return {};
    };
    for (auto item : arr) {
      od::value x;
      if (auto e = item.get(x)) return json_error(e);
      Pending p;
      const auto take_raw = [&](od::object obj) -> Status {
        if (auto e = obj.raw_json().get(p.raw)) return json_error(e);
        return {};
      };
      if (auto s = read_tuple(x, 2, &p.id, take_raw); !s) return s;
      window.push_back(std::move(p));
      if (window.size() == kNodeWindow) {
        if (auto s = flush(); !s) return s;
      }
    }
    return flush();
  }

  // One attribute object's text, which lies inside the padded file text, so
  // the parser may read past its end. The attributes the graph makes are
  // taken as typed fields, their code kept as stored; any other object is
  // read whole.
  Result<NodeAttrs> parse_node_attrs(std::string_view raw) const {
    thread_local od::parser parser;
    const simdjson::padded_string_view padded(raw.data(), raw.size(), static_cast<size_t>(text_end_ - raw.data()));
    if (auto typed = typed_node_attrs(parser, padded)) return std::move(*typed);
    od::document doc;
    if (auto e = parser.iterate(padded).get(doc)) return json_error(e);
    od::object obj;
    if (auto e = doc.get_object().get(obj)) return json_error(e);
    auto attrs = read_object(obj, 1);
    if (!attrs) return std::move(attrs).error();
    return NodeAttrs::from_json(std::move(*attrs));
  }

  // {"type":t}, {"type":t,"code":c} or {"type":t,"code":c,"start_line":s,
  // "end_line":e} with a directory, file, class or function t, the code
  // escaped as the writer does; nullopt for anything else.
  std::optional<NodeAttrs> typed_node_attrs(od::parser& parser, simdjson::padded_string_view text) const {
    od::document doc;
    od::object obj;
    if (parser.iterate(text).get(doc) || doc.get_object().get(obj)) return std::nullopt;
    NodeType type = NodeType::None;
    std::optional<Text> code;
    uint64_t lines[2] = {0, 0};
    size_t count = 0;
    static constexpr std::string_view kKeys[] = {"type", "code", "start_line", "end_line"};
    for (auto field : obj) {
      std::string_view key;
      od::value value;
      if (count == 4 || field.unescaped_key().get(key) || key != kKeys[count] || field.value().get(value)) {
        return std::nullopt;
      }
      if (count == 0) {
        std::string_view name;
        if (value.get_string().get(name)) return std::nullopt;
        type = node_type_of(name);
        if (type == NodeType::None || type == NodeType::Other) return std::nullopt;
      } else if (count == 1) {
        od::json_type t{};
        if (value.type().get(t) || t != od::json_type::string) return std::nullopt;
        std::string_view token = value.raw_json_token();
        while (!token.empty() && (token.back() == ' ' || token.back() == '\n' || token.back() == '\r' ||
                                  token.back() == '\t')) {
          token.remove_suffix(1);
        }
        if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
        code = Text::escaped(owner_, token.substr(1, token.size() - 2));
        if (!code) return std::nullopt;
      } else if (value.get_uint64().get(lines[count - 2])) {
        return std::nullopt;
      }
      ++count;
    }
    // Past the object there must be nothing but white space.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    switch (count) {
      case 1: return NodeAttrs(type);
      case 2: return NodeAttrs(type, std::move(*code));
      case 4: return NodeAttrs(type, std::move(*code), lines[0], lines[1]);
      default: return std::nullopt;
    }
  }

  Status read_edges(od::value v) {
    od::array arr;
    if (v.get_array().get(arr)) return wrong_type(v, "a sequence");
    std::string ends[2];
    for (auto item : arr) {
      od::value x;
      if (auto e = item.get(x)) return json_error(e);
      AttrId attrs = 0;
      const auto read_attrs = [&](od::object obj) -> Status {
        auto a = edge_attrs(obj);
        if (!a) return std::move(a).error();
        attrs = *a;
        return {};
      };
      if (auto s = read_tuple(x, 3, ends, read_attrs); !s) return s;
      if (nodes_done_) {
        add(ends[0], ends[1], attrs);
      } else {
        pending_.push_back({ends[0], ends[1], attrs});
      }
    }
    return {};
  }

  // Edge attribute objects repeat: equal texts are read once.
  Result<AttrId> edge_attrs(od::object obj) {
    std::string_view raw;
    if (auto e = obj.raw_json().get(raw)) return json_error(e);
    const uint64_t h = RefTable::hash_text(raw);
    if (auto hit = raw_index_.find(h, [&](uint32_t i) { return raw_texts_[i].first == raw; })) {
      return raw_texts_[*hit].second;
    }
    simdjson::padded_string copy(raw);
    od::parser parser;
    od::document doc;
    if (auto e = parser.iterate(copy).get(doc)) return json_error(e);
    od::object inner;
    if (auto e = doc.get_object().get(inner)) return json_error(e);
    auto attrs = read_object(inner, 1);
    if (!attrs) return std::move(attrs).error();
    const AttrId a = g_.intern_edge_attrs(*attrs);
    raw_index_.insert(h, static_cast<uint32_t>(raw_texts_.size()));
    raw_texts_.emplace_back(std::string(raw), a);
    return a;
  }

  // Edges come grouped by source: the last source's node is kept at hand.
  void add(std::string_view source, std::string_view target, AttrId a) {
    if (!last_source_ || source != last_source_text_) {
      last_source_ = g_.ensure_node(source);
      last_source_text_.assign(source);
    }
    const NodeRef t = g_.ensure_node(target);
    g_.add_edge(*last_source_, t, a);
  }

  static constexpr size_t kNodeWindow = 4096;

  const char* text_end_ = nullptr;  // the end of the padding after the file text
  std::shared_ptr<const void> owner_;
  CodeGraph g_;
  bool nodes_done_ = false;
  std::vector<PendingEdge> pending_;
  RefTable raw_index_;
  std::vector<std::pair<std::string, AttrId>> raw_texts_;
  std::optional<NodeRef> last_source_;
  std::string last_source_text_;
};

// ---- the graph image ----
//
// A header, the nodes in order, the edges in order (as kg.graph.json lists
// them), where each edge attribute object's text ends, then the ids and the
// edge attribute texts. Numbers are in the machine's own byte order, which
// the header records.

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

template <class T>
void append_raw(std::string& out, const T& value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

simdjson::padded_string_view padded_string_view_of(const simdjson::padded_string& text) {
  return simdjson::padded_string_view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING);
}

std::optional<CodeGraph> Reader::read_image(std::string_view image, simdjson::padded_string_view text,
                                            std::shared_ptr<const void> owner) {
  text_end_ = text.data() + text.capacity();
  owner_ = std::move(owner);
  ImageHeader h;
  if (image.size() < sizeof h) return std::nullopt;
  std::memcpy(&h, image.data(), sizeof h);
  if (std::memcmp(h.magic, kImageMagic, sizeof h.magic) != 0 || h.byte_order != kByteOrder) return std::nullopt;
  // Every count is bounded by the image's size before anything is sized by it.
  const uint64_t limit = image.size();
  if (h.nodes > limit / sizeof(ImageNode) || h.edges > limit / sizeof(ImageEdge) ||
      h.edge_attrs > limit / sizeof(uint64_t) || h.ids_bytes > limit || h.edge_attr_bytes > limit) {
    return std::nullopt;
  }
  const uint64_t nodes_at = sizeof h;
  const uint64_t edges_at = nodes_at + h.nodes * sizeof(ImageNode);
  const uint64_t ends_at = edges_at + h.edges * sizeof(ImageEdge);
  const uint64_t ids_at = ends_at + h.edge_attrs * sizeof(uint64_t);
  const uint64_t attrs_at = ids_at + h.ids_bytes;
  if (attrs_at + h.edge_attr_bytes != limit) return std::nullopt;
  const std::string_view json(text.data(), text.size());
  const std::string_view ids = image.substr(ids_at, h.ids_bytes);

  // With room for what the build then adds, so that the arrays are not
  // moved for a few more nodes and pairs.
  g_.reserve(h.nodes + h.nodes / 16 + 1024, h.edges + h.edges / 16 + 1024);
  // The nodes are made on the worker pool. Their texts share the file's
  // bytes through one holder per block of nodes, so that the threads do
  // not all count references to the same holder.
  constexpr uint64_t kBlock = 4096;
  const uint64_t node_blocks = (h.nodes + kBlock - 1) / kBlock;
  std::vector<std::shared_ptr<const void>> holders(node_blocks);
  tbb::parallel_for(uint64_t{0}, node_blocks,
                    [&](uint64_t b) { holders[b] = std::make_shared<const std::shared_ptr<const void>>(owner_); });
  std::atomic<bool> bad{false};
  const bool unique = g_.add_new_nodes(h.nodes, [&](size_t i, NodeAttrs& attrs) -> std::string_view {
    ImageNode n;
    std::memcpy(&n, image.data() + nodes_at + i * sizeof n, sizeof n);
    if (n.id_offset > ids.size() || n.id_length > ids.size() - n.id_offset || n.text_offset > json.size() ||
        n.text_length > json.size() - n.text_offset) {
      bad = true;
      return {};
    }
    const std::string_view body = json.substr(n.text_offset, n.text_length);
    const auto type = static_cast<NodeType>(n.type);
    const bool typed = !node_type_name(type).empty();
    const std::shared_ptr<const void>& holder = holders[i / kBlock];
    switch (static_cast<NodeAttrs::Shape>(n.shape)) {
      case NodeAttrs::Shape::Empty: break;
      case NodeAttrs::Shape::Type:
        if (!typed) bad = true;
        else attrs = NodeAttrs(type);
        break;
      case NodeAttrs::Shape::TypeCode:
        if (!typed) bad = true;
        else attrs = NodeAttrs(type, Text::escaped_by_writer(holder, body));
        break;
      case NodeAttrs::Shape::TypeCodeLines:
        if (!typed) bad = true;
        else attrs = NodeAttrs(type, Text::escaped_by_writer(holder, body), n.start_line, n.end_line);
        break;
      case NodeAttrs::Shape::Other: {
        auto read = parse_node_attrs(body);
        if (!read) bad = true;
        else attrs = std::move(*read);
        break;
      }
      default: bad = true;
    }
    return ids.substr(n.id_offset, n.id_length);
  });
  if (bad || !unique) return std::nullopt;
  const std::span<const NodeRef> refs = g_.nodes();

  std::vector<AttrId> attr_ids(h.edge_attrs);
  uint64_t start = 0;
  od::parser parser;
  for (uint64_t i = 0; i < h.edge_attrs; ++i) {
    uint64_t end;
    std::memcpy(&end, image.data() + ends_at + i * sizeof end, sizeof end);
    if (end < start || end > h.edge_attr_bytes) return std::nullopt;
    const simdjson::padded_string raw(image.substr(attrs_at + start, end - start));
    od::document doc;
    od::object obj;
    if (parser.iterate(raw).get(doc) || doc.get_object().get(obj)) return std::nullopt;
    auto read = read_object(obj, 1);
    if (!read) return std::nullopt;
    attr_ids[i] = g_.intern_edge_attrs(*read);
    start = end;
  }

  // The writer lists the edges by source in node order, each (source,
  // target) pair's edges together: each run of edges between the same two
  // nodes makes a pair. The runs are found a block of edges at a time,
  // counted, then listed; a pair in two runs (a target met again in a later
  // run of its source) is refused by add_new_pairs.
  if (h.edges > UINT32_MAX) return std::nullopt;
  const auto edge_at = [&](uint64_t i) {
    ImageEdge e;
    std::memcpy(&e, image.data() + edges_at + i * sizeof e, sizeof e);
    return e;
  };
  const auto starts_run = [&](uint64_t i, const ImageEdge& e) {
    if (i == 0) return true;
    const ImageEdge before = edge_at(i - 1);
    return e.source != before.source || e.target != before.target;
  };
  const uint64_t edge_blocks = (h.edges + kBlock - 1) / kBlock;
  std::vector<uint64_t> runs_before(edge_blocks + 1, 0);
  // The arrays of edges and pairs are made on the pool: made on this thread,
  // their fresh pages alone took a few milliseconds.
  PoolVector<AttrId> edge_attrs;
  edge_attrs.resize_on_pool(h.edges);
  tbb::parallel_for(uint64_t{0}, edge_blocks, [&](uint64_t b) {
    uint64_t runs = 0;
    for (uint64_t i = b * kBlock; i < std::min(h.edges, (b + 1) * kBlock); ++i) {
      const ImageEdge e = edge_at(i);
      if (e.source >= h.nodes || e.target >= h.nodes || e.attrs >= h.edge_attrs ||
          (i > 0 && e.source < edge_at(i - 1).source)) {
        bad = true;
        return;
      }
      if (starts_run(i, e)) ++runs;
      edge_attrs[i] = attr_ids[e.attrs];
    }
    runs_before[b + 1] = runs;
  });
  if (bad) return std::nullopt;
  for (uint64_t b = 0; b < edge_blocks; ++b) runs_before[b + 1] += runs_before[b];
  const uint64_t pairs = runs_before[edge_blocks];
  PoolVector<NodeRef> sources, targets;
  PoolVector<uint32_t> ends;
  sources.resize_on_pool(pairs);
  targets.resize_on_pool(pairs);
  ends.resize_on_pool(pairs);
  tbb::parallel_for(uint64_t{0}, edge_blocks, [&](uint64_t b) {
    uint64_t run = runs_before[b];
    for (uint64_t i = b * kBlock; i < std::min(h.edges, (b + 1) * kBlock); ++i) {
      const ImageEdge e = edge_at(i);
      if (!starts_run(i, e)) continue;
      if (run > 0) ends[run - 1] = static_cast<uint32_t>(i);
      sources[run] = refs[e.source];
      targets[run] = refs[e.target];
      ++run;
    }
  });
  if (pairs > 0) ends[pairs - 1] = static_cast<uint32_t>(h.edges);
  if (!g_.add_new_pairs(sources.span(), targets.span(), ends.span(), edge_attrs.span())) return std::nullopt;
  if (!read_places(image.substr(nodes_at, h.nodes * sizeof(ImageNode)), json.size(), refs)) return std::nullopt;
  return std::move(g_);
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

}  // namespace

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

void CodeGraph::release_stored_file() {
  if (stored_file_) stored_file_->release();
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

Result<CodeGraph> parse_serialized_graph(std::string_view text) {
  auto padded = std::make_shared<const simdjson::padded_string>(text);
  return Reader().read(padded_string_view_of(*padded), padded);
}

Result<CodeGraph> read_serialized_graph(const std::filesystem::path& path) {
  auto mapped = std::make_shared<MappedText>();
  if (mapped->map(path)) return Reader().read(mapped->text(), mapped);
  auto text = padded_file::load(path);
  if (!text) return std::move(text).error();
  auto held = std::make_shared<const simdjson::padded_string>(std::move(*text));
  return Reader().read(padded_string_view_of(*held), held);
}

}  // namespace graph
