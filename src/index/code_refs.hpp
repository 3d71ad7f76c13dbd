// The reference layer of an index directory (kg.refs): every definition of
// the repository as a symbol (a file's top level, each class and function,
// `__init__` and nested functions included) and which symbol each call, base
// class and import reaches, with how sure that is; beside them, the code
// facts of every file (graph/code_facts.hpp) it was resolved from, so that
// the next build reads again only the files that changed.
//
// The stored graph (kg.graph.json) matches calls to definitions by name; the
// layer resolves each call as the language does, and is what the query
// tools answer from. A reader maps the file and finds what it asks by
// binary search: the cost of a question follows the size of its answer,
// not of the repository.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/code_facts.hpp"
#include "support/error.hpp"

namespace code_refs {

inline constexpr std::string_view kFileName = "kg.refs";
inline constexpr uint32_t kNone = UINT32_MAX;

enum class Certainty : uint8_t {
  Resolved,  // the language's rules say the call reaches this definition
  Override,  // it reaches a definition this one overrides, on an object that may be of this class
  Guess,     // only the name matches: the receiver could not be resolved
};
std::string_view certainty_name(Certainty c);  // "resolved", "override", "guess"

enum class Relation : uint8_t {
  Calls,      // from the calling symbol to the called one
  Inherits,   // from a class to its base class
  Imports,    // from a file to a file it imports
  Overrides,  // from a method to the method of a base class it overrides
};

// A symbol as the resolvers make it. Its views point into the facts the
// layer holds (decoded, or their bytes once encode_facts ran), into a
// stored layer it was brought up to date from, or at literals. Its id is
// its file's path, then, but for a file's top level, ":" and its qualified
// name ("pkg/a.py:Session.get"; symbol_id): a large tree has hundreds of
// thousands of symbols, and their ids are not kept a second time.
struct Symbol {
  std::string_view qualified;  // "Session.get"; empty for a file's top level
  std::string_view kind;   // "file", "class", "function", or a language's own ("struct", "interface", ...)
  uint32_t file = 0;       // its file, an index into Layer::files
  uint32_t parent = kNone;  // the enclosing symbol; kNone for a file
  uint32_t start_line = 1;
  uint32_t end_line = 1;
  std::string_view signature;
  std::string_view doc;
  std::string test_id;  // the id a test runner takes ("tests/t.py::TestX::test_y"); "" when not a test
  bool method = false;  // a function right in a class is this symbol (the resolvers' table of methods)
  bool top = false;     // a file's top level: its id is the path alone
};

struct Edge {
  uint32_t from = 0;
  uint32_t to = 0;
  Relation relation = Relation::Calls;
  Certainty certainty = Certainty::Resolved;
  uint32_t line = 0;  // where in `from`'s file (a call's line); 0 when it has none
  // A call through an object that may be of a subclass: a method that
  // overrides `to` may run instead (it is reached through the override).
  bool dispatched = false;
  bool operator==(const Edge&) const = default;
};

// The files a file's resolution read, as bits of a fixed set: each path
// has two bits of its own. A file both of whose bits are set may have been
// read (another path may have the same two bits, rarely: a few files in a
// thousand where a resolution reads tens of files), one with a bit clear
// was not.
struct FileReads {
  static constexpr uint32_t kBits = 1024;
  struct Key {
    uint16_t first = 0;
    uint16_t second = 0;
  };
  std::array<uint64_t, kBits / 64> bits{};
  static Key key_of(std::string_view path);
  void set(Key k) {
    set_bit(k.first);
    set_bit(k.second);
  }
  bool has(Key k) const { return has_bit(k.first) && has_bit(k.second); }
  void set_bit(uint32_t bit) { bits[bit / 64] |= uint64_t{1} << (bit % 64); }
  bool has_bit(uint32_t bit) const { return (bits[bit / 64] >> (bit % 64) & 1) != 0; }
  void add(const FileReads& other) {
    for (size_t i = 0; i < bits.size(); ++i) bits[i] |= other.bits[i];
  }
  bool operator==(const FileReads&) const = default;
};
// A name's key among the names a file looked up (FileEntry::guessed); two
// names may share one.
uint32_t name_key(std::string_view name);

struct FileEntry {
  std::string path;
  code_facts::Language language = code_facts::Language::Python;
  uint32_t symbol = kNone;  // its top-level symbol
  // Its code facts: as a layer stored them before (their bytes, which
  // whoever made the entry keeps alive until the layer is written), or as
  // made now (encoded as the layer is written).
  std::string_view stored_facts;
  const code_facts::Facts* facts = nullptr;
  // What its resolution depended on beyond its own facts (a resolver that
  // notes none leaves them empty): the files it read, and the keys of the
  // method names it looked up among every file's (sorted).
  FileReads reads;
  std::vector<uint32_t> guessed;
};

// What a file's resolution read beyond its own facts, as a resolver notes
// it: the files whose facts it read, and the keys of the names it looked up
// in the tables every file adds to.
struct ReadNotes {
  FileReads reads;
  std::vector<uint32_t> names;
  void add(const ReadNotes& other) {
    reads.add(other.reads);
    names.insert(names.end(), other.names.begin(), other.names.end());
  }
  // Into the file's entry, the names sorted and each once.
  void store_in(FileEntry& entry) &&;
};

class Refs;

// What the resolvers make for the whole repository.
struct Layer {
  uint64_t settings = 0;  // a digest of the project's settings the resolvers read
  std::vector<code_facts::Facts> facts;  // what the entries and symbols point into
  std::vector<std::string> encoded_facts;  // the same, encoded (encode_facts), by file
  std::vector<FileEntry> files;
  std::vector<Symbol> symbols;  // a file's symbols one after another, in line order, its top level first
  std::vector<Edge> edges;
  // A stored layer this one was brought up to date from (kept alive until
  // the layer is written), and by file whether its symbols are the stored
  // file's, in the same order: the tables sorted by name then keep the
  // stored order of those, and only the other files' symbols are sorted in.
  const Refs* base = nullptr;
  std::vector<uint8_t> same_ids;
  // By file, whether everything stored of it is as in `base` (its facts,
  // symbols, edges, test marks and notes, and the place in its file of
  // each symbol its edges reach): its stored bytes are then copied.
  std::vector<uint8_t> same_section;
};

// Encodes the facts the layer holds decoded, each file's into bytes it
// keeps as that file's stored facts, points the symbols' texts into those
// bytes and lets the decoded facts go: what is left until the layer is
// written takes about half the memory, and the writer encodes nothing.
void encode_facts(Layer& layer);

// A symbol's id: "pkg/a.py:Session.get", or its file's path for a file's
// top level.
std::string symbol_id(const Layer& layer, uint32_t symbol);

// The stored form's bytes; `commit`: the commit the build read (empty: none).
std::string serialize(const Layer& layer, std::string_view commit);
// Writes kg.refs into out_dir, replacing it whole.
support::Status write(const std::filesystem::path& out_dir, const Layer& layer, std::string_view commit);

// A stored layer, mapped. Everything it hands out lives as long as it.
class Refs {
 public:
  // The layer of out_dir; an error when it is missing, of another format, or
  // damaged (every index is checked on opening: nothing it hands out can
  // point outside the file).
  static support::Result<Refs> open(const std::filesystem::path& out_dir);
  static support::Result<Refs> from_bytes(std::string bytes);  // for tests

