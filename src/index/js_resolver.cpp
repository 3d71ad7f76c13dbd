/*
 * Resolves JavaScript and TypeScript references to the repository's symbols. Each file's scopes,
 * bindings and imports go into a table sorted by scope and name, and module specifiers map to
 * files through relative paths, tsconfig paths and baseUrl, and the repository's own packages. An
 * Evaluator evaluates expressions to small sets of abstract Values (at most four); it memoizes
 * them per file and guards against cycles and deep recursion. resolve() runs a parallel prepass
 * that files members and attributes under their owners, then a parallel pass that emits Calls,
 * Inherits, Overrides and Imports edges and test ids, and records what each file's resolution
 * read. The file also reads package.json and tsconfig settings and builds test commands for Jest,
 * Vitest, Mocha and node's runner.
 */
#include "index/js_resolver.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "index/code_layer.hpp"
#include "support/files.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace js_resolver {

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

// ---- paths ----

std::string_view dir_of(std::string_view path) {
  // A path with no slash is at the root and gives an empty directory. For example, "a/b/c.ts"
  // gives "a/b".
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view base_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "a/b" joined with "../c/./d" gives "a/c/d"; nullopt when it climbs above the root.
std::optional<std::string> join_path(std::string_view dir, std::string_view rel) {
  // parts are views into dir and rel, which both live until the result is built.
  std::vector<std::string_view> parts;
  const auto add = [&](std::string_view p) -> bool {
    size_t at = 0;
    // Using <= lets the text after the last slash be read as a part. An empty part, from "//", a
    // trailing slash or empty input, is skipped.
    while (at <= p.size()) {
      size_t end = p.find('/', at);
      if (end == std::string_view::npos) end = p.size();
      const std::string_view part = p.substr(at, end - at);
      if (part == "..") {
        // A ".." with nothing to pop climbs above the root. For example, "a" joined with "../../x"
        // fails.
        if (parts.empty()) return false;
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      at = end + 1;
    }
    return true;
  };
  // dir is added first so that rel's ".." can pop dir's parts. Two empty inputs give "".
  if (!add(dir) || !add(rel)) return std::nullopt;
  std::string out;
  for (const std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// as_file tries these in this order, so "x.ts" wins over "x.js" when both exist.
constexpr std::array<std::string_view, 10> kExtensions = {".ts", ".tsx", ".d.ts", ".js", ".jsx", ".mjs", ".cjs",
                                                          ".mts", ".cts", ".d.mts"};

// ".d.ts" and ".d.mts" already end with ".ts" and ".mts", so those entries never change this
// answer.
bool has_script_extension(std::string_view path) {
  return std::any_of(kExtensions.begin(), kExtensions.end(), [&](std::string_view e) { return path.ends_with(e); });
}

// ---- the repository's tables ----

struct Entry {
  // Child refers to a scope (index into scopes), Bind to a binding, and Imp to an import, each by
  // its index.
  enum Kind : uint8_t { Child, Bind, Imp };
  uint32_t scope;
  std::string_view name;
  Kind kind;
  uint32_t index;
};

struct FileData {
  const code_layer::ResolvedFile* in = nullptr;
  const Facts* facts = nullptr;
  std::string_view path;
  // The entries are stable-sorted, so among equal (scope, name) pairs the order stays: child
  // scopes, then bindings, then imports.
  std::vector<Entry> entries;  // sorted by (scope, name)
  bool has_esm_exports = false;
  std::vector<uint32_t> module_exports;  // bindings of `module.exports = v`
  // The table is filled with emplace, so a later scope with the same qualified name never replaces
  // the first.
  std::unordered_map<std::string_view, uint32_t> by_qualified;  // scopes by qualified name (the first of a name)
  std::unordered_map<uint64_t, uint32_t> parameters;  // (scope << 32 | index) -> the parameter's binding
  code_refs::FileReads::Key read_key;  // its key among the files a resolution read
  // By import: the file its module names (kNone for none), or kUnresolved
  // until first asked. Filled by whichever thread asks first: each finds
  // the same file.
  std::unique_ptr<std::atomic<uint32_t>[]> import_targets;
  // Maps a scope of this file to its symbol in the layer.
  uint32_t symbol(uint32_t scope) const { return in->scope_symbol[scope]; }
};

// Sits one below kNone so that a single atomic value can tell "not asked yet" apart from "asked,
// and no file".
constexpr uint32_t kUnresolved = kNone - 1;

// file stays kNone for a symbol that no scope of these files defines.
struct SymbolPlace {
  uint32_t file = kNone;
  uint32_t scope = 0;
};

// ---- values ----

struct Value {
  enum Kind : uint8_t {
    Unknown,    // nothing is known
    Outside,    // something outside the repository: a package, a global, a builtin
    Literal,    // a value of a builtin type (a string, an array, ...)
    Module,     // a: a file, as a namespace import or require() gives it
    Exports,    // a: a file's CommonJS `exports` object
    ModuleVar,  // a: a file's `module`
    Class,      // a: a class (an interface, a namespace, an enum) symbol
    Function,   // a: a function symbol
    Instance,   // a: its class or constructor function symbol
    Items,      // a container of instances of class a
    Object,     // a: file, b: the object literal's expression
    Prototype,  // a: a class or constructor function symbol's prototype
    Bound,      // a: a method reached through an instance
    Super,      // a: the class super is read in
  };
  Kind kind = Unknown;
  bool exact = false;  // Instance, Bound: of this very class, not possibly a subclass
  uint32_t a = 0;
  uint32_t b = 0;
  Value() = default;
  // The conversion is implicit, so braces such as {Value::Outside} and {} build a Value inside
  // Values::of.
  Value(Kind k, uint32_t first = 0, uint32_t second = 0) : kind(k), a(first), b(second) {}  // NOLINT
  static Value of_class(Kind k, uint32_t cls, bool is_exact) {
    Value v(k, cls);
    v.exact = is_exact;
    return v;
  }
  bool operator==(const Value&) const = default;
};

// A Values holds at most this many distinct values; later ones are dropped without notice.
constexpr size_t kMaxValues = 4;
// The most evaluations Guard lets be active at once on one Evaluator.
constexpr int kMaxDepth = 24;

struct Values {
  std::array<Value, kMaxValues> v{};
  uint8_t n = 0;
  const Value* begin() const { return v.data(); }
  const Value* end() const { return v.data() + n; }
  bool empty() const { return n == 0; }
  // add keeps the first kMaxValues distinct values in the order they came. For example, adding
  // five distinct values keeps the first four, and adding a duplicate changes nothing.
  void add(const Value& x) {
    if (n >= kMaxValues) return;
    if (std::find(begin(), end(), x) == end()) v[n++] = x;
  }
  void add(const Values& xs) {
    for (const Value& x : xs) add(x);
  }
  // An empty set, or one holding only Unknown, is not known.
  bool known() const {
    return std::any_of(begin(), end(), [](const Value& x) { return x.kind != Value::Unknown; });
  }
  static Values of(Value x) {
    Values out;
    out.add(x);
    return out;
  }
};

// Who a member belongs to.
enum OwnerKind : uint64_t { kProto = 1, kStatic = 2, kObject = 3, kExportsOwner = 4 };
// The kind goes in the top four bits, a is shifted by 30 and b is XORed in. For kObject, a is the
// file and b the object literal's expression.
uint64_t owner_key(OwnerKind kind, uint32_t a, uint32_t b = 0) {
  return (static_cast<uint64_t>(kind) << 60) ^ (static_cast<uint64_t>(a) << 30) ^ b;
}

struct Member {
  std::string_view name;
  uint32_t file;
  // members holds member scopes; attrs holds bindings.
  uint32_t index;  // a scope (members) or a binding (attributes)
};

struct Index {
  std::vector<FileData> files;
  std::unordered_map<std::string_view, uint32_t> by_path;
  std::vector<SymbolPlace> places;  // by symbol
  // The lists are stable-sorted by name after the prepass, so members_of can binary-search them.
  std::unordered_map<uint64_t, std::vector<Member>> members;  // owner -> scopes, sorted by name
  std::unordered_map<uint64_t, std::vector<Member>> attrs;    // owner -> bindings, sorted by name
  // Built from members once they are complete. It lets a call on an unknown receiver be guessed by
  // name.
  std::unordered_map<std::string_view, std::vector<uint32_t>> method_names;  // name -> method symbols
  const Project* project = nullptr;

  const SymbolPlace* place(uint32_t symbol) const {
    // Returns null for symbols beyond places and for symbols no scope defines.
    return symbol < places.size() && places[symbol].file != kNone ? &places[symbol] : nullptr;
  }
  const code_facts::Scope* scope_of(uint32_t symbol) const {
    const SymbolPlace* p = place(symbol);
    return p == nullptr ? nullptr : &files[p->file].facts->scopes[p->scope];
  }
};

// Binary-searches for the first entry at or after (scope, name), then walks the run of equal
// entries. A name the scope lacks gives an empty range.
std::pair<const Entry*, const Entry*> entries_of(const FileData& fd, uint32_t scope, std::string_view name) {
  const auto lo = std::lower_bound(fd.entries.begin(), fd.entries.end(), std::pair(scope, name),
                                   [](const Entry& e, const std::pair<uint32_t, std::string_view>& k) {
                                     return e.scope != k.first ? e.scope < k.first : e.name < k.second;
                                   });
  auto hi = lo;
  while (hi != fd.entries.end() && hi->scope == scope && hi->name == name) ++hi;
  // The iterators are turned into pointers so that callers can walk the range as plain const
  // Entry*.
  return {fd.entries.data() + (lo - fd.entries.begin()), fd.entries.data() + (hi - fd.entries.begin())};
}

std::pair<const Member*, const Member*> members_of(const std::unordered_map<uint64_t, std::vector<Member>>& table,
                                                    uint64_t owner, std::string_view name) {
  const auto it = table.find(owner);
  // An owner with no list gives a null pair, which iterates as an empty range.
  if (it == table.end()) return {nullptr, nullptr};
  const auto& list = it->second;
  const auto lo = std::lower_bound(list.begin(), list.end(), name,
                                   [](const Member& m, std::string_view n) { return m.name < n; });
  auto hi = lo;
  while (hi != list.end() && hi->name == name) ++hi;
  return {list.data() + (lo - list.begin()), list.data() + (hi - list.begin())};
}

// Fills a FileData from its facts; every table is per file, so files can be built in parallel.
// Loops start at scope 1, so scope 0 gets no name entry and no qualified-name entry.
void build_file_tables(FileData& fd) {
  const Facts& f = *fd.facts;
  fd.path = f.path;
  // One atomic per import, all set to kUnresolved before the resolution passes start reading them.
  fd.import_targets = std::make_unique<std::atomic<uint32_t>[]>(f.imports.size());
  for (size_t i = 0; i < f.imports.size(); ++i) fd.import_targets[i].store(kUnresolved, std::memory_order_relaxed);
  fd.read_key = code_refs::FileReads::key_of(f.path);
  for (uint32_t s = 1; s < f.scopes.size(); ++s) {
    const auto& sc = f.scopes[s];
    fd.by_qualified.emplace(f.str(sc.qualified), s);
    // A member scope is defined on a receiver, as in `obj.m = function`. It binds no name in its
    // parent; it is found through its owner in Index::members.
    if ((sc.flags & code_facts::kMember) != 0) continue;
    fd.entries.push_back({sc.parent, f.str(sc.name), Entry::Child, s});
  }
  for (uint32_t i = 0; i < f.bindings.size(); ++i) {
    const Binding& b = f.bindings[i];
    // A binding with a target assigns to something other than a plain name. Only `module.exports =
    // v` is kept here. Other targets, such as `this.x` and `exports.x`, are filed by owner in
    // resolve()'s prepass.
    if (b.target != kNone) {
      // `module.exports = v`
      const Expr& t = f.exprs[b.target];
      if (t.kind == ExprKind::Attribute && f.str(t.name) == "exports" && t.base != kNone &&
          f.exprs[t.base].kind == ExprKind::Name && f.str(f.exprs[t.base].name) == "module") {
        fd.module_exports.push_back(i);
      }
      continue;
    }
    fd.entries.push_back({b.scope, f.str(b.name), Entry::Bind, i});
    // Parameters are also keyed by position, so parameter_type can find the declared type of a
    // function's nth parameter.
    if (b.kind == BindingKind::Parameter) fd.parameters.emplace((static_cast<uint64_t>(b.scope) << 32) | b.index, i);
  }
  for (uint32_t i = 0; i < f.imports.size(); ++i) {
    const auto& imp = f.imports[i];
    // Re-exports and star exports bind no local name; they only mark the file for esm_export to
    // search.
    if (imp.kind == ImportKind::ReExport || imp.kind == ImportKind::Star) {
      fd.has_esm_exports = true;
      continue;
    }
    if (imp.kind == ImportKind::Package || imp.kind == ImportKind::Include) continue;
    const std::string_view bound = f.str(imp.alias);
    // Package and Include imports are skipped, as are imports that bind no name, such as `import
    // "x"`.
    if (bound.empty()) continue;
    fd.entries.push_back({imp.scope, bound, Entry::Imp, i});
  }
  std::stable_sort(fd.entries.begin(), fd.entries.end(), [](const Entry& a, const Entry& b) {
    return a.scope != b.scope ? a.scope < b.scope : a.name < b.name;
  });
}

// Method names of the builtin objects (arrays, strings, maps, promises,
// functions): a call of one of these on a receiver nobody can tell is most
// likely that builtin, so it is never guessed to be the repository's.
const std::unordered_set<std::string_view>& builtin_method_names() {
  // A function-local static, built once on first use.
  static const std::unordered_set<std::string_view> names = {
      "push", "pop", "shift", "unshift", "slice", "splice", "concat", "join", "reverse", "sort", "indexOf",
      "lastIndexOf", "includes", "find", "findIndex", "filter", "map", "forEach", "reduce", "reduceRight", "some",
      "every", "flat", "flatMap", "fill", "keys", "values", "entries", "at", "get", "set", "has", "delete", "clear",
      "add", "then", "catch", "finally", "call", "apply", "bind", "toString", "valueOf", "toJSON", "split",
      "replace", "replaceAll", "trim", "trimStart", "trimEnd", "toLowerCase", "toUpperCase", "startsWith",
      "endsWith", "substring", "substr", "charAt", "charCodeAt", "padStart", "padEnd", "repeat", "match",
      "matchAll", "test", "exec", "search", "hasOwnProperty", "emit", "on", "once", "off", "removeListener",
      "addListener", "listeners", "write", "end", "pipe", "next", "return", "throw", "resolve", "reject"};
  return names;
}

// ---- module resolution ----

class Modules {
 public:
  // Modules keeps a reference to the Index, which must outlive it.
  explicit Modules(const Index& ix) : ix_(ix) {}

  // The repository file a module specifier names from a file, if any.
  std::optional<uint32_t> resolve(uint32_t from, std::string_view spec) const {
    if (spec.empty()) return std::nullopt;
    const std::string_view dir = dir_of(ix_.files[from].path);
    // Joined with the importing file's directory. For example, from "src/a/b.ts" the specifier
    // "../c" gives "src/c", and as_file then tries "src/c.ts", "src/c.tsx" and the rest.
    if (spec.starts_with("./") || spec.starts_with("../") || spec == "." || spec == "..") {
      const auto path = join_path(dir, spec);
      return path ? as_file(*path) : std::nullopt;
    }
    if (spec.starts_with('/')) return std::nullopt;
    const Project& p = *ix_.project;
    // tsconfig's paths: the longest prefix before a "*" that matches.
    const std::pair<std::string, std::vector<std::string>>* best = nullptr;
    std::string_view star_part;
    for (const auto& entry : p.paths) {
      const std::string& pattern = entry.first;
      const size_t star = pattern.find('*');
      if (star == std::string::npos) {
        if (pattern == spec) {
          best = &entry;
          star_part = {};
          break;
        }
        continue;
      }
      const std::string_view pre = std::string_view(pattern).substr(0, star);
      const std::string_view post = std::string_view(pattern).substr(star + 1);
      if (spec.size() >= pre.size() + post.size() && spec.starts_with(pre) && spec.ends_with(post) &&
          (best == nullptr || pre.size() > best->first.find('*'))) {
        best = &entry;
        star_part = spec.substr(pre.size(), spec.size() - pre.size() - post.size());
      }
    }
    if (best != nullptr) {
      // The substitutes are tried in order and the first that is a file wins. If none is, the
      // search goes on to baseUrl.
      for (const std::string& sub : best->second) {
        std::string target = sub;
        if (const size_t star = target.find('*'); star != std::string::npos) target.replace(star, 1, star_part);
        if (auto f = as_file(target)) return f;
      }
    }
    // The specifier is read as a path under baseUrl, for example "lib/x" under "src" as
    // "src/lib/x".
    if (p.base_url) {
      if (const auto path = join_path(*p.base_url, spec)) {
        if (auto f = as_file(*path)) return f;
      }
    }
    // A package of the repository's own.
    const Package* pkg = nullptr;
    for (const Package& candidate : p.packages) {
      if (candidate.name.empty()) continue;
      // The package name must be the whole specifier or be followed by '/', so "lib" does not
      // match "library/x". The index is only read once spec is known to be longer than the name.
      if (spec == candidate.name || (spec.starts_with(candidate.name) && spec[candidate.name.size()] == '/')) {
        // The longest matching name wins. For example, "@a/b/c" goes to package "@a/b" rather than
        // "@a".
        if (pkg == nullptr || candidate.name.size() > pkg->name.size()) pkg = &candidate;
      }
    }
    // The rest of the specifier, "" or "/sub", is resolved inside the package.
    if (pkg != nullptr) return in_package(*pkg, spec.substr(pkg->name.size()));
    return std::nullopt;
  }

 private:
  std::optional<uint32_t> exact(std::string_view path) const {
    const auto it = ix_.by_path.find(path);
    if (it == ix_.by_path.end()) return std::nullopt;
    return it->second;
  }

  // A path as a file: itself, with an extension, as a folder's index; a
  // TypeScript import of "x.js" may name x.ts.
  std::optional<uint32_t> as_file(std::string_view path) const {
    // A path already ending in a script extension is tried as it is first, then as its TypeScript
    // sources. "x.js" tries x.ts, x.tsx and x.d.ts, "x.mjs" tries x.mts, "x.cjs" tries x.cts, and
    // "x.jsx" tries x.tsx.
    if (has_script_extension(path)) {
      if (auto f = exact(path)) return f;
      for (const std::string_view js : {".js", ".jsx", ".mjs", ".cjs"}) {
        if (!path.ends_with(js)) continue;
        const std::string stem(path.substr(0, path.size() - js.size()));
        const std::string_view ts = js == ".mjs" ? ".mts" : js == ".cjs" ? ".cts" : js == ".jsx" ? ".tsx" : ".ts";
        if (auto f = exact(stem + std::string(ts))) return f;
        if (js == ".js") {
          if (auto f = exact(stem + ".tsx")) return f;
          if (auto f = exact(stem + ".d.ts")) return f;
        }
      }
    }
    // Then each extension is appended in kExtensions order. For example, "src/c" tries "src/c.ts"
    // first.
    std::string candidate(path);
    for (const std::string_view e : kExtensions) {
      // The candidate is cut back to the bare path each time, so only one extension is ever
      // appended.
      candidate.resize(path.size());
      candidate += e;
      if (auto f = exact(candidate)) return f;
    }
    // A folder's index file comes last. An empty path, the root, tries "index.ts" and the others.
    const std::string index = path.empty() ? std::string("index") : std::string(path) + "/index";
    for (const std::string_view e : kExtensions) {
      if (auto f = exact(index + std::string(e))) return f;
    }
    return std::nullopt;
  }

  // A subpath ("" or "/x") of one of the repository's packages.
  std::optional<uint32_t> in_package(const Package& pkg, std::string_view sub) const {
    // Rewritten to the form of `exports` keys: "" becomes "." and "/x" becomes "./x".
    const std::string subpath = sub.empty() ? std::string(".") : "." + std::string(sub);
    // Maps a target inside the package to a file, directly or through the sources a build output
    // came from.
    const auto in_dir = [&](std::string_view target) -> std::optional<uint32_t> {
      const auto path = join_path(pkg.dir, target);
      if (!path) return std::nullopt;
      if (auto f = as_file(*path)) return f;
      // A package built from its sources: dist/x.js is src/x.ts.
      for (const std::string_view out : {"dist/", "lib/", "build/", "out/"}) {
        std::string_view t = target;
        while (t.starts_with("./")) t.remove_prefix(2);
        if (!t.starts_with(out)) continue;
        std::string src = "src/" + std::string(t.substr(out.size()));
        // Only the first suffix that matches is removed. ".d.ts" comes first, so "x.d.ts" loses
        // ".d.ts" rather than nothing.
        for (const std::string_view suffix : {".d.ts", ".js", ".mjs", ".cjs"}) {
          if (src.ends_with(suffix)) {
            src.resize(src.size() - suffix.size());
            break;
          }
        }
        if (const auto sp = join_path(pkg.dir, src)) {
          if (auto f = as_file(*sp)) return f;
        }
      }
      return std::nullopt;
    };
    // The first `exports` pattern that matches decides, even when its target names no file of the
    // repository.
    for (const auto& [pattern, target] : pkg.exports) {
      const size_t star = pattern.find('*');
      if (star == std::string::npos) {
        if (pattern == subpath) return in_dir(target);
        continue;
      }
      const std::string_view pre = std::string_view(pattern).substr(0, star);
      const std::string_view post = std::string_view(pattern).substr(star + 1);
      if (subpath.size() >= pre.size() + post.size() && subpath.starts_with(pre) && subpath.ends_with(post)) {
        std::string t = target;
        if (const size_t ts = t.find('*'); ts != std::string::npos) {
          t.replace(ts, 1, subpath.substr(pre.size(), subpath.size() - pre.size() - post.size()));
        }
        return in_dir(t);
      }
    }
    // A bare package import with no matching `exports` entry uses `main` (or module, types,
    // typings), then "index".
    if (subpath == ".") {
      if (!pkg.main.empty()) {
        if (auto f = in_dir(pkg.main)) return f;
      }
      return in_dir("index");
    }
    // A deep import with no matching `exports` entry is read as a path inside the package
    // directory.
    return in_dir(subpath);
  }

  const Index& ix_;
};

// ---- evaluation ----

struct Target {
  uint32_t symbol;
  // True when an override in a subclass might run instead of symbol.
  bool dispatched;
};

// Evaluates expressions to abstract values, one Evaluator per thread. this_file_ and exports_memo_
// hold results only for the file begun last, and active_ is the stack of evaluations in progress
// that Guard checks.
class Evaluator {
 public:
  Evaluator(const Index& ix, const Modules& modules) : ix_(ix), modules_(modules) {}

  // Starts a file's resolution: nothing is kept from the file before, and
  // what it reads is noted from here on.
  void begin_file() {
    this_file_.clear();
    exports_memo_.clear();
    reads_ = {};
    names_.clear();
  }
  // What the resolution since begin_file read beyond its own facts: the
  // files whose facts it read, and the keys of the member names it looked
  // up in the tables every file adds to (sorted, each once).
  const code_refs::FileReads& reads() const { return reads_; }
  // Sorts and deduplicates the noted keys in place, then returns a copy.
  std::vector<uint32_t> names_read() {
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    return names_;
  }
  void note_name(std::string_view name) { names_.push_back(code_refs::name_key(name)); }
  // A file's tables, noted as read.
  const FileData& data(uint32_t file) {
    const FileData& fd = ix_.files[file];
    reads_.set(fd.read_key);
    return fd;
  }

  Values eval(uint32_t file, uint32_t scope, uint32_t expr);
  Values eval_type(uint32_t file, uint32_t scope, uint32_t expr);
  Values member(const Value& v, std::string_view name);
  Values this_value(uint32_t file, uint32_t scope);
  // The file an import of a file names by its module, resolved once.
  std::optional<uint32_t> import_target(uint32_t file, uint32_t import) const {
    const FileData& fd = ix_.files[file];
    uint32_t target = fd.import_targets[import].load(std::memory_order_relaxed);
    if (target == kUnresolved) {
      target = modules_.resolve(file, fd.facts->str(fd.facts->imports[import].module)).value_or(kNone);
      fd.import_targets[import].store(target, std::memory_order_relaxed);
    }
    return target == kNone ? std::nullopt : std::optional<uint32_t>(target);
  }
  // The classes a class extends and implements, itself first, each once.
  std::vector<uint32_t> chain(uint32_t cls, bool* open = nullptr);
  std::vector<uint32_t> bases(uint32_t cls, bool* open);
  void targets(const Value& v, bool constructing, std::vector<Target>& out);
  std::optional<uint32_t> method_of(uint32_t cls, std::string_view name, bool skip_self);

 private:
  struct Guard {
    // Refuses, with ok() false, when kMaxDepth evaluations are already active or the same key is
    // active further up (a cycle). The caller then returns an empty or Unknown result rather than
    // recursing.
    Guard(Evaluator& e, uint64_t key) : e_(e) {
      ok_ = e.active_.size() < kMaxDepth && std::find(e.active_.begin(), e.active_.end(), key) == e.active_.end();
      if (ok_) e.active_.push_back(key);
    }
    ~Guard() {
      // Only a guard that pushed pops, and guards live in nested scopes, so pops match pushes
      // last-in, first-out.
      if (ok_) e_.active_.pop_back();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool ok() const { return ok_; }
    Evaluator& e_;
    bool ok_;
  };
  // The kind takes the bits from 58 up and the file is shifted by 29. Kinds 1 to 7 stand for
  // binding, import, module.exports, ESM export, expression, type and return value.
  static uint64_t key(uint32_t kind, uint32_t file, uint32_t index) {
    return (static_cast<uint64_t>(kind) << 58) ^ (static_cast<uint64_t>(file) << 29) ^ index;
  }
  template <class Compute>
  Values memo(uint64_t k, Compute compute) {
    // The cache is checked before the guard, so a value already known is returned even inside a
    // cycle. A refused computation is not cached.
    if (const auto it = this_file_.find(k); it != this_file_.end()) return it->second;
    Guard g(*this, k);
    if (!g.ok()) return Values::of({});
    Values v = compute();
    this_file_.emplace(k, v);
    return v;
  }

  Values lookup(uint32_t file, uint32_t scope, std::string_view name);
  Values entries_value(uint32_t file, const Entry* begin, const Entry* end);
  Values binding_value(uint32_t file, uint32_t binding);
  Values import_value(uint32_t file, uint32_t import);
  Values esm_export(uint32_t file, std::string_view name);
  Values default_export(uint32_t file);
  Values module_exports_value(uint32_t file);
  Values owned(uint64_t owner, std::string_view name, uint32_t file_of_owner);
  Values result(const Value& v);
  Values constructed(const Value& v);
  Values returns(uint32_t function);
  Values callback_parameter(uint32_t file, uint32_t scope, const Expr& e);
  Values parameter_type(uint32_t function, uint32_t argument, uint32_t parameter);
  Value scope_value(uint32_t file, uint32_t scope);

  const SymbolPlace* place(uint32_t symbol) const { return ix_.place(symbol); }
  const code_facts::Scope* scope_of(uint32_t symbol) {
    const SymbolPlace* p = place(symbol);
    return p == nullptr ? nullptr : &data(p->file).facts->scopes[p->scope];
  }
  // An owner's members of a name, the name noted as looked up.
  std::pair<const Member*, const Member*> owned_by(const std::unordered_map<uint64_t, std::vector<Member>>& table,
                                                   uint64_t owner, std::string_view name) {
    note_name(name);
    return members_of(table, owner, name);
  }

  const Index& ix_;
  const Modules& modules_;
  code_refs::FileReads reads_;
  std::vector<uint32_t> names_;
  std::vector<uint64_t> active_;
  std::unordered_map<uint64_t, Values> this_file_;
  std::unordered_map<std::string, Values> exports_memo_;  // file and name -> the export
};

Value Evaluator::scope_value(uint32_t file, uint32_t scope) {
  const FileData& fd = data(file);
  const auto& sc = fd.facts->scopes[scope];
  const uint32_t sym = fd.symbol(scope);
  // A Class scope, which includes interfaces and namespaces, gives a Class value; every other
  // scope kind gives a Function value.
  if (sc.kind == ScopeKind::Class) return {Value::Class, sym};
  return {Value::Function, sym};
}

// Walks from scope out through its parents and stops at the first scope that binds the name. Names
// not found fall back to CommonJS's `exports` and `module`, else to a global.
Values Evaluator::lookup(uint32_t file, uint32_t scope, std::string_view name) {
  const FileData& fd = data(file);
  const auto& scopes = fd.facts->scopes;
  if (name == "this") return this_value(file, scope);
  for (uint32_t s = scope; s != kNone; s = scopes[s].parent) {
    // A class body is no scope of names; a namespace is.
    if (scopes[s].kind == ScopeKind::Class && fd.facts->str(scopes[s].flavor) != "namespace") continue;
    const auto [begin, end] = entries_of(fd, s, name);
    if (begin != end) return entries_value(file, begin, end);
  }
  // These two are reached only when no scope binds the name, so a local named `exports` shadows
  // the CommonJS object.
  if (name == "exports") return Values::of({Value::Exports, file});
  if (name == "module") return Values::of({Value::ModuleVar, file});
  return Values::of({Value::Outside});  // a global
}

// Every entry of the name in that scope is merged. For example, a function declaration and an
// assignment both named x give both values.
Values Evaluator::entries_value(uint32_t file, const Entry* begin, const Entry* end) {
  Values out;
  for (const Entry* e = begin; e != end; ++e) {
    switch (e->kind) {
      case Entry::Child: out.add(scope_value(file, e->index)); break;
      case Entry::Bind:
        out.add(memo(key(1, file, e->index), [&] { return binding_value(file, e->index); }));
        break;
      case Entry::Imp: out.add(memo(key(2, file, e->index), [&] { return import_value(file, e->index); })); break;
    }
  }
  return out;
}

// A declared type wins when it evaluates to something known. Otherwise the assigned or default
// value is evaluated, and an object literal becomes an Object value so that its members can be
// found by owner. A binding with no value is Unknown.
Values Evaluator::binding_value(uint32_t file, uint32_t binding) {
  const Facts& f = *data(file).facts;
  const Binding& b = f.bindings[binding];
  // A parameter's type is written outside the function's body, so it is evaluated in the parent
  // scope, or in scope 0 at the top.
  const uint32_t outer = f.scopes[b.scope].parent == kNone ? 0 : f.scopes[b.scope].parent;
  switch (b.kind) {
    case BindingKind::Assign:
    case BindingKind::Parameter: {
      if (b.annotation != kNone) {
        Values typed = eval_type(file, b.kind == BindingKind::Parameter ? outer : b.scope, b.annotation);
        if (typed.known()) return typed;
      }
      if (b.value == kNone) return Values::of({});
      const Expr& v = f.exprs[b.value];
      if (v.kind == ExprKind::Literal && f.str(v.name) == "object") return Values::of({Value::Object, file, b.value});
      return eval(file, b.scope, b.value);
    }
    case BindingKind::Loop: {
      Values out;
      for (const Value& v : eval(file, b.scope, b.value)) {
        // for-of over a container of instances of a class gives an instance of that class, not
        // exact because items may be subclasses. Any other iterable gives Unknown.
        out.add(v.kind == Value::Items ? Value::of_class(Value::Instance, v.a, false) : Value{});
      }
      return out;
    }
    default: return Values::of({});
  }
}

Values Evaluator::import_value(uint32_t file, uint32_t import) {
  const Facts& f = *data(file).facts;
  const auto& imp = f.imports[import];
  const auto target = import_target(file, import);
  // A module the repository does not hold, such as an npm package, gives Outside.
  if (!target) return Values::of({Value::Outside});
  switch (imp.kind) {
    case ImportKind::Module: return Values::of({Value::Module, *target});
    case ImportKind::Default: return default_export(*target);
    case ImportKind::Name: {
      Values v = esm_export(*target, f.str(imp.name));
      // A named import falls back to a member of the module, for CommonJS files that set exports.x
      // or module.exports.
      return v.known() ? v : member({Value::Module, *target}, f.str(imp.name));
    }
    default: return Values::of({});
  }
}

Values Evaluator::module_exports_value(uint32_t file) {
  // Memoized with kind 3. Every `module.exports = v` of the file contributes, so reassignments
  // merge.
  return memo(key(3, file, 0), [&] {
    Values out;
    const FileData& fd = data(file);
    for (const uint32_t b : fd.module_exports) {
      const Binding& bd = fd.facts->bindings[b];
      // Reads expression 0 when there is no value. That expression is then ignored, because the
      // check below requires a value, and eval of kNone gives Unknown.
      const Expr& v = fd.facts->exprs[bd.value == kNone ? 0 : bd.value];
      if (bd.value != kNone && v.kind == ExprKind::Literal && fd.facts->str(v.name) == "object") {
        out.add(Value{Value::Object, file, bd.value});
      } else {
        out.add(eval(file, bd.scope, bd.value));
      }
    }
    return out;
  });
}

// Tries ESM `export default`, then CommonJS `module.exports`, and finally the module's namespace
// itself.
Values Evaluator::default_export(uint32_t file) {
  Values v = esm_export(file, "default");
  if (v.known()) return v;
  Values m = module_exports_value(file);
  if (m.known()) return m;
  return Values::of({Value::Module, file});
}

Values Evaluator::esm_export(uint32_t file, std::string_view name) {
  const FileData& fd = data(file);
  // A file with no ESM exports returns an empty set, not even Unknown, so known() is false and
  // callers fall back to CommonJS.
  if (!fd.has_esm_exports) return {};
  std::string k = std::to_string(file);
  k += '\0';
  k += name;
  if (const auto it = exports_memo_.find(k); it != exports_memo_.end()) return it->second;
  // The guard key hashes the name down to 29 bits so that it fits the file and index layout of
  // key().
  Guard g(*this, key(4, file, static_cast<uint32_t>(std::hash<std::string_view>()(name) & 0x1FFFFFFF)));
  if (!g.ok()) return {};
  Values found = [&] {
    const Facts& f = *fd.facts;
    Values out;
    for (uint32_t i = 0; i < f.imports.size(); ++i) {
      const auto& imp = f.imports[i];
      // Only re-exports whose exported name (alias) is the name sought count. With no module,
      // `export { local as name }` looks up local at file scope.
      if (imp.kind != ImportKind::ReExport || f.str(imp.alias) != name) continue;
      const std::string_view local = f.str(imp.name);
      if (imp.module.empty()) {
        out.add(lookup(file, 0, local));
        continue;
      }
      const auto target = import_target(file, i);
      if (!target) {
        out.add(Value{Value::Outside});
      } else if (local == "*") {
        out.add(Value{Value::Module, *target});
      } else if (local == "default") {
        out.add(default_export(*target));
      } else {
        out.add(esm_export(*target, local));
      }
    }
    // Star re-exports are searched only when the named ones found nothing, and never for
    // "default". The first star-exported module with a known value wins.
    if (out.known() || name == "default") return out;
    for (uint32_t i = 0; i < f.imports.size(); ++i) {
      if (f.imports[i].kind != ImportKind::Star) continue;
      const auto target = import_target(file, i);
      if (!target) continue;
      Values v = esm_export(*target, name);
      if (v.known()) return v;
    }
    return out;
  }();
  // Memoized even when nothing was found, so later calls in this file do not search again.
  exports_memo_.emplace(std::move(k), found);
  return found;
}

// The members and attributes an owner has of a name.
Values Evaluator::owned(uint64_t owner, std::string_view name, uint32_t) {
  Values out;
  const auto [mb, me] = owned_by(ix_.members, owner, name);
  for (const Member* m = mb; m != me; ++m) out.add(scope_value(m->file, m->index));
  if (!out.empty()) return out;
  const auto [ab, ae] = owned_by(ix_.attrs, owner, name);
  for (const Member* a = ab; a != ae; ++a) {
    out.add(memo(key(1, a->file, a->index), [&] { return binding_value(a->file, a->index); }));
  }
  return out;
}

Values Evaluator::member(const Value& v, std::string_view name) {
  switch (v.kind) {
    // ESM exports come first, then `exports.x = v` assignments, then members of whatever
    // module.exports holds. Nothing found gives Unknown.
    case Value::Module: {
      Values e = esm_export(v.a, name);
      if (e.known()) return e;
      Values out = owned(owner_key(kExportsOwner, v.a), name, v.a);
      if (out.known()) return out;
      for (const Value& m : module_exports_value(v.a)) out.add(member(m, name));
      return out.empty() ? Values::of({}) : out;
    }
    case Value::Exports: {
      Values out = owned(owner_key(kExportsOwner, v.a), name, v.a);
      if (out.known()) return out;
      for (const Value& m : module_exports_value(v.a)) out.add(member(m, name));
      return out.empty() ? Values::of({}) : out;
    }
    case Value::ModuleVar:
      // Only `module.exports` is understood on `module`; any other member is Outside.
      if (name == "exports") return Values::of({Value::Exports, v.a});
      return Values::of({Value::Outside});
    case Value::Object: {
      Values out = owned(owner_key(kObject, v.a, v.b), name, v.a);
      return out.empty() ? Values::of({}) : out;
    }
    case Value::Class:
    case Value::Function: {
      // `F.prototype` gives the prototype, whose members are F's instance methods.
      if (name == "prototype") return Values::of({Value::Prototype, v.a});
      bool open = false;
      // Statics are searched subclass first along the chain, so a static inherited from a base
      // class is found.
      for (const uint32_t k : chain(v.a, &open)) {
        Values out = owned(owner_key(kStatic, k), name, 0);
        if (!out.empty()) return out;
      }
      // A constructor read as a class (`function F() {}` with prototype
      // members) is a function too.
      if (name == "call" || name == "apply" || name == "bind") {
        return Values::of({Value::Outside});
      }
      // With a base outside the repository (open), a missing static may live there, so the result
      // is Outside (a guess) rather than Unknown.
      return Values::of(open ? Value{Value::Outside} : Value{});
    }
    case Value::Instance:
    case Value::Prototype:
    case Value::Super: {
      bool open = false;
      const std::vector<uint32_t> classes = chain(v.a, &open);
      // Super starts at index 1, skipping the class super is read in, so super.m() finds the
      // nearest base's m.
      for (size_t i = v.kind == Value::Super ? 1 : 0; i < classes.size(); ++i) {
        const auto [mb, me] = owned_by(ix_.members, owner_key(kProto, classes[i]), name);
        if (mb != me) {
          Values out;
          for (const Member* m = mb; m != me; ++m) {
            const auto& sc = data(m->file).facts->scopes[m->index];
            const uint32_t sym = data(m->file).symbol(m->index);
            // A getter (kProperty) gives what it returns, since reading it calls it. A method
            // gives a Bound value.
            if ((sc.flags & code_facts::kProperty) != 0) {
              out.add(returns(sym));
            } else {
              Value bound(Value::Bound, sym, classes[i]);
              // super.m() runs exactly that method. Otherwise the value is as exact as the
              // instance, so `new C().m()` is not dispatched.
              bound.exact = v.kind == Value::Super || v.exact;
              out.add(bound);
            }
          }
          return out;
        }
      }
      // Attributes are searched only after no class in the chain has a member of the name.
      for (size_t i = v.kind == Value::Super ? 1 : 0; i < classes.size(); ++i) {
        Values out = owned(owner_key(kProto, classes[i]), name, 0);
        if (!out.empty()) return out;
      }
      return Values::of(open ? Value{Value::Outside} : Value{});
    }
    case Value::Items:
    case Value::Literal:
    case Value::Outside:
    // Members of containers, literals, outside values and bound methods are all taken as builtins
    // or outside code.
    case Value::Bound: return Values::of({Value::Outside});
    default: return Values::of({});
  }
}

// Finds the nearest enclosing function, stopping at file scope 0. A method written in a class
// gives an instance of the class, or the class itself when static. A member defined on a receiver
// gives what that receiver is. A top-level function is treated as a constructor, giving an
// instance of itself; a nested plain function gives Unknown.
Values Evaluator::this_value(uint32_t file, uint32_t scope) {
  const FileData& fd = data(file);
  const auto& scopes = fd.facts->scopes;
  for (uint32_t s = scope; s != kNone && s != 0; s = scopes[s].parent) {
    const auto& sc = scopes[s];
    if (sc.kind != ScopeKind::Function) continue;
    const uint32_t parent = sc.parent;
    if (parent != kNone && scopes[parent].kind == ScopeKind::Class) {
      const uint32_t cls = fd.symbol(parent);
      if ((sc.flags & code_facts::kStatic) != 0) return Values::of({Value::Class, cls});
      return Values::of(Value::of_class(Value::Instance, cls, false));
    }
    if ((sc.flags & code_facts::kMember) != 0) {
      // A member with no receiver keeps climbing, so `this` inside it is that of the enclosing
      // function.
      if (sc.receiver == kNone) continue;  // an anonymous object's member, a test block
      Values out;
      for (const Value& r : eval(file, parent == kNone ? 0 : parent, sc.receiver)) {
        // For `F.prototype.m = function`, `this` inside m is an instance of F, not F's prototype.
        out.add(r.kind == Value::Prototype ? Value::of_class(Value::Instance, r.a, false) : r);
      }
      return out;
    }
    if (parent == 0) return Values::of(Value::of_class(Value::Instance, fd.symbol(s), false));
    return Values::of({});
  }
  return Values::of({});
}

Values Evaluator::eval(uint32_t file, uint32_t scope, uint32_t expr) {
  if (expr == kNone) return Values::of({});
  // Expressions are not memoized, only guarded against cycles and depth.
  Guard g(*this, key(5, file, expr));
  if (!g.ok()) return Values::of({});
  const Facts& f = *data(file).facts;
  const Expr& e = f.exprs[expr];
  switch (e.kind) {
    case ExprKind::Name: return lookup(file, scope, f.str(e.name));
    case ExprKind::Attribute: {
      Values out;
      // Each possible base contributes its member. Beyond four distinct results the rest are
      // dropped.
      for (const Value& v : eval(file, scope, e.base)) out.add(member(v, f.str(e.name)));
      return out;
    }
    case ExprKind::Call: {
      Values out;
      for (const Value& v : eval(file, scope, e.base)) out.add(result(v));
      return out;
    }
    case ExprKind::New: {
      Values out;
      for (const Value& v : eval(file, scope, e.base)) out.add(constructed(v));
      return out;
    }
    case ExprKind::Super: {
      const auto& scopes = f.scopes;
      for (uint32_t s = scope; s != kNone; s = scopes[s].parent) {
        // `super` belongs to the nearest enclosing class scope.
        if (scopes[s].kind == ScopeKind::Class) return Values::of({Value::Super, data(file).symbol(s)});
      }
      return Values::of({});
    }
    case ExprKind::Subscript: {
      Values out;
      for (const Value& v : eval(file, scope, e.base)) {
        // Indexing a container of instances gives one instance; Unknown stays Unknown; indexing
        // anything else is taken as outside code.
        out.add(v.kind == Value::Items ? Value::of_class(Value::Instance, v.a, false)
                                       : (v.kind == Value::Unknown ? Value{} : Value{Value::Outside}));
      }
      return out;
    }
    case ExprKind::Union: {
      Values out;
      for (uint32_t i = 0; i < e.args.count; ++i) out.add(eval(file, scope, f.list_item(e.args, i)));
      return out;
    }
    case ExprKind::Literal: {
      const std::string_view t = f.str(e.name);
      // A function literal gives Unknown; other literal kinds give Literal.
      if (t == "function") return Values::of({});
      return Values::of({Value::Literal});
    }
    case ExprKind::CallbackParameter: return callback_parameter(file, scope, e);
    case ExprKind::Definition: {
      const auto& defined = data(file).by_qualified;
      // Looks up a definition of this file by qualified name; the first scope with that name
      // answers.
      const auto it = defined.find(f.str(e.name));
      if (it == defined.end()) return Values::of({});
      return Values::of(scope_value(file, it->second));
    }
    default: return Values::of({});
  }
}

Values Evaluator::eval_type(uint32_t file, uint32_t scope, uint32_t expr) {
  if (expr == kNone) return Values::of({});
  Guard g(*this, key(6, file, expr));
  if (!g.ok()) return Values::of({});
  const Facts& f = *data(file).facts;
  const Expr& e = f.exprs[expr];
  // A type naming a class or function stands for an instance of it, not exact because a subclass
  // may be passed. Outside stays Outside and anything else becomes Unknown.
  const auto instances = [&](const Values& vs) {
    Values out;
    for (const Value& v : vs) {
      switch (v.kind) {
        case Value::Class:
        case Value::Function: out.add(Value::of_class(Value::Instance, v.a, false)); break;
        case Value::Outside: out.add(v); break;
        default: out.add(Value{}); break;
      }
    }
    return out;
  };
  switch (e.kind) {
    case ExprKind::Name:
    case ExprKind::Attribute: return instances(eval(file, scope, expr));
    case ExprKind::Subscript: {
      const Expr& base = f.exprs[e.base];
      // Only a named base can be a wrapper or container; any other base gets an empty name, which
      // matches neither set.
      const std::string_view name = base.kind == ExprKind::Name || base.kind == ExprKind::Attribute ? f.str(base.name)
                                                                                                      : std::string_view();
      static const std::unordered_set<std::string_view> wrappers = {
          "Promise", "PromiseLike", "Awaited", "Readonly", "Partial", "Required", "NonNullable"};
      static const std::unordered_set<std::string_view> containers = {
          "Array", "ReadonlyArray", "Set", "ReadonlySet", "Iterable", "Iterator", "IterableIterator", "AsyncIterable",
          "Generator", "[]"};
      // A wrapper type unwraps to its first argument, so Promise<Foo> is read as Foo.
      if (e.args.count > 0 && wrappers.contains(name)) return eval_type(file, scope, f.list_item(e.args, 0));
      if (e.args.count > 0 && containers.contains(name)) {
        Values out;
        for (const Value& v : eval_type(file, scope, f.list_item(e.args, 0))) {
          // A container type gives Items of its argument's class. For example, Foo[] (base "[]")
          // becomes Items of Foo. Items of non-class types become Outside.
          out.add(v.kind == Value::Instance ? Value::of_class(Value::Items, v.a, false) : Value{Value::Outside});
        }
        return out;
      }
      // Any other generic, such as Map<K, V>, is read as an instance of its base type.
      return instances(eval(file, scope, e.base));
    }
    case ExprKind::Union: {
      Values out;
      for (uint32_t i = 0; i < e.args.count; ++i) {
        for (const Value& v : eval_type(file, scope, f.list_item(e.args, i))) {
          // Literal members are dropped, so `Foo | null` is read as Foo.
          if (v.kind != Value::Literal) out.add(v);
        }
      }
      return out;
    }
    case ExprKind::Literal: return Values::of({Value::Literal});
    default: return Values::of({});
  }
}

// Each base expression is evaluated in the class's enclosing scope. Class or function values other
// than the class itself count as bases. Any other value, such as an Outside base from a package or
// an Unknown one, sets *open.
std::vector<uint32_t> Evaluator::bases(uint32_t cls, bool* open) {
  std::vector<uint32_t> out;
  const SymbolPlace* p = place(cls);
  if (p == nullptr) return out;
  const FileData& fd = data(p->file);
  const auto& sc = fd.facts->scopes[p->scope];
  for (uint32_t k = 0; k < sc.bases.count; ++k) {
    for (const Value& v : eval(p->file, sc.parent == kNone ? 0 : sc.parent, fd.facts->list_item(sc.bases, k))) {
      if ((v.kind == Value::Class || v.kind == Value::Function) && v.a != cls) {
        out.push_back(v.a);
      } else if (open != nullptr && v.kind != Value::Class) {
        *open = true;
      }
    }
  }
  return out;
}

// Breadth-first from cls: first the class, then its bases, then theirs, each class once, so a
// cycle of bases ends. Expansion stops once 64 classes are listed.
std::vector<uint32_t> Evaluator::chain(uint32_t cls, bool* open) {
  std::vector<uint32_t> out{cls};
  for (size_t i = 0; i < out.size() && out.size() < 64; ++i) {
    for (const uint32_t b : bases(out[i], open)) {
      if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    }
  }
  return out;
}

// Returns the first prototype member named `name` in chain order. With skip_self the search starts
// at the bases, which is how overrides find the overridden method.
std::optional<uint32_t> Evaluator::method_of(uint32_t cls, std::string_view name, bool skip_self) {
  const std::vector<uint32_t> classes = chain(cls);
  for (size_t i = skip_self ? 1 : 0; i < classes.size(); ++i) {
    const auto [mb, me] = owned_by(ix_.members, owner_key(kProto, classes[i]), name);
    if (mb != me) return data(mb->file).symbol(mb->index);
  }
  return std::nullopt;
}

Values Evaluator::returns(uint32_t function) {
  // Memoized with kind 7 by symbol alone, since the symbol already fixes the file.
  return memo(key(7, 0, function), [&] {
    const SymbolPlace* p = place(function);
    if (p == nullptr) return Values::of({});
    const Facts& f = *data(p->file).facts;
    const auto& sc = f.scopes[p->scope];
    if (sc.returns != kNone) {
      // A declared return type wins when it evaluates to something known. It is evaluated in the
      // function's parent scope, where it is written.
      Values typed = eval_type(p->file, sc.parent == kNone ? 0 : sc.parent, sc.returns);
      if (typed.known()) return typed;
    }
    Values out;
    for (uint32_t k = 0; k < sc.returned.count; ++k) out.add(eval(p->file, p->scope, f.list_item(sc.returned, k)));
    // A function with no return expressions yields Unknown, so known() is false.
    if (out.empty()) out.add(Value{});
    return out;
  });
}

// The type of parameter `parameter` of the function a function takes as
// argument `argument`, by that argument's declared function type.
Values Evaluator::parameter_type(uint32_t function, uint32_t argument, uint32_t parameter) {
  const SymbolPlace* p = place(function);
  if (p == nullptr) return Values::of({});
  const FileData& fd = data(p->file);
  const auto it = fd.parameters.find((static_cast<uint64_t>(p->scope) << 32) | argument);
  if (it == fd.parameters.end()) return Values::of({});
  const Binding& b = fd.facts->bindings[it->second];
  if (b.annotation == kNone) return Values::of({});
  const Facts& f = *fd.facts;
  // A declared type `(a: A, b: B) => R` keeps its parameters' types, then R.
  uint32_t type = b.annotation;
  // Unions are unwrapped to their first member at most four times before giving up.
  for (int unwrap = 0; unwrap < 4 && type != kNone; ++unwrap) {
    const Expr& t = f.exprs[type];
    if (t.kind == ExprKind::Union && t.args.count > 0) {
      type = f.list_item(t.args, 0);  // `((x: A) => R) | undefined`
      continue;
    }
    if (t.kind != ExprKind::Subscript || t.base == kNone) return Values::of({});
    const Expr& base = f.exprs[t.base];
    if (base.kind != ExprKind::Name || f.str(base.name) != "=>") return Values::of({});
    // The last argument of "=>" is the return type R, so a valid parameter index must lie before
    // it.
    if (parameter + 1 >= t.args.count) return Values::of({});
    const uint32_t outer = f.scopes[p->scope].parent == kNone ? 0 : f.scopes[p->scope].parent;
    return eval_type(p->file, outer, f.list_item(t.args, parameter));
  }
  return Values::of({});
}

// e.name is "argument.parameter" in decimal, for example "1.0" for the first parameter of the
// callback passed as the second argument. e.base is the callee of the call that receives the
// callback.
Values Evaluator::callback_parameter(uint32_t file, uint32_t scope, const Expr& e) {
  const Facts& f = *data(file).facts;
  const std::string_view which = f.str(e.name);
  const size_t dot = which.find('.');
  if (dot == std::string_view::npos || e.base == kNone) return Values::of({});
  const auto number = [](std::string_view s) {
    uint32_t n = 0;
    for (const char c : s) n = n * 10 + static_cast<uint32_t>(c - '0');
    return n;
  };
  const uint32_t argument = number(which.substr(0, dot));
  const uint32_t parameter = number(which.substr(dot + 1));
  const Expr& callee = f.exprs[e.base];
  Values out;
  // `new C(cb)`: the parameter types come from C's constructor, found along C's chain.
  if (callee.kind == ExprKind::New) {
    for (const Value& c : eval(file, scope, callee.base)) {
      if (c.kind != Value::Class) continue;
      if (const auto ctor = method_of(c.a, "constructor", false)) out.add(parameter_type(*ctor, argument, parameter));
    }
    return out.empty() ? Values::of({}) : out;
  }
  // An array's item, in the callbacks of its own methods.
  static const std::unordered_set<std::string_view> item_methods = {
      "forEach", "map", "filter", "find", "findIndex", "some", "every", "flatMap", "findLast", "findLastIndex"};
  // `xs.map(x => ...)` where xs is a container of Foo instances makes x a Foo. This applies only
  // to the first parameter of the first argument.
  if (callee.kind == ExprKind::Attribute && argument == 0 && parameter == 0 && item_methods.contains(f.str(callee.name))) {
    for (const Value& v : eval(file, scope, callee.base)) {
      if (v.kind == Value::Items) out.add(Value::of_class(Value::Instance, v.a, false));
    }
    if (!out.empty()) return out;
  }
  // Otherwise the callee is evaluated, and functions and bound methods supply the types their
  // declarations give.
  for (const Value& v : eval(file, scope, e.base)) {
    if (v.kind == Value::Function || v.kind == Value::Bound) out.add(parameter_type(v.a, argument, parameter));
  }
  return out.empty() ? Values::of({}) : out;
}

// What calling a value gives. Functions and methods give their return values. Calling a class
// without `new` gives an exact instance. A module delegates to what module.exports holds. Unknown
// stays Unknown, and anything else is Outside.
Values Evaluator::result(const Value& v) {
  switch (v.kind) {
    case Value::Function:
    case Value::Bound: return returns(v.a);
    case Value::Class: return Values::of(Value::of_class(Value::Instance, v.a, true));
    case Value::Module: {
      Values out;
      for (const Value& m : module_exports_value(v.a)) out.add(result(m));
      return out.empty() ? Values::of({}) : out;
    }
    case Value::Unknown: return Values::of({});
    default: return Values::of({Value::Outside});
  }
}

Values Evaluator::constructed(const Value& v) {
  switch (v.kind) {
    case Value::Class:
    // `new` on a class or a constructor function gives an exact instance, so methods called on it
    // are not dispatched.
    case Value::Function: return Values::of(Value::of_class(Value::Instance, v.a, true));
    case Value::Module: {
      Values out;
      for (const Value& m : module_exports_value(v.a)) out.add(constructed(m));
      return out.empty() ? Values::of({}) : out;
    }
    case Value::Unknown: return Values::of({});
    default: return Values::of({Value::Outside});
  }
}

// Adds the symbols a callee value reaches. A Bound method is dispatched unless exact. A class is
// reached only when constructed or flagged callable, and then so is its constructor, inherited
// ones included. A module reaches what module.exports holds.
void Evaluator::targets(const Value& v, bool constructing, std::vector<Target>& out) {
  switch (v.kind) {
    case Value::Function: out.push_back({v.a, false}); break;
    case Value::Bound: out.push_back({v.a, !v.exact}); break;
    case Value::Class: {
      const code_facts::Scope* cls = scope_of(v.a);
      if (!constructing && (cls == nullptr || (cls->flags & code_facts::kCallable) == 0)) break;
      out.push_back({v.a, false});
      if (const auto ctor = method_of(v.a, "constructor", false)) out.push_back({*ctor, false});
      break;
    }
    case Value::Module:
      for (const Value& m : module_exports_value(v.a)) targets(m, constructing, out);
      break;
    default: break;
  }
}

// ---- tests ----

bool under(std::string_view path, std::string_view dir) {
  // dir must be a whole path component, so "test/x.js" and "a/test/x.js" match but "contest/x.js"
  // does not.
  return path.starts_with(std::string(dir) + "/") || path.find("/" + std::string(dir) + "/") != std::string_view::npos;
}

}  // namespace

bool is_test_file(std::string_view path) {
  const std::string_view name = base_of(path);
  // For example, "sum.test.ts" and "app.spec.js" count, as does any file under __tests__, test,
  // tests or spec.
  if (name.find(".test.") != std::string_view::npos || name.find(".spec.") != std::string_view::npos) return true;
  return under(path, "__tests__") || under(path, "test") || under(path, "tests") || under(path, "spec");
}

Runner runner_of(std::string_view package_json) {
  // JSON that cannot be parsed gives Jest.
  auto doc = json::parse(package_json);
  if (!doc) return Runner::Jest;
  std::string words;
  // The keys and string values of these sections are joined into one text and searched for runner
  // names.
  for (const char* section : {"scripts", "devDependencies", "dependencies"}) {
    const auto it = doc->root.find(section);
    if (it == doc->root.end() || !it->is_object()) continue;
    for (const auto& [k, v] : it->items()) {
      words += k + " ";
      if (v.is_string()) words += v.get<std::string>() + " ";
    }
  }
  // Checked in this order, so a package that mentions both vitest and jest gets Vitest.
  if (words.find("vitest") != std::string::npos) return Runner::Vitest;
  if (words.find("jest") != std::string::npos) return Runner::Jest;
  if (words.find("mocha") != std::string::npos) return Runner::Mocha;
  if (words.find("node --test") != std::string::npos) return Runner::Node;
  return Runner::Jest;
}

std::string run_command(std::string_view test_id, Runner runner) {
  // The id is "path::title". Without "::", the whole id is the path and the name is empty.
  const size_t sep = test_id.find("::");
  const std::string_view path = test_id.substr(0, sep);
  const std::string_view name = sep == std::string_view::npos ? std::string_view() : test_id.substr(sep + 2);
  const auto quote = [](std::string_view s) { return text::shell_quote(s); };
  // The name is matched as a pattern: its special characters are escaped.
  std::string pattern;
  for (const char c : name) {
    // For example, the name "adds (1+1)" becomes `adds \(1\+1\)`, and each runner receives it
    // anchored as ^...$.
    if (std::string_view("\\^$.*+?()[]{}|").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  switch (runner) {
    case Runner::Jest: return "npx jest " + quote(path) + " -t " + quote("^" + pattern + "$");
    case Runner::Vitest: return "npx vitest run " + quote(path) + " -t " + quote("^" + pattern + "$");
    case Runner::Mocha: return "npx mocha " + quote(path) + " --grep " + quote("^" + pattern + "$");
    case Runner::Node: return "node --test --test-name-pattern=" + quote("^" + pattern + "$") + " " + quote(path);
  }
  return {};
}

namespace {

// JSON with comments and trailing commas (tsconfig.json) as strict JSON.
std::string without_comments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      while (i < text.size() && text[i] != '\n') ++i;
      out += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      i = end == std::string_view::npos ? text.size() : end + 1;
      out += ' ';
    } else if (c == ',') {
      size_t j = i + 1;
      while (j < text.size() && (text[j] == ' ' || text[j] == '\n' || text[j] == '\r' || text[j] == '\t')) ++j;
      if (j < text.size() && (text[j] == '}' || text[j] == ']')) continue;
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

constexpr size_t kMaxSettingsBytes = 1 << 20;

std::string read_small(const fs::path& path) {
  // A file that is missing or unreadable yields an empty string, which callers treat as absent.
  auto text = files::read_prefix(path, kMaxSettingsBytes);
  return text ? std::move(*text) : std::string();
}

std::string string_of(const json::Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// The file an `exports` entry names: a string, or the first of its
// conditions that names one.
std::string export_target(const json::Value& v, int depth = 0) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_object() || depth > 4) return {};
  for (const char* condition : {"types", "import", "require", "node", "default"}) {
    const auto it = v.find(condition);
    if (it == v.end()) continue;
    std::string t = export_target(*it, depth + 1);
    if (!t.empty()) return t;
  }
  return {};
}

}  // namespace

std::optional<Package> package_of(std::string_view dir, std::string_view package_json) {
  auto doc = json::parse(package_json);
  if (!doc || !doc->root.is_object()) return std::nullopt;
  const json::Value& root = doc->root;
  Package p;
  p.dir = std::string(dir);
  if (const auto it = root.find("name"); it != root.end()) p.name = string_of(*it);
  // The first of these fields that holds a string becomes main.
  for (const char* field : {"main", "module", "types", "typings"}) {
    const auto it = root.find(field);
    if (it != root.end() && it->is_string()) {
      p.main = it->get<std::string>();
      break;
    }
  }
  if (const auto it = root.find("exports"); it != root.end()) {
    const json::Value& ex = *it;
    // An object whose first key starts with "." maps subpaths. A string, or an object of
    // conditions, is the entry for "." alone.
    const bool subpaths = ex.is_object() && !ex.empty() && ex.begin().key().starts_with(".");
    if (subpaths) {
      for (const auto& [k, v] : ex.items()) {
        const std::string t = export_target(v);
        if (!t.empty()) p.exports.emplace_back(k, t);
      }
    } else {
      const std::string t = export_target(ex);
      if (!t.empty()) p.exports.emplace_back(".", t);
    }
  }
  // A package with no name is dropped, since resolve matches packages by name.
  if (p.name.empty()) return std::nullopt;
  return p;
}

Project read_project(const fs::path& root) {
  Project p;
  // jsconfig.json is read only when tsconfig.json is missing, empty or not a JSON object. A config
  // without compilerOptions ends the search.
  for (const char* name : {"tsconfig.json", "jsconfig.json"}) {
    const std::string text = read_small(root / name);
    if (text.empty()) continue;
    auto doc = json::parse(without_comments(text));
    if (!doc || !doc->root.is_object()) continue;
    const auto options = doc->root.find("compilerOptions");
    if (options == doc->root.end() || !options->is_object()) break;
    std::string base = ".";
    if (const auto it = options->find("baseUrl"); it != options->end() && it->is_string()) {
      base = it->get<std::string>();
      // The base is normalised against the root. A baseUrl that climbs above the root becomes "",
      // the root.
      p.base_url = join_path("", base).value_or("");
    }
    if (const auto it = options->find("paths"); it != options->end() && it->is_object()) {
      for (const auto& [pattern, subs] : it->items()) {
        std::vector<std::string> targets;
        if (!subs.is_array()) continue;
        for (const auto& s : subs) {
          if (!s.is_string()) continue;
          // `paths` substitutes are relative to baseUrl, or to the root when there is none or it
          // is ".".
          if (auto t = join_path(base == "." ? std::string_view() : std::string_view(base), s.get<std::string>())) {
            targets.push_back(*t);
          }
        }
        p.paths.emplace_back(pattern, std::move(targets));
      }
    }
    break;
  }
  // The root's package.json becomes a package with directory "".
  if (auto pkg = package_of("", read_small(root / "package.json"))) p.packages.push_back(std::move(*pkg));
  return p;
}

void add_packages(const fs::path& root, const std::vector<std::string>& dirs, Project& project) {
  std::unordered_set<std::string> seen;
  for (const Package& p : project.packages) seen.insert(p.dir);
  for (const std::string& start : dirs) {
    // Walks from each directory up toward the root, stopping at a directory already seen, since
    // its ancestors were walked then. The root "" itself is never read here.
    for (std::string_view d = start; !d.empty(); d = dir_of(d)) {
      if (!seen.insert(std::string(d)).second) break;
      const std::string text = read_small(root / std::string(d) / "package.json");
      if (text.empty()) continue;
      if (auto pkg = package_of(d, text)) project.packages.push_back(std::move(*pkg));
    }
  }
}

namespace {

// The test id of a test scope: "<path>::<describe titles> <title>".
std::string test_id_of(const Facts& f, uint32_t scope) {
  const auto& scopes = f.scopes;
  if ((scopes[scope].flags & code_facts::kTestMark) == 0 || !is_test_file(f.path)) return {};
  std::vector<std::string_view> titles;
  for (uint32_t s = scope; s != 0 && s != kNone; s = scopes[s].parent) {
    if (scopes[s].kind != ScopeKind::Function || (scopes[s].flags & code_facts::kMember) == 0 ||
        scopes[s].receiver != kNone) {
      return {};  // a test block inside something else than describe blocks
    }
    titles.push_back(f.str(scopes[s].name));
  }
  std::string id = f.path + "::";
  for (auto it = titles.rbegin(); it != titles.rend(); ++it) {
    if (it != titles.rbegin()) id += ' ';
    id += *it;
  }
  return id;
}

}  // namespace

// Yields the name keys of member scopes, scopes directly in a class, bindings with a target and
// class fields, sorted with each once.
std::vector<uint32_t> member_names(const Facts& f) {
  // What the search of members in resolve() may find, by name alone.
  std::vector<uint32_t> out;
  for (uint32_t s = 1; s < f.scopes.size(); ++s) {
    const auto& sc = f.scopes[s];
    if ((sc.flags & code_facts::kMember) != 0 || f.scopes[sc.parent].kind == ScopeKind::Class) {
      out.push_back(code_refs::name_key(f.str(sc.name)));
    }
  }
  for (const Binding& b : f.bindings) {
    if (b.target != kNone || f.scopes[b.scope].kind == ScopeKind::Class) out.push_back(code_refs::name_key(f.str(b.name)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, const std::vector<bool>* again) {
  Index ix;
  ix.project = &project;
  ix.files.resize(files.size());
  // Each task writes only its own FileData.
  tbb::parallel_for(size_t{0}, files.size(), [&](size_t i) {
    FileData& fd = ix.files[i];
    fd.in = files[i];
    fd.facts = files[i]->facts;
    build_file_tables(fd);
  });
  // places is sized by the layer's symbols. When several scopes map to one symbol, the first file
  // and scope in order keep it.
  ix.places.assign(layer.symbols.size(), SymbolPlace{});
  for (uint32_t i = 0; i < ix.files.size(); ++i) {
    const FileData& fd = ix.files[i];
    ix.by_path.emplace(fd.path, i);
    for (uint32_t s = 0; s < fd.facts->scopes.size(); ++s) {
      const uint32_t sym = fd.symbol(s);
      if (sym < ix.places.size() && ix.places[sym].file == kNone) ix.places[sym] = {i, s};
    }
  }
  const Modules modules(ix);

  // Members: a class's methods (its prototype's, or the class's own when
  // static or in a namespace), and the members defined apart, by what
  // their receiver is. Attributes: bindings to an attribute of an owner
  // (`this.x = v` in a method, a class field, `exports.x = v`).
  struct Found {
    uint64_t owner;
    Member m;
    bool attribute;
  };
  // Every file's members are found, whichever files are resolved: the
  // tables hold them all. What a file's search read is part of what its
  // resolution read (the tables are empty meanwhile: no name is looked up).
  tbb::enumerable_thread_specific<Evaluator> prepass([&] { return Evaluator(ix, modules); });
  std::vector<std::vector<Found>> found(ix.files.size());
  std::vector<code_refs::FileReads> prepass_reads(ix.files.size());
  tbb::parallel_for(size_t{0}, ix.files.size(), [&](size_t i) {
    Evaluator& ev = prepass.local();
    ev.begin_file();
    const FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    const auto file = static_cast<uint32_t>(i);
    // Maps a receiver value to its owner. Module and Exports share kExportsOwner, so `exports.x =
    // v` is found through an import of the module.
    const auto owner_of = [&](const Value& v) -> std::optional<uint64_t> {
      switch (v.kind) {
        case Value::Object: return owner_key(kObject, v.a, v.b);
        case Value::Prototype:
        case Value::Instance: return owner_key(kProto, v.a);
        case Value::Class:
        case Value::Function: return owner_key(kStatic, v.a);
        case Value::Exports: return owner_key(kExportsOwner, v.a);
        case Value::Module: return owner_key(kExportsOwner, v.a);
        default: return std::nullopt;
      }
    };
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      const auto& parent = f.scopes[sc.parent];
      if ((sc.flags & code_facts::kMember) != 0) {
        // A member under a name of its own is reached through the binding
        // of its property.
        if (sc.receiver == kNone || (sc.flags & code_facts::kOwnName) != 0) continue;
        // For example, `Foo.prototype.bar = function` has a Prototype receiver and is filed under
        // Foo's prototype; a receiver with several values is filed under each.
        for (const Value& v : ev.eval(file, sc.parent, sc.receiver)) {
          if (auto o = owner_of(v)) found[i].push_back({*o, {f.str(sc.name), file, s}, false});
        }
        continue;
      }
      if (parent.kind != ScopeKind::Class) continue;
      // Static methods and a namespace's functions belong to the class itself; other methods
      // belong to its prototype.
      const bool statics = (sc.flags & code_facts::kStatic) != 0 || f.str(parent.flavor) == "namespace";
      found[i].push_back({owner_key(statics ? kStatic : kProto, fd.symbol(sc.parent)), {f.str(sc.name), file, s}, false});
    }
    for (uint32_t b = 0; b < f.bindings.size(); ++b) {
      const Binding& bd = f.bindings[b];
      if (bd.target == kNone) {
        // A class field, a namespace's variable.
        const auto& sc = f.scopes[bd.scope];
        if (sc.kind == ScopeKind::Class) {
          const bool ns = f.str(sc.flavor) == "namespace";
          found[i].push_back({owner_key(ns ? kStatic : kProto, fd.symbol(bd.scope)), {f.str(bd.name), file, b}, true});
        }
        continue;
      }
      const Expr& t = f.exprs[bd.target];
      if (t.kind != ExprKind::Attribute || t.base == kNone) continue;
      // `this.x = v` in a method files x under the class's prototype, and `exports.x = v` under
      // the file's exports.
      for (const Value& v : ev.eval(file, bd.scope, t.base)) {
        if (auto o = owner_of(v)) found[i].push_back({*o, {f.str(bd.name), file, b}, true});
      }
    }
    prepass_reads[i] = ev.reads();
  });
  for (auto& list : found) {
    // Merging in file order and then stable-sorting by name keeps file order within a name,
    // whatever order the threads finished in.
    for (const Found& x : list) (x.attribute ? ix.attrs : ix.members)[x.owner].push_back(x.m);
  }
  found.clear();
  for (auto* table : {&ix.members, &ix.attrs}) {
    for (auto& [owner, list] : *table) {
      std::stable_sort(list.begin(), list.end(), [](const Member& a, const Member& b) { return a.name < b.name; });
    }
  }
  for (const auto& [owner, list] : ix.members) {
    for (const Member& m : list) {
      // Each symbol is listed once per name, however many owners it was filed under.
      auto& syms = ix.method_names[m.name];
      const uint32_t sym = ix.files[m.file].symbol(m.index);
      if (std::find(syms.begin(), syms.end(), sym) == syms.end()) syms.push_back(sym);
    }
  }

  std::vector<code_layer::FileFindings> outs(ix.files.size());
  tbb::enumerable_thread_specific<Evaluator> evaluators([&] { return Evaluator(ix, modules); });
  tbb::parallel_for(size_t{0}, ix.files.size(), [&](size_t i) {
    // With `again`, only flagged files are resolved, and the others leave their findings empty.
    if (again != nullptr && !(*again)[i]) return;
    Evaluator& ev = evaluators.local();
    ev.begin_file();
    const FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    code_layer::FileFindings& out = outs[i];
    const auto file = static_cast<uint32_t>(i);
    std::vector<Target> reached;
    for (const auto& r : f.references) {
      const uint32_t from = fd.symbol(r.scope);
      const Expr& callee = f.exprs[r.expr];
      reached.clear();
      // base_unknown enables the guess by name below, and outside_too turns every edge of this
      // reference into a guess.
      bool base_unknown = false;
      bool outside_too = false;
      const auto take = [&](const Values& vs, bool constructing) {
        for (const Value& v : vs) {
          outside_too = outside_too || v.kind == Value::Outside;
          ev.targets(v, constructing, reached);
        }
      };
      const std::string_view name = f.str(callee.name);
      switch (callee.kind) {
        case ExprKind::New: take(ev.eval(file, r.scope, callee.base), true); break;
        case ExprKind::Super: {
          // `super(...)`: the base class's constructor.
          for (const Value& s : ev.eval(file, r.scope, r.expr)) {
            if (s.kind != Value::Super) continue;
            bool open = false;
            for (const uint32_t base : ev.bases(s.a, &open)) {
              reached.push_back({base, false});
              if (const auto ctor = ev.method_of(base, "constructor", false)) reached.push_back({*ctor, false});
            }
          }
          break;
        }
        case ExprKind::Attribute: {
          const Values bases = ev.eval(file, r.scope, callee.base);
          base_unknown = !bases.known();
          // Each possible receiver contributes the members it has of the name.
          for (const Value& b : bases) take(ev.member(b, name), false);
          break;
        }
        default: take(ev.eval(file, r.scope, r.expr), false); break;
      }
      // Sorting puts the dispatched target first within a symbol, so unique keeps it. For example,
      // {5, false} and {5, true} leave {5, true}.
      std::sort(reached.begin(), reached.end(), [](const Target& a, const Target& b) {
        return a.symbol != b.symbol ? a.symbol < b.symbol : a.dispatched > b.dispatched;
      });
      reached.erase(std::unique(reached.begin(), reached.end(),
                                [](const Target& a, const Target& b) { return a.symbol == b.symbol; }),
                    reached.end());
      const Certainty certainty = outside_too ? Certainty::Guess : Certainty::Resolved;
      for (const Target& t : reached) {
        out.edges.push_back({from, t.symbol, Relation::Calls, certainty, r.line, t.dispatched});
      }
      // The guess applies only when nothing was reached, the receiver is wholly unknown and the
      // name is not a builtin's. It is limited to names defined for at most three symbols, and
      // every guess is marked dispatched. The name is noted so that the file's `guessed` list
      // holds it.
      if (reached.empty() && base_unknown && callee.kind == ExprKind::Attribute &&
          !builtin_method_names().contains(name)) {
        ev.note_name(name);
        const auto it = ix.method_names.find(name);
        if (it != ix.method_names.end() && it->second.size() <= 3) {
          for (const uint32_t to : it->second) out.edges.push_back({from, to, Relation::Calls, Certainty::Guess, r.line, true});
        }
      }
    }
    // Inheritance, overrides, tests.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      const uint32_t sym = fd.symbol(s);
      if (sc.kind == ScopeKind::Class) {
        bool open = false;
        for (const uint32_t base : ev.bases(sym, &open)) {
          // One Inherits edge per base that evaluates to a repository class or function.
          out.edges.push_back({sym, base, Relation::Inherits, Certainty::Resolved, sc.start_line});
        }
      } else if (f.scopes[sc.parent].kind == ScopeKind::Class && (sc.flags & code_facts::kStatic) == 0) {
        const std::string_view name = f.str(sc.name);
        if (name != "constructor") {
          if (const auto base = ev.method_of(fd.symbol(sc.parent), name, true)) {
            out.edges.push_back({sym, *base, Relation::Overrides, Certainty::Resolved, sc.start_line});
          }
        }
      }
      std::string test = test_id_of(f, s);
      if (!test.empty()) out.tests.emplace_back(sym, std::move(test));
    }
    // The files it imports.
    std::vector<uint32_t> imported;
    for (uint32_t k = 0; k < f.imports.size(); ++k) {
      const auto& imp = f.imports[k];
      if (imp.kind == ImportKind::Package || imp.kind == ImportKind::Include || imp.module.empty()) continue;
      // Package and Include imports and side-effect-free entries with no module are skipped, as is
      // an import of the file itself. Each target file gets one Imports edge.
      if (const auto target = ev.import_target(file, k); target && *target != file) {
        imported.push_back(*target);
      }
    }
    std::sort(imported.begin(), imported.end());
    imported.erase(std::unique(imported.begin(), imported.end()), imported.end());
    for (const uint32_t g : imported) {
      out.edges.push_back({fd.symbol(0), ix.files[g].symbol(0), Relation::Imports, Certainty::Resolved, 0});
    }
    code_refs::FileEntry& entry = layer.files[fd.in->file];
    // Combines what the prepass and this pass read, plus the file's own key.
    entry.reads = prepass_reads[i];
    entry.reads.add(ev.reads());
    entry.reads.set(fd.read_key);
    // The member names this file looked up, sorted with each once.
    entry.guessed = ev.names_read();
  });
  code_layer::add_findings(outs, layer);
}

}  // namespace js_resolver
