/*
 * Resolves the calls, imports, embeddings and interface implementations of a repository's Go files
 * into edges between layer symbols. resolve first builds an Index: packages by folder and package
 * clause, package-level names (preferring files built on linux/amd64), imports mapped through the
 * go.mod modules that add_modules found, and types with their methods, fields and embedded types.
 * An Evaluator then interprets expressions just far enough to tell a package, type, instance,
 * slice item or function, while noting which files and names it read. Each file to be redone is
 * resolved in parallel and its notes are stored for later incremental runs. The edges that need
 * every type at once are added last.
 */
#include "index/go_resolver.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "index/code_layer.hpp"
#include "support/files.hpp"
#include "support/text.hpp"

namespace go_resolver {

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

// The folder part of a slash-separated path: "a/b/c.go" gives "a/b", and a path with no slash
// gives the empty root.
std::string_view dir_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// Joins without a stray slash when either side is the root, so join("", "x") is "x".
std::string join(std::string_view dir, std::string_view rest) {
  if (dir.empty()) return std::string(rest);
  if (rest.empty()) return std::string(dir);
  std::string out(dir);
  out += '/';
  out += rest;
  return out;
}

bool is_test_file(std::string_view path) { return path.ends_with("_test.go"); }

// `TestXxx`: "Test" and then no lower-case letter, as `go test` takes them.
bool is_test_name(std::string_view name) {
  // "Test", "TestFoo" and "Test_x" qualify; "Testify" does not.
  return name.starts_with("Test") && (name.size() == 4 || !(name[4] >= 'a' && name[4] <= 'z'));
}

// Whether the file's name restricts it to a system or architecture other
// than linux/amd64 (`path_windows.go`, `x_plan9_test.go`, `y_linux_arm64.go`),
// as `go build` reads the name: it then yields its package-level names to a
// file built there, as gopls on such a machine resolves them.
bool for_another_system(std::string_view path) {
  static const std::unordered_set<std::string_view> systems = {
      "aix",   "android", "darwin",  "dragonfly", "freebsd", "hurd",    "illumos", "ios",
      "js",    "linux",   "nacl",    "netbsd",    "openbsd", "plan9",   "solaris", "windows", "zos"};
  static const std::unordered_set<std::string_view> architectures = {
      "386",      "amd64",       "amd64p32", "arm",     "armbe",   "arm64",   "arm64be",   "loong64",
      "mips",     "mipsle",      "mips64",   "mips64le", "mips64p32", "mips64p32le", "ppc", "ppc64",
      "ppc64le",  "riscv",       "riscv64",  "s390",    "s390x",   "sparc",   "sparc64",   "wasm"};
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  if (!name.ends_with(".go")) return false;
  name.remove_suffix(3);
  // A trailing "_test" is stripped first, so "x_plan9_test.go" reads as "x_plan9".
  if (name.ends_with("_test")) name.remove_suffix(5);
  const auto last_part = [](std::string_view& n) -> std::optional<std::string_view> {
    const size_t us = n.rfind('_');
    if (us == std::string_view::npos || us == 0) return std::nullopt;  // `linux.go` is for every system
    const std::string_view part = n.substr(us + 1);
    n = n.substr(0, us);
    return part;
  };
  const auto last = last_part(name);
  if (!last) return false;
  if (architectures.contains(*last)) {
    // "y_linux_arm64" ends in arm64, not amd64, so it is for another machine. "z_linux_amd64" is
    // read one part further, and linux keeps it here; "w_windows_amd64" goes elsewhere.
    if (*last != "amd64") return true;
    const auto before = last_part(name);
    return before && systems.contains(*before) && *before != "linux";
  }
  // "path_windows" names a system other than linux. "path_unix" names none of the listed systems,
  // so it counts as built here.
  return systems.contains(*last) && *last != "linux";
}

// ---- the repository's tables ----

struct Def {
  // Func and Type resolve straight to the scope's symbol, while Var is evaluated through its
  // binding when used; file is a position in Index::files.
  enum Kind : uint8_t { Func, Type, Var };
  Kind kind;
  uint32_t file;
  uint32_t index;  // a scope (Func, Type) or a binding (Var)
};

struct Package {
  // There is one package per pair of folder and package clause, so a folder's foo and foo_test are
  // two packages. name and the keys of names are views into the files' facts.
  std::string dir;
  std::string_view name;
  std::vector<uint32_t> files;
  std::unordered_map<std::string_view, Def> names;
};

struct TypeInfo {
  // Stays kNone until the first Class scope with this symbol claims the entry.
  uint32_t file = kNone;
  uint32_t scope = 0;
  bool interface = false;
  std::unordered_map<std::string_view, uint32_t> methods;  // its own: name -> symbol
  std::unordered_map<std::string_view, uint32_t> fields;   // name -> binding in its file
  std::vector<uint32_t> embedded;                          // type symbols
};

struct FileData {
  const code_layer::ResolvedFile* in = nullptr;
  const Facts* facts = nullptr;
  std::string_view path;
  std::string_view package_name;
  uint32_t package = kNone;
  std::unordered_map<std::string_view, uint32_t> imports;  // local name -> package (kNone: outside)
  std::vector<uint32_t> dot_imports;
  // Names bound in functions: name -> (scope, binding), the first of each scope.
  std::unordered_map<std::string_view, std::vector<std::pair<uint32_t, uint32_t>>> locals;
  // The key under which this file's facts are noted as read.
  code_refs::FileReads::Key read_key;
  // Maps a scope of this file to its layer symbol. Scope 0 is the file itself, whose symbol the
  // Imports edges use.
  uint32_t symbol(uint32_t scope) const { return in->scope_symbol[scope]; }
};

// What a file's resolution read beyond its own facts: the files whose
// facts it read, and the keys of the names it looked up in the tables
// every file adds to (a package's names, a type's methods and fields, the
// packages of a folder).
using Notes = code_refs::ReadNotes;

// The name under which a folder's packages are noted as looked up.
std::string folder_name(std::string_view dir) { return "package " + std::string(dir); }

// Where a symbol is defined: the file and scope of the first scope mapped to it.
struct Place {
  uint32_t file = kNone;
  uint32_t scope = 0;
};

struct Index {
  const Project* project = nullptr;
  std::vector<FileData> files;
  std::vector<Package> packages;
  // Several packages may share one folder, listed in the order their files were met.
  std::unordered_map<std::string, std::vector<uint32_t>> by_dir;  // folder -> its packages
  std::unordered_map<uint32_t, TypeInfo> types;                   // by the type's symbol
  std::unordered_map<std::string_view, std::vector<uint32_t>> method_names;  // name -> method symbols
  std::vector<Place> places;                                      // by symbol

