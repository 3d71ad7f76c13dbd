#include "index/code_refs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/parallel_sort.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "support/digest.hpp"
#include "support/files.hpp"

namespace code_refs {

namespace {

constexpr char kMagic[8] = {'Q', 'V', 'R', 'E', 'F', 'S', '\0', '\1'};
// Raised also when the facts read from a file change meaning (a layer made
// by an older reader is then made anew, not patched).
constexpr uint32_t kFormat = 7;

enum SectionId : uint32_t {
  kStrings, kFiles, kFileIndex, kSymbols, kIdIndex, kNames, kEdges, kInIndex, kFacts, kReads, kGuessed, kSections
};

struct Str {
  uint32_t offset;
  uint32_t length;
};

struct FileRec {
  Str path;
  uint32_t language;
  uint32_t symbol;
  uint32_t symbols_begin;
  uint32_t symbols_end;
  uint64_t facts_offset;
  uint64_t facts_length;
  uint32_t guessed_begin;  // in the guessed names' section
  uint32_t guessed_end;
};

struct SymbolRec {
  Str id, kind, signature, doc, test_id;
  uint32_t file;
  uint32_t parent;
  uint32_t start_line;
  uint32_t end_line;
  uint32_t flags;  // kMethodFlag
};
constexpr uint32_t kMethodFlag = 1;

struct NameRec {
  Str name;
  uint32_t symbol;
};

struct EdgeRec {
  uint32_t from;
  uint32_t to;
  uint8_t relation;
  uint8_t certainty;
  uint8_t dispatched;
  uint8_t unused;
  uint32_t line;
};

struct SectionRec {
  uint64_t offset;
  uint64_t size;
};

// The file starts with the magic and ends with this record, which says
// where each section lies: the facts come first, written as they are encoded.
struct Header {
  char magic[8];
  uint32_t format;
  uint32_t sections;
  Str commit;
  uint64_t settings;
  SectionRec table[kSections];
};
constexpr size_t kLead = 8;

static_assert(std::is_trivially_copyable_v<Header> && std::is_trivially_copyable_v<EdgeRec>);

template <class T>
T load(const char* base, size_t index) {
  T v;
  std::memcpy(&v, base + index * sizeof(T), sizeof(T));
  return v;
}

// The string table: texts one after another; the few kinds of symbol once each.
class StringPool {
 public:
  explicit StringPool(size_t reserve) { bytes_.reserve(reserve); }
  Str add(std::string_view s) {
    if (s.empty()) return {0, 0};
    const Str ref{static_cast<uint32_t>(bytes_.size()), static_cast<uint32_t>(s.size())};
    bytes_.append(s);
    return ref;
  }
  Str add_once(std::string_view s) {
    for (const auto& [text, ref] : once_) {
      if (text == s) return ref;
    }
    const Str ref = add(s);
    once_.emplace_back(std::string(s), ref);
    return ref;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::vector<std::pair<std::string, Str>> once_;
};

template <class T>
std::string_view bytes_of(const std::vector<T>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T)};
}

// Everything of the stored form but the files' facts and the symbols'
// texts and records, which are written from the layer as they are.
struct Prepared {
  Header header{};
  // The string table's start (the commit, the paths, the kinds); the
  // symbols' texts follow, where text_at puts them, and are written
  // from the layer, as are the symbols' records.
  StringPool pool{0};
  std::vector<uint64_t> text_at;  // by symbol, and the end
  std::vector<Str> kinds;         // by symbol
  uint64_t strings_size = 0;
  std::vector<FileRec> files;
  std::vector<uint32_t> file_index;
  std::vector<uint32_t> id_index;
  std::vector<NameRec> names;
  std::vector<EdgeRec> edges;
  std::vector<uint32_t> in_index;
  std::vector<FileReads> reads;
  std::vector<uint32_t> guessed;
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
// it keeps.
class StoredTables {
 public:
  explicit StoredTables(const Refs& refs);
  uint32_t symbol_count() const;
  uint32_t id_at(uint32_t i) const;  // the symbol i-th by id
  uint32_t name_count() const;
  NameRec name_at(uint32_t i) const;
  uint32_t id_offset(uint32_t s) const;  // where symbol s's id lies in the stored strings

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
std::vector<T> sort_by_bucket(size_t n, uint32_t keys, const Key& key, const Make& make, const Less& less) {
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
  for (uint32_t k = 0; k < keys; ++k) at[k + 1] += at[k];
  std::vector<T> out(n);
  {
    std::vector<uint32_t> next(at.begin(), at.end() - 1);
    for (size_t i = 0; i < n; ++i) out[next[key(i)]++] = make(i);
  }
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, keys, 4096), [&](const tbb::blocked_range<uint32_t>& r) {
    for (uint32_t k = r.begin(); k < r.end(); ++k) {
      const auto first = out.begin() + at[k];
      const auto last = out.begin() + at[k + 1];
      if (!std::is_sorted(first, last, less)) std::sort(first, last, less);
    }
  });
  return out;
}

void prepare(const Layer& layer, std::string_view commit, Prepared& p) {
  const auto n_files = static_cast<uint32_t>(layer.files.size());
  const auto n_symbols = static_cast<uint32_t>(layer.symbols.size());
  size_t text_bytes = commit.size();
  for (const FileEntry& e : layer.files) text_bytes += e.path.size();
  p.pool = StringPool(text_bytes + 256);
  const Str commit_ref = p.pool.add(commit);

  // Each file's symbols are the run that starts at its top level.
  p.files.resize(n_files);
  p.reads.resize(n_files);
  for (uint32_t f = 0; f < n_files; ++f) {
    const FileEntry& e = layer.files[f];
    const auto guessed = static_cast<uint32_t>(p.guessed.size());
    p.guessed.insert(p.guessed.end(), e.guessed.begin(), e.guessed.end());
    p.files[f] = {p.pool.add(e.path), static_cast<uint32_t>(e.language), e.symbol, n_symbols, n_symbols, 0, 0,
                  guessed, static_cast<uint32_t>(p.guessed.size())};
    p.reads[f] = e.reads;
  }
  for (uint32_t s = 0; s < n_symbols; ++s) {
    const uint32_t f = layer.symbols[s].file;
    if (f >= n_files) continue;
    if (p.files[f].symbols_begin == n_symbols) p.files[f].symbols_begin = s;
    p.files[f].symbols_end = s + 1;
  }
  for (auto& rec : p.files) {
    if (rec.symbols_begin == n_symbols) rec.symbols_begin = rec.symbols_end = 0;
  }
  // After an update, the stored symbols kept with their ids, numbered now
  // (kNone: not kept), and the symbols sorted in (those of the other
  // files): the tables sorted by id and by name keep the stored order of
  // the first and put the others among them.
  const bool patch = layer.base != nullptr && layer.same_ids.size() == n_files &&
                     layer.base->file_count() == n_files;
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
    const auto record = [&](size_t i) -> EdgeRec {
      const Edge& e = layer.edges[i];
      return {e.from, e.to, static_cast<uint8_t>(e.relation), static_cast<uint8_t>(e.certainty),
              static_cast<uint8_t>(e.dispatched ? 1 : 0), 0, e.line};
    };
    // By the calling symbol, then each symbol's few edges by the rest.
    const auto key = [](const EdgeRec& e) {
      return std::tuple(e.from, e.relation, e.to, e.line, e.certainty, static_cast<uint8_t>(1 - e.dispatched));
    };
    p.edges = sort_by_bucket<EdgeRec>(layer.edges.size(), n_symbols, [&](size_t i) { return layer.edges[i].from; },
                                      record, [&](const EdgeRec& a, const EdgeRec& b) { return key(a) < key(b); });
    p.edges.erase(std::unique(p.edges.begin(), p.edges.end(),
                              [&](const EdgeRec& a, const EdgeRec& b) {
                                return std::tuple(a.from, a.relation, a.to, a.line) ==
                                       std::tuple(b.from, b.relation, b.to, b.line);
                              }),
                  p.edges.end());
    const auto by_target = [&](uint32_t a, uint32_t b) {
      const EdgeRec& x = p.edges[a];
      const EdgeRec& y = p.edges[b];
      return std::tuple(x.to, x.relation, x.from, x.line) < std::tuple(y.to, y.relation, y.from, y.line);
    };
    p.in_index = sort_by_bucket<uint32_t>(p.edges.size(), n_symbols, [&](size_t e) { return p.edges[e].to; },
                                          [](size_t e) { return static_cast<uint32_t>(e); }, by_target);
  };
  const auto pool_symbols = [&] {
    // The few kinds of symbol, once each.
    p.kinds.resize(n_symbols);
    std::vector<std::pair<std::string_view, Str>> seen;
    for (uint32_t s = 0; s < n_symbols; ++s) {
      const std::string_view kind = layer.symbols[s].kind;
      auto it = std::find_if(seen.begin(), seen.end(), [&](const auto& k) { return k.first == kind; });
      if (it == seen.end()) it = seen.insert(seen.end(), {kind, p.pool.add_once(kind)});
      p.kinds[s] = it->second;
    }
    // Each symbol's texts lie one after another, where the sums of the
    // sizes before it put them. So do the dotted tails of its qualified
    // name in the table of names (of the symbols sorted in; the others'
    // are the stored ones).
    const uint64_t base = p.pool.bytes().size();
    p.text_at.assign(n_symbols + 1, 0);
    std::vector<uint32_t> names_at(n_symbols + 1, 0);
    tbb::parallel_for(uint32_t{0}, n_symbols, [&](uint32_t s) {
      const Symbol& sym = layer.symbols[s];
      p.text_at[s + 1] = id_pieces(layer, sym).size() + sym.signature.size() + sym.doc.size() + sym.test_id.size();
      names_at[s + 1] = fresh[s] != 0 ? static_cast<uint32_t>(name_tails_of(sym).size()) : 0;
    });
    p.text_at[0] = base;
    for (uint32_t s = 0; s < n_symbols; ++s) {
      p.text_at[s + 1] += p.text_at[s];
      names_at[s + 1] += names_at[s];
    }
    p.strings_size = p.text_at[n_symbols];
    std::vector<NameRec> added(names_at[n_symbols]);
    tbb::parallel_for(uint32_t{0}, n_symbols, [&](uint32_t s) {
      if (fresh[s] == 0) return;
      // A tail is the end of the symbol's id, which leads its texts: it
      // lies in its qualified name, after the path and the ":".
      const Symbol& sym = layer.symbols[s];
      const size_t qualified_at = id_pieces(layer, sym).size() - sym.qualified.size();
      uint32_t k = names_at[s];
      for (const std::string_view tail : name_tails_of(sym)) {
        const auto off = static_cast<uint32_t>(qualified_at + (tail.data() - sym.qualified.data()));
        added[k++] = {{static_cast<uint32_t>(p.text_at[s]) + off, static_cast<uint32_t>(tail.size())}, s};
      }
    });
    // A name is a tail of its symbol's qualified name, which ends its id.
    const auto name_of = [&](const NameRec& r) {
      const Symbol& sym = layer.symbols[r.symbol];
      const size_t in_id = r.name.offset - p.text_at[r.symbol];
      return sym.qualified.substr(in_id - (id_pieces(layer, sym).size() - sym.qualified.size()), r.name.length);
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
    // tails of the same ids, which lie elsewhere in the strings now.
    const StoredTables stored(*layer.base);
    std::vector<NameRec> kept;
    kept.reserve(stored.name_count());
    for (uint32_t i = 0; i < stored.name_count(); ++i) {
      const NameRec r = stored.name_at(i);
      const uint32_t s = kept_as[r.symbol];
      if (s == kNone) continue;
      const uint32_t in_id = r.name.offset - stored.id_offset(r.symbol);
      kept.push_back({{static_cast<uint32_t>(p.text_at[s]) + in_id, r.name.length}, s});
    }
    p.names = merge_few(kept, added, by_name);
  };
  tbb::parallel_invoke(pool_symbols, sort_ids, sort_edges);

  Header& h = p.header;
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.format = kFormat;
  h.sections = kSections;
  h.commit = commit_ref;
  h.settings = layer.settings;
}

// Writes the magic, the facts (encoded a batch of files at a time on the
// pool, written in file order), the strings and the symbols (a run of
// symbols at a time), the prepared sections, and the record that says
// where each lies.
support::Status emit(Prepared& p, const Layer& layer, files::Sink& sink) {
  uint64_t at = 0;
  static const char zeros[8] = {};
  const auto put = [&](std::string_view bytes) -> support::Status {
    at += bytes.size();
    return sink.write(bytes);
  };
  const auto align = [&]() -> support::Status { return put(std::string_view(zeros, (8 - at % 8) % 8)); };
  if (auto s = put(std::string_view(kMagic, kLead)); !s) return s;
  const uint64_t facts_at = at;
  constexpr size_t kBatch = 128;
  std::vector<std::string> encoded(kBatch);
  std::string_view stored;  // stored facts not yet written
  for (size_t first = 0; first < layer.files.size(); first += kBatch) {
    const size_t n = std::min(kBatch, layer.files.size() - first);
    tbb::parallel_for(size_t{0}, n, [&](size_t i) {
      const FileEntry& e = layer.files[first + i];
      encoded[i] = e.facts != nullptr ? code_facts::encode(*e.facts) : std::string();
    });
    for (size_t i = 0; i < n; ++i) {
      const FileEntry& e = layer.files[first + i];
      const std::string_view bytes = e.facts != nullptr ? std::string_view(encoded[i]) : e.stored_facts;
      p.files[first + i].facts_offset = at + stored.size() - facts_at;
      p.files[first + i].facts_length = bytes.size();
      // Stored facts that follow each other in the stored layer are
      // written in one piece.
      if (e.facts == nullptr && !stored.empty() && stored.data() + stored.size() == bytes.data()) {
        stored = std::string_view(stored.data(), stored.size() + bytes.size());
        continue;
      }
      if (auto s = put(stored); !s) return s;
      stored = {};
      if (e.facts == nullptr) {
        stored = bytes;
        continue;
      }
      if (auto s = put(bytes); !s) return s;
      std::string().swap(encoded[i]);
    }
  }
  if (auto s = put(stored); !s) return s;
  p.header.table[kFacts] = {facts_at, at - facts_at};
  // The symbols' texts and records, a run of symbols at a time through
  // one buffer.
  const auto n_symbols = static_cast<uint32_t>(layer.symbols.size());
  constexpr uint32_t kRun = 4096;
  std::string run;
  const auto texts = [&]() -> support::Status {
    for (uint32_t first = 0; first < n_symbols; first += kRun) {
      run.clear();
      for (uint32_t s = first; s < std::min(n_symbols, first + kRun); ++s) {
        const Symbol& sym = layer.symbols[s];
        for (const std::string_view part : id_pieces(layer, sym).parts) run.append(part);
        run.append(sym.signature).append(sym.doc).append(sym.test_id);
      }
      if (auto s = put(run); !s) return s;
    }
    return {};
  };
  const auto records = [&]() -> support::Status {
    std::vector<SymbolRec> recs;
    recs.reserve(kRun);
    for (uint32_t first = 0; first < n_symbols; first += kRun) {
      recs.clear();
      for (uint32_t s = first; s < std::min(n_symbols, first + kRun); ++s) {
        const Symbol& sym = layer.symbols[s];
        uint64_t text = p.text_at[s];
        const auto ref_size = [&](size_t size) -> Str {
          if (size == 0) return {0, 0};
          const Str r{static_cast<uint32_t>(text), static_cast<uint32_t>(size)};
          text += size;
          return r;
        };
        const auto ref = [&](std::string_view t) { return ref_size(t.size()); };
        const Str id = ref_size(id_pieces(layer, sym).size());
        const Str signature = ref(sym.signature);
        const Str doc = ref(sym.doc);
        recs.push_back({id, p.kinds[s], signature, doc, ref(sym.test_id), sym.file, sym.parent, sym.start_line,
                        sym.end_line, sym.method ? kMethodFlag : 0});
      }
      if (auto s = put(bytes_of(recs)); !s) return s;
    }
    return {};
  };
  if (auto s = align(); !s) return s;
  p.header.table[kStrings] = {at, p.strings_size};
  if (auto s = put(p.pool.bytes()); !s) return s;
  if (auto s = texts(); !s) return s;
  for (const auto& [id, bytes] :
       {std::pair{kFiles, bytes_of(p.files)}, std::pair{kFileIndex, bytes_of(p.file_index)}}) {
    if (auto s = align(); !s) return s;
    p.header.table[id] = {at, bytes.size()};
    if (auto s = put(bytes); !s) return s;
  }
  if (auto s = align(); !s) return s;
  p.header.table[kSymbols] = {at, uint64_t{n_symbols} * sizeof(SymbolRec)};
  if (auto s = records(); !s) return s;
  for (const auto& [id, bytes] : {std::pair{kIdIndex, bytes_of(p.id_index)},
                                  std::pair{kNames, bytes_of(p.names)},
                                  std::pair{kEdges, bytes_of(p.edges)},
                                  std::pair{kInIndex, bytes_of(p.in_index)},
                                  std::pair{kReads, bytes_of(p.reads)},
                                  std::pair{kGuessed, bytes_of(p.guessed)}}) {
    if (auto s = align(); !s) return s;
    p.header.table[id] = {at, bytes.size()};
    if (auto s = put(bytes); !s) return s;
  }
  if (auto s = align(); !s) return s;
  return put(std::string_view(reinterpret_cast<const char*>(&p.header), sizeof p.header));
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
  prepare(layer, commit, p);
  StringSink sink;
  (void)emit(p, layer, sink);
  return std::move(sink.out);
}

support::Status write(const std::filesystem::path& out_dir, const Layer& layer, std::string_view commit) {
  Prepared p;
  prepare(layer, commit, p);
  if (p.strings_size > UINT32_MAX) return support::Error("the reference layer is too large to store");
  const auto target = out_dir / kFileName;
  return files::replace_file_streamed(target, files::with_extension(target, "refs.tmp-" + std::to_string(::getpid())),
                                      [&](files::Sink& sink) { return emit(p, layer, sink); });
}

// ---- reading ----

struct Refs::Data {
  // Either a mapping of the file or bytes held in memory.
  void* map = nullptr;
  size_t map_size = 0;
  std::string owned;
  const char* base = nullptr;
  size_t size = 0;
  Header header{};
  const char* strings = nullptr;
  uint64_t strings_size = 0;
  const char* files = nullptr;
  uint32_t n_files = 0;
  const char* file_index = nullptr;
  const char* symbols = nullptr;
  uint32_t n_symbols = 0;
  const char* id_index = nullptr;
  const char* names = nullptr;
  uint32_t n_names = 0;
  const char* edges = nullptr;
  uint32_t n_edges = 0;
  const char* in_index = nullptr;
  const char* facts = nullptr;
  uint64_t facts_size = 0;
  const char* reads = nullptr;
  const char* guessed = nullptr;
  uint32_t n_guessed = 0;

