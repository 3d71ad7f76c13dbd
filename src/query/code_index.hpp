// The facts the query engine's questions read, behind one small interface:
// symbols by id, by name or at a line; the links between them (calls,
// inheritance, imports), each saying how certain it is; the tests that
// reach a symbol; flows and communities by file. The questions
// (name_resolution, reach, changes) know nothing else of an index.
// refs_index.hpp implements it on the index's reference layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace query {

// A symbol of one index: valid while that index lives, meaningless to another.
using SymbolRef = uint32_t;

enum class SymbolKind : uint8_t { file, class_, function, other };

// How a link was found.
enum class Certainty : uint8_t {
  resolved,  // the code names this target: an import, a call resolved as the language resolves it
  override,  // reached through a base class's method that this one overrides
  guess,     // a name matched, nothing more: the target may be another of that name
};
std::string_view certainty_name(Certainty c);

enum class Relation : uint8_t { invokes, inherits, imports };
std::string_view relation_name(Relation r);

struct SymbolInfo {
  std::string_view id;  // "pkg/b.py:Order.total", "pkg/b.py" for a file
  SymbolKind kind = SymbolKind::other;
  std::string_view kind_name;  // as answers show it: "file", "class", "function", "struct", "interface", ...
  std::string_view file;
  uint64_t start_line = 1;  // 1 for a file
  uint64_t end_line = 1;
};

// A test that runs a symbol: the id its runner takes
// ("tests/test_utils.py::TestSuperLen::test_io"), and how many calls away it
// is (1: it calls the symbol itself); the command that runs it where its
// ecosystem has one runner ("go test ./pkg -run '^TestX$'"), else "".
struct TestLink {
  SymbolRef symbol = 0;
  std::string_view id;
  uint32_t depth = 1;
  std::string run;
};

// One link from a symbol to another, in the direction asked.
struct Link {
  SymbolRef symbol = 0;  // the other end
  Relation relation = Relation::invokes;
  Certainty certainty = Certainty::guess;
  double confidence = 0.5;      // a weight for ordering among equals
  std::vector<uint64_t> lines;  // the call sites in the caller's file, when known
};

struct SignatureAndDoc {
  std::string_view signature;  // the definition's first line
  std::string_view doc;        // its docstring's first line; empty when it has none
};

class CodeIndex {
 public:
  virtual ~CodeIndex() = default;

  // The file, class or function with this id.
  virtual std::optional<SymbolRef> find(std::string_view id) const = 0;
  // The classes and functions whose qualified name, or a dotted tail of it,
  // is name ("Order.total" and "total" both name pkg/b.py:Order.total).
  virtual std::vector<SymbolRef> named(std::string_view name) const = 0;
  // Every name and tail `named` knows, each once, for "closest names".
  virtual std::vector<std::string_view> all_names() const = 0;
  // The classes and functions whose name, qualified name or id starts with
  // prefix, at most limit of them (exact names not excluded).
  virtual std::vector<SymbolRef> starting_with(std::string_view prefix, size_t limit) const = 0;
  // The innermost class or function of file holding line.
  virtual std::optional<SymbolRef> innermost_at(std::string_view file, uint64_t line) const = 0;
  // The classes and functions defined in file, outermost first.
  virtual std::vector<SymbolRef> definitions_of(std::string_view file) const = 0;

  virtual SymbolInfo info(SymbolRef s) const = 0;
  virtual SignatureAndDoc signature_and_doc(SymbolRef s) const = 0;

  // What links to s (incoming: callers, subclasses, importers) or what s
  // links to (outgoing: callees, bases, imports), for the relations asked.
  virtual std::vector<Link> links(SymbolRef s, bool incoming, std::initializer_list<Relation> relations) const = 0;

  // The tests that run any of the seeds, through calls that are not
  // guesses, nearest first (then by id); at most max of them.
  virtual std::vector<TestLink> tests_of(const std::vector<SymbolRef>& seeds, size_t max) const = 0;
  // Whether s is a test a runner collects.
  virtual bool is_test(SymbolRef s) const = 0;
  // The execution flows through file, and its community's label.
  virtual std::vector<std::string> flows_of(std::string_view file) const = 0;
  virtual std::optional<std::string> community_of(std::string_view file) const = 0;
  // Whether the index holds file at all.
  virtual bool has_file(std::string_view file) const = 0;
  // The commit the index describes.
  virtual std::optional<std::string> commit() const = 0;
};

}  // namespace query
