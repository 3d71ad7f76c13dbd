// What the code graph learns from Python source: the definitions and imports
// of a file, the calls and local imports of a function, and the calls, base
// classes and local imports of a class.
//
// Each operation runs on one of two back-ends that give the same records:
// the strict Python parser (the default), or tree-sitter, which also reads
// text with syntax errors. With tree_sitter_only the tree-sitter back-end
// runs alone; otherwise a text the Python parser rejects is counted in the
// caller's FallbackNotes, noted on standard error (the first five times,
// then once more to say the rest are suppressed) and read by tree-sitter.
//
// All operations may run on any number of threads at once; each thread
// parses with its own tree-sitter parser.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/code_facts.hpp"
#include "support/error.hpp"

namespace python_syntax {
class Tree;
}

namespace ast {

enum class DefinitionKind { Class, Function };

// A class or function of a file.
struct PyDefinition {
  std::string name;  // dotted qualified name inside the file: "Config.load", "outer.inner"
  std::string code;  // from the def/async/class keyword (decorators excluded) to the definition's end
  uint64_t start_line = 0;  // 1-based line of that keyword
  uint64_t end_line = 0;    // 1-based line of the definition's end
  DefinitionKind kind = DefinitionKind::Function;  // async functions are functions
  bool operator==(const PyDefinition&) const = default;
};

struct PyImportName {
  std::string name;  // as written, possibly dotted; "*" for a wildcard
  std::optional<std::string> alias;
  bool operator==(const PyImportName&) const = default;
};

// One import: a plain import of one module (`import a.b as c`), or one
// from-import statement with its names.
struct PyImport {
  bool is_from = false;
  // Plain import: the module as written (always present). From-import: the
  // module with relative levels resolved to a dotted name; absent when it
  // cannot be resolved or a relative import names none.
  std::optional<std::string> module;
  std::optional<std::string> alias;  // plain import only
  std::vector<PyImportName> names;   // from-import only, in statement order
  bool operator==(const PyImport&) const = default;
};

struct FunctionFacts {
  std::vector<std::string> calls;  // short names called, in collection order, repeats kept
  std::vector<PyImport> imports;   // import statements directly in the body
};

struct ClassFacts {
  std::vector<std::string> calls;  // of the decorators and of __init__ (decorators, parameters, body)
  std::vector<std::string> bases;  // plain-name and attribute bases, reduced to their last name
  std::vector<PyImport> imports;   // directly in the class body, then directly in __init__'s body
};

// The operations of one run (a build, say) that fell back from the Python
// parser to tree-sitter: each is counted, the first five are noted on
// standard error, then one more note says the rest are suppressed. Any
// thread may note.
class FallbackNotes {
 public:
  // Counts one fallback and prints its note, or the suppression note.
  void note(std::string_view operation, std::string_view path, const support::Error& error);
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> count_{0};
};

// path: the file's path as the caller holds it (shown in fallback notes and,
// with root, used to resolve relative imports). root: the repository root.
// notes: where a fallback is noted.

// The definitions of a file, in pre-order (a definition before the ones
// nested in it). Methods named __init__ (and what they hold) are left out.
// Fails only when tree-sitter produces no tree.
support::Result<std::vector<PyDefinition>> analyze_file(bool tree_sitter_only, std::string_view path,
                                                        std::string_view text, FallbackNotes& notes);
// Every import statement of a file at any depth, breadth first.
support::Result<std::vector<PyImport>> find_imports(bool tree_sitter_only, std::string_view path,
                                                    std::string_view root, std::string_view text,
                                                    FallbackNotes& notes);
// The facts of the first function named name in code (empty when none).
FunctionFacts analyze_invokes(bool tree_sitter_only, std::string_view code, std::string_view name,
                              std::string_view path, std::string_view root, FallbackNotes& notes);
// The facts of the first class named name in code (empty when none).
ClassFacts analyze_init(bool tree_sitter_only, std::string_view code, std::string_view name, std::string_view path,
                        std::string_view root, FallbackNotes& notes);

// The graph build's forms of the operations above: the same results, but a
// file is parsed once for its definitions, its imports and the facts of
// each definition, and the Python parser's error (which made the
// operation fall back) is handed back instead of noted, so that the build
// can note fallbacks in a fixed order whatever thread did the work.
struct DefinitionAnalysis {
  FunctionFacts function;  // of a function
  ClassFacts cls;          // of a class
  std::optional<support::Error> parser_error;
};
struct Wanted {
  bool definitions = true;
  bool imports = true;
  bool facts = false;  // needs definitions
  bool code_facts = false;  // the file's code facts (graph/code_facts.hpp); needs definitions
};
struct FileAnalysis {
  support::Result<std::vector<PyDefinition>> definitions = std::vector<PyDefinition>{};
  support::Result<std::vector<PyImport>> imports = std::vector<PyImport>{};
  std::optional<support::Error> parser_error;  // both operations fell back
  // With Wanted::facts, one entry per definition: what analyze_invokes or
  // analyze_init would give for the definition's own text (its `code`),
  // when the file's tree tells that without parsing the text again;
  // nullopt when it does not (a tree-sitter tree with syntax errors).
  std::vector<std::optional<DefinitionAnalysis>> facts;
  // With Wanted::code_facts and definitions read: the file's code facts, its
  // path left empty for the caller to set; from the definitions alone when
  // the Python parser rejected the text.
  std::optional<code_facts::Facts> code_facts;
};
FileAnalysis analyze_source(bool tree_sitter_only, std::string_view path, std::string_view root,
                            std::string_view text, Wanted wanted = {});
DefinitionAnalysis analyze_definition(bool tree_sitter_only, bool is_function, std::string_view code,
                                      std::string_view name, std::string_view path, std::string_view root);

// The dotted module a from-import with `level` leading dots (at least 1)
// names, seen from path under root: level 1 is path's package. Absent when
// path is not under root, or when level goes past the top and no module is
// given (a given module is then returned as it is).
std::optional<std::string> resolve_relative_import(std::string_view path, std::string_view root, uint32_t level,
                                                   std::optional<std::string_view> module);

// The path below root, compared by whole components ("/r/" is a prefix of
// "/r/a.py", "/r" is not one of "/rx/a.py"); empty when path is root.
std::optional<std::string_view> path_below(std::string_view path, std::string_view root);

// ---- the Python-parser back-end ----

// The module's syntax tree, or "ruff: " and the parser's description of
// the syntax error. The tree refers into text.
support::Result<python_syntax::Tree> parse_python_module(std::string_view text);
std::vector<PyDefinition> py_definitions(const python_syntax::Tree& tree, std::string_view text);
// The definitions with the facts of each (see FileAnalysis::facts).
std::vector<PyDefinition> py_definitions(const python_syntax::Tree& tree, std::string_view text, std::string_view path,
                                         std::string_view root, std::vector<std::optional<DefinitionAnalysis>>& facts);
std::vector<PyImport> py_imports(const python_syntax::Tree& tree, std::string_view path, std::string_view root);
FunctionFacts py_function_facts(const python_syntax::Tree& tree, std::string_view name, std::string_view path,
                                std::string_view root);
ClassFacts py_class_facts(const python_syntax::Tree& tree, std::string_view name, std::string_view path,
                          std::string_view root);

// ---- the tree-sitter back-end ----

support::Result<std::vector<PyDefinition>> ts_analyze_file(std::string_view text);
// Whether tree-sitter had to recover from syntax errors in the text.
bool ts_has_syntax_errors(std::string_view text);
// One parse for both file operations (the parts not wanted stay empty).
FileAnalysis ts_analyze_source(std::string_view path, std::string_view root, std::string_view text, Wanted wanted);
support::Result<std::vector<PyImport>> ts_find_imports(std::string_view path, std::string_view root,
                                                       std::string_view text);
FunctionFacts ts_analyze_invokes(std::string_view code, std::string_view name, std::string_view path,
                                 std::string_view root);
ClassFacts ts_analyze_init(std::string_view code, std::string_view name, std::string_view path,
                           std::string_view root);

}  // namespace ast
