#include "index/code_refs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "support/digest.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace code_refs {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'R', 'E', 'F', 'S', '\0', '\1'};
// Raised also when the facts read from a file change meaning (a layer made
// by an older reader is then made anew, not patched).
constexpr uint32_t kFormat = 8;

// The stored form: the magic, then each file's section, in file order,
// then the tables over all files, then the header, which says where those
// lie. A file's section holds everything of that file and refers to other
// files' symbols only by their file and their place in it: after a change,
// the section of a file whose symbols, edges and facts are as they were is
// the same bytes, copied from the stored layer, and only the tables over
// all files (a few bytes per symbol, name and edge) are made anew.
enum SectionId : uint32_t { kStrings, kFiles, kFileIndex, kIdIndex, kNames, kInIndex, kSections };

struct Str {
  uint32_t offset;
  uint32_t length;
};

// A file in the table of files: where its section lies, and the numbers its
// symbols and edges take among all files'.
struct FileRec {
  uint64_t section;
  uint64_t size;
  uint32_t language;
  uint32_t symbol;  // its top level
  uint32_t symbols_begin;
  uint32_t symbols_end;
  uint32_t edges_begin;
  uint32_t edges_end;
};

// A file's section starts with this; its symbols, its edges, the keys of
// the names it looked up, its texts and its facts follow.
struct SectionHead {
  uint32_t symbols;
  uint32_t edges;
  uint32_t guessed;
  uint32_t unused;
  Str path;  // in its texts
  uint64_t texts;  // sizes
  uint64_t facts;
  FileReads reads;
};

// A symbol in its file's section: its texts in the section's texts, its
// parent by its place in the file.
struct SymbolRec {
  Str id, kind, signature, doc, test_id;
  uint32_t parent;
  uint32_t start_line;
  uint32_t end_line;
  uint32_t flags;  // kMethodFlag
};
constexpr uint32_t kMethodFlag = 1;

// An edge in its calling file's section: from a symbol of that file (by its
// place there) to a symbol of a file (by its place there).
struct EdgeRec {
  uint32_t from;
  uint32_t to_file;
  uint32_t to;
  uint8_t relation;
  uint8_t certainty;
  uint8_t dispatched;
  uint8_t unused;
  uint32_t line;
};

// A name a symbol is found by: a tail of its id.
struct NameRec {
  uint32_t symbol;
  uint32_t offset;  // in its id
  uint32_t length;
};

struct SectionRec {
  uint64_t offset;
  uint64_t size;
};

// The file ends with this record.
struct Header {
  char magic[8];
  uint32_t format;
  uint32_t sections;
  Str commit;
  uint64_t settings;
  SectionRec table[kSections];
};
constexpr size_t kLead = 8;

static_assert(std::is_trivially_copyable_v<Header> && std::is_trivially_copyable_v<EdgeRec> &&
              std::is_trivially_copyable_v<SectionHead>);
static_assert(sizeof(SectionHead) % 8 == 0 && sizeof(SymbolRec) == 56 && sizeof(EdgeRec) == 20);

template <class T>
T load(const char* base, size_t index) {
  T v;
  std::memcpy(&v, base + index * sizeof(T), sizeof(T));
  return v;
}

template <class T>
std::string_view bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}
template <class T>
void append_record(std::string& out, const T& record) {
  out.append(reinterpret_cast<const char*>(&record), sizeof record);
}

// An edge by the symbols' numbers among all files', as the edges are
// sorted: by the calling symbol, then the relation, the other end and the line.
struct Link {
  uint32_t from;
  uint32_t to;
  uint8_t relation;
  uint8_t certainty;
  uint8_t dispatched;
  uint32_t line;
};

// Everything of the stored form but the files' sections, which are made
// (or copied) as they are written.
struct Prepared {
  Header header{};
  std::string strings;  // the commit
  std::vector<FileRec> files;
  std::vector<uint32_t> file_index;
  std::vector<uint32_t> id_index;
  std::vector<NameRec> names;
  std::vector<Link> edges;
  std::vector<uint32_t> in_index;
  bool patch = false;  // the sections marked same_section are the stored ones
};

}  // namespace

std::string_view certainty_name(Certainty c) {
  switch (c) {
    case Certainty::Resolved: return "resolved";
    case Certainty::Override: return "override";
    case Certainty::Guess: return "guess";
  }
  return "guess";
}

FileReads::Key FileReads::key_of(std::string_view path) {
  const uint64_t h = digest::fnv1a64(path);
  return {static_cast<uint16_t>(h % kBits), static_cast<uint16_t>((h >> 32) % kBits)};
}

uint32_t name_key(std::string_view name) { return static_cast<uint32_t>(digest::fnv1a64(name)); }

std::vector<std::string_view> name_tails(std::string_view qualified) {
  std::vector<std::string_view> out;
  if (qualified.empty()) return out;
  out.push_back(qualified);
  for (size_t dot = qualified.find('.'); dot != std::string_view::npos; dot = qualified.find('.', dot + 1)) {
    if (dot + 1 < qualified.size()) out.push_back(qualified.substr(dot + 1));
  }
  return out;
}

// The tables of a stored layer whose order a layer brought up to date from
// it keeps, and the bytes of its files' sections, which it copies.
class StoredTables {
 public:
  explicit StoredTables(const Refs& refs);
  uint32_t symbol_count() const;
  uint32_t id_at(uint32_t i) const;  // the symbol i-th by id
  uint32_t name_count() const;
  NameRec name_at(uint32_t i) const;
  // Where a file's section lies in the stored file, and its bytes.
  std::pair<uint64_t, uint64_t> section(uint32_t f) const;
  std::string_view bytes(uint64_t offset, uint64_t size) const;
  int fd() const;  // the stored file open for reading; -1: none

 private:
  const Refs::Data& data_;
};