  // Returns nullptr for symbols past the table or never placed.
  const Place* place(uint32_t sym) const {
    return sym < places.size() && places[sym].file != kNone ? &places[sym] : nullptr;
  }

  // The package an import path names: through the module it lies in.
  // The folders looked in are noted in `names`.
  uint32_t package_of_import(std::string_view import, std::vector<uint32_t>& names) const {
    // Modules are sorted innermost first, so a nested module claims its own paths before the
    // module around it.
    for (const Module& m : project->modules) {
      std::string dir;
      if (m.path == "std") {
        // The "std" module takes every import whose first element has no dot, such as "net/http",
        // and looks in its own folder.
        const std::string_view first = import.substr(0, import.find('/'));
        if (first.find('.') != std::string_view::npos) continue;
        dir = join(m.dir, import);
      } else if (import == m.path) {
        dir = m.dir;
      } else if (import.starts_with(m.path) && import.size() > m.path.size() && import[m.path.size()] == '/') {
        dir = join(m.dir, import.substr(m.path.size() + 1));
      } else {
        continue;
      }
      // The folder is noted even when it holds no package yet, so its later packages show in this
      // file's notes.
      names.push_back(code_refs::name_key(folder_name(dir)));
      const auto it = by_dir.find(dir);
      if (it == by_dir.end()) continue;
      for (const uint32_t p : it->second) {
        // A folder holding only _test packages gives no answer, and the search goes on to the next
        // module.
        if (!packages[p].name.ends_with("_test")) return p;
      }
    }
    return kNone;
  }
};

// ---- values ----

struct Value {
  enum Kind : uint8_t {
    Unknown,   // nothing is known
    Outside,   // something outside the repository: a builtin, a package not in it
    Package,   // a: a package
    Type,      // a: a type symbol
    Instance,  // a: its type symbol
    Items,     // a slice or array of a: the items' type symbol
    Func,      // a: a function or method symbol
  };
  Kind kind = Unknown;
  uint32_t a = 0;
  static Value of(Kind k, uint32_t a = 0) { return {k, a}; }
};

// kMaxDepth bounds the nesting of eval and binding_value together through depth_; kMaxEmbedding
// bounds how deep embedded types are searched.
constexpr int kMaxDepth = 16;
constexpr int kMaxEmbedding = 4;

// resolve gives each thread its own Evaluator, since the notes, depth and busy set belong to one
// use at a time. begin_file starts each file's notes afresh.
class Evaluator {
 public:
  explicit Evaluator(const Index& ix) : ix_(ix) {}

  // Starts noting what a file's resolution reads.
  void begin_file() { notes_ = {}; }
  // What it read since begin_file.
  const Notes& notes() const { return notes_; }
  // Notes a name's key for a lookup in a table that other files add to.
  void note_name(std::string_view name) { notes_.names.push_back(code_refs::name_key(name)); }

  Value eval(uint32_t file, uint32_t scope, uint32_t expr);
  Value type_of(uint32_t file, uint32_t expr);
  Value member(const Value& v, std::string_view name);
  std::optional<uint32_t> method_of(uint32_t type, std::string_view name, int depth = 0);
  std::optional<std::pair<uint32_t, uint32_t>> field_of(uint32_t type, std::string_view name, int depth = 0);
  // The embedded field named `name` (its type's name), promoted ones too: its type.
  std::optional<uint32_t> embedded_of(uint32_t type, std::string_view name, int depth = 0);
  Value lookup(uint32_t file, uint32_t scope, std::string_view name);
  Value package_name(uint32_t package, std::string_view name);

 private:
  Value binding_value(uint32_t file, uint32_t binding);
  Value def_value(const Def& d);
  Value result(uint32_t function);
  static Value instance(const Value& type) {
    // A type used as a value's type becomes an instance; anything else, Outside and Unknown
    // included, passes through.
    return type.kind == Value::Type ? Value::of(Value::Instance, type.a) : type;
  }
  // A file's facts, noted as read.
  const Facts& facts_of(uint32_t file) {
    notes_.reads.set(ix_.files[file].read_key);
    return *ix_.files[file].facts;
  }
  // A type of the repository's tables, its file noted as read.
  const TypeInfo* type_info(uint32_t type) {
    const auto it = ix_.types.find(type);
    if (it == ix_.types.end()) return nullptr;
    notes_.reads.set(ix_.files[it->second.file].read_key);
    return &it->second;
  }