  ~Data() {
    if (map != nullptr) ::munmap(map, map_size);
  }
  std::string_view str(Str s) const { return {strings + s.offset, s.length}; }
  FileRec file(uint32_t f) const { return load<FileRec>(files, f); }
  SymbolRec symbol(uint32_t s) const { return load<SymbolRec>(symbols, s); }
  EdgeRec edge(uint32_t e) const { return load<EdgeRec>(edges, e); }
  NameRec name(uint32_t i) const { return load<NameRec>(names, i); }
  uint32_t u32(const char* table, uint32_t i) const { return load<uint32_t>(table, i); }

  support::Status check();
};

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
  facts = at(kFacts);
  facts_size = header.table[kFacts].size;
  files = at(kFiles);
  file_index = at(kFileIndex);
  symbols = at(kSymbols);
  id_index = at(kIdIndex);
  names = at(kNames);
  edges = at(kEdges);
  in_index = at(kInIndex);
  reads = at(kReads);
  guessed = at(kGuessed);
  uint32_t n_reads = 0;
  uint32_t n_file_index = 0;
  uint32_t n_id_index = 0;
  uint32_t n_in_index = 0;
  if (!count(kFiles, sizeof(FileRec), n_files) || !count(kFileIndex, 4, n_file_index) ||
      !count(kSymbols, sizeof(SymbolRec), n_symbols) || !count(kIdIndex, 4, n_id_index) ||
      !count(kNames, sizeof(NameRec), n_names) || !count(kEdges, sizeof(EdgeRec), n_edges) ||
      !count(kInIndex, 4, n_in_index) || !count(kReads, sizeof(FileReads), n_reads) ||
      !count(kGuessed, 4, n_guessed) || n_file_index != n_files || n_id_index != n_symbols ||
      n_in_index != n_edges || n_reads != n_files) {
    return support::Error("sections of the wrong size");
  }
  const auto str_ok = [&](Str s) { return s.offset <= strings_size && s.length <= strings_size - s.offset; };
  if (!str_ok(header.commit)) return support::Error("damaged");
  for (uint32_t f = 0; f < n_files; ++f) {
    const FileRec r = file(f);
    if (!str_ok(r.path) || r.language > static_cast<uint32_t>(code_facts::Language::Php) ||
        (r.symbol != kNone && r.symbol >= n_symbols) || r.symbols_begin > r.symbols_end ||
        r.symbols_end > n_symbols || r.facts_offset > facts_size || r.facts_length > facts_size - r.facts_offset ||
        r.guessed_begin > r.guessed_end || r.guessed_end > n_guessed || u32(file_index, f) >= n_files) {
      return support::Error("a damaged file record");
    }
  }
  for (uint32_t s = 0; s < n_symbols; ++s) {
    const SymbolRec r = symbol(s);
    if (!str_ok(r.id) || !str_ok(r.kind) || !str_ok(r.signature) || !str_ok(r.doc) || !str_ok(r.test_id) ||
        r.file >= n_files || (r.parent != kNone && r.parent >= n_symbols) || u32(id_index, s) >= n_symbols) {
      return support::Error("a damaged symbol record");
    }
  }
  for (uint32_t i = 0; i < n_names; ++i) {
    const NameRec r = name(i);
    if (!str_ok(r.name) || r.symbol >= n_symbols) return support::Error("a damaged name record");
  }
  for (uint32_t e = 0; e < n_edges; ++e) {
    const EdgeRec r = edge(e);
    if (r.from >= n_symbols || r.to >= n_symbols || r.relation > static_cast<uint8_t>(Relation::Overrides) ||
        r.certainty > static_cast<uint8_t>(Certainty::Guess) || r.dispatched > 1 || u32(in_index, e) >= n_edges) {
      return support::Error("a damaged edge record");
    }
  }
  return {};
}