namespace {

// A symbol's id in its pieces: its file's path, then ":" and its
// qualified name but for a file's top level.
struct IdPieces {
  std::array<std::string_view, 3> parts;
  size_t size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
};
IdPieces id_pieces(const Layer& layer, const Symbol& sym) {
  const std::string_view path = sym.file < layer.files.size() ? std::string_view(layer.files[sym.file].path) : "";
  if (sym.top) return {{path, {}, {}}};
  return {{path, ":", sym.qualified}};
}

// Two ids compared as their texts are.
int compare_ids(const IdPieces& a, const IdPieces& b) {
  size_t i = 0, j = 0;  // the parts
  size_t x = 0, y = 0;  // the places in them
  while (true) {
    while (i < a.parts.size() && x == a.parts[i].size()) ++i, x = 0;
    while (j < b.parts.size() && y == b.parts[j].size()) ++j, y = 0;
    if (i == a.parts.size() || j == b.parts.size()) return (i == a.parts.size() ? 0 : 1) - (j == b.parts.size() ? 0 : 1);
    const size_t n = std::min(a.parts[i].size() - x, b.parts[j].size() - y);
    if (const int c = a.parts[i].substr(x, n).compare(b.parts[j].substr(y, n)); c != 0) return c;
    x += n;
    y += n;
  }
}

// The dotted tails a symbol is found by: those of its qualified name, the
// part of its id after its file's path.
std::vector<std::string_view> name_tails_of(const Symbol& sym) {
  if (sym.top || sym.qualified.empty()) return {};
  return name_tails(sym.qualified);
}

// Two sorted lists as one: `few`'s items put among `many`'s where they
// belong, found by binary search.
template <class T, class Less>
std::vector<T> merge_few(const std::vector<T>& many, const std::vector<T>& few, const Less& less) {
  std::vector<T> out;
  out.reserve(many.size() + few.size());
  auto from = many.begin();
  for (const T& x : few) {
    const auto to = std::upper_bound(from, many.end(), x, less);
    out.insert(out.end(), from, to);
    out.push_back(x);
    from = to;
  }
  out.insert(out.end(), from, many.end());
  return out;
}

// The items made of the sources [0, n) (make(i)), sorted by a number
// below `keys` first (counting each number's, key(i), in one pass, then
// each made right in its place), then each number's few items by `less`,
// which orders by that number first. An item numbered outside (a symbol no
// layer has) sorts them all by `less`.
template <class T, class Key, class Make, class Less>
std::vector<T> sort_by_bucket(size_t n, uint64_t keys, const Key& key, const Make& make, const Less& less) {
  bool outside = false;
  for (size_t i = 0; i < n && !outside; ++i) outside = key(i) >= keys;
  if (outside) {
    std::vector<T> items(n);
    tbb::parallel_for(size_t{0}, n, [&](size_t i) { items[i] = make(i); });
    tbb::parallel_sort(items.begin(), items.end(), less);
    return items;
  }
  std::vector<uint32_t> at(static_cast<size_t>(keys) + 1, 0);
  for (size_t i = 0; i < n; ++i) ++at[key(i) + 1];
  for (uint64_t k = 0; k < keys; ++k) at[k + 1] += at[k];
  std::vector<T> out(n);
  {
    std::vector<uint32_t> next(at.begin(), at.end() - 1);
    for (size_t i = 0; i < n; ++i) out[next[key(i)]++] = make(i);
  }
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, keys, 4096), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t k = r.begin(); k < r.end(); ++k) {
      const auto first = out.begin() + at[k];
      const auto last = out.begin() + at[k + 1];
      if (!std::is_sorted(first, last, less)) std::sort(first, last, less);
    }
  });
  return out;
}