  const Index& ix_;
  Notes notes_;
  int depth_ = 0;
  std::unordered_set<uint64_t> busy_;  // bindings being evaluated: a cycle reads as unknown
};

Value Evaluator::def_value(const Def& d) {
  const FileData& fd = ix_.files[d.file];
  // Reading a definition notes its file, so a change there reaches the reader.
  notes_.reads.set(fd.read_key);
  switch (d.kind) {
    case Def::Func: return Value::of(Value::Func, fd.symbol(d.index));
    case Def::Type: return Value::of(Value::Type, fd.symbol(d.index));
    case Def::Var: return binding_value(d.file, d.index);
  }
  return {};
}

Value Evaluator::package_name(uint32_t package, std::string_view name) {
  // kNone stands for a package outside the repository, whose members are all Outside.
  if (package == kNone) return Value::of(Value::Outside);
  // The name is noted before the search, so a later definition of a name missing now still reaches
  // this file.
  note_name(name);
  const auto& names = ix_.packages[package].names;
  const auto it = names.find(name);
  if (it == names.end()) return {};
  return def_value(it->second);
}

Value Evaluator::lookup(uint32_t file, uint32_t scope, std::string_view name) {
  const FileData& fd = ix_.files[file];
  const Facts& f = *fd.facts;
  if (const auto it = fd.locals.find(name); it != fd.locals.end()) {
    // Function-local names come first, from the innermost scope outward. The walk stops at scope
    // 0, so a lookup made at scope 0, as type_of does, skips locals.
    for (uint32_t s = scope; s != 0 && s != kNone; s = f.scopes[s].parent) {
      for (const auto& [bound_in, binding] : it->second) {
        if (bound_in == s) return binding_value(file, binding);
      }
    }
  }
  if (const auto it = fd.imports.find(name); it != fd.imports.end()) {
    // An import of a package outside the repository makes the name Outside rather than Unknown.
    return it->second == kNone ? Value::of(Value::Outside) : Value::of(Value::Package, it->second);
  }
  if (fd.package != kNone) {
    const Value v = package_name(fd.package, name);
    if (v.kind != Value::Unknown) return v;
  }
  for (const uint32_t p : fd.dot_imports) {
    const Value v = package_name(p, name);
    if (v.kind != Value::Unknown) return v;
  }
  return Value::of(Value::Outside);  // a builtin, or a name of code the repository lacks
}

Value Evaluator::binding_value(uint32_t file, uint32_t binding) {
  const Binding& b = facts_of(file).bindings[binding];
  // An annotated binding takes its declared type and is not evaluated further.
  if (b.annotation != kNone) return instance(type_of(file, b.annotation));
  // The key packs the file into the high 32 bits and the binding into the low 32, so every binding
  // of every file is distinct.
  const uint64_t key = (static_cast<uint64_t>(file) << 32) | binding;
  // A binding met again while it is being evaluated, as in a := b; b := a, reads as Unknown, and
  // so does one beyond the depth limit.
  if (depth_ >= kMaxDepth || !busy_.insert(key).second) return {};
  ++depth_;
  Value out;
  switch (b.kind) {
    case BindingKind::Assign:
      if (b.value != kNone) out = eval(file, b.scope, b.value);
      break;
    case BindingKind::Loop: {
      const Value items = b.value == kNone ? Value() : eval(file, b.scope, b.value);
      // A range variable over a slice of T is an instance of T; over anything else it stays
      // Unknown.
      if (items.kind == Value::Items) out = Value::of(Value::Instance, items.a);
      break;
    }
    default: break;
  }
  --depth_;
  busy_.erase(key);
  return out;
}

Value Evaluator::type_of(uint32_t file, uint32_t expr) {
  const Facts& f = facts_of(file);
  if (expr == kNone || expr >= f.exprs.size()) return {};
  const Expr& e = f.exprs[expr];
  switch (e.kind) {
    case ExprKind::Name: {
      // Names resolve at package level. A name that is not a repository type, such as int, is
      // Outside.
      const Value v = lookup(file, 0, f.str(e.name));
      return v.kind == Value::Type ? v : Value::of(Value::Outside);
    }
    case ExprKind::Attribute: {
      // Only pkg.T is understood; a deeper selector is Unknown.
      if (e.base == kNone || f.exprs[e.base].kind != ExprKind::Name) return {};
      const Value p = lookup(file, 0, f.str(f.exprs[e.base].name));
      if (p.kind != Value::Package) return Value::of(Value::Outside);
      const Value v = package_name(p.a, f.str(e.name));
      return v.kind == Value::Type ? v : Value::of(Value::Outside);
    }
    case ExprKind::Subscript: {
      // A subscript whose base is named "[]" stands for a slice or array type, and its first
      // argument is the item type, so []Foo gives Items of Foo.
      if (e.base == kNone || f.str(f.exprs[e.base].name) != "[]" || e.args.count == 0) return {};
      const Value item = type_of(file, f.list_item(e.args, 0));
      return item.kind == Value::Type ? Value::of(Value::Items, item.a) : Value();
    }
    default: return {};
  }
}

Value Evaluator::result(uint32_t function) {
  const Place* p = ix_.place(function);
  if (p == nullptr) return {};
  const Facts& f = facts_of(p->file);
  // A function's result is an instance of its declared return type; a function with no known place
  // is Unknown.
  return instance(type_of(p->file, f.scopes[p->scope].returns));
}

std::optional<uint32_t> Evaluator::method_of(uint32_t type, std::string_view name, int depth) {
  const TypeInfo* t = type_info(type);
  if (t == nullptr) return std::nullopt;
  // Only the outermost call notes the name, and the embedded searches share that note.
  if (depth == 0) note_name(name);
  if (const auto m = t->methods.find(name); m != t->methods.end()) {
    // The method's defining file is noted too, so a change to it reaches the caller.
    if (const Place* p = ix_.place(m->second)) notes_.reads.set(ix_.files[p->file].read_key);
    return m->second;
  }
  if (depth >= kMaxEmbedding) return std::nullopt;
  // Own methods come first, then each embedded type depth-first, at most kMaxEmbedding levels
  // down; the first match wins.
  for (const uint32_t e : t->embedded) {
    if (auto m = method_of(e, name, depth + 1)) return m;
  }
  return std::nullopt;
}

std::optional<std::pair<uint32_t, uint32_t>> Evaluator::field_of(uint32_t type, std::string_view name,
                                                                 int depth) {
  const TypeInfo* t = type_info(type);
  if (t == nullptr) return std::nullopt;
  if (depth == 0) note_name(name);
  // Returns the type's file and the field's binding, which binding_value then evaluates.
  if (const auto fl = t->fields.find(name); fl != t->fields.end()) return std::pair{t->file, fl->second};
  if (depth >= kMaxEmbedding) return std::nullopt;
  for (const uint32_t e : t->embedded) {
    if (auto fl = field_of(e, name, depth + 1)) return fl;
  }
  return std::nullopt;
}

std::optional<uint32_t> Evaluator::embedded_of(uint32_t type, std::string_view name, int depth) {
  const TypeInfo* t = type_info(type);
  if (t == nullptr || depth >= kMaxEmbedding) return std::nullopt;
  // Each level compares the embedded types' own names with name before going deeper, so a
  // shallower embedding wins.
  for (const uint32_t e : t->embedded) {
    const Place* p = ix_.place(e);
    if (p != nullptr) {
      const Facts& f = facts_of(p->file);
      if (f.str(f.scopes[p->scope].name) == name) return e;
    }
  }
  for (const uint32_t e : t->embedded) {
    if (auto found = embedded_of(e, name, depth + 1)) return found;
  }
  return std::nullopt;
}

Value Evaluator::member(const Value& v, std::string_view name) {
  switch (v.kind) {
    case Value::Package: return package_name(v.a, name);
    case Value::Instance:
    case Value::Type: {
      // Methods are found on types and instances alike, so T.Method as a method expression
      // resolves too.
      if (const auto m = method_of(v.a, name)) return Value::of(Value::Func, *m);
      // Fields and embedded fields belong to values, so only instances reach them.
      if (v.kind == Value::Instance) {
        if (const auto fl = field_of(v.a, name)) return binding_value(fl->first, fl->second);
        if (const auto e = embedded_of(v.a, name)) return Value::of(Value::Instance, *e);
      }
      return {};
    }
    // A member of something outside stays Outside, which keeps calls on it from being guessed.
    case Value::Outside: return v;
    default: return {};
  }
}

Value Evaluator::eval(uint32_t file, uint32_t scope, uint32_t expr) {
  const Facts& f = facts_of(file);
  // Past the depth limit the expression is Unknown.
  if (expr == kNone || expr >= f.exprs.size() || depth_ >= kMaxDepth) return {};
  const Expr& e = f.exprs[expr];
  ++depth_;
  Value out;
  switch (e.kind) {
    case ExprKind::Name: out = lookup(file, scope, f.str(e.name)); break;
    case ExprKind::Attribute:
      if (e.base != kNone) out = member(eval(file, scope, e.base), f.str(e.name));
      break;
    case ExprKind::Call: {
      const Value callee = e.base == kNone ? Value() : eval(file, scope, e.base);
      // Calling a function yields an instance of its return type, and calling a type is a
      // conversion. Calling something outside stays Outside, so only a base that is truly Unknown
      // leads to guessed edges.
      if (callee.kind == Value::Func) out = result(callee.a);
      if (callee.kind == Value::Type) out = Value::of(Value::Instance, callee.a);  // a conversion
      if (callee.kind == Value::Outside) out = callee;
      break;
    }
    // A New expression is an instance of the type in its base.
    case ExprKind::New: out = instance(type_of(file, e.base)); break;
    case ExprKind::Subscript: {
      const Value base = e.base == kNone ? Value() : eval(file, scope, e.base);
      if (base.kind == Value::Items) out = Value::of(Value::Instance, base.a);
      break;
    }
    // A literal's type is not tracked, but the literal is Outside rather than Unknown.
    case ExprKind::Literal: out = Value::of(Value::Outside); break;
    default: break;
  }
  --depth_;
  return out;
}

// The files' packages, the imports' packages, the package-level names,
// the types with their methods, fields and embedded types; what finding a
// file's entries read is noted in `notes` (by file).
void build_tables(Index& ix, std::vector<Notes>& notes) {
  // Keyed by folder and package clause, so two packages in one folder stay apart. The passes below
  // depend on one another in order: imports need the packages, and resolving method receivers
  // needs the names and imports.
  std::unordered_map<std::string, uint32_t> by_key;  // "<dir>\n<name>"
  for (uint32_t i = 0; i < ix.files.size(); ++i) {
    FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    for (const auto& imp : f.imports) {
      if (imp.kind == ImportKind::Package) {
        // The package clause comes as an import of kind Package, and the first one names the
        // package.
        fd.package_name = f.str(imp.module);
        break;
      }
    }
    // A file without a package clause joins no package and keeps package kNone.
    if (fd.package_name.empty()) continue;
    std::string key(dir_of(fd.path));
    key += '\n';
    key += fd.package_name;
    auto [it, fresh] = by_key.emplace(std::move(key), static_cast<uint32_t>(ix.packages.size()));
    if (fresh) {
      ix.packages.push_back({std::string(dir_of(fd.path)), fd.package_name, {}, {}});
      ix.by_dir[std::string(dir_of(fd.path))].push_back(it->second);
    }
    fd.package = it->second;
    ix.packages[it->second].files.push_back(i);
  }
  // Package-level names: functions, types, variables and constants.
  for (uint32_t i = 0; i < ix.files.size(); ++i) {
    FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    for (uint32_t b = 0; b < f.bindings.size(); ++b) {
      const Binding& bd = f.bindings[b];
      // Only the first binding of a name in each function scope is kept, and lookup relies on
      // that.
      if (bd.scope != 0 && f.scopes[bd.scope].kind == ScopeKind::Function) {
        auto& list = fd.locals[f.str(bd.name)];
        const bool seen = std::any_of(list.begin(), list.end(), [&](const auto& x) { return x.first == bd.scope; });
        if (!seen) list.emplace_back(bd.scope, b);
      }
    }
    if (fd.package == kNone) continue;
    auto& names = ix.packages[fd.package].names;
    // A name defined for several systems: the definition of a file built
    // on linux/amd64, else the first.
    const bool elsewhere = for_another_system(fd.path);
    const auto add = [&](std::string_view name, Def d) {
      auto [at, fresh] = names.emplace(name, d);
      // The first definition of a name keeps it, except that a file built here displaces one for
      // another system. With path_windows.go met first, path_unix.go replaces its definition; of
      // two files both built here, the first is kept.
      if (!fresh && !elsewhere && for_another_system(ix.files[at->second.file].path)) at->second = d;
    };
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      // Only top-level scopes that are not methods are package-level names; methods are found
      // through their receiver's type.
      if (sc.parent != 0 || (sc.flags & code_facts::kMember) != 0) continue;
      add(f.str(sc.name), Def{sc.kind == ScopeKind::Class ? Def::Type : Def::Func, i, s});
    }
    for (uint32_t b = 0; b < f.bindings.size(); ++b) {
      // Scope-0 bindings are the package-level variables and constants.
      if (f.bindings[b].scope == 0) add(f.str(f.bindings[b].name), Def{Def::Var, i, b});
    }
  }
  // Imports, now that the packages are known.
  for (uint32_t i = 0; i < ix.files.size(); ++i) {
    FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    for (const auto& imp : f.imports) {
      // Only module imports and dot imports (Star) are handled here; the package clause is
      // skipped.
      if (imp.kind != ImportKind::Module && imp.kind != ImportKind::Star) continue;
      const std::string_view path = f.str(imp.module);
      const uint32_t p = ix.package_of_import(path, notes[i].names);
      if (imp.kind == ImportKind::Star) {
        if (p != kNone) fd.dot_imports.push_back(p);
        continue;
      }
      std::string_view local = f.str(imp.alias);
      // Without an alias, the local name is the package's own name when it is in the repository,
      // else the last path element: "a/b/yaml" gives "yaml". With no slash, npos plus one wraps to
      // 0 and the whole path is used. The first import of a local name keeps it.
      if (local.empty()) local = p != kNone ? ix.packages[p].name : path.substr(path.rfind('/') + 1);
      fd.imports.emplace(local, p);
    }
  }
  // Types, their fields, and methods by their receiver's type.
  for (uint32_t i = 0; i < ix.files.size(); ++i) {
    const FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      if (sc.kind != ScopeKind::Class) continue;
      TypeInfo& t = ix.types[fd.symbol(s)];
      // The first Class scope with a given symbol defines the type; later scopes mapped to the
      // same symbol are ignored.
      if (t.file != kNone) continue;
      t.file = i;
      t.scope = s;
      // A flavor of "interface" marks an interface, which decides dispatch and implementations.
      t.interface = f.str(sc.flavor) == "interface";
    }
    for (uint32_t b = 0; b < f.bindings.size(); ++b) {
      const Binding& bd = f.bindings[b];
      if (bd.scope == 0 || f.scopes[bd.scope].kind != ScopeKind::Class) continue;
      // The bindings inside a type's scope are its fields, keyed by name.
      ix.types[fd.symbol(bd.scope)].fields.emplace(f.str(bd.name), b);
    }
  }
  Evaluator ev(ix);
  std::vector<std::pair<uint32_t, std::pair<std::string_view, uint32_t>>> methods;  // type, (name, method)
  for (uint32_t i = 0; i < ix.files.size(); ++i) {
    const FileData& fd = ix.files[i];
    const Facts& f = *fd.facts;
    ev.begin_file();
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      if (sc.kind != ScopeKind::Function) continue;
      const std::string_view name = f.str(sc.name);
      if (f.scopes[sc.parent].kind == ScopeKind::Class) {
        // A function nested in a type's scope is a method listed in an interface.
        methods.push_back({fd.symbol(sc.parent), {name, fd.symbol(s)}});  // an interface's method
      } else if ((sc.flags & code_facts::kMember) != 0 && sc.receiver != kNone) {
        // Any other method belongs to whatever type its receiver resolves to; a receiver outside
        // the repository gives no method.
        const Value t = ev.type_of(i, sc.receiver);
        if (t.kind == Value::Type) methods.push_back({t.a, {name, fd.symbol(s)}});
      }
    }
    // What resolving the receivers read goes into the file's table notes.
    notes[i].add(ev.notes());
  }
  for (const auto& [type, m] : methods) {
    // The first method of a name is kept for each type. Only kept methods enter method_names,
    // which the guessed calls use.
    if (ix.types[type].methods.emplace(m.first, m.second).second) ix.method_names[m.first].push_back(m.second);
  }
  for (auto& [sym, t] : ix.types) {
    const Facts& f = *ix.files[t.file].facts;
    const auto& sc = f.scopes[t.scope];
    if (f.str(sc.flavor) == "type") continue;  // `type A B`: a new type, B's methods not among its own
    ev.begin_file();
    // The scope's bases are its embedded types; a type naming itself is skipped.
    for (uint32_t k = 0; k < sc.bases.count; ++k) {
      const Value b = ev.type_of(t.file, f.list_item(sc.bases, k));
      if (b.kind == Value::Type && b.a != sym) t.embedded.push_back(b.a);
    }
    // These reads go into the notes of the type's own file.
    notes[t.file].add(ev.notes());
  }
}