  Refs(Refs&&) noexcept;
  Refs& operator=(Refs&&) noexcept;
  ~Refs();

  struct SymbolView {
    std::string_view id, kind, signature, doc, test_id;
    uint32_t file, parent, start_line, end_line;
    bool method;
  };
  struct EdgeView {
    uint32_t other;  // the symbol at the other end
    Relation relation;
    Certainty certainty;
    uint32_t line;  // in the calling (from) symbol's file
    bool dispatched;
  };

  std::string_view commit() const;
  uint64_t settings() const;
  uint32_t symbol_count() const;
  uint32_t file_count() const;
  SymbolView symbol(uint32_t s) const;
  std::string_view file_path(uint32_t f) const;
  code_facts::Language file_language(uint32_t f) const;
  uint32_t file_symbol(uint32_t f) const;  // the file's top level
  // The symbols of a file, in line order, its top level first.
  std::pair<uint32_t, uint32_t> file_symbols(uint32_t f) const;  // [begin, end)
  std::string_view file_facts(uint32_t f) const;
  FileReads file_reads(uint32_t f) const;
  std::vector<uint32_t> file_guessed(uint32_t f) const;

  std::optional<uint32_t> find_file(std::string_view path) const;
  std::optional<uint32_t> find_id(std::string_view id) const;
  // The symbols whose id starts with prefix, in id order; at most max.
  std::vector<uint32_t> ids_from(std::string_view prefix, size_t max) const;
  // The symbols whose qualified name or one of its dotted tails is `name`
  // ("Session.get" and "get" both give requests/sessions.py:Session.get).
  std::vector<uint32_t> named(std::string_view name) const;
  // Each name of that table once, in order, from `from` on; at most max.
  std::vector<std::string_view> names_from(std::string_view from, size_t max) const;
  uint32_t name_count() const;
  std::string_view name_at(uint32_t i) const;
  // The innermost symbol of a file holding a line (its top level when no
  // definition does).
  std::optional<uint32_t> at_line(uint32_t file, uint32_t line) const;

  // Edges leaving a symbol (it calls, inherits from, imports, overrides the
  // other end) and reaching it, of one relation, ordered by the other end.
  std::vector<EdgeView> out(uint32_t s, Relation r) const;
  std::vector<EdgeView> in(uint32_t s, Relation r) const;
  // Counts of the same, without making the lists.
  uint32_t out_count(uint32_t s, Relation r) const;
  // Every edge leaving the symbols [begin, end), of every relation: the
  // positions [first, last) of the stored edges; and the edge at a position.
  std::pair<uint32_t, uint32_t> edge_range(uint32_t begin, uint32_t end) const;
  Edge edge(uint32_t e) const;
  // A file's symbols (file_symbols) and the edges leaving them, in stored
  // order: what symbol() and edge() give, read a file at a time.
  std::vector<SymbolView> symbols_of(uint32_t f) const;
  std::vector<Edge> edges_of(uint32_t f) const;
  uint32_t in_count(uint32_t s, Relation r) const;

 private:
  struct Data;
  friend class StoredTables;  // the writer reads the stored tables an update keeps
  explicit Refs(std::unique_ptr<Data> data);
  std::unique_ptr<Data> data_;
};

// The dotted tails a qualified name is found by: "A.b.c" gives "A.b.c",
// "b.c", "c".
std::vector<std::string_view> name_tails(std::string_view qualified);

}  // namespace code_refs