StoredTables::StoredTables(const Refs& refs) : data_(*refs.data_) {}
uint32_t StoredTables::symbol_count() const { return data_.n_symbols; }
uint32_t StoredTables::id_at(uint32_t i) const { return data_.u32(data_.id_index, i); }
uint32_t StoredTables::name_count() const { return data_.n_names; }
NameRec StoredTables::name_at(uint32_t i) const { return data_.name(i); }
uint32_t StoredTables::id_offset(uint32_t s) const { return data_.symbol(s).id.offset; }

Refs::Refs(std::unique_ptr<Data> data) : data_(std::move(data)) {}
Refs::Refs(Refs&&) noexcept = default;
Refs& Refs::operator=(Refs&&) noexcept = default;
Refs::~Refs() = default;

support::Result<Refs> Refs::open(const std::filesystem::path& out_dir) {
  const auto path = out_dir / kFileName;
  struct stat st {};
  auto fd = files::open_regular(path, &st);
  if (!fd) return std::move(fd).error().context(path.string());
  files::Fd owner(*fd);
  auto data = std::make_unique<Data>();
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

std::string_view Refs::commit() const { return data_->str(data_->header.commit); }
uint64_t Refs::settings() const { return data_->header.settings; }
uint32_t Refs::symbol_count() const { return data_->n_symbols; }
uint32_t Refs::file_count() const { return data_->n_files; }

Refs::SymbolView Refs::symbol(uint32_t s) const {
  const SymbolRec r = data_->symbol(s);
  return {data_->str(r.id),     data_->str(r.kind), data_->str(r.signature), data_->str(r.doc), data_->str(r.test_id),
          r.file,               r.parent,           r.start_line,            r.end_line, (r.flags & kMethodFlag) != 0};
}

std::string_view Refs::file_path(uint32_t f) const { return data_->str(data_->file(f).path); }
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
  return {data_->facts + r.facts_offset, static_cast<size_t>(r.facts_length)};
}