// Every method name of a type, its promoted ones too: name -> method.
void method_set(const Index& ix, uint32_t type, int depth, std::unordered_map<std::string_view, uint32_t>& out) {
  const auto it = ix.types.find(type);
  if (it == ix.types.end()) return;
  // Own methods are added first and emplace keeps the first, so own methods win over promoted ones
  // of the same name.
  for (const auto& [name, m] : it->second.methods) out.emplace(name, m);
  if (depth >= kMaxEmbedding) return;
  for (const uint32_t e : it->second.embedded) method_set(ix, e, depth + 1, out);
}

// Overrides edges from each method of a type that has all of an
// interface's methods to the interface's, and Inherits edges from the type
// to the interface.
void implementations(const Index& ix, std::vector<Edge>& out) {
  std::unordered_map<uint32_t, std::unordered_map<std::string_view, uint32_t>> sets;
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_method;  // name -> concrete types having it
  std::vector<uint32_t> concrete;
  std::vector<uint32_t> interfaces;
  for (const auto& [sym, t] : ix.types) (t.interface ? interfaces : concrete).push_back(sym);
  // Sorting the symbols makes the by_method lists and the emitted edges independent of hash-map
  // order.
  std::sort(concrete.begin(), concrete.end());
  std::sort(interfaces.begin(), interfaces.end());
  for (const uint32_t c : concrete) {
    auto& set = sets[c];
    method_set(ix, c, 0, set);
    for (const auto& [name, m] : set) by_method[name].push_back(c);
  }
  for (const uint32_t i : interfaces) {
    std::unordered_map<std::string_view, uint32_t> wanted;
    method_set(ix, i, 0, wanted);
    if (wanted.empty()) continue;  // `interface{}` and constraints: everything or nothing to say
    const std::vector<uint32_t>* fewest = nullptr;
    // The wanted method shared by the fewest concrete types bounds the types to check, and if any
    // wanted name belongs to no type, nothing implements the interface. For example, Read on 3
    // types and Close on 40 leaves 3 to check.
    for (const auto& [name, m] : wanted) {
      const auto it = by_method.find(name);
      if (it == by_method.end()) {
        fewest = nullptr;
        break;
      }
      if (fewest == nullptr || it->second.size() < fewest->size()) fewest = &it->second;
    }
    if (fewest == nullptr) continue;
    for (const uint32_t c : *fewest) {
      const auto& have = sets[c];
      // A type must have every wanted name, promoted methods included; signatures are not
      // compared.
      const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) { return have.contains(w.first); });
      if (!all) continue;
      const TypeInfo& ct = ix.types.at(c);
      // The Inherits edge carries the type's start line, and each Overrides edge carries its
      // method's start line, or 0 when the method has no place.
      out.push_back({c, i, Relation::Inherits, Certainty::Resolved, ix.files[ct.file].facts->scopes[ct.scope].start_line});
      for (const auto& [name, im] : wanted) {
        const uint32_t m = have.at(name);
        const Place* p = ix.place(m);
        const uint32_t line = p == nullptr ? 0 : ix.files[p->file].facts->scopes[p->scope].start_line;
        out.push_back({m, im, Relation::Overrides, Certainty::Resolved, line});
      }
    }
  }
}

