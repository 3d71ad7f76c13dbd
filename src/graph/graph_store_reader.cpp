// The reader of kg.graph.json, the text the writer makes (any valid JSON of
// that shape is read, attribute objects of other forms included), parsed in
// place where the file can be mapped; and the stored file's mapping itself.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.hpp"
#include "graph/graph_store_internal.hpp"
#include "support/files.hpp"
#include "support/padded_file.hpp"

namespace graph {

using support::Error;
using support::Result;
using support::Status;

// ---- the stored file, mapped ----

MappedText::~MappedText() {
  // The whole reserved range is unmapped, including the padding pages after the file's own, since
  // length_ covers both; the file stays open only when map was asked to keep it.
  if (base_ != nullptr) ::munmap(base_, length_);
  if (fd_ >= 0) ::close(fd_);
}

// A single region long enough for the file plus simdjson's padding is first reserved as zeroed
// anonymous pages, and the file is then mapped over its start. So the padding is readable zeros
// without copying the text. With 4096-byte pages and a 5000-byte file, length rounds up to 8192
// whenever the padding is under 3192 bytes.
bool MappedText::map(const std::filesystem::path& path, bool populate, bool keep_open) {
  struct stat st{};
  auto opened = files::open_regular(path, &st);
  if (!opened) return false;
  const int fd = *opened;
  // An empty file is not mapped, and the caller falls back to reading it; a zero-length file
  // mapping could not be made anyway.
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
  // MAP_FIXED puts the file exactly over the start of the reservation. The rest of its last page
  // reads as zeros, and the pages after it remain the anonymous zeros reserved above.
  void* file = ::mmap(base, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | (populate ? MAP_POPULATE : 0), fd, 0);
  // On failure the reservation is unmapped too, so nothing is left behind and base_ stays null.
  if (file == MAP_FAILED) {
    ::close(fd);
    ::munmap(base, length);
    return false;
  }
  // Ownership of fd passes to the object only with keep_open; otherwise the mapping does not need
  // the descriptor once it is made.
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

// Only the file's size_ bytes are replaced, at the same address, by inaccessible anonymous memory.
// base_ and length_ stay as they were, so the destructor still unmaps the whole reserved range,
// and nothing else can be mapped there meanwhile.
void MappedText::release() {
  if (base_ != nullptr && size_ > 0) {
    ::mmap(base_, size_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void CodeGraph::release_stored_file() {
  if (stored_file_) stored_file_->release();
}

// ---- reading kg.graph.json ----

namespace {

namespace od = simdjson::ondemand;

Error json_error(simdjson::error_code e) { return Error(simdjson::error_message(e)); }

// These type names appear in the "invalid type" errors below.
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

}  // namespace

// The depth is checked here for objects and in read_value for arrays, so nesting of either kind
// past 128 levels fails. Field order is kept as read, and each key is looked up among the fields
// already read.
Result<Attrs> read_object(od::object obj, int depth) {
  if (depth > 128) return Error("recursion limit exceeded");
  Attrs out = Attrs::object();
  auto& fields = out.get_ref<Attrs::object_t&>();
  // A larger object simply grows past this reservation.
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

namespace {

// A non-negative integer always becomes unsigned. 5 is reported as int64 and converted, 2^63 is
// reported as uint64, and only a negative value such as -3 stays signed; any other number becomes
// a double.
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
      // Calling is_null consumes the value so the on-demand parser moves past it; its result is
      // not needed because the type is already known.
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

// If the type itself cannot be determined, the message says "value".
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
  // Every element before the last must be a string and the last must be an object. Extra elements
  // are still counted but never read, so [a, b, {}, x] with arity 3 ends with i == 4 and reports
  // invalid length 4.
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

// A padded_string allocates its padding after the text, so its capacity is the size plus
// SIMDJSON_PADDING.
simdjson::padded_string_view padded_string_view_of(const simdjson::padded_string& text) {
  return simdjson::padded_string_view(text.data(), text.size(), text.size() + simdjson::SIMDJSON_PADDING);
}

}  // namespace

// text_end_ tells parse_node_attrs how far past an attribute object the parser may read. Only v,
// nodes and edges are read, each at most once and in any order. g_ is moved out at the end, so
// each Reader serves one read; every caller here makes a fresh one.
Result<CodeGraph> Reader::read(simdjson::padded_string_view text, std::shared_ptr<const void> owner) {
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
    // The key picks which seen flag to set. An unknown key gets no flag, and its value is never
    // read.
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
  // Edges that came before the nodes field are added now, in the order they were read.
  for (const auto& e : pending_) add(e.source, e.target, e.attrs);
  pending_.clear();
  return std::move(g_);
}

Status Reader::read_version(od::value v) {
  uint64_t n;
  // Only the range is checked; the version number is not kept.
  if (v.get_uint64().get(n) || n > UINT32_MAX) return Error("invalid value for `v`, expected u32");
  return {};
}

// The nodes come in windows: their ids and the raw text of their attribute
// objects are taken in order, the objects are read by the workers (most of
// the file is the `code` text in them), and the nodes are added in order.
Status Reader::read_nodes(od::value v) {
  // For 10000 nodes the windows hold 4096, 4096 and then 1808 nodes. The ids and raw texts must be
  // taken one by one because the on-demand parser moves through the document only forward.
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
    // Each window's objects are parsed by TBB workers, each through its own thread_local parser.
    // Nodes are then added in file order. On the first failure, found in file order, the nodes
    // before it in the window are already added.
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
      // raw points into the text itself and is valid only while the text's owner is alive, which
      // lasts through read.
      if (auto e = obj.raw_json().get(p.raw)) return json_error(e);
      return {};
    };
    if (auto s = read_tuple(x, 2, &p.id, take_raw); !s) return s;
    window.push_back(std::move(p));
    if (window.size() == kNodeWindow) {
      if (auto s = flush(); !s) return s;
    }
  }
  // The last flush handles the partial window that remains, which may be empty.
  return flush();
}

// One attribute object's text, which lies inside the padded file text, so
// the parser may read past its end. The attributes the graph makes are
// taken as typed fields, their code kept as stored; any other object is
// read whole.
Result<NodeAttrs> Reader::parse_node_attrs(std::string_view raw) const {
  // A parser cannot be shared between threads, so each worker keeps one and reuses it across
  // windows.
  thread_local od::parser parser;
  // The capacity runs to the end of the file text's padding, so the view counts as padded without
  // copying. This holds because raw lies inside that text.
  const simdjson::padded_string_view padded(raw.data(), raw.size(), static_cast<size_t>(text_end_ - raw.data()));
  // The typed fast path is tried first. Any other shape, such as start_line without end_line,
  // falls through to a full read.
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
std::optional<NodeAttrs> Reader::typed_node_attrs(od::parser& parser, simdjson::padded_string_view text) const {
  od::document doc;
  od::object obj;
  // Keys must appear exactly in the order of kKeys, and a fifth key is rejected by count == 4.
  // Types that come back as None or Other are refused.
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
      // The raw token can carry trailing white space, which is trimmed before the quotes are
      // stripped. The code's bytes stay escaped as stored and share the text through owner_, so
      // "a\nb" is kept as the four characters a\nb.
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
  // Exactly 1, 2 or 4 fields are accepted; three fields give nullopt.
  switch (count) {
    case 1: return NodeAttrs(type);
    case 2: return NodeAttrs(type, std::move(*code));
    case 4: return NodeAttrs(type, std::move(*code), lines[0], lines[1]);
    default: return std::nullopt;
  }
}

Status Reader::read_edges(od::value v) {
  od::array arr;
  if (v.get_array().get(arr)) return wrong_type(v, "a sequence");
  // The two endpoint strings are reused for each element; read_tuple overwrites both on every
  // element.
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
    // Edges that come before the nodes field wait in pending_ until read has seen the whole
    // object.
    if (nodes_done_) {
      add(ends[0], ends[1], attrs);
    } else {
      pending_.push_back({ends[0], ends[1], attrs});
    }
  }
  return {};
}

// Edge attribute objects repeat: equal texts are read once.
Result<AttrId> Reader::edge_attrs(od::object obj) {
  std::string_view raw;
  if (auto e = obj.raw_json().get(raw)) return json_error(e);
  const uint64_t h = RefTable::hash_text(raw);
  // The predicate compares the full text, so two texts that share a hash are told apart.
  if (auto hit = raw_index_.find(h, [&](uint32_t i) { return raw_texts_[i].first == raw; })) {
    return raw_texts_[*hit].second;
  }
  // Only new texts are parsed, each from its own padded copy with a parser made for it.
  simdjson::padded_string copy(raw);
  od::parser parser;
  od::document doc;
  if (auto e = parser.iterate(copy).get(doc)) return json_error(e);
  od::object inner;
  if (auto e = doc.get_object().get(inner)) return json_error(e);
  auto attrs = read_object(inner, 1);
  if (!attrs) return std::move(attrs).error();
  const AttrId a = g_.intern_edge_attrs(*attrs);
  // The index is taken before the push, so it equals the new entry's position in raw_texts_.
  raw_index_.insert(h, static_cast<uint32_t>(raw_texts_.size()));
  raw_texts_.emplace_back(std::string(raw), a);
  return a;
}

// Edges come grouped by source: the last source's node is kept at hand.
void Reader::add(std::string_view source, std::string_view target, AttrId a) {
  // For the edges a→b, a→c, d→a, the source a is looked up once, then d. The target is always
  // looked up.
  if (!last_source_ || source != last_source_text_) {
    last_source_ = g_.ensure_node(source);
    last_source_text_.assign(source);
  }
  const NodeRef t = g_.ensure_node(target);
  g_.add_edge(*last_source_, t, a);
}

Result<CodeGraph> parse_serialized_graph(std::string_view text) {
  // The text is copied into a padded_string. That string is passed as owner, so stored code that
  // shares its bytes keeps it alive.
  auto padded = std::make_shared<const simdjson::padded_string>(text);
  return Reader().read(padded_string_view_of(*padded), padded);
}

Result<CodeGraph> read_serialized_graph(const std::filesystem::path& path) {
  auto mapped = std::make_shared<MappedText>();
  // The mapping populates its pages now and does not keep the file open. The MappedText itself is
  // the owner, and a file that cannot be mapped, an empty one included, is read into memory
  // instead.
  if (mapped->map(path)) return Reader().read(mapped->text(), mapped);
  auto text = padded_file::load(path);
  if (!text) return std::move(text).error();
  auto held = std::make_shared<const simdjson::padded_string>(std::move(*text));
  return Reader().read(padded_string_view_of(*held), held);
}

}  // namespace graph