// The layer's tables over all files; an error when its symbols are not
// each file's one after another, in file order.
support::Status prepare(const Layer& layer, std::string_view commit, Prepared& p) {
  const auto n_files = static_cast<uint32_t>(layer.files.size());
  const auto n_symbols = static_cast<uint32_t>(layer.symbols.size());
  p.strings.assign(commit);

  // Each file's symbols are the run that follows the one before.
  p.files.assign(n_files, FileRec{});
  {
    uint32_t s = 0;
    for (uint32_t f = 0; f < n_files; ++f) {
      FileRec& rec = p.files[f];
      rec.language = static_cast<uint32_t>(layer.files[f].language);
      rec.symbol = layer.files[f].symbol;
      rec.symbols_begin = s;
      while (s < n_symbols && layer.symbols[s].file == f) ++s;
      rec.symbols_end = s;
    }
    if (s != n_symbols) return support::Error("the reference layer's symbols are not in file order");
  }
  // After an update, the stored symbols kept with their ids, numbered now
  // (kNone: not kept), and the symbols sorted in (those of the other
  // files): the tables sorted by id and by name keep the stored order of
  // the first and put the others among them.
  const bool patch = layer.base != nullptr && layer.same_ids.size() == n_files &&
                     layer.base->file_count() == n_files;
  p.patch = patch && layer.same_section.size() == n_files;
  std::vector<uint32_t> kept_as;  // by stored symbol
  std::vector<uint8_t> fresh(n_symbols, patch ? 0 : 1);  // by symbol: sorted in
  if (patch) {
    kept_as.assign(layer.base->symbol_count(), kNone);
    for (uint32_t f = 0; f < n_files; ++f) {
      const auto [old_begin, old_end] = layer.base->file_symbols(f);
      const FileRec& rec = p.files[f];
      if (layer.same_ids[f] != 0 && old_end - old_begin == rec.symbols_end - rec.symbols_begin) {
        for (uint32_t i = 0; old_begin + i < old_end; ++i) kept_as[old_begin + i] = rec.symbols_begin + i;
      } else {
        std::fill(fresh.begin() + rec.symbols_begin, fresh.begin() + rec.symbols_end, 1);
      }
    }
  }
  const auto by_id = [&](uint32_t a, uint32_t b) {
    const int c = compare_ids(id_pieces(layer, layer.symbols[a]), id_pieces(layer, layer.symbols[b]));
    return c != 0 ? c < 0 : a < b;
  };
  const auto sort_ids = [&] {
    p.file_index.resize(n_files);
    std::iota(p.file_index.begin(), p.file_index.end(), 0);
    tbb::parallel_sort(p.file_index.begin(), p.file_index.end(),
                       [&](uint32_t a, uint32_t b) { return layer.files[a].path < layer.files[b].path; });
    if (!patch) {
      p.id_index.resize(n_symbols);
      std::iota(p.id_index.begin(), p.id_index.end(), 0);
      tbb::parallel_sort(p.id_index.begin(), p.id_index.end(), by_id);
      return;
    }
    const StoredTables stored(*layer.base);
    std::vector<uint32_t> kept;
    kept.reserve(n_symbols);
    for (uint32_t i = 0; i < stored.symbol_count(); ++i) {
      if (const uint32_t s = kept_as[stored.id_at(i)]; s != kNone) kept.push_back(s);
    }
    std::vector<uint32_t> added;
    for (uint32_t s = 0; s < n_symbols; ++s) {
      if (fresh[s] != 0) added.push_back(s);
    }
    std::sort(added.begin(), added.end(), by_id);
    p.id_index = merge_few(kept, added, by_id);
  };
  const auto sort_edges = [&] {
    const auto record = [&](size_t i) -> Link {
      const Edge& e = layer.edges[i];
      return {e.from, e.to, static_cast<uint8_t>(e.relation), static_cast<uint8_t>(e.certainty),
              static_cast<uint8_t>(e.dispatched ? 1 : 0), e.line};
    };
    // By the calling symbol, then each symbol's few edges by the rest.
    const auto key = [](const Link& e) {
      return std::tuple(e.from, e.relation, e.to, e.line, e.certainty, static_cast<uint8_t>(1 - e.dispatched));
    };
    p.edges = sort_by_bucket<Link>(layer.edges.size(), n_symbols, [&](size_t i) { return layer.edges[i].from; },
                                   record, [&](const Link& a, const Link& b) { return key(a) < key(b); });
    p.edges.erase(std::unique(p.edges.begin(), p.edges.end(),
                              [&](const Link& a, const Link& b) {
                                return std::tuple(a.from, a.relation, a.to, a.line) ==
                                       std::tuple(b.from, b.relation, b.to, b.line);
                              }),
                  p.edges.end());
    // Reaching each symbol, by relation: as the edges are sorted by their
    // calling symbol, the edges of one target and relation come in the
    // order of their calling symbol and line already.
    const auto by_target = [&](uint32_t a, uint32_t b) {
      const Link& x = p.edges[a];
      const Link& y = p.edges[b];
      return std::tuple(x.to, x.relation, x.from, x.line) < std::tuple(y.to, y.relation, y.from, y.line);
    };
    constexpr uint64_t kRelations = 4;
    p.in_index = sort_by_bucket<uint32_t>(
        p.edges.size(), uint64_t{n_symbols} * kRelations,
        [&](size_t e) { return p.edges[e].relation < kRelations ? p.edges[e].to * kRelations + p.edges[e].relation : UINT64_MAX; },
        [](size_t e) { return static_cast<uint32_t>(e); }, by_target);
  };
  const auto sort_names = [&] {
    // The dotted tails of each symbol's qualified name (of the symbols
    // sorted in; the others' are the stored ones), by where they lie in
    // its id.
    std::vector<uint32_t> names_at(n_symbols + 1, 0);
    tbb::parallel_for(uint32_t{0}, n_symbols, [&](uint32_t s) {
      names_at[s + 1] = fresh[s] != 0 ? static_cast<uint32_t>(name_tails_of(layer.symbols[s]).size()) : 0;
    });
    for (uint32_t s = 0; s < n_symbols; ++s) names_at[s + 1] += names_at[s];
    std::vector<NameRec> added(names_at[n_symbols]);
    tbb::parallel_for(uint32_t{0}, n_symbols, [&](uint32_t s) {
      if (fresh[s] == 0) return;
      // A tail is the end of the symbol's id: it lies in its qualified
      // name, after the path and the ":".
      const Symbol& sym = layer.symbols[s];
      const size_t qualified_at = id_pieces(layer, sym).size() - sym.qualified.size();
      uint32_t k = names_at[s];
      for (const std::string_view tail : name_tails_of(sym)) {
        const auto off = static_cast<uint32_t>(qualified_at + (tail.data() - sym.qualified.data()));
        added[k++] = {s, off, static_cast<uint32_t>(tail.size())};
      }
    });
    const auto name_of = [&](const NameRec& r) {
      const Symbol& sym = layer.symbols[r.symbol];
      return sym.qualified.substr(r.offset - (id_pieces(layer, sym).size() - sym.qualified.size()), r.length);
    };
    const auto by_name = [&](const NameRec& a, const NameRec& b) {
      const int c = name_of(a).compare(name_of(b));
      return c != 0 ? c < 0 : a.symbol < b.symbol;
    };
    tbb::parallel_sort(added.begin(), added.end(), by_name);
    if (!patch) {
      p.names = std::move(added);
      return;
    }
    // The stored names of the symbols kept, in their order: the same
    // tails of the same ids.
    const StoredTables stored(*layer.base);
    std::vector<NameRec> kept;
    kept.reserve(stored.name_count());
    for (uint32_t i = 0; i < stored.name_count(); ++i) {
      const NameRec r = stored.name_at(i);
      const uint32_t s = r.symbol < kept_as.size() ? kept_as[r.symbol] : kNone;
      if (s != kNone) kept.push_back({s, r.offset, r.length});
    }
    p.names = merge_few(kept, added, by_name);
  };
  tbb::parallel_invoke(sort_names, sort_ids, sort_edges);
  // Each file's edges are the run of those its symbols make.
  {
    size_t e = 0;
    for (FileRec& rec : p.files) {
      rec.edges_begin = static_cast<uint32_t>(e);
      while (e < p.edges.size() && p.edges[e].from < rec.symbols_end) ++e;
      rec.edges_end = static_cast<uint32_t>(e);
    }
    if (e != p.edges.size()) return support::Error("an edge of the reference layer leaves no symbol");
    if (p.edges.size() >= kNone || n_symbols >= kNone) return support::Error("the reference layer is too large to store");
  }

  Header& h = p.header;
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.format = kFormat;
  h.sections = kSections;
  h.commit = {0, static_cast<uint32_t>(p.strings.size())};
  h.settings = layer.settings;
  return {};
}