// Which files are resolved (by file): all of them, or after a change
// those `again` names: a changed file; one whose stored notes hold a
// changed file or a name whose definitions differ; and, where finding a
// file's entries in the tables read one of those (a method's receiver
// type, an embedded type), the files whose notes hold that file or one of
// its method names.
std::vector<uint8_t> files_again(const Index& ix, const std::vector<Notes>& table_notes, code_layer::Again* again) {
  const auto n = static_cast<uint32_t>(ix.files.size());
  if (again == nullptr) return std::vector<uint8_t>(n, 1);
  // keys and names start as the change's own and grow below.
  std::vector<code_refs::FileReads::Key> keys = again->keys;
  std::unordered_set<uint32_t> names = again->names;
  for (uint32_t i = 0; i < n; ++i) {
    const FileData& fd = ix.files[i];
    if (again->changed[fd.in->file]) continue;
    const Notes& t = table_notes[i];
    // A file is stale when finding its table entries read a changed file or a name whose
    // definitions differ.
    const bool stale = std::any_of(again->keys.begin(), again->keys.end(), [&](auto k) { return t.reads.has(k); }) ||
                       std::any_of(t.names.begin(), t.names.end(), [&](uint32_t k) { return again->names.contains(k); });
    if (!stale) continue;
    // The stale file's own key is added, so files that read it are redone.
    keys.push_back(fd.read_key);
    const Facts& f = *fd.facts;
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      // Its method names are added too, since a file that looked up one of them may now find
      // another method.
      if ((f.scopes[s].flags & code_facts::kMember) != 0) names.insert(code_refs::name_key(f.str(f.scopes[s].name)));
    }
  }
  std::vector<uint8_t> out(n, 0);
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t i) {
    const uint32_t file = ix.files[i].in->file;
    // A file is redone when it changed or when its stored notes hold one of the keys or names;
    // again->files records that choice for each file.
    out[i] = again->changed[file] || again->noted(file, keys, names) ? 1 : 0;
    again->files[file] = out[i];
  });
  return out;
}

}  // namespace

