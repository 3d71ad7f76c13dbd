/*
 * Resolves the calls, base classes, overrides, imports and test functions of Python files into
 * edges of the code_refs layer. resolve names every file by its path, builds the module and
 * package maps and a table of every method by name, then resolves the files in runs of
 * kFilesPerRun on the TBB pool, each run by one Evaluator. The Evaluator works out what an
 * expression may be as up to four Values: it looks names up scope by scope through the sorted
 * Entry tables that Index::load builds once per file, and follows imports, attributes, calls,
 * annotations and C3 method orders. Every result is memoized together with the set of files read
 * to reach it, so each file's layer entry records which files its resolution depended on. Results
 * cut short by a cycle or the depth limit are kept for the current file only.
 */
#include "index/python_resolver.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "index/code_layer.hpp"
#include "support/files.hpp"
#include "support/regex.hpp"

namespace python_resolver {

namespace fs = std::filesystem;
using code_facts::Binding;
using code_facts::BindingKind;
using code_facts::Expr;
using code_facts::ExprKind;
using code_facts::Facts;
using code_facts::ImportKind;
using code_facts::ScopeKind;
using code_refs::Certainty;
using code_refs::Edge;
using code_refs::kNone;
using code_refs::Relation;

namespace {

// ---- Python's own names ----

// Every name of the builtins module that a program calls or names.
const std::unordered_set<std::string_view>& builtin_names() {
  // A function-local static, built once on first use even when many threads call it at once; its
  // views point at string literals and live as long as the program.
  static const std::unordered_set<std::string_view> names = {
      "abs", "aiter", "all", "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes",
      "callable", "chr", "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir",
      "divmod", "enumerate", "eval", "exec", "exit", "filter", "float", "format", "frozenset", "getattr",
      "globals", "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter",
      "len", "license", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct", "open",
      "ord", "pow", "print", "property", "quit", "range", "repr", "reversed", "round", "set", "setattr",
      "slice", "sorted", "staticmethod", "str", "sum", "super", "tuple", "type", "vars", "zip", "__import__",
      "__build_class__", "__debug__", "__doc__", "__name__", "__file__", "__spec__", "__loader__",
      "__package__", "__builtins__", "NotImplemented", "Ellipsis", "BaseException", "BaseExceptionGroup",
      "Exception", "ExceptionGroup", "ArithmeticError", "AssertionError", "AttributeError", "BlockingIOError",
      "BrokenPipeError", "BufferError", "ChildProcessError", "ConnectionAbortedError", "ConnectionError",
      "ConnectionRefusedError", "ConnectionResetError", "EOFError", "EncodingWarning", "EnvironmentError",
      "FileExistsError", "FileNotFoundError", "FloatingPointError", "GeneratorExit", "IOError", "ImportError",
      "IndentationError", "IndexError", "InterruptedError", "IsADirectoryError", "KeyError",
      "KeyboardInterrupt", "LookupError", "MemoryError", "ModuleNotFoundError", "NameError",
      "NotADirectoryError", "NotImplementedError", "OSError", "OverflowError", "PermissionError",
      "ProcessLookupError", "RecursionError", "ReferenceError", "RuntimeError", "StopAsyncIteration",
      "StopIteration", "SyntaxError", "SystemError", "SystemExit", "TabError", "TimeoutError", "TypeError",
      "UnboundLocalError", "UnicodeDecodeError", "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError",
      "ValueError", "ZeroDivisionError", "Warning", "UserWarning", "DeprecationWarning",
      "PendingDeprecationWarning", "SyntaxWarning", "RuntimeWarning", "FutureWarning", "ImportWarning",
      "UnicodeWarning", "BytesWarning", "ResourceWarning", "WindowsError"};
  return names;
}

// What calling a builtin gives, when it is a value of a builtin type.
std::string_view builtin_result(std::string_view name) {
  // Keys are builtins whose result has a fixed type; a value may be a name that is no real builtin
  // type, such as "number" or "file". The value "None" is turned into a None value by result()
  // rather than a builtin instance.
  static const std::unordered_map<std::string_view, std::string_view> results = {
      {"bool", "bool"},       {"bytearray", "bytearray"}, {"bytes", "bytes"},     {"complex", "complex"},
      {"dict", "dict"},       {"float", "float"},         {"frozenset", "frozenset"}, {"int", "int"},
      {"list", "list"},       {"memoryview", "memoryview"}, {"object", "object"}, {"range", "range"},
      {"set", "set"},         {"slice", "slice"},         {"str", "str"},         {"tuple", "tuple"},
      {"sorted", "list"},     {"len", "int"},             {"hash", "int"},        {"id", "int"},
      {"ord", "int"},         {"repr", "str"},            {"chr", "str"},         {"format", "str"},
      {"hex", "str"},         {"oct", "str"},             {"bin", "str"},         {"ascii", "str"},
      {"input", "str"},       {"open", "file"},           {"enumerate", "enumerate"}, {"zip", "zip"},
      {"map", "map"},         {"filter", "filter"},       {"reversed", "reversed"}, {"abs", "number"},
      {"sum", "number"},      {"round", "number"},        {"divmod", "tuple"},    {"dir", "list"},
      {"vars", "dict"},       {"globals", "dict"},        {"locals", "dict"},     {"isinstance", "bool"},
      {"issubclass", "bool"}, {"hasattr", "bool"},        {"callable", "bool"},   {"all", "bool"},
      {"any", "bool"},        {"print", "None"}};
  const auto it = results.find(name);
  if (it != results.end()) return it->second;
  // Exception classes missing from the map: calling one makes an instance of itself, so the name
  // is its own result, e.g. "ValueError" gives "ValueError", and "SystemExit" is caught by its
  // Exit suffix.
  if (name.ends_with("Error") || name.ends_with("Exception") || name.ends_with("Warning") ||
      name.ends_with("Exit") || name == "StopIteration" || name == "KeyboardInterrupt" || name == "GeneratorExit") {
    return name;
  }
  // Empty means no known result type; result() then gives unknown for super and getattr and
  // outside for every other builtin.
  return {};
}

// Method names of the builtin types (str, bytes, list, dict, set, files,
// numbers): a call of one of these on a receiver nobody can tell is most
// likely that builtin method, so it is never guessed to be the
// repository's method of the same name.
const std::unordered_set<std::string_view>& builtin_method_names() {
  // Consulted only in resolve's guessing step, where a call's receiver evaluates to nothing known.
  static const std::unordered_set<std::string_view> names = {
      "append", "extend", "insert", "remove", "pop", "clear", "index", "count", "sort", "reverse", "copy",
      "get", "items", "keys", "values", "update", "setdefault", "popitem", "fromkeys", "add", "discard",
      "union", "intersection", "difference", "symmetric_difference", "issubset", "issuperset", "isdisjoint",
      "join", "split", "rsplit", "splitlines", "strip", "lstrip", "rstrip", "replace", "find", "rfind",
      "rindex", "startswith", "endswith", "lower", "upper", "title", "capitalize", "casefold", "swapcase",
      "center", "ljust", "rjust", "zfill", "format", "format_map", "encode", "decode", "partition",
      "rpartition", "expandtabs", "translate", "maketrans", "isalnum", "isalpha", "isascii", "isdecimal",
      "isdigit", "isidentifier", "islower", "isnumeric", "isprintable", "isspace", "istitle", "isupper",
      "removeprefix", "removesuffix", "hex", "fromhex", "read", "readline", "readlines", "write",
      "writelines", "close", "flush", "seek", "tell", "truncate", "fileno", "isatty", "readable", "writable",
      "seekable", "bit_length", "to_bytes", "from_bytes", "is_integer", "conjugate", "send", "throw",
      "tobytes", "tolist", "cast", "release"};
  return names;
}

// The typing forms whose subscript names the type within.
enum class TypingForm { None, Union, First, TypeOf, Items };
// Examples by form: List[Foo] is Items (a container of Foo), Optional[Foo] and Union[A, B] are
// Union (each argument), Annotated[Foo, x] is First (only Foo), Type[Foo] is TypeOf (the class Foo
// itself); any other name gives None and type_value reads the subscripted base as the type.
TypingForm typing_form(std::string_view name) {
  static const std::unordered_set<std::string_view> containers = {
      "List", "list", "Sequence", "MutableSequence", "Iterable", "Iterator", "Collection", "Set", "set",
      "FrozenSet", "frozenset", "AbstractSet", "MutableSet", "Deque", "deque", "Generator", "AsyncIterator",
      "AsyncIterable", "AsyncGenerator", "Reversible", "Container"};
  if (containers.contains(name)) return TypingForm::Items;
  if (name == "Optional" || name == "Union") return TypingForm::Union;
  if (name == "Annotated" || name == "Final" || name == "ClassVar" || name == "Required" ||
      name == "NotRequired" || name == "ReadOnly") {
    return TypingForm::First;
  }
  if (name == "Type" || name == "type") return TypingForm::TypeOf;
  return TypingForm::None;
}

// ---- conventions ----

bool glob_match(std::string_view s, std::string_view p) {
  // Matches all of s against p, where ? matches one character and * any run, including none; every
  // other character, [ too, matches only itself. On a mismatch it backtracks to the most recent
  // star only. E.g. "test_a.py" against "test_*.py": the star first takes nothing, '.' fails on
  // 'a', the star takes 'a', and the rest matches.
  size_t si = 0;
  size_t pi = 0;
  size_t star = std::string_view::npos;
  size_t mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++si;
      ++pi;
    } else if (pi < p.size() && p[pi] == '*') {
      // Remember the star and where in s its run began, so a later mismatch can lengthen that run
      // by one.
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      // Let the last star swallow one more character of s and retry the pattern just after the
      // star.
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// ---- values ----

struct Value {
  enum Kind : uint8_t {
    Unknown,          // nothing is known
    Outside,          // something outside the repository (name: its dotted name when known)
    None,             // None
    Module,           // a: the file
    Package,          // a: the package (a folder without __init__.py)
    Class,            // a: the class symbol
    Instance,         // a: its class symbol
    Items,            // a container whose items are instances of class a
    Function,         // a: the function symbol
    Bound,            // a: the method symbol, b: the receiver's class
    Super,            // a: the class super() was called in
    Builtin,          // name: a builtin (a function or type)
    BuiltinInstance,  // name: a value of a builtin type
  };
  Kind kind = Unknown;
  // Class, Instance, Bound, Function of a class: the class is this very
  // class, not possibly a subclass (a class named, an object it made). A
  // call reaches a method overriding its target only when it is not exact.
  bool exact = false;
  uint32_t a = 0;
  uint32_t b = 0;
  // Points into the static builtin tables, a file's facts or Evaluator::names_; a Value owns no
  // text.
  std::string_view name;
  Value() = default;
  Value(Kind k, uint32_t first = 0, uint32_t second = 0, std::string_view n = {})  // NOLINT: braces make values
      : kind(k), a(first), b(second), name(n) {}
  // The constructor leaves exact false; this sets it.
  static Value of_class(Kind k, uint32_t cls, bool is_exact) {
    Value v(k, cls);
    v.exact = is_exact;
    return v;
  }
  // Compares every field, exact included, so Values::add keeps an exact and an inexact value of
  // the same class as two values.
  bool operator==(const Value&) const = default;
};

// A Values holds at most this many; later distinct values are dropped, not merged, so the first
// ones found win.
constexpr size_t kMaxValues = 4;
// Results a thread keeps across files, at most.
constexpr size_t kMaxLasting = 1 << 15;
// Deepest nesting of results being worked out at once; a Guard past it fails and marks every open
// frame cut.
constexpr int kMaxDepth = 24;
// Files resolved in a row by one evaluator.
constexpr size_t kFilesPerRun = 16;

// A few values, held inline: they are made and copied by the million.
struct Values {
  // A fixed array and a count. push_back checks no bound, so it is reached through Values::add,
  // which stops at kMaxValues, or on an empty Items by Values::of.
  struct Items {
    std::array<Value, kMaxValues> v;
    uint8_t n = 0;
    const Value* begin() const { return v.data(); }
    const Value* end() const { return v.data() + n; }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    void push_back(const Value& x) { v[n++] = x; }
  } items;
  // Keeps the first kMaxValues distinct values in the order they arrive: adding A, B, A, C, D, E
  // keeps A, B, C, D.
  void add(const Value& v) {
    if (items.size() >= kMaxValues) return;
    if (std::find(items.begin(), items.end(), v) == items.end()) items.push_back(v);
  }
  void add(const Values& vs) {
    for (const Value& v : vs.items) add(v);
  }
  bool empty() const { return items.empty(); }
  // Found something other than "nothing is known".
  bool known() const {
    return std::any_of(items.begin(), items.end(), [](const Value& v) { return v.kind != Value::Unknown; });
  }
  static Values of(Value v) {
    Values out;
    out.items.push_back(v);
    return out;
  }
};

Value unknown() { return {}; }
// An empty name means the outside thing has no known dotted name.
Value outside(std::string_view name = {}) { return {Value::Outside, 0, 0, name}; }

// ---- the repository's tables ----

// A name a scope binds. Every file's entries are held at once, so an entry
// is small: its name a text of the file's string table, its scope told by
// where it lies (FileData::scope_entries).
struct Entry {
  // An offset and size in the file's string table, read through Facts::str.
  code_facts::Str name;
  // Packed with the 3-bit kind into one 32-bit word, so a scope, binding or import index must fit
  // in 29 bits.
  uint32_t index : 29;  // the scope, binding or import
  // Child: a class or function scope defined here; Bind: a name binding; Imp: an import; Global
  // and Nonlocal: declarations that send a lookup of the name elsewhere.
  enum Kind : uint8_t { Child, Bind, Imp, Global, Nonlocal } kind : 3;
};
static_assert(sizeof(Entry) == 12, "an entry per name a file binds, held for every file at once");

// An attribute assigned on a method's receiver, as in self.x = ...: its name and the file and
// binding whose value it takes.
struct AttrBinding {
  std::string_view name;
  uint32_t file;
  uint32_t binding;
};

// A file as the resolver knows it: its name at once, the tables made of its
// facts once it is first read (Index::load).
struct FileData {
  // The resolved file this wraps; its facts may be null until Index::load asks load_facts for
  // them.
  const code_layer::ResolvedFile* in = nullptr;
  // Null until Index::load has run for the file.
  const Facts* facts = nullptr;
  code_refs::FileReads::Key read_key;  // its bits in the files another file's resolution read
  // The file's symbols are numbered in a row starting here; method_table scans forward from it.
  uint32_t top = kNone;   // its top-level symbol
  // The attributes its classes' methods assign on their receiver: class
  // symbol -> sorted by name.
  std::unordered_map<uint32_t, std::vector<AttrBinding>> instance_attrs;
  std::string module;   // dotted below the root: "pkg.a"; a package's __init__: "pkg"
  std::string package;  // the package relative imports start from
  // Set by name_file for __init__.py, whose module and package are then both its folder.
  bool is_init = false;
  std::vector<Entry> entries;            // by scope, then name
  std::vector<uint32_t> scope_entries;   // by scope: where its entries begin (one more: the end)
  // Indexes into the file's imports.
  std::vector<uint32_t> stars;           // star imports at module level
  std::vector<std::string> roots;        // dotted prefixes absolute imports are tried under, in order
  std::vector<uint32_t> self_param;      // by scope: the binding of a method's receiver parameter
  // The layer symbol of one of this file's scopes.
  uint32_t symbol(uint32_t scope) const { return in->scope_symbol[scope]; }
};

// Where a symbol is defined. file stays kNone until the defining file is loaded, so place() finds
// a symbol only after that.
struct SymbolPlace {
  uint32_t file = kNone;  // in Index::files
  uint32_t scope = 0;
};

// The tables every evaluator thread shares. After resolve fills them, only load writes to them,
// each file at most once under its own once_flag.
struct Index {
  std::vector<FileData> files;
  // Dotted module name to index in files; a file with an empty module name, a top-level
  // __init__.py, is left out.
  std::unordered_map<std::string, uint32_t> modules;  // dotted -> file
  std::unordered_map<std::string, uint32_t> packages;  // dotted folder -> package id
  // Dotted folder names, indexed by the ids in packages.
  std::vector<std::string> package_names;
  std::vector<SymbolPlace> places;  // by symbol
  // Every file's methods: (name, symbol), sorted.
  std::vector<std::pair<std::string_view, uint32_t>> methods;
  TestConventions tests;
  // The dotted folders that hold an __init__.py, and the package folders
  // the project declares, dotted: where a file's absolute imports start
  // (FileData::roots, made as the file is loaded).
  std::unordered_set<std::string> init_dirs;
  std::vector<std::string> package_roots;
  // Reads a file's facts and makes its tables, once; until then its facts
  // may be left to `load_facts`.
  std::unique_ptr<std::once_flag[]> loaded;
  // Takes an index into files and brings that file's facts into memory.
  std::function<void(uint32_t)> load_facts;
  void load(uint32_t file);

  // Null for a symbol out of range or one whose file has not been loaded yet.
  const SymbolPlace* place(uint32_t symbol) const {
    return symbol < places.size() && places[symbol].file != kNone ? &places[symbol] : nullptr;
  }
  // The methods of that name, by symbol.
  std::span<const std::pair<std::string_view, uint32_t>> methods_named(std::string_view name) const {
    const auto [lo, hi] = std::equal_range(methods.begin(), methods.end(), std::pair(name, uint32_t{0}),
                                           [](const auto& a, const auto& b) { return a.first < b.first; });
    return {methods.data() + (lo - methods.begin()), static_cast<size_t>(hi - lo)};
  }
};

// E.g. "pkg/sub/mod.py" gives "pkg.sub.mod"; a path without .py keeps its whole text, dots added.
std::string dotted_of_path(std::string_view path) {
  std::string out(path);
  if (out.ends_with(".py")) out.resize(out.size() - 3);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

// E.g. "pkg.sub" gives "pkg" and "pkg" gives an empty view; the result views the argument's text.
std::string_view parent_dotted(std::string_view dotted) {
  const size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : dotted.substr(0, dot);
}

// An empty side gives the other unchanged: ("", "os") gives "os", ("pkg", "a") gives "pkg.a".
std::string join_dotted(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "." + std::string(b);
}

// E.g. "pkg/__init__.py" gives module "pkg" and package "pkg"; "pkg/a.py" gives module "pkg.a" and
// package "pkg"; a top-level "__init__.py" gives an empty module.
void name_file(FileData& fd, std::string_view path) {
  fd.is_init = path == "__init__.py" || path.ends_with("/__init__.py");
  fd.module = dotted_of_path(path);
  if (fd.is_init) {
    fd.module = std::string(parent_dotted(fd.module));
    fd.package = fd.module;
  } else {
    fd.package = std::string(parent_dotted(fd.module));
  }
}

// Files every child scope, plain name binding and import under the scope that binds it, then sorts
// by scope and name so that entries_of can binary search one scope's run. It also notes each
// method's receiver parameter.
void build_file_tables(FileData& fd) {
  const Facts& f = *fd.facts;
  // Names a function declares global are bound at module level.
  std::unordered_set<std::string> globals;
  for (const Binding& b : f.bindings) {
    // Scope number and name are joined by a newline so that the number cannot run into the name.
    if (b.kind == BindingKind::Global) globals.insert(std::to_string(b.scope) + "\n" + std::string(f.str(b.name)));
  }
  const auto& scopes = f.scopes;
  fd.self_param.assign(scopes.size(), kNone);
  // An entry with the scope it belongs to, kept only until the sort.
  struct Made {
    uint32_t scope;
    Entry entry;
  };
  std::vector<Made> made;
  made.reserve(scopes.size() + f.bindings.size() + f.imports.size());
  const auto add = [&](uint32_t scope, code_facts::Str name, Entry::Kind kind, uint32_t index) {
    made.push_back({scope, Entry{name, index, kind}});
  };
  // Scope 0 is the module and has no parent; every other scope is a name bound in its parent.
  for (uint32_t s = 1; s < scopes.size(); ++s) add(scopes[s].parent, scopes[s].name, Entry::Child, s);
  for (uint32_t i = 0; i < f.bindings.size(); ++i) {
    const Binding& b = f.bindings[i];
    if (b.target != kNone) continue;  // an attribute, not a name
    // Declarations are filed in the declaring scope, where lookup finds them and leaves that
    // scope.
    if (b.kind == BindingKind::Global) {
      add(b.scope, b.name, Entry::Global, i);
      continue;
    }
    if (b.kind == BindingKind::Nonlocal) {
      add(b.scope, b.name, Entry::Nonlocal, i);
      continue;
    }
    // E.g. `global n` then `n = 1` in scope 3: the Global marker stays under scope 3 and the Bind
    // of n goes under scope 0.
    const bool global = b.scope != 0 && globals.contains(std::to_string(b.scope) + "\n" + std::string(f.str(b.name)));
    add(global ? 0u : b.scope, b.name, Entry::Bind, i);
    // The first parameter of a function directly in a class, unless the function is static, is its
    // receiver, whatever its name.
    if (b.kind == BindingKind::Parameter && b.index == 0 && scopes[b.scope].kind == ScopeKind::Function) {
      const uint32_t parent = scopes[b.scope].parent;
      if (parent != kNone && scopes[parent].kind == ScopeKind::Class &&
          (scopes[b.scope].flags & code_facts::kStatic) == 0) {
        fd.self_param[b.scope] = i;
      }
    }
  }
  for (uint32_t i = 0; i < f.imports.size(); ++i) {
    const auto& imp = f.imports[i];
    if (imp.kind == ImportKind::Star) {
      // Star imports inside functions are dropped; module-level ones are searched by star_member
      // once every scope has failed.
      if (imp.scope == 0) fd.stars.push_back(i);
      continue;
    }
    code_facts::Str bound;
    // `import a.b as c` binds c and `from m import x` binds x; with no alias `import a.b` binds
    // its first part, and `import os` has no dot, so find gives npos and the min keeps the whole
    // name.
    if (!imp.alias.empty()) {
      bound = imp.alias;
    } else if (imp.kind == ImportKind::Module) {
      // `import a.b` binds a.
      bound = {imp.module.offset, static_cast<uint32_t>(std::min<size_t>(imp.module.size, f.str(imp.module).find('.')))};
    } else {
      bound = imp.name;
    }
    // An import that binds no name makes no entry.
    if (bound.empty()) continue;
    const bool global = imp.scope != 0 && globals.contains(std::to_string(imp.scope) + "\n" + std::string(f.str(bound)));
    add(global ? 0u : imp.scope, bound, Entry::Imp, i);
  }
  // Stable, so the entries for one scope and name keep the order they were made in: children, then
  // bindings, then imports, each by index. That order decides which values survive the kMaxValues
  // cut.
  std::stable_sort(made.begin(), made.end(), [&](const Made& a, const Made& b) {
    return a.scope != b.scope ? a.scope < b.scope : f.str(a.entry.name) < f.str(b.entry.name);
  });
  // Every file's tables are held at once: no room beyond what they need.
  fd.entries.reserve(made.size());
  // Each scope's count is put at its index plus one, then summed: scope s's entries run from
  // scope_entries[s] to scope_entries[s + 1]. E.g. counts 2, 0, 3 give 0, 2, 2, 5.
  fd.scope_entries.assign(scopes.size() + 1, 0);
  for (const Made& m : made) {
    fd.entries.push_back(m.entry);
    ++fd.scope_entries[m.scope + 1];
  }
  for (size_t s = 1; s < fd.scope_entries.size(); ++s) fd.scope_entries[s] += fd.scope_entries[s - 1];
}

// The run of entries that scope binds under name, empty when there are none. Entries within a
// scope are sorted by name, so lower_bound finds the start. scope must be below the file's scope
// count.
std::pair<const Entry*, const Entry*> entries_of(const FileData& fd, uint32_t scope, std::string_view name) {
  const Facts& f = *fd.facts;
  const Entry* const first = fd.entries.data() + fd.scope_entries[scope];
  const Entry* const last = fd.entries.data() + fd.scope_entries[scope + 1];
  const Entry* lo = std::lower_bound(first, last, name, [&](const Entry& e, std::string_view n) { return f.str(e.name) < n; });
  const Entry* hi = lo;
  while (hi != last && f.str(hi->name) == name) ++hi;
  return {lo, hi};
}

// ---- evaluation ----

// A symbol a call runs; dispatched: through an object that may be of a
// subclass, so that a method overriding the symbol may run instead.
struct Target {
  uint32_t symbol;
  bool dispatched;
  // Orders by symbol, then dispatched.
  auto operator<=>(const Target&) const = default;
};

// A class's method resolution order as far as the repository knows it.
struct Mro {
  std::vector<uint32_t> classes;           // the class itself first
  bool open = false;                       // some base lies outside the repository or is unknown
  std::vector<std::string_view> outside;   // names of the bases outside, where known
  code_refs::FileReads reads;              // the files read to work it out
};

// A result worked out once and the files read for it.
struct Kept {
  Values values;
  code_refs::FileReads reads;
};

// One thread's evaluation state: what it worked out so far (the index does
// not change while it lives) and what it is working out now.
class Evaluator {
 public:
  // Holds the index by reference; resolve makes one per run and only the thread doing that run
  // uses it.
  explicit Evaluator(Index& ix) : ix_(ix) {}

  // What an expression in a scope of a file may evaluate to; guarded against cycles and depth, not
  // memoized.
  Values eval(uint32_t file, uint32_t scope, uint32_t expr);
  // What a value of the type an expression names may be: an annotation turned into instances.
  Values eval_type(uint32_t file, uint32_t scope, uint32_t expr);
  // Looks a name up as Python does, from a scope outward to the module, its star imports and the
  // builtins.
  Values lookup(uint32_t file, uint32_t scope, std::string_view name);
  Values member(const Value& v, std::string_view name);
  // The reference stays valid across later calls, since the maps never move their nodes, but
  // begin_file clears mros_this_file_.
  const Mro& mro(uint32_t cls);
  // The symbols a call of this value runs.
  void targets(const Value& v, std::vector<Target>& out);
  // The first function bound under name along the class's MRO.
  std::optional<uint32_t> class_function(uint32_t cls, std::string_view name);
  // The repository's files an import statement names.
  void import_files(uint32_t file, uint32_t import, std::vector<uint32_t>& out);

 private:
  // Stops cycles and runaway depth. A result worked out below a stop
  // depends on the path that led to it: it is kept for the file being
  // resolved only, whose order is fixed; the others are kept for good.
  struct Frame {
    // What is being worked out, as made by key().
    uint64_t key;
    // Set when a Guard under this frame hit a cycle or the depth limit, so this frame's result
    // depends on the path taken.
    bool cut;
    code_refs::FileReads reads;  // the files read below it
  };
  // Pushes a frame if its key is not already active and the depth allows; otherwise it fails and
  // cuts every open frame, since each result above now depends on the path. When it leaves, it
  // hands its frame's reads to the frame below, or to the file's reads.
  struct Guard {
    Guard(Evaluator& e, uint64_t key) : e_(e) {
      ok_ = e.active_.size() < kMaxDepth &&
            std::none_of(e.active_.begin(), e.active_.end(), [&](const Frame& f) { return f.key == key; });
      if (ok_) {
        e.active_.push_back({key, false, {}});
      } else {
        for (Frame& f : e.active_) f.cut = true;
      }
    }
    ~Guard() {
      if (!ok_) return;
      // Copied before pop_back destroys the frame.
      const code_refs::FileReads reads = e_.active_.back().reads;
      e_.active_.pop_back();
      // reading() now names the enclosing frame, so reads flow outward to every result above.
      e_.reading().add(reads);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool ok() const { return ok_; }
    // True when nothing beneath this frame was cut by a cycle or the depth limit.
    bool clean() const { return ok_ && !e_.active_.back().cut; }
    Evaluator& e_;
    bool ok_;
  };
  // Kind in the top 4 bits, file from bit 32, index below; XOR acts as OR while the file fits in
  // 28 bits. Kinds: 1 import, 2 binding, 3 eval, 4 eval_type, 5 star import, 6 mro and 7 returns,
  // the last two with file 0. E.g. key(2, 5, 7) is 0x2000000500000007.
  static uint64_t key(uint32_t kind, uint32_t file, uint32_t index) {
    return (static_cast<uint64_t>(kind) << 60) ^ (static_cast<uint64_t>(file) << 32) ^ index;
  }
  template <class Compute>
  Values memo(uint64_t k, Compute compute) {
    // A result kept is worth the files read to work it out.
    if (const auto it = lasting_.find(k); it != lasting_.end()) {
      reading().add(it->second.reads);
      return it->second.values;
    }
    if (const auto it = this_file_.find(k); it != this_file_.end()) {
      reading().add(it->second.reads);
      return it->second.values;
    }
    Guard g(*this, k);
    // Not kept: on a cycle or past the depth limit, unknown holds only for this path.
    if (!g.ok()) return Values::of(unknown());
    Kept kept{compute(), {}};
    // The reads the computation noted in this guard's frame, taken before the guard pops it.
    kept.reads = active_.back().reads;
    if (!g.clean()) {
      // Cut below a cycle or depth stop: it stands only for this file's fixed order of lookups.
      this_file_.emplace(k, kept);
    } else {
      // What is kept for good is worked out again once forgotten: a bound on memory, not on results.
      if (lasting_.size() >= kMaxLasting) lasting_.clear();
      lasting_.emplace(k, kept);
    }
    return kept.values;
  }

 public:
  // Forgets what was kept for the file resolved before, and which files
  // that one read.
  void begin_file() {
    this_file_.clear();
    mros_this_file_.clear();
    file_reads_ = {};
  }
  // The files whose facts the resolution of the file begun last read, all
  // but those read for results kept from before (which are counted in).
  const code_refs::FileReads& file_reads() const { return file_reads_; }
  // Notes that a file's facts are read.
  void note_read(uint32_t file) { reading().set(ix_.files[file].read_key); }
  // A file's tables, its reading noted.
  const FileData& file_data(uint32_t file) { return data(file); }

 private:
  Values eval_entries(uint32_t file, const Entry* begin, const Entry* end);
  Values eval_binding(uint32_t file, uint32_t binding);
  Values binding_value(uint32_t file, uint32_t binding);
  Values eval_import(uint32_t file, uint32_t import);
  Values import_value(uint32_t file, uint32_t import);
  Values expr_value(uint32_t file, uint32_t scope, uint32_t expr);
  Values type_value(uint32_t file, uint32_t scope, uint32_t expr);
  Values resolve_module(uint32_t file, std::string_view dotted, uint32_t level);
  std::optional<Value> module_value(const std::string& dotted) const;
  Values module_member(uint32_t file, std::string_view name);
  Values star_member(uint32_t file, std::string_view name);
  Values class_lookup(uint32_t cls, std::string_view name, bool via_instance, bool skip_self, bool exact);
  Values class_attr(uint32_t cls, std::string_view name);
  Values result(const Value& v);
  Values returns(uint32_t function);
  // Whether every return of a method gives back its receiver (`return self`).
  bool returns_receiver(uint32_t function);
  // Gives a string a lasting address for Value::name: a deque never moves its elements when one is
  // pushed at the back.
  std::string_view keep(std::string text) {
    names_.push_back(std::move(text));
    return names_.back();
  }
  // What a resolution reads of a file goes through here, so that the
  // files each result came from are known.
  const FileData& data(uint32_t file) {
    // Reading a file through the evaluator may load it and build its tables, under the file's
    // once_flag.
    note_read(file);
    ix_.load(file);
    return ix_.files[file];
  }
  // Where the files read now are noted: the innermost result being worked out.
  code_refs::FileReads& reading() { return active_.empty() ? file_reads_ : active_.back().reads; }

  Index& ix_;
  std::vector<Frame> active_;
  code_refs::FileReads file_reads_;
  // Clean results across the files of a run; cleared as a whole once it reaches kMaxLasting.
  std::unordered_map<uint64_t, Kept> lasting_;
  // Results cut by a cycle or depth, dropped by begin_file.
  std::unordered_map<uint64_t, Kept> this_file_;
  // Clean method orders, kept across the run's files.
  std::unordered_map<uint32_t, Mro> mros_;
  // Method orders cut by a cycle, dropped by begin_file.
  std::unordered_map<uint32_t, Mro> mros_this_file_;
  // Backing store for texts made by keep.
  std::deque<std::string> names_;
};

std::optional<Value> Evaluator::module_value(const std::string& dotted) const {
  if (const auto it = ix_.modules.find(dotted); it != ix_.modules.end()) return Value{Value::Module, it->second};
  // Checked after modules, so a folder with an __init__.py gives its Module value, and only a
  // folder without one gives Package.
  if (const auto it = ix_.packages.find(dotted); it != ix_.packages.end()) return Value{Value::Package, it->second};
  return std::nullopt;
}

// level is the number of leading dots of a relative import: 1 is the file's own package and each
// further dot goes one folder up. E.g. in pkg/sub/m.py, level 2 and "x" give pkg.x.
Values Evaluator::resolve_module(uint32_t file, std::string_view dotted, uint32_t level) {
  const FileData& fd = data(file);
  if (level > 0) {
    std::string_view base = fd.package;
    for (uint32_t i = 1; i < level; ++i) {
      // Climbing above the top folder: not a repository module.
      if (base.empty()) return Values::of(outside());
      base = parent_dotted(base);
    }
    if (auto v = module_value(join_dotted(base, dotted))) return Values::of(*v);
    return Values::of(outside());
  }
  // Absolute: each of the file's roots in order, first hit wins; with roots "" and "src", "os"
  // tries "os", then "src.os".
  for (const std::string& root : fd.roots) {
    if (auto v = module_value(join_dotted(root, dotted))) return Values::of(*v);
  }
  // Not found: an outside value carrying the dotted name, copied into names_ so it outlives the
  // caller's text.
  return Values::of(outside(keep(std::string(dotted))));
}

Values Evaluator::lookup(uint32_t file, uint32_t scope, std::string_view name) {
  const FileData& fd = data(file);
  const auto& scopes = fd.facts->scopes;
  uint32_t s = scope;
  bool first = true;
  while (true) {
    const bool class_scope = scopes[s].kind == ScopeKind::Class;
    // A class body does not enclose its methods' names, so a class scope is searched only when the
    // lookup starts in it.
    if (first || !class_scope) {
      const auto [begin, end] = entries_of(fd, s, name);
      bool global = false;
      bool nonlocal = false;
      for (const Entry* e = begin; e != end; ++e) {
        global = global || e->kind == Entry::Global;
        nonlocal = nonlocal || e->kind == Entry::Nonlocal;
      }
      // A `global` declaration sends the name to module level.
      if (global && s != 0) return lookup(file, 0, name);
      // A `nonlocal` declaration means the binding is in an enclosing scope, so the climb goes on.
      if (!nonlocal && begin != end) return eval_entries(file, begin, end);
    }
    if (s == 0) break;
    s = scopes[s].parent;
    first = false;
  }
  // Names no scope binds: star-imported names first, then builtins.
  Values star = star_member(file, name);
  if (star.known()) return star;
  // The view comes from the static set, so it outlives this call.
  if (builtin_names().contains(name)) return Values::of({Value::Builtin, 0, 0, *builtin_names().find(name)});
  return Values::of(unknown());
}

// Every entry of the name adds its values, since any of its bindings may be live: `x = A()` then
// `x = B()` gives both instances, up to kMaxValues.
Values Evaluator::eval_entries(uint32_t file, const Entry* begin, const Entry* end) {
  Values out;
  const FileData& fd = data(file);
  for (const Entry* e = begin; e != end; ++e) {
    switch (e->kind) {
      case Entry::Child: {
        const auto& sc = fd.facts->scopes[e->index];
        // A class named is exact: calling it makes that very class.
        out.add(sc.kind == ScopeKind::Class ? Value::of_class(Value::Class, fd.symbol(e->index), true)
                                            : Value(Value::Function, fd.symbol(e->index)));
        break;
      }
      case Entry::Bind: out.add(eval_binding(file, e->index)); break;
      case Entry::Imp: out.add(eval_import(file, e->index)); break;
      default: break;
    }
  }
  return out;
}

Values Evaluator::eval_import(uint32_t file, uint32_t import) {
  return memo(key(1, file, import), [&] { return import_value(file, import); });
}

// `import a.b` without an alias binds a, so only the first part is resolved; `import a.b as c`
// binds a.b itself.
Values Evaluator::import_value(uint32_t file, uint32_t import) {
  const Facts& f = *data(file).facts;
  const auto& imp = f.imports[import];
  const std::string_view module = f.str(imp.module);
  if (imp.kind == ImportKind::Module) {
    if (imp.alias.empty()) return resolve_module(file, module.substr(0, module.find('.')), 0);
    return resolve_module(file, module, 0);
  }
  // `from m import x`: x is looked for in each module m may be.
  const Values modules = resolve_module(file, module, imp.level);
  const std::string_view name = f.str(imp.name);
  Values out;
  for (const Value& m : modules.items) {
    if (m.kind != Value::Module && m.kind != Value::Package) {
      // An unresolved module: name what was imported, e.g. `from os import path` gives outside
      // "os.path".
      out.add(outside(keep(join_dotted(module, name))));
      continue;
    }
    // The module's attribute, or else its submodule of that name (which a
    // package importing its own submodule always means).
    const std::string& dotted = m.kind == Value::Module ? ix_.files[m.a].module : ix_.package_names[m.a];
    const std::optional<Value> sub = module_value(join_dotted(dotted, name));
    // In pkg/__init__.py, `from . import sub` resolves m to this very file, where looking up sub
    // would find this import again, so the submodule is taken directly.
    if (sub && m.kind == Value::Module && m.a == file) {
      out.add(*sub);
      continue;
    }
    Values v = member(m, name);
    // A known attribute wins; otherwise the submodule.
    if (!v.known() && sub) {
      out.add(*sub);
    } else {
      out.add(v);
    }
  }
  return out;
}

Values Evaluator::eval_binding(uint32_t file, uint32_t binding) {
  return memo(key(2, file, binding), [&] { return binding_value(file, binding); });
}

Values Evaluator::binding_value(uint32_t file, uint32_t binding) {
  const FileData& fd = data(file);
  const Binding& b = fd.facts->bindings[binding];
  const auto& scopes = fd.facts->scopes;
  // Annotations are read where the definition stands.
  const uint32_t outer = scopes[b.scope].parent == kNone ? 0 : scopes[b.scope].parent;
  switch (b.kind) {
    case BindingKind::Assign:
      // An annotation is preferred to the assigned value.
      if (b.annotation != kNone) return eval_type(file, b.scope, b.annotation);
      if (b.value != kNone) return eval(file, b.scope, b.value);
      return Values::of(unknown());
    case BindingKind::Parameter: {
      if (b.annotation != kNone) return eval_type(file, outer, b.annotation);
      // Without an annotation, the default value stands for the parameter.
      if (b.value != kNone) return eval(file, b.scope, b.value);
      // The receiver: an instance of the enclosing class, or the class itself for classmethods and
      // for __new__, __init_subclass__ and __class_getitem__. Never exact: the receiver may be a
      // subclass.
      if (fd.self_param[b.scope] == binding) {
        const auto& fn = scopes[b.scope];
        const uint32_t cls = fd.symbol(fn.parent);
        const std::string_view name = fd.facts->str(fn.name);
        const bool of_class = (fn.flags & code_facts::kClassMethod) != 0 || name == "__new__" ||
                              name == "__init_subclass__" || name == "__class_getitem__";
        return Values::of(Value::of_class(of_class ? Value::Class : Value::Instance, cls, false));
      }
      return Values::of(unknown());
    }
    // `with x as y`: y is x itself when __enter__ only ever returns its receiver, otherwise what
    // __enter__ returns.
    case BindingKind::With: {
      Values out;
      for (const Value& v : eval(file, b.scope, b.value).items) {
        if (v.kind == Value::Instance) {
          const auto enter = class_function(v.a, "__enter__");
          if (enter && returns_receiver(*enter)) {
            out.add(v);
          } else if (enter) {
            out.add(returns(*enter));
          } else {
            // No __enter__ in the repository: if some base lies outside, it may define one there.
            out.add(mro(v.a).open ? outside() : unknown());
          }
        } else if (v.kind == Value::Unknown) {
          out.add(unknown());
        } else {
          out.add(outside());
        }
      }
      return out;
    }
    // The recorded annotation is read as a type, giving instances.
    case BindingKind::Except:
      if (b.annotation != kNone) return eval_type(file, b.scope, b.annotation);
      return Values::of(unknown());
    case BindingKind::Loop: {
      // An item of what is iterated, when that is known to hold instances of a class.
      Values out;
      for (const Value& v : eval(file, b.scope, b.value).items) {
        // E.g. looping over a parameter annotated List[Foo] gives an instance of Foo; anything
        // else is unknown.
        out.add(v.kind == Value::Items ? Value::of_class(Value::Instance, v.a, false) : unknown());
      }
      return out;
    }
    default: return Values::of(unknown());
  }
}

// Keyed by kind 3; a cycle through the same expression gives unknown.
Values Evaluator::eval(uint32_t file, uint32_t scope, uint32_t expr) {
  if (expr == kNone) return Values::of(unknown());
  Guard g(*this, key(3, file, expr));
  if (!g.ok()) return Values::of(unknown());
  return expr_value(file, scope, expr);
}

Values Evaluator::expr_value(uint32_t file, uint32_t scope, uint32_t expr) {
  const Facts& f = *data(file).facts;
  const Expr& e = f.exprs[expr];
  switch (e.kind) {
    case ExprKind::Name: return lookup(file, scope, f.str(e.name));
    case ExprKind::Attribute: {
      Values out;
      // Attribute: the member of each value the base may be.
      for (const Value& v : eval(file, scope, e.base).items) out.add(member(v, f.str(e.name)));
      return out;
    }
    case ExprKind::Call: {
      Values out;
      // Call: what calling each possible callee gives; the arguments are not looked at.
      for (const Value& v : eval(file, scope, e.base).items) out.add(result(v));
      return out;
    }
    case ExprKind::Super: {
      // super() in a method: the class that holds it; super(C, x): C.
      if (e.args.count > 0) {
        Values out;
        for (const Value& v : eval(file, scope, f.list_item(e.args, 0)).items) {
          // Only a class first argument counts; super(C, x) looks up starting after C.
          if (v.kind == Value::Class) out.add(Value(Value::Super, v.a));
        }
        return out.empty() ? Values::of(unknown()) : out;
      }
      const auto& scopes = f.scopes;
      // Zero-argument super: the innermost function directly in a class, so a function nested in a
      // method finds that method's class.
      for (uint32_t s = scope; s != kNone; s = scopes[s].parent) {
        if (scopes[s].kind == ScopeKind::Function && scopes[s].parent != kNone &&
            scopes[scopes[s].parent].kind == ScopeKind::Class) {
          return Values::of({Value::Super, data(file).symbol(scopes[s].parent)});
        }
      }
      return Values::of(unknown());
    }
    case ExprKind::Subscript: {
      Values out;
      for (const Value& v : eval(file, scope, e.base).items) {
        // Indexing a container of known items gives one of them.
        if (v.kind == Value::Items) {
          out.add(Value::of_class(Value::Instance, v.a, false));
        } else {
          // A subscripted class, such as a generic alias, is unknown; anything else known indexes
          // to something outside.
          out.add(v.kind == Value::Unknown || v.kind == Value::Class ? unknown() : outside());
        }
      }
      return out;
    }
    case ExprKind::Union: {
      Values out;
      for (uint32_t i = 0; i < e.args.count; ++i) out.add(eval(file, scope, f.list_item(e.args, i)));
      return out;
    }
    case ExprKind::Literal:
      // None, or an instance of the builtin type named by the literal's recorded text; with no
      // text, unknown.
      if (f.str(e.name) == "None") return Values::of({Value::None});
      if (e.name.empty()) return Values::of(unknown());
      return Values::of({Value::BuiltinInstance, 0, 0, f.str(e.name)});
    default: return Values::of(unknown());
  }
}

Values Evaluator::eval_type(uint32_t file, uint32_t scope, uint32_t expr) {
  if (expr == kNone) return Values::of(unknown());
  Guard g(*this, key(4, file, expr));
  if (!g.ok()) return Values::of(unknown());
  return type_value(file, scope, expr);
}

Values Evaluator::type_value(uint32_t file, uint32_t scope, uint32_t expr) {
  const Facts& f = *data(file).facts;
  const Expr& e = f.exprs[expr];
  // Turns what a type expression names into a value of that type: a class into its inexact
  // instance, a builtin into its instance; outside and None stay as they are, anything else is
  // unknown.
  const auto instances = [&](const Values& vs) {
    Values out;
    for (const Value& v : vs.items) {
      switch (v.kind) {
        case Value::Class: out.add(Value::of_class(Value::Instance, v.a, false)); break;
        case Value::Builtin: out.add(Value{Value::BuiltinInstance, 0, 0, v.name}); break;
        case Value::Outside:
        case Value::None: out.add(v); break;
        default: out.add(unknown()); break;
      }
    }
    return out;
  };
  switch (e.kind) {
    case ExprKind::Name:
    // A name or dotted name: what it evaluates to, turned into instances.
    case ExprKind::Attribute: return instances(eval(file, scope, expr));
    case ExprKind::Subscript: {
      const Expr& base = f.exprs[e.base];
      // Only the last part of the base's name is read, so typing.List and List both give Items.
      const TypingForm form = base.kind == ExprKind::Name || base.kind == ExprKind::Attribute
                                  ? typing_form(f.str(base.name))
                                  : TypingForm::None;
      Values out;
      switch (form) {
        case TypingForm::Union:
          // Each argument's values, up to kMaxValues.
          for (uint32_t i = 0; i < e.args.count; ++i) out.add(eval_type(file, scope, f.list_item(e.args, i)));
          return out;
        case TypingForm::First:
          // E.g. ClassVar[Foo] gives what Foo gives.
          if (e.args.count > 0) return eval_type(file, scope, f.list_item(e.args, 0));
          return Values::of(unknown());
        case TypingForm::TypeOf:
          if (e.args.count > 0) {
            // Type[Foo]: the class Foo, inexact since a subclass also fits.
            for (const Value& v : eval_type(file, scope, f.list_item(e.args, 0)).items) {
              out.add(v.kind == Value::Instance ? Value::of_class(Value::Class, v.a, false) : unknown());
            }
            return out;
          }
          return Values::of(unknown());
        case TypingForm::Items:
          if (e.args.count > 0) {
            for (const Value& v : eval_type(file, scope, f.list_item(e.args, 0)).items) {
              // List[Foo]: a container of Foo instances; items of anything but a class are
              // unknown.
              out.add(v.kind == Value::Instance ? Value::of_class(Value::Items, v.a, false) : unknown());
            }
            return out;
          }
          // A container form with no argument.
          return Values::of(outside());
        // Not a typing form, e.g. a repository generic Foo[int]: an instance of the base.
        case TypingForm::None: return instances(eval(file, scope, e.base));
      }
      return out;
    }
    case ExprKind::Union: {
      Values out;
      for (uint32_t i = 0; i < e.args.count; ++i) out.add(eval_type(file, scope, f.list_item(e.args, i)));
      return out;
    }
    case ExprKind::Literal:
      if (f.str(e.name) == "None") return Values::of({Value::None});
      return Values::of(unknown());
    default: return Values::of(unknown());
  }
}

// Searches the module-level star imports in import order and gives the first known result, or an
// empty Values.
Values Evaluator::star_member(uint32_t file, std::string_view name) {
  const FileData& fd = data(file);
  Values out;
  for (const uint32_t i : fd.stars) {
    // Guarded per star import, so two modules star-importing each other stop instead of looping.
    Guard g(*this, key(5, file, i));
    if (!g.ok()) continue;
    const auto& imp = fd.facts->imports[i];
    for (const Value& m : resolve_module(file, fd.facts->str(imp.module), imp.level).items) {
      // Only files; a folder without __init__.py offers nothing here.
      if (m.kind != Value::Module) continue;
      const Facts& target = *data(m.a).facts;
      // Uses __all__ when the module defines it; otherwise leaves out names starting with an
      // underscore.
      const bool exported =
          target.has_exports
              ? std::any_of(target.exports.begin(), target.exports.end(),
                            [&](code_facts::Str x) { return target.str(x) == name; })
              : !name.starts_with('_');
      if (!exported) continue;
      Values v = module_member(m.a, name);
      if (v.known()) return v;
    }
  }
  return out;
}

// A module's attribute: its top-level bindings, then its star imports, then, in an __init__, its
// submodule.
Values Evaluator::module_member(uint32_t file, std::string_view name) {
  const FileData& fd = data(file);
  const auto [begin, end] = entries_of(fd, 0, name);
  if (begin != end) return eval_entries(file, begin, end);
  Values star = star_member(file, name);
  if (star.known()) return star;
  if (fd.is_init) {
    // E.g. in pkg/__init__.py, name "a" gives the module pkg.a even when the file does not import
    // it.
    if (auto v = module_value(join_dotted(fd.module, name))) return Values::of(*v);
  }
  return Values::of(unknown());
}

Values Evaluator::member(const Value& v, std::string_view name) {
  switch (v.kind) {
    case Value::Module: return module_member(v.a, name);
    case Value::Package: {
      // A folder without __init__.py has only its submodules as attributes.
      if (auto m = module_value(join_dotted(ix_.package_names[v.a], name))) return Values::of(*m);
      return Values::of(unknown());
    }
    // Class attributes: functions stay plain functions.
    case Value::Class: return class_lookup(v.a, name, false, false, v.exact);
    case Value::Instance: return class_lookup(v.a, name, true, false, v.exact);
    // Looks up from the class after the one super was called in, exactly.
    case Value::Super: return class_lookup(v.a, name, true, true, true);
    case Value::Outside:
      // Attributes of outside things stay outside, their dotted name extended when known: "os" and
      // path give "os.path".
      return Values::of(outside(v.name.empty() ? std::string_view() : keep(join_dotted(v.name, name))));
    case Value::Builtin:
    case Value::BuiltinInstance:
    case Value::Items:
    // Attributes of builtins, containers and None are not the repository's.
    case Value::None: return Values::of(outside());
    default: return Values::of(unknown());
  }
}

// What the class body binds under name; empty when nothing does or the class has no known place.
Values Evaluator::class_attr(uint32_t cls, std::string_view name) {
  const SymbolPlace* p = ix_.place(cls);
  if (p == nullptr) return {};
  const FileData& fd = data(p->file);
  const auto [begin, end] = entries_of(fd, p->scope, name);
  if (begin == end) return {};
  return eval_entries(p->file, begin, end);
}

std::optional<uint32_t> Evaluator::class_function(uint32_t cls, std::string_view name) {
  for (const uint32_t k : mro(cls).classes) {
    for (const Value& v : class_attr(k, name).items) {
      // A binding of the name that is not a function does not stop the search.
      if (v.kind == Value::Function) return v.a;
    }
  }
  return std::nullopt;
}

// Walks the MRO for the first class whose body binds name. Through an instance, functions become
// bound methods, properties what their getter returns, and static methods stay functions. Failing
// that, through an instance, the attributes the classes' methods assign on self; then outside if a
// base lies outside, else unknown.
Values Evaluator::class_lookup(uint32_t cls, std::string_view name, bool via_instance, bool skip_self, bool exact) {
  const Mro& m = mro(cls);
  for (size_t i = skip_self ? 1 : 0; i < m.classes.size(); ++i) {
    Values found = class_attr(m.classes[i], name);
    // Only a class that binds the name ends the walk.
    if (found.empty()) continue;
    Values out;
    for (const Value& v : found.items) {
      if (v.kind != Value::Function) {
        out.add(v);
        continue;
      }
      if (!via_instance) {
        Value f = v;
        f.exact = exact;
        out.add(f);
        continue;
      }
      const SymbolPlace* p = ix_.place(v.a);
      const uint32_t flags = p != nullptr ? data(p->file).facts->scopes[p->scope].flags : 0;
      if ((flags & code_facts::kProperty) != 0) {
        out.add(returns(v.a));
      } else if ((flags & code_facts::kStatic) != 0) {
        out.add(v);
      } else {
        // b is the class looked up from, so that a method returning self gives an instance of it.
        Value bound(Value::Bound, v.a, cls);
        bound.exact = exact;
        out.add(bound);
      }
    }
    return out;
  }
  // Instance attributes come after class attributes, nearest class first.
  if (via_instance) {
    Values out;
    for (size_t i = skip_self ? 1 : 0; i < m.classes.size(); ++i) {
      // The attributes its methods assign are its file's.
      const SymbolPlace* p = ix_.place(m.classes[i]);
      if (p == nullptr) continue;
      const FileData& owner = data(p->file);
      const auto it = owner.instance_attrs.find(m.classes[i]);
      if (it == owner.instance_attrs.end()) continue;
      const auto& attrs = it->second;
      auto at = std::lower_bound(attrs.begin(), attrs.end(), name,
                                 [](const AttrBinding& a, std::string_view n) { return a.name < n; });
      for (; at != attrs.end() && at->name == name; ++at) out.add(eval_binding(at->file, at->binding));
      // The first class in the MRO that assigns the name wins.
      if (!out.empty()) return out;
    }
  }
  return Values::of(m.open ? outside() : unknown());
}

// Cached in mros_ when clean, else in mros_this_file_. It evaluates each base and merges the
// bases' orders by C3.
const Mro& Evaluator::mro(uint32_t cls) {
  if (const auto it = mros_.find(cls); it != mros_.end()) {
    reading().add(it->second.reads);
    return it->second;
  }
  if (const auto it = mros_this_file_.find(cls); it != mros_this_file_.end()) {
    reading().add(it->second.reads);
    return it->second;
  }
  Mro out;
  out.classes.push_back(cls);
  // Keyed by kind 6 with file 0: by the class symbol alone.
  Guard g(*this, key(6, 0, cls));
  const SymbolPlace* p = ix_.place(cls);
  // Unplaced classes and cycles of bases: the class alone, open.
  if (!g.ok() || p == nullptr) {
    out.open = true;
    // A cycle of bases, cut where this file's resolution entered it.
    if (!g.ok()) return mros_this_file_.emplace(cls, std::move(out)).first->second;
    return mros_.emplace(cls, std::move(out)).first->second;
  }
  const FileData& fd = data(p->file);
  const auto& sc = fd.facts->scopes[p->scope];
  std::vector<std::vector<uint32_t>> sequences;
  std::vector<uint32_t> direct;
  for (uint32_t k = 0; k < sc.bases.count; ++k) {
    // Bases are evaluated in the scope around the class body.
    const Values vs = eval(p->file, sc.parent, fd.facts->list_item(sc.bases, k));
    bool any_class = false;
    for (const Value& v : vs.items) {
      // A class listed as its own base is skipped.
      if (v.kind == Value::Class && v.a != cls) {
        any_class = true;
        const Mro& bm = mro(v.a);
        sequences.push_back(bm.classes);
        direct.push_back(v.a);
        out.open = out.open || bm.open;
        out.outside.insert(out.outside.end(), bm.outside.begin(), bm.outside.end());
      } else if (v.kind == Value::Outside) {
        out.open = true;
        if (!v.name.empty()) out.outside.push_back(v.name);
      } else if (v.kind == Value::Builtin) {
        // object adds nothing; any other builtin base, such as dict, makes the order open.
        if (v.name != "object") out.open = true;
        out.outside.push_back(v.name);
      } else {
        out.open = true;
      }
    }
    (void)any_class;
  }
  // The list of direct bases joins the merge, which keeps their declared order.
  sequences.push_back(direct);
  // C3: take the first head that is in no other sequence's tail.
  while (true) {
    std::erase_if(sequences, [](const std::vector<uint32_t>& s) { return s.empty(); });
    if (sequences.empty()) break;
    // E.g. D(B, C) with B(A) and C(A): sequences [B, A], [C, A], [B, C]; B is picked, then A is in
    // a tail so C is picked, then A, giving D, B, C, A.
    std::optional<uint32_t> pick;
    for (const auto& s : sequences) {
      const uint32_t head = s.front();
      const bool in_tail = std::any_of(sequences.begin(), sequences.end(), [&](const std::vector<uint32_t>& o) {
        return std::find(o.begin() + 1, o.end(), head) != o.end();
      });
      if (!in_tail) {
        pick = head;
        break;
      }
    }
    if (!pick) {
      // No consistent order: the bases depth first, each once.
      for (const auto& s : sequences) {
        for (const uint32_t c : s) {
          if (std::find(out.classes.begin(), out.classes.end(), c) == out.classes.end()) out.classes.push_back(c);
        }
      }
      break;
    }
    // A class already in the order, such as cls reached again through a base, is not added twice.
    if (std::find(out.classes.begin(), out.classes.end(), *pick) == out.classes.end()) out.classes.push_back(*pick);
    for (auto& s : sequences) {
      if (!s.empty() && s.front() == *pick) s.erase(s.begin());
    }
  }
  // The frame's reads now hold every base's evaluation.
  out.reads = active_.back().reads;
  // The map's node keeps the returned reference valid for callers.
  return (g.clean() ? mros_ : mros_this_file_).emplace(cls, std::move(out)).first->second;
}

// What a call of the function gives: its return annotation when it has one, else the union of its
// return expressions, and unknown when it has none. Memoized by kind 7 on the symbol alone.
Values Evaluator::returns(uint32_t function) {
  return memo(key(7, 0, function), [&] {
    const SymbolPlace* p = ix_.place(function);
    if (p == nullptr) return Values::of(unknown());
    const auto& sc = data(p->file).facts->scopes[p->scope];
    Values out;
    // The annotation is read in the scope around the function, as for parameters.
    if (sc.returns != kNone) return eval_type(p->file, sc.parent == kNone ? 0 : sc.parent, sc.returns);
    const Facts& f = *data(p->file).facts;
    for (uint32_t k = 0; k < sc.returned.count; ++k) out.add(eval(p->file, p->scope, f.list_item(sc.returned, k)));
    if (out.empty()) out.add(unknown());
    return out;
  });
}

// True only when the function has a receiver, at least one return, and every return expression is
// exactly the receiver's name.
bool Evaluator::returns_receiver(uint32_t function) {
  const SymbolPlace* p = ix_.place(function);
  if (p == nullptr) return false;
  const FileData& fd = data(p->file);
  const Facts& f = *fd.facts;
  const auto& sc = f.scopes[p->scope];
  const uint32_t self = fd.self_param[p->scope];
  if (self == kNone || sc.returned.count == 0) return false;
  const std::string_view name = f.str(f.bindings[self].name);
  for (uint32_t k = 0; k < sc.returned.count; ++k) {
    const Expr& e = f.exprs[f.list_item(sc.returned, k)];
    if (e.kind != ExprKind::Name || f.str(e.name) != name) return false;
  }
  return true;
}

Values Evaluator::result(const Value& v) {
  switch (v.kind) {
    // Calling a class makes its instance, exact as the class value was.
    case Value::Class: return Values::of(Value::of_class(Value::Instance, v.a, v.exact));
    case Value::Function: return returns(v.a);
    case Value::Bound:
      // A method that gives back its receiver gives back the object it was called on.
      if (returns_receiver(v.a)) return Values::of(Value::of_class(Value::Instance, v.b, v.exact));
      return returns(v.a);
    case Value::Instance: {
      // A callable instance: what its __call__ returns.
      if (const auto call = class_function(v.a, "__call__")) return returns(*call);
      return Values::of(mro(v.a).open ? outside() : unknown());
    }
    case Value::Builtin: {
      const std::string_view type = builtin_result(v.name);
      // Builtins with no known result type: unknown for super and getattr, outside for the rest.
      if (type.empty()) return Values::of(v.name == "super" || v.name == "getattr" ? unknown() : outside());
      if (type == "None") return Values::of({Value::None});
      return Values::of({Value::BuiltinInstance, 0, 0, type});
    }
    case Value::Unknown: return Values::of(unknown());
    // Calling anything else, such as an outside thing or a module, gives something outside.
    default: return Values::of(outside());
  }
}

// Appends the repository symbols a call of v runs; a target is dispatched when the value is not
// exact, so overriding methods may run instead.
void Evaluator::targets(const Value& v, std::vector<Target>& out) {
  switch (v.kind) {
    case Value::Function:
    case Value::Bound: out.push_back({v.a, !v.exact}); break;
    case Value::Class:
      // A class call runs the class itself, never dispatched, and its __init__ found along the
      // MRO.
      out.push_back({v.a, false});
      if (const auto init = class_function(v.a, "__init__")) out.push_back({*init, !v.exact});
      break;
    case Value::Instance:
      if (const auto call = class_function(v.a, "__call__")) out.push_back({*call, !v.exact});
      break;
    default: break;
  }
}

// The files an import statement loads: for `from m import x`, the file of submodule m.x when x is
// one, else m's file.
void Evaluator::import_files(uint32_t file, uint32_t import, std::vector<uint32_t>& out) {
  const Facts& f = *data(file).facts;
  const auto& imp = f.imports[import];
  // Plain `import a.b` resolves the whole dotted name here, unlike import_value, to reach the file
  // itself.
  const Values modules = resolve_module(file, f.str(imp.module), imp.kind == ImportKind::Module ? 0 : imp.level);
  for (const Value& m : modules.items) {
    if (imp.kind == ImportKind::Name) {
      const std::string& base = m.kind == Value::Module ? ix_.files[m.a].module
                                : m.kind == Value::Package ? ix_.package_names[m.a]
                                                           : std::string();
      if (m.kind == Value::Module || m.kind == Value::Package) {
        if (auto sub = module_value(join_dotted(base, f.str(imp.name))); sub && sub->kind == Value::Module) {
          out.push_back(sub->a);
          continue;
        }
      }
    }
    if (m.kind == Value::Module) out.push_back(m.a);
  }
}

// ---- the project ----

std::vector<std::string> quoted_values(std::string_view text, const regex::Regex& re) {
  // Every captured group of every match in order; groups that took no part are skipped.
  std::vector<std::string> out;
  for (const auto& c : re.captures_all(text)) {
    for (size_t g = 1; g < c.size(); ++g) {
      if (c.has(g)) out.emplace_back(c.str(g));
    }
  }
  return out;
}

// Splits on spaces, tabs, commas, quotes, brackets and CR: ["test_*.py", "check_*.py"] gives
// test_*.py and check_*.py.
std::vector<std::string> words_of(std::string_view value) {
  std::vector<std::string> out;
  std::string word;
  for (const char ch : value) {
    if (ch == ' ' || ch == '\t' || ch == ',' || ch == '"' || ch == '\'' || ch == '[' || ch == ']' || ch == '\r') {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word += ch;
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// The value of `key = ...` in a section of an ini-like or TOML file, with
// its continuation lines.
std::optional<std::string> setting(std::string_view text, std::string_view section, std::string_view key) {
  // Scans line by line. Once the key is found, indented lines, and lines holding no = while a [
  // list is open, are appended. E.g. "python_files = test_*.py" then "    check_*.py" gives "
  // test_*.py check_*.py".
  bool in_section = false;
  std::optional<std::string> value;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const bool indented = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      // A header ends any value being read, whichever section it opens.
      in_section = line == "[" + std::string(section) + "]";
      if (value) return value;
      continue;
    }
    if (!in_section) continue;
    // A continuation is an indented line, or a line while a value that opened with [ has not yet
    // ended in ].
    if (value && (indented || (!value->empty() && value->back() != ']' && value->find('[') != std::string::npos))) {
      if (line.find('=') == std::string_view::npos || indented) {
        *value += " " + std::string(line);
        continue;
      }
    }
    // Any other line after the value ends it.
    if (value) return value;
    // A prefix match, but = must follow after spaces: "python_files_extra = x" leaves "_extra = x"
    // and is not taken.
    if (line.starts_with(key)) {
      std::string_view rest = line.substr(key.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      if (rest.starts_with('=')) value = std::string(rest.substr(1));
    }
  }
  return value;
}

}  // namespace

// With prefix_when_plain, a pattern without *, ? or [ matches by prefix: "test" matches
// "test_add". Otherwise the whole name must match the glob.
bool matches_convention(std::string_view name, std::string_view pattern, bool prefix_when_plain) {
  if (prefix_when_plain && pattern.find_first_of("*?[") == std::string_view::npos) return name.starts_with(pattern);
  return glob_match(name, pattern);
}

// Reads the settings files, each at most 1 MiB and empty when absent, for package folders and the
// test naming conventions.
Project read_project(const fs::path& root) {
  Project p;
  constexpr size_t kMaxSettingsBytes = 1 << 20;
  const auto read = [&](std::string_view name) -> std::string {
    auto text = files::read_prefix(root / name, kMaxSettingsBytes);
    return text ? std::move(*text) : std::string();
  };
  const std::string pyproject = read("pyproject.toml");
  const std::string setup_cfg = read("setup.cfg");
  const std::string setup_py = read("setup.py");
  // src is tried whether or not declared; declared folders follow.
  std::vector<std::string> dirs{"src"};
  static const regex::Regex toml_dirs = regex::Regex::fixed(
      R"((?m)^\s*(?:where|from)\s*=\s*\[?\s*["']([^"']+)["']|["']{2}\s*=\s*["']([^"']+)["']|^\s*packages\s*=\s*\[\s*["']([^"'/]+)/)",
      "pyproject package folders");
  static const regex::Regex cfg_dirs =
      regex::Regex::fixed(R"((?m)^\s*(?:where\s*=|=)\s*([A-Za-z0-9_./-]+)\s*$)", "setup.cfg package folders");
  static const regex::Regex py_dirs = regex::Regex::fixed(
      R"(package_dir\s*=\s*\{\s*["']{2}\s*:\s*["']([^"']+)["']|find(?:_namespace)?_packages\(\s*(?:where\s*=\s*)?["']([^"']+)["'])",
      "setup.py package folders");
  for (const auto& d : quoted_values(pyproject, toml_dirs)) dirs.push_back(d);
  for (const auto& d : quoted_values(setup_cfg, cfg_dirs)) dirs.push_back(d);
  for (const auto& d : quoted_values(setup_py, py_dirs)) dirs.push_back(d);
  // Kept only when relative and without .., an existing folder and not yet listed; e.g. "./src/"
  // becomes "src".
  for (std::string d : dirs) {
    while (d.starts_with("./")) d.erase(0, 2);
    while (d.ends_with('/')) d.pop_back();
    if (d.empty() || d == "." || d.find("..") != std::string::npos || d.starts_with('/')) continue;
    std::error_code ec;
    if (!fs::is_directory(root / d, ec)) continue;
    if (std::find(p.package_roots.begin(), p.package_roots.end(), d) == p.package_roots.end()) p.package_roots.push_back(d);
  }

  // pytest's settings, from the first file that has a section for them.
  struct Source {
    std::string text;
    std::string_view section;
  };
  // Searched in this order; the first file holding the section wins even when it sets none of the
  // three keys.
  const Source sources[] = {{read("pytest.ini"), "pytest"},
                            {pyproject, "tool.pytest.ini_options"},
                            {read("tox.ini"), "pytest"},
                            {setup_cfg, "tool:pytest"}};
  for (const Source& s : sources) {
    if (s.text.find("[" + std::string(s.section) + "]") == std::string::npos) continue;
    if (auto v = setting(s.text, s.section, "python_files")) p.tests.file_globs = words_of(*v);
    if (auto v = setting(s.text, s.section, "python_classes")) p.tests.class_globs = words_of(*v);
    if (auto v = setting(s.text, s.section, "python_functions")) p.tests.function_globs = words_of(*v);
    break;
  }
  return p;
}

namespace {

// Whether pytest or unittest would collect the function as a test, and the
// id it gives it.
std::string test_id_of(const Index& ix, Evaluator& ev, const FileData& fd, uint32_t scope) {
  const auto& scopes = fd.facts->scopes;
  const auto& sc = scopes[scope];
  if (sc.kind != ScopeKind::Function) return {};
  const std::string_view path = fd.facts->path;
  const std::string_view base = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  // conftest.py never yields a test id.
  if (base == "conftest.py") return {};
  const auto any = [](std::string_view name, const std::vector<std::string>& patterns, bool prefix) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const std::string& p) { return matches_convention(name, p, prefix); });
  };
  // File names match their globs whole, with no prefix rule.
  if (!any(base, ix.tests.file_globs, false)) return {};
  const uint32_t parent = sc.parent;
  const Facts& f = *fd.facts;
  const std::string_view name = f.str(sc.name);
  // A module-level function: named by a function pattern.
  if (parent == 0) {
    if (!any(name, ix.tests.function_globs, true)) return {};
    return std::string(path) + "::" + std::string(name);
  }
  if (scopes[parent].kind != ScopeKind::Class) return {};
  // Every enclosing scope up to the module is a class that is collected.
  std::vector<uint32_t> chain;
  // Each enclosing scope up to the module must be a class; chain lists them innermost first.
  for (uint32_t s = parent; s != 0; s = scopes[s].parent) {
    if (scopes[s].kind != ScopeKind::Class) return {};
    chain.push_back(s);
  }
  bool unittest = false;
  const uint32_t cls = fd.symbol(parent);
  const Mro& m = ev.mro(cls);
  // unittest when a repository class in the MRO is named TestCase or IsolatedAsyncioTestCase, or
  // an outside base's name ends in TestCase, such as unittest.TestCase.
  for (const uint32_t k : m.classes) {
    const SymbolPlace* p = ix.place(k);
    if (p == nullptr) continue;
    const Facts& kf = *ev.file_data(p->file).facts;
    const std::string_view kname = kf.str(kf.scopes[p->scope].name);
    if (kname == "TestCase" || kname == "IsolatedAsyncioTestCase") unittest = true;
  }
  for (const std::string_view o : m.outside) {
    if (o.ends_with("TestCase")) unittest = true;
  }
  // unittest style takes methods starting with test; otherwise the function patterns apply.
  const bool method_named = unittest ? name.starts_with("test") : any(name, ix.tests.function_globs, true);
  if (!method_named) return {};
  if (!unittest) {
    // Otherwise each enclosing class must match a class pattern and bind no __init__.
    for (const uint32_t s : chain) {
      if (!any(f.str(scopes[s].name), ix.tests.class_globs, true)) return {};
      const auto [b, e] = entries_of(fd, s, "__init__");
      if (b != e) return {};
    }
  }
  // A class binding __test__ gives no id, whatever its value.
  const auto [tb, te] = entries_of(fd, parent, "__test__");
  if (tb != te) return {};
  std::string id(path);
  // Outermost class first, e.g. tests/test_a.py::TestOuter::TestInner::test_x.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) id += "::" + std::string(f.str(scopes[*it].name));
  return id + "::" + std::string(name);
}

// E.g. "__init__" is one; "____" is not, being only four characters.
bool is_dunder(std::string_view name) { return name.size() > 4 && name.starts_with("__") && name.ends_with("__"); }

}  // namespace

// Runs the body at most once per file, on whichever thread asks first; call_once makes the others
// wait until it is done, so they see finished tables.
void Index::load(uint32_t file) {
  std::call_once(loaded[file], [&] {
    FileData& fd = files[file];
    // Facts not yet in memory are fetched through load_facts.
    if (fd.in->facts == nullptr) load_facts(file);
    fd.facts = fd.in->facts;
    build_file_tables(fd);
    // Absolute imports: the root, the declared package folders, then the
    // file's own folder (scripts and tests run with it on the path).
    fd.roots.reserve(package_roots.size() + 2);
    // The empty root: absolute imports from the repository root.
    fd.roots.emplace_back();
    fd.roots.insert(fd.roots.end(), package_roots.begin(), package_roots.end());
    // The file's folder, lifted above its topmost __init__.py package: for a/pkg/m.py beside
    // a/pkg/__init__.py the root is "a".
    std::string_view dir = fd.is_init ? parent_dotted(fd.module) : fd.package;
    while (!dir.empty() && init_dirs.contains(std::string(dir))) dir = parent_dotted(dir);
    if (!dir.empty() && std::find(fd.roots.begin(), fd.roots.end(), dir) == fd.roots.end()) fd.roots.emplace_back(dir);
    const Facts& f = *fd.facts;
    // Places each scope's symbol in this file, unless another file placed it first.
    for (uint32_t s = 0; s < f.scopes.size(); ++s) {
      const uint32_t sym = fd.symbol(s);
      if (sym < places.size() && places[sym].file == kNone) places[sym] = {file, s};
    }
    // Collects self.x = ... assignments: bindings whose target is an attribute of the method's
    // receiver name, filed under the class holding the method.
    for (uint32_t b = 0; b < f.bindings.size(); ++b) {
      const Binding& bind = f.bindings[b];
      if (bind.target == kNone) continue;
      const Expr& target = f.exprs[bind.target];
      if (target.kind != ExprKind::Attribute || target.base == kNone) continue;
      const Expr& base = f.exprs[target.base];
      const uint32_t self = fd.self_param[bind.scope];
      if (base.kind != ExprKind::Name || self == kNone || f.str(f.bindings[self].name) != f.str(base.name)) continue;
      fd.instance_attrs[fd.symbol(f.scopes[bind.scope].parent)].push_back({f.str(bind.name), file, b});
    }
    // Sorted by name for lower_bound in class_lookup; stable, so bindings of one name keep their
    // order.
    for (auto& [cls, attrs] : fd.instance_attrs) {
      std::stable_sort(attrs.begin(), attrs.end(),
                       [](const AttrBinding& a, const AttrBinding& b) { return a.name < b.name; });
    }
  });
}

namespace {

// Every file's methods, by name, from its symbols: each file's found on the
// pool, then sorted by name (and symbol, as they were found).
std::vector<std::pair<std::string_view, uint32_t>> method_table(const Index& ix, const code_refs::Layer& layer) {
  std::vector<std::vector<std::pair<std::string_view, uint32_t>>> by_file(ix.files.size());
  tbb::parallel_for(size_t{0}, ix.files.size(), [&](size_t i) {
    const FileData& fd = ix.files[i];
    const uint32_t f = fd.in->file;
    // The file's symbols are contiguous from top; the loop stops at the first symbol of another
    // file.
    for (uint32_t s = fd.top; s < layer.symbols.size() && layer.symbols[s].file == f; ++s) {
      const code_refs::Symbol& sym = layer.symbols[s];
      if (!sym.method) continue;
      // The method's own name follows the last dot of its qualified name; top symbols and names
      // without a dot are skipped.
      const std::string_view qualified = sym.top ? std::string_view() : sym.qualified;
      const size_t dot = qualified.rfind('.');
      if (dot == std::string_view::npos) continue;
      by_file[i].emplace_back(qualified.substr(dot + 1), s);
    }
  });
  size_t count = 0;
  for (const auto& found : by_file) count += found.size();
  std::vector<std::pair<std::string_view, uint32_t>> out;
  out.reserve(count);
  for (const auto& found : by_file) out.insert(out.end(), found.begin(), found.end());
  // Sorts by name, then symbol, so methods_named can search it and the table does not depend on
  // which thread found what.
  tbb::parallel_sort(out.begin(), out.end());
  return out;
}

}  // namespace

// With again given, only runs holding a true entry are resolved, and afterwards every file of such
// a run is marked true, since all of them were resolved again.
void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, std::vector<bool>* again, const std::function<void(uint32_t)>& load_facts) {
  // The tables go before the findings are put into the layer: the two
  // are never held at once.
  auto tables = std::make_unique<Index>();
  Index& ix = *tables;
  ix.tests = project.tests;
  ix.files.resize(files.size());
  ix.loaded = std::make_unique<std::once_flag[]>(files.size());
  // Maps an index into files to the layer's file id.
  ix.load_facts = [&](uint32_t i) { load_facts(files[i]->file); };
  // Every symbol stays unplaced until its file loads.
  ix.places.assign(layer.symbols.size(), SymbolPlace{});
  for (const auto& r : project.package_roots) ix.package_roots.push_back(dotted_of_path(r));
  // Registers each file's module and every enclosing folder as a package, stopping at a folder
  // already registered, whose parents were then registered too.
  for (uint32_t i = 0; i < ix.files.size(); ++i) {
    FileData& fd = ix.files[i];
    fd.in = files[i];
    const code_refs::FileEntry& entry = layer.files[fd.in->file];
    fd.top = entry.symbol;
    fd.read_key = code_refs::FileReads::key_of(entry.path);
    name_file(fd, entry.path);
    // Folders holding an __init__.py, used for the roots in Index::load.
    if (fd.is_init) ix.init_dirs.insert(fd.module);
    if (!fd.module.empty()) ix.modules.emplace(fd.module, i);
    for (std::string_view d = fd.is_init ? parent_dotted(fd.module) : fd.package; !d.empty(); d = parent_dotted(d)) {
      if (ix.packages.contains(std::string(d))) break;
      ix.packages.emplace(std::string(d), static_cast<uint32_t>(ix.package_names.size()));
      ix.package_names.emplace_back(d);
    }
  }
  ix.methods = method_table(ix, layer);
  // A full resolution reads every file: all are loaded at once.
  if (again == nullptr) tbb::parallel_for(uint32_t{0}, static_cast<uint32_t>(ix.files.size()), [&](uint32_t i) { ix.load(i); });

  std::vector<code_layer::FileFindings> outs(ix.files.size());
  // A file's edges are gathered in its run's room, then kept at their
  // count: every file's are held at once until they go into the layer.
  const auto resolve_file = [&](Evaluator& ev, std::vector<code_refs::Edge>& edges, size_t i) {
    // Drops what the previous file kept because of cuts; only lasting_ and mros_ carry over from
    // the earlier files of the run.
    ev.begin_file();
    edges.clear();
    ix.load(static_cast<uint32_t>(i));
    const FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    code_layer::FileFindings& out = outs[i];
    const auto file = static_cast<uint32_t>(i);
    // A file's resolution always reads its own facts.
    ev.note_read(file);
    std::vector<uint32_t> guessed;  // the names looked up among every file's methods
    std::vector<Target> found;
    // For each reference: the callee's possible values, the symbols a call of them runs, one edge
    // per symbol.
    for (const auto& r : f.references) {
      const uint32_t from = fd.symbol(r.scope);
      const Expr& callee = f.exprs[r.expr];
      found.clear();
      bool base_unknown = false;
      const std::string_view callee_name = f.str(callee.name);
      // The callee may be the repository's or something outside it (a
      // fallback definition beside an import that may succeed): a guess.
      bool outside_too = false;
      const auto take = [&](const Values& callees) {
        for (const Value& v : callees.items) {
          outside_too = outside_too || v.kind == Value::Outside || v.kind == Value::Builtin ||
                        v.kind == Value::BuiltinInstance;
          ev.targets(v, found);
        }
      };
      // obj.m(): obj is evaluated, then m is looked up on each of its values; an unknown obj
      // allows the guess below.
      if (callee.kind == ExprKind::Attribute) {
        const Values bases = ev.eval(file, r.scope, callee.base);
        base_unknown = !bases.known();
        for (const Value& b : bases.items) take(ev.member(b, callee_name));
      } else {
        take(ev.eval(file, r.scope, r.expr));
      }
      // A guess when any callee might lie outside the repository.
      const Certainty certainty = outside_too ? Certainty::Guess : Certainty::Resolved;
      // A symbol reached both ways is reached dispatched.
      std::sort(found.begin(), found.end(), [](const Target& a, const Target& b) {
        // dispatched sorts first within a symbol, so unique keeps it: {7, false} and {7, true}
        // leave {7, true}.
        return a.symbol != b.symbol ? a.symbol < b.symbol : a.dispatched > b.dispatched;
      });
      found.erase(std::unique(found.begin(), found.end(),
                              [](const Target& a, const Target& b) { return a.symbol == b.symbol; }),
                  found.end());
      for (const Target& t : found) {
        edges.push_back({from, t.symbol, Relation::Calls, certainty, r.line, t.dispatched});
      }
      // No target, a receiver nothing is known of, a call, and not a dunder or builtin method
      // name: every method of that name gets a dispatched guess edge, but only when three or fewer
      // exist.
      if (found.empty() && base_unknown && r.kind == code_facts::ReferenceKind::Call && !is_dunder(callee_name) &&
          !builtin_method_names().contains(callee_name)) {
        // Noted even when too many methods share the name.
        guessed.push_back(code_refs::name_key(callee_name));
        const auto named = ix.methods_named(callee_name);
        if (named.size() <= 3) {
          for (const auto& [name, to] : named) {
            edges.push_back({from, to, Relation::Calls, Certainty::Guess, r.line, true});
          }
        }
      }
    }
    // Scope 0 is the module; each class or function scope may give inheritance or override edges
    // and a test id.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      const uint32_t sym = fd.symbol(s);
      if (sc.kind == ScopeKind::Class) {
        for (uint32_t k = 0; k < sc.bases.count; ++k) {
          for (const Value& v : ev.eval(file, sc.parent, f.list_item(sc.bases, k)).items) {
            // Only bases that resolve to another repository class; a base with several possible
            // classes gives an edge to each.
            if (v.kind == Value::Class && v.a != sym) {
              edges.push_back({sym, v.a, Relation::Inherits, Certainty::Resolved, sc.start_line});
            }
          }
        }
      } else if (f.scopes[sc.parent].kind == ScopeKind::Class) {
        // The method of the nearest base class that this one overrides.
        const Mro& m = ev.mro(fd.symbol(sc.parent));
        // Index 0 of the MRO is the class itself.
        for (size_t k = 1; k < m.classes.size(); ++k) {
          const SymbolPlace* p = ix.place(m.classes[k]);
          if (p == nullptr) continue;
          const FileData& other = ev.file_data(p->file);
          const auto [b, e] = entries_of(other, p->scope, f.str(sc.name));
          // Only a function defined in the base's body counts, not a name assigned there.
          const Entry* def = std::find_if(b, e, [&](const Entry& x) {
            return x.kind == Entry::Child && other.facts->scopes[x.index].kind == ScopeKind::Function;
          });
          if (def == e) continue;
          edges.push_back({sym, other.symbol(def->index), Relation::Overrides, Certainty::Resolved, sc.start_line});
          // The nearest base in MRO order only.
          break;
        }
      }
      std::string test = test_id_of(ix, ev, fd, s);
      if (!test.empty()) out.tests.emplace_back(sym, std::move(test));
    }
    // The files it imports.
    const uint32_t self = fd.symbol(0);
    std::vector<uint32_t> imported;
    for (uint32_t k = 0; k < f.imports.size(); ++k) ev.import_files(file, k, imported);
    std::sort(imported.begin(), imported.end());
    imported.erase(std::unique(imported.begin(), imported.end()), imported.end());
    for (const uint32_t g : imported) {
      if (g != file) edges.push_back({self, ix.files[g].top, Relation::Imports, Certainty::Resolved, 0});
    }
    // Sorted and deduplicated name keys, stored on the file's entry next to its reads.
    std::sort(guessed.begin(), guessed.end());
    guessed.erase(std::unique(guessed.begin(), guessed.end()), guessed.end());
    // Copied at exact size; edges keeps its capacity for the run's next file.
    out.edges.assign(edges.begin(), edges.end());
    code_refs::FileEntry& entry = layer.files[fd.in->file];
    // Every file whose facts the resolution read, including those behind results reused from
    // earlier files.
    entry.reads = ev.file_reads();
    entry.guessed = std::move(guessed);
  };
  // The files are resolved a run at a time, each run by one evaluator from
  // nothing kept: what a file's resolution gives then depends on the files
  // before it in its run only, never on which thread took which file.
  const size_t runs = (ix.files.size() + kFilesPerRun - 1) / kFilesPerRun;
  tbb::parallel_for(size_t{0}, runs, [&](size_t run) {
    const size_t begin = run * kFilesPerRun;
    const size_t end = std::min(ix.files.size(), begin + kFilesPerRun);
    // Incremental: a run with no file marked is not resolved.
    if (again != nullptr && std::find(again->begin() + begin, again->begin() + end, true) == again->begin() + end) return;
    // A fresh evaluator per run: nothing kept crosses runs, so results do not depend on
    // scheduling.
    Evaluator ev(ix);
    std::vector<code_refs::Edge> edges;
    for (size_t i = begin; i < end; ++i) resolve_file(ev, edges, i);
  });
  if (again != nullptr) {
    for (size_t run = 0; run < runs; ++run) {
      const size_t begin = run * kFilesPerRun;
      const size_t end = std::min(ix.files.size(), begin + kFilesPerRun);
      if (std::find(again->begin() + begin, again->begin() + end, true) != again->begin() + end) {
        // Every file of a resolved run is marked, since all of them were resolved again.
        std::fill(again->begin() + begin, again->begin() + end, true);
      }
    }
  }
  tables.reset();
  code_layer::add_findings(outs, layer);
}

}  // namespace python_resolver