// Appends file f's section but its facts (`facts` bytes, which follow it,
// then zeros to a multiple of 8 bytes) to out: its head, symbols, edges,
// the keys of the names it looked up and its texts (its path, its symbols'
// kinds once each, then each symbol's id, signature, doc and test id).
void encode_section(const Prepared& p, const Layer& layer, uint32_t f, uint64_t facts, std::string& out) {
  const FileRec& rec = p.files[f];
  const FileEntry& entry = layer.files[f];
  const uint32_t n = rec.symbols_end - rec.symbols_begin;
  const uint32_t n_edges = rec.edges_end - rec.edges_begin;
  size_t text_bytes = entry.path.size();
  for (uint32_t s = rec.symbols_begin; s < rec.symbols_end; ++s) {
    const Symbol& sym = layer.symbols[s];
    text_bytes += id_pieces(layer, sym).size() + sym.signature.size() + sym.doc.size() + sym.test_id.size();
  }
  const size_t texts_at = sizeof(SectionHead) + size_t{n} * sizeof(SymbolRec) + size_t{n_edges} * sizeof(EdgeRec) +
                          entry.guessed.size() * 4;
  out.reserve(out.size() + texts_at + text_bytes + 64);
  out.resize(texts_at);
  // The texts follow the records, which are filled in once they are placed.
  const auto add = [&](std::string_view t) -> Str {
    if (t.empty()) return {0, 0};
    const Str ref{static_cast<uint32_t>(out.size() - texts_at), static_cast<uint32_t>(t.size())};
    out.append(t);
    return ref;
  };
  SectionHead head{};
  head.symbols = n;
  head.edges = n_edges;
  head.guessed = static_cast<uint32_t>(entry.guessed.size());
  head.path = add(entry.path);
  head.facts = facts;
  head.reads = entry.reads;
  std::vector<std::pair<std::string_view, Str>> kinds;
  const auto kind_of = [&](std::string_view kind) {
    for (const auto& [text, ref] : kinds) {
      if (text == kind) return ref;
    }
    kinds.emplace_back(kind, add(kind));
    return kinds.back().second;
  };
  char* records = out.data() + sizeof head;
  SymbolRec r{};
  for (uint32_t i = 0; i < n; ++i) (void)kind_of(layer.symbols[rec.symbols_begin + i].kind);
  for (uint32_t i = 0; i < n; ++i) {
    const Symbol& sym = layer.symbols[rec.symbols_begin + i];
    r.kind = kind_of(sym.kind);
    const IdPieces id = id_pieces(layer, sym);
    r.id = {id.size() == 0 ? 0 : static_cast<uint32_t>(out.size() - texts_at), static_cast<uint32_t>(id.size())};
    for (const std::string_view part : id.parts) out.append(part);
    r.signature = add(sym.signature);
    r.doc = add(sym.doc);
    r.test_id = add(sym.test_id);
    r.parent = sym.parent >= rec.symbols_begin && sym.parent < rec.symbols_end ? sym.parent - rec.symbols_begin : kNone;
    r.start_line = sym.start_line;
    r.end_line = sym.end_line;
    r.flags = sym.method ? kMethodFlag : 0;
    std::memcpy(records + size_t{i} * sizeof r, &r, sizeof r);
  }
  records += size_t{n} * sizeof r;
  for (uint32_t e = rec.edges_begin; e < rec.edges_end; ++e) {
    const Link& l = p.edges[e];
    const uint32_t to_file = l.to < layer.symbols.size() ? layer.symbols[l.to].file : kNone;
    const uint32_t to = to_file < p.files.size() ? l.to - p.files[to_file].symbols_begin : kNone;
    const EdgeRec x{l.from - rec.symbols_begin, to_file, to, l.relation, l.certainty, l.dispatched, 0, l.line};
    std::memcpy(records, &x, sizeof x);
    records += sizeof x;
  }
  if (!entry.guessed.empty()) std::memcpy(records, entry.guessed.data(), entry.guessed.size() * 4);
  head.texts = out.size() - texts_at;
  std::memcpy(out.data(), &head, sizeof head);
}

// Writes the magic, each file's section (copied from the stored layer when
// it is the stored one, otherwise made, a batch of files at a time on the
// pool while the batch before is written), the tables over all files, and
// the record that says where each lies.
support::Status emit(Prepared& p, const Layer& layer, files::Sink& sink) {
  uint64_t at = 0;
  static const char zeros[8] = {};
  // The pieces, most of them small (a file's section, its facts, the
  // padding), go out a megabyte at a time.
  constexpr size_t kBuffer = 1 << 20;
  std::string buffer;
  buffer.reserve(kBuffer);
  const auto flush = [&]() -> support::Status {
    if (buffer.empty()) return {};
    support::Status s = sink.write(buffer);
    buffer.clear();
    return s;
  };
  const auto put = [&](std::string_view bytes) -> support::Status {
    at += bytes.size();
    if (buffer.size() + bytes.size() <= kBuffer) {
      buffer.append(bytes);
      return {};
    }
    if (auto s = flush(); !s) return s;
    if (bytes.size() >= kBuffer / 2) return sink.write(bytes);
    buffer.append(bytes);
    return {};
  };
  const auto align = [&]() -> support::Status { return put(std::string_view(zeros, (8 - at % 8) % 8)); };
  if (auto s = put(std::string_view(kMagic, kLead)); !s) return s;
  std::optional<StoredTables> stored;
  if (p.patch) stored.emplace(*layer.base);
  const auto kept = [&](uint32_t f) { return p.patch && layer.same_section[f] != 0; };
  // Stored sections that follow each other are copied in one piece.
  uint64_t copy_from = 0, copy_size = 0;
  const auto copy = [&]() -> support::Status {
    if (copy_size == 0) return {};
    if (auto s = flush(); !s) return s;
    const uint64_t done = stored->fd() >= 0 ? sink.copy_in(stored->fd(), copy_from, copy_size) : 0;
    at += done;
    if (auto s = put(stored->bytes(copy_from + done, copy_size - done)); !s) return s;
    copy_size = 0;
    return {};
  };
  const auto n_files = static_cast<uint32_t>(layer.files.size());
  constexpr uint32_t kBatch = 64;
  struct Made {
    std::string section;  // but its facts
    std::string facts;    // encoded here when the layer holds them decoded
  };
  std::array<std::vector<Made>, 2> made{std::vector<Made>(kBatch), std::vector<Made>(kBatch)};
  const auto make_batch = [&](uint32_t first, std::vector<Made>& into) {
    tbb::parallel_for(uint32_t{0}, std::min(kBatch, n_files - first), [&](uint32_t i) {
      const uint32_t f = first + i;
      Made& m = into[i];
      m.section.clear();
      m.facts.clear();
      if (kept(f)) return;
      const FileEntry& e = layer.files[f];
      if (e.facts != nullptr) m.facts = code_facts::encode(*e.facts);
      encode_section(p, layer, f, e.facts != nullptr ? m.facts.size() : e.stored_facts.size(), m.section);
    });
  };
  const auto write_batch = [&](uint32_t first, std::vector<Made>& from) -> support::Status {
    for (uint32_t i = 0; i < std::min(kBatch, n_files - first); ++i) {
      const uint32_t f = first + i;
      FileRec& rec = p.files[f];
      if (kept(f)) {
        const auto [offset, size] = stored->section(f);
        if (copy_size > 0 && copy_from + copy_size != offset) {
          if (auto s = copy(); !s) return s;
        }
        rec.section = at + copy_size;
        rec.size = size;
        if (copy_size == 0) copy_from = offset;
        copy_size += size;
        continue;
      }
      if (auto s = copy(); !s) return s;
      const FileEntry& e = layer.files[f];
      const std::string_view facts = e.facts != nullptr ? std::string_view(from[i].facts) : e.stored_facts;
      rec.section = at;
      if (auto s = put(from[i].section); !s) return s;
      if (auto s = put(facts); !s) return s;
      if (auto s = align(); !s) return s;
      rec.size = at - rec.section;
      from[i] = Made();
    }
    return {};
  };
  if (n_files > 0) make_batch(0, made[0]);
  for (uint32_t first = 0, k = 0; first < n_files; first += kBatch, k ^= 1) {
    // The next batch is made while this one is written.
    tbb::task_group next;
    if (first + kBatch < n_files) next.run([&, first, k] { make_batch(first + kBatch, made[k ^ 1]); });
    support::Status written = write_batch(first, made[k]);
    next.wait();
    if (!written) return written;
  }
  if (auto s = copy(); !s) return s;
  for (const auto& [id, bytes] : {std::pair{kStrings, std::string_view(p.strings)},
                                  std::pair{kFiles, bytes_of(p.files)},
                                  std::pair{kFileIndex, bytes_of(p.file_index)},
                                  std::pair{kIdIndex, bytes_of(p.id_index)},
                                  std::pair{kNames, bytes_of(p.names)},
                                  std::pair{kInIndex, bytes_of(p.in_index)}}) {
    if (auto s = align(); !s) return s;
    p.header.table[id] = {at, bytes.size()};
    if (auto s = put(bytes); !s) return s;
  }
  if (auto s = align(); !s) return s;
  if (auto s = put(std::string_view(reinterpret_cast<const char*>(&p.header), sizeof p.header)); !s) return s;
  return flush();
}