std::optional<std::string> module_path_of(std::string_view go_mod) {
  // Reads the text line by line and returns the path of the first module directive. For `module
  // "example.com/m" // main`, the comment is cut, blanks and a trailing \r are trimmed and the
  // quotes removed, giving example.com/m. A "modulex" line is skipped; a directive with an empty
  // path, or a text with no directive, gives nullopt.
  size_t at = 0;
  while (at < go_mod.size()) {
    size_t end = go_mod.find('\n', at);
    if (end == std::string_view::npos) end = go_mod.size();
    std::string_view line = go_mod.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The length test comes before line[6], so a line of just "module" is not read past its end.
    if (!line.starts_with("module") || line.size() < 7 || (line[6] != ' ' && line[6] != '\t')) continue;
    line.remove_prefix(7);
    if (const size_t comment = line.find("//"); comment != std::string_view::npos) line = line.substr(0, comment);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
    if (line.empty()) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

void add_modules(const fs::path& root, const std::vector<std::string>& dirs, Project& project) {
  constexpr size_t kMaxGoModBytes = 1 << 20;
  std::unordered_set<std::string> seen;
  // Folders of modules already known count as seen, so running this again adds no module twice.
  for (const Module& m : project.modules) seen.insert(m.dir);
  const auto add = [&](std::string_view d) -> bool {
    if (!seen.insert(std::string(d)).second) return false;
    auto text = files::read_prefix(root / std::string(d) / "go.mod", kMaxGoModBytes);
    // A folder without a readable go.mod is still marked seen, so it is not tried again.
    if (!text) return true;
    if (auto path = module_path_of(*text)) project.modules.push_back({std::string(d), std::move(*path)});
    return true;
  };
  for (const std::string& start : dirs) {
    std::string_view d = start;
    for (; !d.empty(); d = dir_of(d)) {
      // Walks up through the folders of each start. Meeting a folder already seen means the rest
      // of the way up was walked before.
      if (!add(d)) break;
    }
    // The root "" is tried only when the walk reached the top without meeting a seen folder.
    if (d.empty()) add("");
  }
  // The innermost module first: a nested module's paths are its own.
  std::sort(project.modules.begin(), project.modules.end(),
            [](const Module& a, const Module& b) { return a.dir.size() > b.dir.size(); });
}

code_layer::Definitions definitions(const Facts& f) {
  code_layer::Definitions out;
  std::string_view package;
  for (const auto& imp : f.imports) {
    if (imp.kind == ImportKind::Package) {
      package = f.str(imp.module);
      break;
    }
  }
  // The first entry pairs the folder's name, in the form package_of_import notes it, with the
  // package clause.
  out.emplace_back(folder_name(dir_of(f.path)), package);
  const auto add = [&](std::string_view name, std::string_view what, std::string_view qualified) {
    std::string detail(package);
    // Each detail reads "<package>\t<what>\t<qualified name>".
    detail.append("\t").append(what).append("\t").append(qualified);
    out.emplace_back(name, std::move(detail));
  };
  for (uint32_t s = 1; s < f.scopes.size(); ++s) {
    const auto& sc = f.scopes[s];
    const std::string_view qualified = f.str(sc.qualified);
    if (sc.kind == ScopeKind::Class) {
      add(f.str(sc.name), f.str(sc.flavor), qualified);
    } else if (sc.kind == ScopeKind::Function && (sc.flags & code_facts::kMember) != 0) {
      // A method: of the type its receiver names.
      add(f.str(sc.name), "method " + code_layer::expr_text(f, sc.receiver), qualified);
    } else if (sc.kind == ScopeKind::Function) {
      // A function inside a type's scope is an interface's method.
      add(f.str(sc.name), f.scopes[sc.parent].kind == ScopeKind::Class ? "method" : "func", qualified);
    }
  }
  for (const Binding& b : f.bindings) {
    if (b.scope == 0) add(f.str(b.name), "var", "");
    // Fields carry their type's qualified name.
    if (b.scope != 0 && f.scopes[b.scope].kind == ScopeKind::Class) add(f.str(b.name), "field", f.str(f.scopes[b.scope].qualified));
  }
  // Sorting and deduplicating makes the result independent of the order of scopes and bindings.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, code_layer::Again* again) {
  if (files.empty()) return;
  Index ix;
  ix.project = &project;
  ix.files.resize(files.size());
  // places is indexed by layer symbol, so it is sized to the layer's symbol table.
  ix.places.assign(layer.symbols.size(), Place{});
  for (uint32_t i = 0; i < files.size(); ++i) {
    FileData& fd = ix.files[i];
    fd.in = files[i];
    fd.facts = files[i]->facts;
    fd.path = fd.facts->path;
    fd.read_key = code_refs::FileReads::key_of(fd.path);
    for (uint32_t s = 0; s < fd.facts->scopes.size(); ++s) {
      const uint32_t sym = fd.symbol(s);
      // The first scope mapped to a symbol becomes its place.
      if (sym < ix.places.size() && ix.places[sym].file == kNone) ix.places[sym] = {i, s};
    }
  }
  std::vector<Notes> table_notes(ix.files.size());
  build_tables(ix, table_notes);
  // The tables are built over every file either way, since lookups reach across files; redo[i] is
  // 1 only for the files to resolve.
  const std::vector<uint8_t> redo = files_again(ix, table_notes, again);

  std::vector<code_layer::FileFindings> outs(ix.files.size());
  tbb::enumerable_thread_specific<Evaluator> evaluators([&] { return Evaluator(ix); });
  tbb::parallel_for(size_t{0}, ix.files.size(), [&](size_t i) {
    if (redo[i] == 0) return;
    Evaluator& ev = evaluators.local();
    ev.begin_file();
    const FileData& fd = ix.files[i];
    if (again != nullptr) code_layer::clear_tests(*fd.in, layer);
    const Facts& f = *fd.facts;
    code_layer::FileFindings& out = outs[i];
    const auto file = static_cast<uint32_t>(i);
    for (const auto& r : f.references) {
      const uint32_t from = fd.symbol(r.scope);
      const Expr& callee = f.exprs[r.expr];
      // A call through a selector: the base is evaluated, then the member looked up on it.
      if (callee.kind == ExprKind::Attribute && callee.base != kNone) {
        const Value base = ev.eval(file, r.scope, callee.base);
        const std::string_view name = f.str(callee.name);
        const Value target = ev.member(base, name);
        if (target.kind == Value::Func) {
          // Through an interface: any of its implementations may run.
          const auto t = ix.types.find(base.a);
          // A resolved target reached through an interface type or instance is marked dispatched,
          // since any implementation may run.
          const bool dispatched = (base.kind == Value::Instance || base.kind == Value::Type) && t != ix.types.end() &&
                                  t->second.interface;
          out.edges.push_back({from, target.a, Relation::Calls, Certainty::Resolved, r.line, dispatched});
        } else if (base.kind == Value::Unknown) {
          ev.note_name(name);
          const auto it = ix.method_names.find(name);
          if (it != ix.method_names.end() && it->second.size() <= 3) {
            for (const uint32_t to : it->second) out.edges.push_back({from, to, Relation::Calls, Certainty::Guess, r.line, true});
          }
        }
        // Selector calls never fall through to the plain evaluation below.
        continue;
      }
      const Value target = ev.eval(file, r.scope, r.expr);
      // A plain call resolves by evaluating the whole callee.
      if (target.kind == Value::Func) out.edges.push_back({from, target.a, Relation::Calls, Certainty::Resolved, r.line});
    }
    // Tests.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      if (sc.parent == 0 && sc.kind != ScopeKind::Class && (sc.flags & code_facts::kMember) == 0 &&
          is_test_file(fd.path) && is_test_name(f.str(sc.name))) {
        out.tests.emplace_back(fd.symbol(s), std::string(fd.path) + "::" + std::string(f.str(sc.name)));
      }
    }
    // The files of the packages it imports.
    std::vector<uint32_t> imported;
    for (const auto& [local, p] : fd.imports) {
      if (p != kNone) imported.push_back(p);
    }
    imported.insert(imported.end(), fd.dot_imports.begin(), fd.dot_imports.end());
    // Sorting and deduplicating means a package imported both by name and with a dot gives its
    // edges once, in package order.
    std::sort(imported.begin(), imported.end());
    imported.erase(std::unique(imported.begin(), imported.end()), imported.end());
    for (const uint32_t p : imported) {
      for (const uint32_t g : ix.packages[p].files) {
        // The file itself and the test files of an imported package are left out.
        if (g != file && !is_test_file(ix.files[g].path)) {
          out.edges.push_back({fd.symbol(0), ix.files[g].symbol(0), Relation::Imports, Certainty::Resolved, 0});
        }
      }
    }
    // The stored notes join what building the tables read, what resolving read and the file
    // itself; a later files_again consults them.
    Notes notes = table_notes[i];
    notes.add(ev.notes());
    notes.reads.set(fd.read_key);
    std::move(notes).store_in(layer.files[fd.in->file]);
  });
  // What the tables give whole, for every file: the embedded types, and
  // the implementations of interfaces.
  outs.emplace_back();
  for (const auto& [sym, t] : ix.types) {
    const auto& sc = ix.files[t.file].facts->scopes[t.scope];
    // Each embedded type gives an Inherits edge from the embedding type, at the embedding type's
    // start line.
    for (const uint32_t e : t.embedded) outs.back().edges.push_back({sym, e, Relation::Inherits, Certainty::Resolved, sc.start_line});
  }
  implementations(ix, outs.back().edges);
  code_layer::add_findings(outs, layer);
}

bool made_whole(code_refs::Relation relation) {
  return relation == Relation::Inherits || relation == Relation::Overrides;
}

std::string run_command(std::string_view test_id) {
  // "pkg/x_test.go::TestFoo" gives "go test", then ./pkg as a shell word, then -run '^TestFoo$'. A
  // test in the root folder runs in ".", and an id without "::" gives an empty command.
  const size_t sep = test_id.find("::");
  if (sep == std::string_view::npos) return {};
  const std::string_view dir = dir_of(test_id.substr(0, sep));
  std::string out = "go test ";
  out += dir.empty() ? std::string(".") : text::shell_word("./" + std::string(dir));
  out += " -run '^";
  out += test_id.substr(sep + 2);
  out += "$'";
  return out;
}

}  // namespace go_resolver