FileReads Refs::file_reads(uint32_t f) const { return load<FileReads>(data_->reads, f); }

std::vector<uint32_t> Refs::file_guessed(uint32_t f) const {
  const FileRec r = data_->file(f);
  std::vector<uint32_t> out(r.guessed_end - r.guessed_begin);
  if (!out.empty()) std::memcpy(out.data(), data_->guessed + size_t{r.guessed_begin} * 4, out.size() * 4);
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
  const auto id_at = [&](uint32_t i) { return data_->str(data_->symbol(data_->u32(data_->id_index, i)).id); };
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
  const auto id_at = [&](uint32_t i) { return data_->str(data_->symbol(data_->u32(data_->id_index, i)).id); };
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
std::string_view Refs::name_at(uint32_t i) const { return data_->str(data_->name(i).name); }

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
  const auto [begin, end] = file_symbols(file);
  std::optional<uint32_t> best;
  uint32_t best_span = UINT32_MAX;
  for (uint32_t s = begin; s < end; ++s) {
    const SymbolRec r = data_->symbol(s);
    if (r.start_line <= line && line <= r.end_line && r.end_line - r.start_line <= best_span) {
      // An equal span nested later is the inner one.
      best = s;
      best_span = r.end_line - r.start_line;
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
  const auto rel = static_cast<uint8_t>(r);
  uint32_t i = lower(data_->n_edges, [&](uint32_t e) {
    const EdgeRec x = data_->edge(e);
    return std::pair(x.from, x.relation) < std::pair(s, rel);
  });
  std::vector<EdgeView> result;
  for (; i < data_->n_edges; ++i) {
    const EdgeRec x = data_->edge(i);
    if (x.from != s || x.relation != rel) break;
    result.push_back({x.to, r, static_cast<Certainty>(x.certainty), x.line, x.dispatched != 0});
  }
  return result;
}

std::vector<Refs::EdgeView> Refs::in(uint32_t s, Relation r) const {
  const auto rel = static_cast<uint8_t>(r);
  uint32_t i = lower(data_->n_edges, [&](uint32_t k) {
    const EdgeRec x = data_->edge(data_->u32(data_->in_index, k));
    return std::pair(x.to, x.relation) < std::pair(s, rel);
  });
  std::vector<EdgeView> result;
  for (; i < data_->n_edges; ++i) {
    const EdgeRec x = data_->edge(data_->u32(data_->in_index, i));
    if (x.to != s || x.relation != rel) break;
    result.push_back({x.from, r, static_cast<Certainty>(x.certainty), x.line, x.dispatched != 0});
  }
  return result;
}

uint32_t Refs::out_count(uint32_t s, Relation r) const {
  const auto rel = static_cast<uint8_t>(r);
  const auto key = [&](uint32_t e) {
    const EdgeRec x = data_->edge(e);
    return std::pair(x.from, x.relation);
  };
  const uint32_t a = lower(data_->n_edges, [&](uint32_t e) { return key(e) < std::pair(s, rel); });
  const uint32_t b = lower(data_->n_edges, [&](uint32_t e) { return key(e) <= std::pair(s, rel); });
  return b - a;
}

std::pair<uint32_t, uint32_t> Refs::edge_range(uint32_t begin, uint32_t end) const {
  const uint32_t first = lower(data_->n_edges, [&](uint32_t e) { return data_->edge(e).from < begin; });
  const uint32_t last = lower(data_->n_edges, [&](uint32_t e) { return data_->edge(e).from < end; });
  return {first, std::max(first, last)};
}

Edge Refs::edge(uint32_t e) const {
  const EdgeRec x = data_->edge(e);
  return {x.from, x.to, static_cast<Relation>(x.relation), static_cast<Certainty>(x.certainty), x.line,
          x.dispatched != 0};
}

uint32_t Refs::in_count(uint32_t s, Relation r) const {
  const auto rel = static_cast<uint8_t>(r);
  const auto key = [&](uint32_t k) {
    const EdgeRec x = data_->edge(data_->u32(data_->in_index, k));
    return std::pair(x.to, x.relation);
  };
  const uint32_t a = lower(data_->n_edges, [&](uint32_t k) { return key(k) < std::pair(s, rel); });
  const uint32_t b = lower(data_->n_edges, [&](uint32_t k) { return key(k) <= std::pair(s, rel); });
  return b - a;
}

void ReadNotes::store_in(FileEntry& entry) && {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  entry.reads = reads;
  entry.guessed = std::move(names);
}

}  // namespace code_refs