class StringSink : public files::Sink {
 public:
  support::Status write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

}  // namespace
void encode_facts(Layer& layer) {
  // Every decoded fact must be a file's, for its symbols to be found.
  const auto held = static_cast<size_t>(
      std::count_if(layer.files.begin(), layer.files.end(), [](const FileEntry& e) { return e.facts != nullptr; }));
  const auto is_held = [&](const FileEntry& e) {
    return e.facts >= layer.facts.data() && e.facts < layer.facts.data() + layer.facts.size();
  };
  if (held == 0 || held != layer.facts.size() ||
      !std::all_of(layer.files.begin(), layer.files.end(), [&](const FileEntry& e) { return e.facts == nullptr || is_held(e); })) {
    return;
  }
  layer.encoded_facts.assign(layer.files.size(), std::string());
  // A view into a file's decoded string table, moved to the same bytes of its encoded one.
  const auto moved = [](std::string_view v, std::string_view from, std::string_view to) {
    const auto at = reinterpret_cast<uintptr_t>(v.data());
    const auto begin = reinterpret_cast<uintptr_t>(from.data());
    if (v.empty() || at < begin || at + v.size() > begin + from.size()) return v;
    return to.substr(at - begin, v.size());
  };
  // A file at a time, on the pool: its facts encoded, its symbols moved to
  // the bytes, its decoded facts freed, so that the next file's bytes take
  // the room they leave.
  tbb::parallel_for(size_t{0}, layer.files.size(), [&](size_t f) {
    FileEntry& e = layer.files[f];
    if (e.facts == nullptr) return;
    code_facts::Facts& facts = layer.facts[static_cast<size_t>(e.facts - layer.facts.data())];
    layer.encoded_facts[f] = code_facts::encode(facts);
    const std::string_view to = code_facts::strings_in(layer.encoded_facts[f]);
    // A file's symbols are one run, its top level first.
    for (uint32_t s = e.symbol; s < layer.symbols.size() && layer.symbols[s].file == f; ++s) {
      Symbol& sym = layer.symbols[s];
      sym.qualified = moved(sym.qualified, facts.strings, to);
      sym.kind = moved(sym.kind, facts.strings, to);
      sym.signature = moved(sym.signature, facts.strings, to);
      sym.doc = moved(sym.doc, facts.strings, to);
    }
    e.stored_facts = layer.encoded_facts[f];
    e.facts = nullptr;
    facts = code_facts::Facts();
  });
  std::vector<code_facts::Facts>().swap(layer.facts);
}

std::string symbol_id(const Layer& layer, uint32_t symbol) {
  std::string id;
  for (const std::string_view part : id_pieces(layer, layer.symbols[symbol]).parts) id.append(part);
  return id;
}


std::string serialize(const Layer& layer, std::string_view commit) {
  Prepared p;
  if (!prepare(layer, commit, p)) return {};
  StringSink sink;
  (void)emit(p, layer, sink);
  return std::move(sink.out);
}

support::Status write(const std::filesystem::path& out_dir, const Layer& layer, std::string_view commit) {
  const auto started = std::chrono::steady_clock::now();
  Prepared p;
  if (auto s = prepare(layer, commit, p); !s) return s;
  const auto prepared = std::chrono::steady_clock::now();
  const auto target = out_dir / kFileName;
  support::Status written =
      files::replace_file_streamed(target, files::with_extension(target, "refs.tmp-" + std::to_string(::getpid())),
                                   [&](files::Sink& sink) { return emit(p, layer, sink); });
  if (env::get("QUORVEL_PROFILE")) {
    const auto seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    const auto copied = p.patch ? std::count(layer.same_section.begin(), layer.same_section.end(), 1) : 0;
    std::fprintf(stderr, "  [profile] reference layer stored: tables %.3fs, bytes written %.3fs (%zu of %zu files' sections copied)\n",
                 seconds(started, prepared), seconds(prepared, std::chrono::steady_clock::now()),
                 static_cast<size_t>(copied), layer.files.size());
  }
  return written;
}

// ---- reading ----

struct Refs::Data {
  // Either a mapping of the file or bytes held in memory.
  void* map = nullptr;
  size_t map_size = 0;
  files::Fd fd;  // the mapped file, for a writer to copy sections from
  std::string owned;
  const char* base = nullptr;
  size_t size = 0;
  Header header{};
  const char* strings = nullptr;
  uint64_t strings_size = 0;
  const char* files = nullptr;
  uint32_t n_files = 0;
  const char* file_index = nullptr;
  uint32_t n_symbols = 0;
  const char* id_index = nullptr;
  const char* names = nullptr;
  uint32_t n_names = 0;
  uint32_t n_edges = 0;
  const char* in_index = nullptr;

  ~Data() {
    if (map != nullptr) ::munmap(map, map_size);
  }
  FileRec file(uint32_t f) const { return load<FileRec>(files, f); }
  const char* section(const FileRec& r) const { return base + r.section; }
  SectionHead head(const FileRec& r) const { return load<SectionHead>(section(r), 0); }
  const char* symbol_recs(const FileRec& r) const { return section(r) + sizeof(SectionHead); }
  const char* edge_recs(const FileRec& r) const {
    return symbol_recs(r) + size_t{r.symbols_end - r.symbols_begin} * sizeof(SymbolRec);
  }
  const char* guessed(const FileRec& r) const { return edge_recs(r) + size_t{r.edges_end - r.edges_begin} * sizeof(EdgeRec); }
  const char* texts(const FileRec& r, const SectionHead& h) const { return guessed(r) + size_t{h.guessed} * 4; }
  std::string_view text(const char* texts, Str s) const { return {texts + s.offset, s.length}; }
  // The file a symbol or an edge is of: the first whose run ends after it.
  template <class End>
  uint32_t file_of(uint32_t i, End end) const {
    uint32_t lo = 0, hi = n_files;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (end(file(mid)) <= i) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }
  uint32_t file_of_symbol(uint32_t s) const { return file_of(s, [](const FileRec& r) { return r.symbols_end; }); }
  uint32_t file_of_edge(uint32_t e) const { return file_of(e, [](const FileRec& r) { return r.edges_end; }); }
  // A symbol's record and its file's texts.
  struct Sym {
    SymbolRec rec;
    uint32_t file;
    uint32_t first;  // its file's first symbol
    const char* texts;
  };
  Sym symbol(uint32_t s) const {
    const uint32_t f = file_of_symbol(s);
    const FileRec r = file(f);
    return {load<SymbolRec>(symbol_recs(r), s - r.symbols_begin), f, r.symbols_begin, texts(r, head(r))};
  }
  std::string_view id(uint32_t s) const {
    const Sym x = symbol(s);
    return text(x.texts, x.rec.id);
  }
  // An edge by the symbols' numbers among all files'.
  Edge edge(uint32_t e) const {
    const uint32_t f = file_of_edge(e);
    const FileRec r = file(f);
    const EdgeRec x = load<EdgeRec>(edge_recs(r), e - r.edges_begin);
    return {r.symbols_begin + x.from, file(x.to_file).symbols_begin + x.to, static_cast<Relation>(x.relation),
            static_cast<Certainty>(x.certainty), x.line, x.dispatched != 0};
  }
  NameRec name(uint32_t i) const { return load<NameRec>(names, i); }
  // A name is a tail of its symbol's id (a damaged one, what lies there).
  std::string_view name_text(uint32_t i) const {
    const NameRec r = name(i);
    const std::string_view of = id(r.symbol);
    return r.offset <= of.size() ? of.substr(r.offset, r.length) : std::string_view();
  }
  uint32_t u32(const char* table, uint32_t i) const { return load<uint32_t>(table, i); }

  support::Status check();
  support::Status check_section(uint32_t f, const FileRec& r);
};

support::Status Refs::Data::check_section(uint32_t f, const FileRec& r) {
  if (r.section < kLead || r.section % 8 != 0 || r.section > size || r.size > size - r.section ||
      r.size < sizeof(SectionHead)) {
    return support::Error("a file's section lies outside the file");
  }
  const SectionHead h = head(r);
  if (h.symbols != r.symbols_end - r.symbols_begin || h.edges != r.edges_end - r.edges_begin ||
      h.texts > r.size || h.facts > r.size || h.guessed > r.size / 4) {
    return support::Error("a damaged file section");
  }
  const uint64_t used = sizeof h + uint64_t{h.symbols} * sizeof(SymbolRec) + uint64_t{h.edges} * sizeof(EdgeRec) +
                        uint64_t{h.guessed} * 4 + h.texts + h.facts;
  const auto str_ok = [&](Str s) { return s.offset <= h.texts && s.length <= h.texts - s.offset; };
  if (used > r.size || !str_ok(h.path)) return support::Error("a damaged file section");
  if (r.symbol != kNone && r.symbol >= n_symbols) return support::Error("a damaged file record");
  for (uint32_t i = 0; i < h.symbols; ++i) {
    const SymbolRec s = load<SymbolRec>(symbol_recs(r), i);
    if (!str_ok(s.id) || !str_ok(s.kind) || !str_ok(s.signature) || !str_ok(s.doc) || !str_ok(s.test_id) ||
        (s.parent != kNone && s.parent >= h.symbols)) {
      return support::Error("a damaged symbol record");
    }
  }
  for (uint32_t i = 0; i < h.edges; ++i) {
    const EdgeRec e = load<EdgeRec>(edge_recs(r), i);
    if (e.from >= h.symbols || e.to_file >= n_files || e.relation > static_cast<uint8_t>(Relation::Overrides) ||
        e.certainty > static_cast<uint8_t>(Certainty::Guess) || e.dispatched > 1) {
      return support::Error("a damaged edge record");
    }
    const FileRec to = file(e.to_file);
    if (e.to >= to.symbols_end - to.symbols_begin) return support::Error("a damaged edge record");
  }
  (void)f;
  return {};
}

support::Status Refs::Data::check() {
  if (size < kLead + sizeof(Header)) return support::Error("too short");
  if (std::memcmp(base, kMagic, kLead) != 0) return support::Error("not a reference layer");
  std::memcpy(&header, base + size - sizeof header, sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return support::Error("cut short");
  if (header.format != kFormat || header.sections != kSections) return support::Error("a reference layer of another format");
  for (const SectionRec& s : header.table) {
    if (s.offset > size || s.size > size - s.offset || s.offset % 8 != 0) return support::Error("a section lies outside the file");
  }
  const auto at = [&](SectionId id) { return base + header.table[id].offset; };
  const auto count = [&](SectionId id, size_t record, uint32_t& n) {
    const uint64_t bytes = header.table[id].size;
    if (bytes % record != 0 || bytes / record >= kNone) return false;
    n = static_cast<uint32_t>(bytes / record);
    return true;
  };
  strings = at(kStrings);
  strings_size = header.table[kStrings].size;
  files = at(kFiles);
  file_index = at(kFileIndex);
  id_index = at(kIdIndex);
  names = at(kNames);
  in_index = at(kInIndex);
  uint32_t n_file_index = 0;
  uint32_t n_id_index = 0;
  if (!count(kFiles, sizeof(FileRec), n_files) || !count(kFileIndex, 4, n_file_index) ||
      !count(kIdIndex, 4, n_id_index) || !count(kNames, sizeof(NameRec), n_names) ||
      !count(kInIndex, 4, n_edges) || n_file_index != n_files) {
    return support::Error("sections of the wrong size");
  }
  if (header.commit.offset > strings_size || header.commit.length > strings_size - header.commit.offset) {
    return support::Error("damaged");
  }
  // The files' runs of symbols and edges follow each other.
  uint32_t symbols = 0, edges = 0;
  for (uint32_t f = 0; f < n_files; ++f) {
    const FileRec r = file(f);
    if (r.symbols_begin != symbols || r.symbols_end < r.symbols_begin || r.edges_begin != edges ||
        r.edges_end < r.edges_begin || r.language > static_cast<uint32_t>(code_facts::Language::Php) ||
        u32(file_index, f) >= n_files) {
      return support::Error("a damaged file record");
    }
    symbols = r.symbols_end;
    edges = r.edges_end;
  }
  n_symbols = symbols;
  if (edges != n_edges || n_id_index != n_symbols) return support::Error("sections of the wrong size");
  for (uint32_t f = 0; f < n_files; ++f) {
    if (auto s = check_section(f, file(f)); !s) return s;
  }
  for (uint32_t i = 0; i < n_symbols; ++i) {
    if (u32(id_index, i) >= n_symbols) return support::Error("a damaged symbol record");
  }
  for (uint32_t i = 0; i < n_names; ++i) {
    const NameRec r = name(i);
    if (r.symbol >= n_symbols) return support::Error("a damaged name record");
  }
  for (uint32_t e = 0; e < n_edges; ++e) {
    if (u32(in_index, e) >= n_edges) return support::Error("a damaged edge record");
  }
  return {};
}

StoredTables::StoredTables(const Refs& refs) : data_(*refs.data_) {}
uint32_t StoredTables::symbol_count() const { return data_.n_symbols; }
uint32_t StoredTables::id_at(uint32_t i) const { return data_.u32(data_.id_index, i); }
uint32_t StoredTables::name_count() const { return data_.n_names; }
NameRec StoredTables::name_at(uint32_t i) const { return data_.name(i); }
std::pair<uint64_t, uint64_t> StoredTables::section(uint32_t f) const {
  const FileRec r = data_.file(f);
  return {r.section, r.size};
}
std::string_view StoredTables::bytes(uint64_t offset, uint64_t size) const {
  return {data_.base + offset, static_cast<size_t>(size)};
}
int StoredTables::fd() const { return data_.fd.fd; }

Refs::Refs(std::unique_ptr<Data> data) : data_(std::move(data)) {}
Refs::Refs(Refs&&) noexcept = default;
Refs& Refs::operator=(Refs&&) noexcept = default;
Refs::~Refs() = default;

support::Result<Refs> Refs::open(const std::filesystem::path& out_dir) {
  const auto path = out_dir / kFileName;
  struct stat st {};
  auto fd = files::open_regular(path, &st);
  if (!fd) return std::move(fd).error().context(path.string());
  auto data = std::make_unique<Data>();
  data->fd.fd = *fd;
  const auto size = static_cast<size_t>(st.st_size);
  if (size == 0) return support::Error(path.string() + ": empty");
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, *fd, 0);
  if (map == MAP_FAILED) return support::Error(path.string() + ": cannot be mapped");
  data->map = map;
  data->map_size = size;
  data->base = static_cast<const char*>(map);
  data->size = size;
  if (auto ok = data->check(); !ok) return std::move(ok).error().context(path.string());
  return Refs(std::move(data));
}

support::Result<Refs> Refs::from_bytes(std::string bytes) {
  auto data = std::make_unique<Data>();
  data->owned = std::move(bytes);
  data->base = data->owned.data();
  data->size = data->owned.size();
  if (auto ok = data->check(); !ok) return std::move(ok).error();
  return Refs(std::move(data));
}

std::string_view Refs::commit() const { return {data_->strings + data_->header.commit.offset, data_->header.commit.length}; }
uint64_t Refs::settings() const { return data_->header.settings; }
uint32_t Refs::symbol_count() const { return data_->n_symbols; }
uint32_t Refs::file_count() const { return data_->n_files; }

namespace {

Refs::SymbolView symbol_view(const SymbolRec& rec, uint32_t file, uint32_t first, const char* texts) {
  const auto text = [&](Str t) { return std::string_view(texts + t.offset, t.length); };
  return {text(rec.id),
          text(rec.kind),
          text(rec.signature),
          text(rec.doc),
          text(rec.test_id),
          file,
          rec.parent == kNone ? kNone : first + rec.parent,
          rec.start_line,
          rec.end_line,
          (rec.flags & kMethodFlag) != 0};
}

}  // namespace

Refs::SymbolView Refs::symbol(uint32_t s) const {
  const Data::Sym x = data_->symbol(s);
  return symbol_view(x.rec, x.file, x.first, x.texts);
}

std::vector<Refs::SymbolView> Refs::symbols_of(uint32_t f) const {
  const FileRec r = data_->file(f);
  const char* recs = data_->symbol_recs(r);
  const char* texts = data_->texts(r, data_->head(r));
  std::vector<SymbolView> out;
  out.reserve(r.symbols_end - r.symbols_begin);
  for (uint32_t i = 0; i < r.symbols_end - r.symbols_begin; ++i) {
    out.push_back(symbol_view(load<SymbolRec>(recs, i), f, r.symbols_begin, texts));
  }
  return out;
}

std::vector<Edge> Refs::edges_of(uint32_t f) const {
  const FileRec r = data_->file(f);
  const char* recs = data_->edge_recs(r);
  std::vector<Edge> out;
  out.reserve(r.edges_end - r.edges_begin);
  for (uint32_t i = 0; i < r.edges_end - r.edges_begin; ++i) {
    const EdgeRec x = load<EdgeRec>(recs, i);
    out.push_back({r.symbols_begin + x.from, data_->file(x.to_file).symbols_begin + x.to,
                   static_cast<Relation>(x.relation), static_cast<Certainty>(x.certainty), x.line, x.dispatched != 0});
  }
  return out;
}

std::string_view Refs::file_path(uint32_t f) const {
  const FileRec r = data_->file(f);
  const SectionHead h = data_->head(r);
  return data_->text(data_->texts(r, h), h.path);
}
code_facts::Language Refs::file_language(uint32_t f) const {
  return static_cast<code_facts::Language>(data_->file(f).language);
}
uint32_t Refs::file_symbol(uint32_t f) const { return data_->file(f).symbol; }
std::pair<uint32_t, uint32_t> Refs::file_symbols(uint32_t f) const {
  const FileRec r = data_->file(f);
  return {r.symbols_begin, r.symbols_end};
}
std::string_view Refs::file_facts(uint32_t f) const {
  const FileRec r = data_->file(f);
  const SectionHead h = data_->head(r);
  return {data_->texts(r, h) + h.texts, static_cast<size_t>(h.facts)};
}

FileReads Refs::file_reads(uint32_t f) const { return data_->head(data_->file(f)).reads; }

std::vector<uint32_t> Refs::file_guessed(uint32_t f) const {
  const FileRec r = data_->file(f);
  std::vector<uint32_t> out(data_->head(r).guessed);
  if (!out.empty()) std::memcpy(out.data(), data_->guessed(r), out.size() * 4);
  return out;
}

std::optional<uint32_t> Refs::find_file(std::string_view path) const {
  uint32_t lo = 0;
  uint32_t hi = data_->n_files;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (file_path(data_->u32(data_->file_index, mid)) < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < data_->n_files && file_path(data_->u32(data_->file_index, lo)) == path) return data_->u32(data_->file_index, lo);
  return std::nullopt;
}

std::optional<uint32_t> Refs::find_id(std::string_view id) const {
  uint32_t lo = 0;
  uint32_t hi = data_->n_symbols;
  const auto id_at = [&](uint32_t i) { return data_->id(data_->u32(data_->id_index, i)); };
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (id_at(mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < data_->n_symbols && id_at(lo) == id) return data_->u32(data_->id_index, lo);
  return std::nullopt;
}

std::vector<uint32_t> Refs::ids_from(std::string_view prefix, size_t max) const {
  const auto id_at = [&](uint32_t i) { return data_->id(data_->u32(data_->id_index, i)); };
  uint32_t lo = 0;
  uint32_t hi = data_->n_symbols;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (id_at(mid) < prefix) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<uint32_t> out;
  for (uint32_t i = lo; i < data_->n_symbols && out.size() < max && id_at(i).starts_with(prefix); ++i) {
    out.push_back(data_->u32(data_->id_index, i));
  }
  return out;
}

uint32_t Refs::name_count() const { return data_->n_names; }
std::string_view Refs::name_at(uint32_t i) const { return data_->name_text(i); }
std::vector<uint32_t> Refs::named(std::string_view name) const {
  uint32_t lo = 0;
  uint32_t hi = data_->n_names;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (name_at(mid) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<uint32_t> out;
  for (uint32_t i = lo; i < data_->n_names && name_at(i) == name; ++i) {
    const uint32_t s = data_->name(i).symbol;
    if (out.empty() || out.back() != s) out.push_back(s);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string_view> Refs::names_from(std::string_view from, size_t max) const {
  uint32_t lo = 0;
  uint32_t hi = data_->n_names;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (name_at(mid) < from) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  std::vector<std::string_view> out;
  for (uint32_t i = lo; i < data_->n_names && out.size() < max; ++i) {
    const std::string_view n = name_at(i);
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}


std::optional<uint32_t> Refs::at_line(uint32_t file, uint32_t line) const {
  if (file >= data_->n_files) return std::nullopt;
  const FileRec r = data_->file(file);
  const char* recs = data_->symbol_recs(r);
  std::optional<uint32_t> best;
  uint32_t best_span = UINT32_MAX;
  for (uint32_t s = r.symbols_begin; s < r.symbols_end; ++s) {
    const SymbolRec x = load<SymbolRec>(recs, s - r.symbols_begin);
    if (x.start_line <= line && line <= x.end_line && x.end_line - x.start_line <= best_span) {
      // An equal span nested later is the inner one.
      best = s;
      best_span = x.end_line - x.start_line;
    }
  }
  return best;
}

namespace {

// The first position in [0, n) whose key is not less than the one sought.
template <class Less>
uint32_t lower(uint32_t n, Less less) {
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (less(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

}  // namespace

std::vector<Refs::EdgeView> Refs::out(uint32_t s, Relation r) const {
  std::vector<EdgeView> result;
  if (s >= data_->n_symbols) return result;
  const FileRec file = data_->file(data_->file_of_symbol(s));
  const char* recs = data_->edge_recs(file);
  const uint32_t n = file.edges_end - file.edges_begin;
  const uint32_t from = s - file.symbols_begin;
  const auto rel = static_cast<uint8_t>(r);
  uint32_t i = lower(n, [&](uint32_t e) {
    const EdgeRec x = load<EdgeRec>(recs, e);
    return std::pair(x.from, x.relation) < std::pair(from, rel);
  });
  for (; i < n; ++i) {
    const EdgeRec x = load<EdgeRec>(recs, i);
    if (x.from != from || x.relation != rel) break;
    result.push_back({data_->file(x.to_file).symbols_begin + x.to, r, static_cast<Certainty>(x.certainty), x.line,
                      x.dispatched != 0});
  }
  return result;
}

std::vector<Refs::EdgeView> Refs::in(uint32_t s, Relation r) const {
  const auto edge_at = [&](uint32_t k) { return data_->edge(data_->u32(data_->in_index, k)); };
  uint32_t i = lower(data_->n_edges, [&](uint32_t k) {
    const Edge x = edge_at(k);
    return std::pair(x.to, x.relation) < std::pair(s, r);
  });
  std::vector<EdgeView> result;
  for (; i < data_->n_edges; ++i) {
    const Edge x = edge_at(i);
    if (x.to != s || x.relation != r) break;
    result.push_back({x.from, r, x.certainty, x.line, x.dispatched});
  }
  return result;
}

uint32_t Refs::out_count(uint32_t s, Relation r) const {
  if (s >= data_->n_symbols) return 0;
  const FileRec file = data_->file(data_->file_of_symbol(s));
  const char* recs = data_->edge_recs(file);
  const uint32_t n = file.edges_end - file.edges_begin;
  const auto key = std::pair(s - file.symbols_begin, static_cast<uint8_t>(r));
  const auto at = [&](uint32_t e) {
    const EdgeRec x = load<EdgeRec>(recs, e);
    return std::pair(x.from, x.relation);
  };
  const uint32_t a = lower(n, [&](uint32_t e) { return at(e) < key; });
  const uint32_t b = lower(n, [&](uint32_t e) { return at(e) <= key; });
  return b - a;
}

std::pair<uint32_t, uint32_t> Refs::edge_range(uint32_t begin, uint32_t end) const {
  // The edges leave the symbols in their order, file after file: the first
  // edge leaving a symbol at or after s is found in s's file.
  const auto first_from = [&](uint32_t s) {
    if (s >= data_->n_symbols) return data_->n_edges;
    const FileRec r = data_->file(data_->file_of_symbol(s));
    const char* recs = data_->edge_recs(r);
    const uint32_t local = s - r.symbols_begin;
    return r.edges_begin + lower(r.edges_end - r.edges_begin, [&](uint32_t e) { return load<EdgeRec>(recs, e).from < local; });
  };
  const uint32_t first = first_from(begin);
  return {first, std::max(first, first_from(end))};
}

Edge Refs::edge(uint32_t e) const { return data_->edge(e); }

uint32_t Refs::in_count(uint32_t s, Relation r) const {
  const auto key = [&](uint32_t k) {
    const Edge x = data_->edge(data_->u32(data_->in_index, k));
    return std::pair(x.to, x.relation);
  };
  const uint32_t a = lower(data_->n_edges, [&](uint32_t k) { return key(k) < std::pair(s, r); });
  const uint32_t b = lower(data_->n_edges, [&](uint32_t k) { return key(k) <= std::pair(s, r); });
  return b - a;
}

void ReadNotes::store_in(FileEntry& entry) && {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  entry.reads = reads;
  entry.guessed = std::move(names);
}

}  // namespace code_refs
