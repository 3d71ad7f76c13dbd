/*
 * Resolves calls between Rust symbols from each file's parsed facts, placing every file in a crate
 * and a module by its path. build_tables fills one Index with the module tree, the items each
 * module defines, the types with their fields, methods and implemented traits, and the pool of
 * method names; the Index is only read afterwards. An Evaluator walks paths and expressions to a
 * Value (a module, a type, an instance, a function, or something outside the repository), noting
 * each file and table name it reads. resolve runs one Evaluator per file in parallel, emitting
 * resolved or guessed Calls edges, Overrides edges, tests and read notes, while files_again uses
 * the table notes to choose between resolving only changed files and resolving all of them.
 */
#include "index/rust_resolver.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "index/code_layer.hpp"

namespace rust_resolver {

using code_facts::Binding;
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

// Bounds how deep eval and path recurse, since bindings, return types and `use` paths can lead
// back to one another.
constexpr int kMaxDepth = 16;
// A method name defined in more than this many places gives no guess edges at all.
constexpr size_t kMaxGuesses = 3;

// ---- crates and modules ----

// Where a file sits: its crate ("<folder>" of the crate, "<folder>/tests/x"
// for an integration test) and its module path in it ("a::b"; "" at the root).
struct FilePlace {
  // Folders below the repository root; for a file of its own directly under tests/, examples/ or
  // benches/, that folder and the file stem are appended.
  std::string crate;
  std::string crate_name;  // the crate's folder name, `-` made `_`
  std::string module;
  bool test_crate = false;
};

FilePlace place_of(std::string_view path) {
  FilePlace p;
  std::vector<std::string_view> parts;
  size_t at = 0;
  // Splitting until past the end keeps the last part, the file name, even when the path has no
  // slash.
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  std::string_view file = parts.back();
  if (file.ends_with(".rs")) file.remove_suffix(3);
  parts.pop_back();
  // The crate's folder: above the last src/ or tests/ (or the file's own folder).
  size_t root = parts.size();
  // The innermost marker folder wins: in a/src/b/tests/c.rs that is tests, so the crate is
  // a/src/b/tests/c.
  for (size_t i = parts.size(); i-- > 0;) {
    if (parts[i] == "src" || parts[i] == "tests" || parts[i] == "examples" || parts[i] == "benches") {
      root = i;
      break;
    }
  }
  const auto join = [&](size_t from, size_t to, std::string_view sep) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (!out.empty()) out += sep;
      out += parts[i];
    }
    return out;
  };
  p.crate = join(0, root, "/");
  // With no folder above the marker, as in src/lib.rs at the top, the crate and crate_name are
  // empty.
  std::string_view folder = root == 0 ? std::string_view() : parts[root - 1];
  p.crate_name = std::string(folder);
  std::replace(p.crate_name.begin(), p.crate_name.end(), '-', '_');
  if (root < parts.size() && parts[root] != "src" && root + 1 == parts.size()) {
    // tests/x.rs: a crate of its own.
    p.test_crate = parts[root] == "tests";
    p.crate += "/" + std::string(parts[root]) + "/" + std::string(file);
    return p;
  }
  const size_t first = root < parts.size() ? root + 1 : root;
  p.module = join(first, parts.size(), "::");
  // lib.rs or main.rs at the crate's top, and any mod.rs, stand for their folder's module and add
  // no name of their own.
  const bool crate_root = p.module.empty() && (file == "lib" || file == "main");
  if (file != "mod" && !crate_root) p.module = p.module.empty() ? std::string(file) : p.module + "::" + std::string(file);
  return p;
}

// One definition a module's name can stand for; a name may hold several, and lookups take the
// first.
struct Item {
  enum Kind : uint8_t { Func, Type, Trait, Mod };
  Kind kind;
  uint32_t a;  // Func: a symbol; Type, Trait: an index of types; Mod: a module
};

// parent is kNone only at a crate root, whose crate_root is its own id.
struct Module {
  std::string key;  // "<crate>::<path>"
  uint32_t parent = kNone;
  uint32_t crate_root = kNone;
  // Names in the module: the functions, types and traits it defines, and its child modules.
  std::unordered_map<std::string, std::vector<Item>> items;
};

// A struct, enum or trait found at module level, with what impl blocks add to it; file and scope
// locate its definition.
struct TypeInfo {
  uint32_t symbol = kNone;
  bool trait = false;
  uint32_t file = kNone;
  uint32_t scope = 0;
  std::unordered_map<std::string_view, uint32_t> methods;  // own (impl blocks; a trait's: its methods)
  std::vector<uint32_t> traits;                            // the traits it implements
  std::unordered_map<std::string_view, std::pair<uint32_t, uint32_t>> fields;  // name -> (file, binding)
};

// Built once by build_tables and only read afterwards, which is what lets resolve share it across
// parallel file workers.
struct Index {
  std::vector<const code_layer::ResolvedFile*> in;
  std::vector<FilePlace> places;
  std::vector<std::vector<uint32_t>> module_of_scope;  // by file, by scope: the module its code is in
  std::vector<Module> modules;
  std::unordered_map<std::string, uint32_t> by_key;
  std::unordered_map<std::string, uint32_t> lib_by_name;  // crate name -> its root module
  std::vector<TypeInfo> types;
  std::unordered_map<uint32_t, uint32_t> type_of_symbol;
  // Each method name from impl blocks, mapped to the sorted distinct symbols defining it: the pool
  // guesses are drawn from.
  std::unordered_map<std::string_view, std::vector<uint32_t>> method_names;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> functions;  // function symbol -> (file, scope)
  std::vector<code_refs::FileReads::Key> read_keys;  // by file
  std::vector<Edge> impls;  // from a type to the trait an impl block of it implements (its first)

  const Facts& facts(uint32_t f) const { return *in[f]->facts; }
  // The layer's symbol for a scope of a file.
  uint32_t symbol(uint32_t f, uint32_t s) const { return in[f]->scope_symbol[s]; }

  // Finds or creates the module for a crate and path, creating missing ancestors first and listing
  // each child as a Mod item of its parent: crate foo with a::b creates foo::a::b, foo::a and the
  // root foo:: when absent.
  uint32_t module(const std::string& crate, const std::string& path) {
    const std::string key = crate + "::" + path;
    if (const auto it = by_key.find(key); it != by_key.end()) return it->second;
    const auto id = static_cast<uint32_t>(modules.size());
    modules.push_back({key, kNone, kNone, {}});
    by_key.emplace(key, id);
    if (path.empty()) {
      modules[id].crate_root = id;
      return id;
    }
    const size_t sep = path.rfind("::");
    const std::string parent_path = sep == std::string::npos ? std::string() : path.substr(0, sep);
    const std::string name = sep == std::string::npos ? path : path.substr(sep + 2);
    const uint32_t parent = module(crate, parent_path);
    // modules is indexed again after the recursive call, since that call may have grown the vector
    // and moved its elements.
    modules[id].parent = parent;
    modules[id].crate_root = modules[parent].crate_root;
    modules[parent].items[name].push_back({Item::Mod, id});
    return id;
  }
};

// Facts write qualified names with dots while Rust paths use `::`: "tests.it" becomes "tests::it".
std::string dotted_path(std::string_view qualified) {
  std::string out;
  for (const char c : qualified) {
    if (c == '.') {
      out += "::";
    } else {
      out += c;
    }
  }
  return out;
}

// ---- values ----

struct Value {
  // Unknown means nothing could be told; Outside means the value leads outside the repository (an
  // external crate, a literal, a non-type path), which ends a path walk and, unlike Unknown, makes
  // no guesses. a is a module, a type index or a function symbol, by kind.
  enum Kind : uint8_t { Unknown, Outside, Mod, Type, Instance, Func };
  Kind kind = Unknown;
  uint32_t a = 0;
  static Value of(Kind k, uint32_t a = 0) { return {k, a}; }
};

// What a file's resolution read beyond its own facts: the files whose
// facts it read (a type's among them when it read the type), and the keys
// of the names it looked up in the tables every file adds to (a module's
// items, a type's methods and fields).
using Notes = code_refs::ReadNotes;

// One per file and thread: depth_ and busy_ guard recursion, and notes_ collects, even from const
// lookups, what this file's resolution read.
class Evaluator {
 public:
  explicit Evaluator(const Index& ix) : ix_(ix) {}

  // Starts noting what a file's resolution reads.
  void begin_file() { notes_ = {}; }
  const Notes& notes() const { return notes_; }
  // Names are noted by key, so a later change to a table entry of that name can mark this file to
  // resolve again.
  void note(std::string_view name) const { notes_.names.push_back(code_refs::name_key(name)); }
  // A type of the tables, its file noted as read.
  const TypeInfo& type_at(uint32_t t) const {
    const TypeInfo& info = ix_.types[t];
    notes_.reads.set(ix_.read_keys[info.file]);
    return info;
  }

  // A path's segments from a module: `crate`, `self`, `super`, `Self`, a
  // name in the module (an item or a `use`), a crate's name.
  Value path(uint32_t file, uint32_t scope, const std::vector<std::string_view>& segments) {
    if (segments.empty() || ++depth_ > kMaxDepth) {
      --depth_;
      return {};
    }
    const uint32_t m = ix_.module_of_scope[file][scope];
    Value v = first_segment(file, scope, m, segments.front());
    // Segments are walked left to right from the scope's module; one that gives Unknown or Outside
    // ends the walk with that value.
    for (size_t i = 1; i < segments.size() && v.kind != Value::Unknown && v.kind != Value::Outside; ++i) {
      // associated is true here: a path segment such as Type::new looks up methods only, never
      // fields.
      v = member(v, segments[i], true);
    }
    --depth_;
    return v;
  }

  // Of a module, its item; of a type or instance, a method; of an instance reached with `.`
  // (associated false), also a field, whose value is its binding evaluated in the file that
  // declares it. Outside stays Outside.
  Value member(const Value& v, std::string_view name, bool associated) {
    switch (v.kind) {
      case Value::Mod: return item(v.a, name);
      case Value::Type:
      case Value::Instance: {
        if (const auto m = method(v.a, name)) return Value::of(Value::Func, *m);
        if (v.kind == Value::Instance && !associated) {
          note(name);
          const auto& fields = type_at(v.a).fields;
          if (const auto it = fields.find(name); it != fields.end()) return binding(it->second.first, it->second.second);
        }
        return {};
      }
      case Value::Outside: return v;
      default: return {};
    }
  }

  // A type's method: its own impls', then its traits' default ones.
  std::optional<uint32_t> method(uint32_t type, std::string_view name) const {
    note(name);
    const TypeInfo& t = type_at(type);
    if (const auto it = t.methods.find(name); it != t.methods.end()) return it->second;
    // When the type has no method of that name, the first of its traits, in the order impl blocks
    // added them, that has the name wins.
    for (const uint32_t tr : t.traits) {
      const auto& methods = type_at(tr).methods;
      if (const auto it = methods.find(name); it != methods.end()) return it->second;
    }
    return std::nullopt;
  }

  // An expression's value; Unknown for a missing expression or past kMaxDepth.
  Value eval(uint32_t file, uint32_t scope, uint32_t expr) {
    const Facts& f = facts_of(file);
    if (expr == kNone || expr >= f.exprs.size() || depth_ > kMaxDepth) return {};
    ++depth_;
    const Expr& e = f.exprs[expr];
    Value out;
    switch (e.kind) {
      case ExprKind::Name: {
        const std::string_view name = f.str(e.name);
        // A binding in an enclosing function shadows any module item of the same name.
        if (auto local = local_value(file, scope, name)) {
          out = *local;
        } else {
          out = path(file, scope, {name});
        }
        break;
      }
      case ExprKind::Attribute: {
        const std::vector<std::string_view> segments = path_of(f, expr);
        // A chain of names whose head is not a local, such as a::b::f or Type::new, is resolved as
        // a path; otherwise the base is evaluated and the last name looked up on it, as in v.field
        // or self.m.
        if (!segments.empty() && !local_value(file, scope, segments.front())) {
          out = path(file, scope, segments);
        } else {
          out = member(eval(file, scope, e.base), f.str(e.name), false);
        }
        break;
      }
      case ExprKind::Call: {
        const Value callee = eval(file, scope, e.base);
        // A call's value is an instance of the called function's declared return type; calling a
        // type or an unknown callee gives Unknown, while an outside callee stays Outside.
        if (callee.kind == Value::Func) out = result(callee.a);
        if (callee.kind == Value::Outside) out = callee;
        break;
      }
      // A construction names its type, and its value is an instance of that type.
      case ExprKind::New: out = instance(type(file, scope, e.base)); break;
      case ExprKind::Literal: out = Value::of(Value::Outside); break;
      default: break;
    }
    --depth_;
    return out;
  }

  // A type expression: a path to a struct, an enum or a trait; `Self`.
  Value type(uint32_t file, uint32_t scope, uint32_t expr) {
    const Facts& f = facts_of(file);
    // A smart pointer is what it points to: `Box<dyn Shape>`, `Rc<T>`.
    for (int i = 0; i < 4 && expr != kNone && f.exprs[expr].kind == ExprKind::Subscript; ++i) {
      const Expr& e = f.exprs[expr];
      const std::vector<std::string_view> base = path_of(f, e.base);
      static const std::unordered_set<std::string_view> pointers = {"Box", "Rc", "Arc", "RefCell", "Cell", "Mutex",
                                                                     "RwLock", "Cow", "Pin"};
      if (base.empty() || !pointers.contains(base.back()) || e.args.count == 0) break;
      expr = f.list_item(e.args, 0);
    }
    const std::vector<std::string_view> segments = path_of(f, expr);
    if (segments.empty()) return {};
    const Value v = path(file, scope, segments);
    // A path that is not a type, such as a generic parameter or an external type, counts as
    // Outside rather than Unknown.
    return v.kind == Value::Type ? v : Value::of(Value::Outside);
  }

  // The names of a chain of attribute accesses ending in a plain name, outermost first: for a.b.c
  // it collects c, b, a and reverses them; a call, a subscript or a chain longer than 12 gives an
  // empty result.
  static std::vector<std::string_view> path_of(const Facts& f, uint32_t expr) {
    std::vector<std::string_view> out;
    for (int i = 0; expr != kNone && i < 12; ++i) {
      const Expr& e = f.exprs[expr];
      if (e.kind == ExprKind::Name) {
        out.push_back(f.str(e.name));
        std::reverse(out.begin(), out.end());
        return out;
      }
      if (e.kind != ExprKind::Attribute) return {};
      out.push_back(f.str(e.name));
      expr = e.base;
    }
    return {};
  }

  // The impl block's type, for `self` and `Self`.
  std::optional<uint32_t> impl_type(uint32_t file, uint32_t scope) {
    const Facts& f = facts_of(file);
    // The nearest class-like scope outward alone decides: an impl block gives its receiver type,
    // evaluated in the impl's parent scope, a trait gives its own type, and any other (a mod, a
    // struct) gives none; scope 0, the file, ends the walk.
    for (uint32_t s = scope; s != kNone && s != 0; s = f.scopes[s].parent) {
      const auto& sc = f.scopes[s];
      if (sc.kind != ScopeKind::Class) continue;
      const std::string_view flavor = f.str(sc.flavor);
      if (flavor == "impl" && sc.receiver != kNone) {
        const Value t = type(file, sc.parent, sc.receiver);
        if (t.kind == Value::Type) return t.a;
        return std::nullopt;
      }
      if (flavor == "trait") {
        const auto it = ix_.type_of_symbol.find(ix_.symbol(file, s));
        if (it != ix_.type_of_symbol.end()) return it->second;
      }
      return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  // Only a type becomes an instance; any other value passes through unchanged.
  static Value instance(const Value& t) { return t.kind == Value::Type ? Value::of(Value::Instance, t.a) : t; }

  // Tried in order: the path keywords, the module's own items, its `use`s, then a repository crate
  // of that name; anything else is Outside.
  Value first_segment(uint32_t file, uint32_t scope, uint32_t m, std::string_view name) {
    const Module& mod = ix_.modules[m];
    if (name == "crate") return Value::of(Value::Mod, mod.crate_root);
    // `self` inside an impl or a trait is the receiver instance; elsewhere it is the current
    // module.
    if (name == "self") {
      if (auto t = impl_type(file, scope)) return Value::of(Value::Instance, *t);
      return Value::of(Value::Mod, m);
    }
    // `super` at a crate root has no parent and resolves to Unknown.
    if (name == "super") return mod.parent == kNone ? Value() : Value::of(Value::Mod, mod.parent);
    if (name == "Self") {
      if (auto t = impl_type(file, scope)) return Value::of(Value::Type, *t);
      return {};
    }
    Value v = item(m, name);
    if (v.kind != Value::Unknown) return v;
    v = used(file, m, name);
    if (v.kind != Value::Unknown) return v;
    // A crate of the repository by its name (a test crate's library), else outside.
    if (const auto it = ix_.lib_by_name.find(std::string(name)); it != ix_.lib_by_name.end()) {
      return Value::of(Value::Mod, it->second);
    }
    return Value::of(Value::Outside);
  }

  // An item of a module by name, its `use`s of it too.
  Value item(uint32_t m, std::string_view name) {
    note(name);
    const auto& items = ix_.modules[m].items;
    const auto it = items.find(std::string(name));
    if (it == items.end() || it->second.empty()) return {};
    // With several items under one name, the first added wins; child modules, added in
    // build_tables' first pass, come before functions and types of the same name.
    const Item& i = it->second.front();
    switch (i.kind) {
      case Item::Func: return Value::of(Value::Func, i.a);
      case Item::Type:
      case Item::Trait: return Value::of(Value::Type, i.a);
      case Item::Mod: return Value::of(Value::Mod, i.a);
    }
    return {};
  }

  // A name a `use` of the module brings in.
  Value used(uint32_t file, uint32_t m, std::string_view name) {
    const Facts& f = facts_of(file);
    // Named `use`s whose scope lies in module m are tried first, matched by alias; only then is
    // each glob `use` of another module searched for the name.
    for (const auto& imp : f.imports) {
      if (ix_.module_of_scope[file][imp.scope] != m) continue;
      if (imp.kind == ImportKind::Name && f.str(imp.alias) == name) {
        // `use a::b::c as d` gives the segments a, b, c, resolved from the use's own scope.
        std::vector<std::string_view> segments = split(f.str(imp.module));
        segments.push_back(f.str(imp.name));
        return path_from(file, imp.scope, segments);
      }
    }
    for (const auto& imp : f.imports) {
      if (ix_.module_of_scope[file][imp.scope] != m || imp.kind != ImportKind::Star) continue;
      const Value from = path_from(file, imp.scope, split(f.str(imp.module)));
      // A glob of the module itself is skipped, as it would look the name up where it already
      // failed.
      if (from.kind != Value::Mod || from.a == m) continue;
      const Value v = item(from.a, name);
      if (v.kind != Value::Unknown) return v;
    }
    return {};
  }

  // A `use` path: from the crate root when its first name is not the module's own.
  Value path_from(uint32_t file, uint32_t scope, const std::vector<std::string_view>& segments) {
    // busy_ holds the `use` paths being resolved on this evaluator's stack; past 8 of them, or
    // when the same file, scope and first name comes round again, the path is Unknown, which
    // breaks cycles of `use`s such as globs importing each other.
    if (busy_.size() > 8) return {};
    const std::string key = std::to_string(file) + ":" + std::to_string(scope) + ":" + std::string(segments.front());
    if (!busy_.insert(key).second) return {};
    Value v = path(file, scope, segments);
    // A path that went outside is tried again from the crate root unless it starts with a keyword;
    // the root's result replaces it only when that finds something.
    if (v.kind == Value::Outside && segments.front() != "crate" && segments.front() != "self" &&
        segments.front() != "super") {
      // 2015 edition paths are from the crate root.
      const uint32_t root = ix_.modules[ix_.module_of_scope[file][scope]].crate_root;
      Value r = item(root, segments.front());
      for (size_t i = 1; i < segments.size() && r.kind != Value::Unknown; ++i) r = member(r, segments[i], true);
      if (r.kind != Value::Unknown) v = r;
    }
    busy_.erase(key);
    return v;
  }

  // Splits on `::`, dropping empty pieces: "a::b" gives a, b; "::a" gives a; an empty string gives
  // nothing.
  static std::vector<std::string_view> split(std::string_view p) {
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at <= p.size() && !p.empty()) {
      size_t end = p.find("::", at);
      if (end == std::string_view::npos) end = p.size();
      if (end > at) out.push_back(p.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }

  // A name bound in an enclosing function: its value; nullopt when none binds it.
  std::optional<Value> local_value(uint32_t file, uint32_t scope, std::string_view name) {
    const Facts& f = facts_of(file);
    if (name == "self") {
      if (auto t = impl_type(file, scope)) return Value::of(Value::Instance, *t);
      return std::nullopt;
    }
    // Only function scopes are searched, innermost first; the walk stops at the first impl, trait,
    // mod or type scope, leaving module-level names to path.
    for (uint32_t s = scope; s != kNone && f.scopes[s].kind == ScopeKind::Function; s = f.scopes[s].parent) {
      // Within one scope, the first binding of the name in the facts' order is taken.
      for (uint32_t b = 0; b < f.bindings.size(); ++b) {
        const Binding& bd = f.bindings[b];
        if (bd.scope == s && f.str(bd.name) == name) return binding(file, b);
      }
    }
    return std::nullopt;
  }

  // An annotation wins over an assigned value; a binding with neither, or with a value but of a
  // kind other than Assign, is Unknown.
  Value binding(uint32_t file, uint32_t b) {
    const Binding& bd = facts_of(file).bindings[b];
    if (bd.annotation != kNone) return instance(type(file, bd.scope, bd.annotation));
    // The value is evaluated in the binding's own scope, which for a field is the type's scope in
    // the file that declares it.
    if (bd.value != kNone && bd.kind == code_facts::BindingKind::Assign) return eval(file, bd.scope, bd.value);
    return {};
  }

  // The return type is evaluated from the scope around the function, so `Self` in it resolves
  // through the enclosing impl block; a symbol not in the function table gives Unknown.
  Value result(uint32_t function) {
    const auto it = ix_.functions.find(function);
    if (it == ix_.functions.end()) return {};
    const auto [file, scope] = it->second;
    const auto& sc = facts_of(file).scopes[scope];
    return instance(type(file, sc.parent, sc.returns));
  }

  // A file's facts, noted as read.
  const Facts& facts_of(uint32_t file) const {
    notes_.reads.set(ix_.read_keys[file]);
    return ix_.facts(file);
  }

  const Index& ix_;
  // mutable so the const lookups (facts_of, type_at, method, note) can record what they read.
  mutable Notes notes_;
  int depth_ = 0;
  std::unordered_set<std::string> busy_;
};

// The modules, their items, the types with their methods and traits; what
// finding an impl block's type and traits read is noted in `notes` (by
// file).
void build_tables(Index& ix, std::vector<Notes>& notes) {
  const auto n = static_cast<uint32_t>(ix.in.size());
  ix.places.resize(n);
  ix.module_of_scope.resize(n);
  ix.read_keys.resize(n);
  // First pass: each file's place, its module (created with its ancestors), the module each
  // scope's code is in, and every function's file and scope.
  for (uint32_t i = 0; i < n; ++i) {
    const Facts& f = ix.facts(i);
    ix.read_keys[i] = code_refs::FileReads::key_of(f.path);
    ix.places[i] = place_of(f.path);
    const FilePlace& p = ix.places[i];
    const uint32_t file_module = ix.module(p.crate, p.module);
    // Only a crate's root file outside a test crate makes the crate findable by its folder name;
    // the first file to claim a name keeps it.
    if (p.module.empty() && !p.test_crate && !p.crate_name.empty()) ix.lib_by_name.emplace(p.crate_name, file_module);
    auto& mods = ix.module_of_scope[i];
    mods.assign(f.scopes.size(), file_module);
    // Each scope takes its parent's module, which relies on a parent scope coming before its
    // children; an inline mod starts a module of its own below the file's.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      mods[s] = mods[sc.parent];
      if (sc.kind == ScopeKind::Class && f.str(sc.flavor) == "mod") {
        const std::string inner = dotted_path(f.str(sc.qualified));
        mods[s] = ix.module(p.crate, p.module.empty() ? inner : p.module + "::" + inner);
      }
      if (sc.kind == ScopeKind::Function) ix.functions.emplace(ix.symbol(i, s), std::pair{i, s});
    }
  }
  // Items: what a module's own scope defines.
  for (uint32_t i = 0; i < n; ++i) {
    const Facts& f = ix.facts(i);
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      const auto& parent = f.scopes[sc.parent];
      // Module level means a direct child of the file or of an inline mod, so impl blocks, methods
      // and nested functions add no items.
      const bool at_module = sc.parent == 0 || (parent.kind == ScopeKind::Class && f.str(parent.flavor) == "mod");
      if (!at_module) continue;
      const uint32_t m = ix.module_of_scope[i][sc.parent];
      const std::string name(f.str(sc.name));
      if (sc.kind == ScopeKind::Function) {
        ix.modules[m].items[name].push_back({Item::Func, ix.symbol(i, s)});
        continue;
      }
      const std::string_view flavor = f.str(sc.flavor);
      if (flavor == "mod" || flavor == "impl") continue;
      const uint32_t sym = ix.symbol(i, s);
      // A type is recorded once per symbol, though its item is added to the module each time the
      // scope is reached.
      auto [it, fresh] = ix.type_of_symbol.emplace(sym, static_cast<uint32_t>(ix.types.size()));
      if (fresh) {
        TypeInfo t;
        t.symbol = sym;
        t.trait = flavor == "trait";
        t.file = i;
        t.scope = s;
        ix.types.push_back(std::move(t));
      }
      ix.modules[m].items[name].push_back({flavor == "trait" ? Item::Trait : Item::Type, it->second});
      TypeInfo& t = ix.types[it->second];
      // For a trait, its direct child functions are its methods, default or required alike; for
      // other types the loop does not run.
      for (uint32_t c = s + 1; c < f.scopes.size() && t.trait; ++c) {
        if (f.scopes[c].parent == s && f.scopes[c].kind == ScopeKind::Function) {
          t.methods.emplace(f.str(f.scopes[c].name), ix.symbol(i, c));
        }
      }
      // Bindings in the type's own scope are its fields.
      for (uint32_t b = 0; b < f.bindings.size(); ++b) {
        if (f.bindings[b].scope == s) t.fields.emplace(f.str(f.bindings[b].name), std::pair{i, b});
      }
    }
  }
  // Impl blocks: their methods, the traits they implement.
  Evaluator ev(ix);
  // Third pass, after every item exists: impl blocks need an Evaluator, because finding their
  // receiver type and traits resolves paths, possibly through other files.
  for (uint32_t i = 0; i < n; ++i) {
    const Facts& f = ix.facts(i);
    ev.begin_file();
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      if (sc.kind != ScopeKind::Class || f.str(sc.flavor) != "impl" || sc.receiver == kNone) continue;
      const Value t = ev.type(i, sc.parent, sc.receiver);
      if (t.kind != Value::Type) continue;
      // Each base that is a trait joins the type's traits; only the first one also yields an
      // Inherits edge.
      for (uint32_t k = 0; k < sc.bases.count; ++k) {
        const Value tr = ev.type(i, sc.parent, f.list_item(sc.bases, k));
        if (tr.kind == Value::Type && ix.types[tr.a].trait) {
          ix.types[t.a].traits.push_back(tr.a);
          if (k == 0) ix.impls.push_back({ix.types[t.a].symbol, ix.types[tr.a].symbol, Relation::Inherits, Certainty::Resolved, sc.start_line});
        }
      }
      // Direct child functions of the impl, up to its last line, become the type's methods;
      // emplace keeps the first method of a name across impl blocks.
      for (uint32_t c = s + 1; c < f.scopes.size() && f.scopes[c].start_line <= sc.end_line; ++c) {
        if (f.scopes[c].parent != s || f.scopes[c].kind != ScopeKind::Function) continue;
        const std::string_view name = f.str(f.scopes[c].name);
        ix.types[t.a].methods.emplace(name, ix.symbol(i, c));
        ix.method_names[name].push_back(ix.symbol(i, c));
      }
    }
    // What this file's impl blocks read is kept for files_again.
    notes[i].add(ev.notes());
  }
  // Each name's list is sorted and made distinct, so the guesses made from it come out in a fixed
  // order without repeats.
  for (auto& [name, syms] : ix.method_names) {
    std::sort(syms.begin(), syms.end());
    syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
  }
}

// The test id: the file, then the function's module path within its crate.
std::string test_id_of(const Index& ix, uint32_t file, uint32_t scope) {
  const Facts& f = ix.facts(file);
  const FilePlace& p = ix.places[file];
  // foo/src/a.rs with function tests.it gives foo/src/a.rs::a::tests::it; a file of a root module
  // adds no middle part.
  std::string id = f.path + "::";
  if (!p.module.empty()) id += p.module + "::";
  id += dotted_path(f.str(f.scopes[scope].qualified));
  return id;
}

// Which files are resolved (by file): all of them, or after a change
// those `again` names; all of them too when an impl block of a file not
// changed was found through a changed file or name (its methods and the
// traits it gives its type may differ now, which other files read as the
// type's).
std::vector<uint8_t> files_again(const Index& ix, const std::vector<Notes>& table_notes, code_layer::Again* again) {
  const auto n = static_cast<uint32_t>(ix.in.size());
  std::vector<uint8_t> out(n, 1);
  // Without again, every file is resolved.
  if (again == nullptr) return out;
  for (uint32_t i = 0; i < n; ++i) {
    // An unchanged file whose impl blocks read a changed file or a changed name may now give types
    // other methods or traits, so every file is marked and resolved.
    if (again->changed[ix.in[i]->file]) continue;
    const Notes& t = table_notes[i];
    if (std::any_of(again->keys.begin(), again->keys.end(), [&](auto k) { return t.reads.has(k); }) ||
        std::any_of(t.names.begin(), t.names.end(), [&](uint32_t k) { return again->names.contains(k); })) {
      for (uint32_t j = 0; j < n; ++j) again->files[ix.in[j]->file] = 1;
      return out;
    }
  }
  // Otherwise each file is resolved only as again->again reports for it.
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t i) { out[i] = again->again(ix.in[i]->file) ? 1 : 0; });
  return out;
}

}  // namespace

// One (name, detail) pair per non-root scope and per binding in a class-like scope: "fn <flavor>
// <qualified>", "type <flavor> <qualified>" or "field <qualified>"; a function inside a class-like
// scope also carries the text of that scope's receiver and bases. The list is sorted and made
// distinct.
code_layer::Definitions definitions(const Facts& f) {
  code_layer::Definitions out;
  for (uint32_t s = 1; s < f.scopes.size(); ++s) {
    const auto& sc = f.scopes[s];
    std::string detail(sc.kind == ScopeKind::Function ? "fn " : "type ");
    detail.append(f.str(sc.flavor)).append(" ").append(f.str(sc.qualified));
    const auto& parent = f.scopes[sc.parent];
    if (sc.kind == ScopeKind::Function && parent.kind == ScopeKind::Class) {
      // A method: of the type and traits its impl block names.
      detail.append(" ").append(code_layer::expr_text(f, parent.receiver));
      for (uint32_t k = 0; k < parent.bases.count; ++k) detail.append(" ").append(code_layer::expr_text(f, f.list_item(parent.bases, k)));
    }
    out.emplace_back(f.str(sc.name), std::move(detail));
  }
  for (const Binding& b : f.bindings) {
    if (f.scopes[b.scope].kind == ScopeKind::Class) out.emplace_back(f.str(b.name), "field " + std::string(f.str(f.scopes[b.scope].qualified)));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Builds the tables for all files, then resolves only the files redo marks, in parallel, each with
// its own Evaluator; each worker writes only its own findings slot and its own file's entry in
// layer.files.
void resolve(const std::vector<const code_layer::ResolvedFile*>& files, code_refs::Layer& layer,
             code_layer::Again* again) {
  if (files.empty()) return;
  Index ix;
  ix.in = files;
  std::vector<Notes> table_notes(files.size());
  build_tables(ix, table_notes);
  const std::vector<uint8_t> redo = files_again(ix, table_notes, again);

  std::vector<code_layer::FileFindings> outs(ix.in.size());
  tbb::parallel_for(size_t{0}, ix.in.size(), [&](size_t i) {
    if (redo[i] == 0) return;
    // On a partial run a file's old test marks are cleared before it is marked afresh.
    if (again != nullptr) code_layer::clear_tests(*files[i], layer);
    const auto file = static_cast<uint32_t>(i);
    const Facts& f = ix.facts(file);
    Evaluator ev(ix);
    code_layer::FileFindings& out = outs[i];
    for (const auto& r : f.references) {
      const uint32_t from = ix.symbol(file, r.scope);
      const Expr& callee = f.exprs[r.expr];
      const Value target = ev.eval(file, r.scope, r.expr);
      if (target.kind == Value::Func) {
        // Through a trait (a `dyn Trait`, a bound, a trait's own default method): any implementation may run.
        bool dispatched = false;
        if (callee.kind == ExprKind::Attribute) {
          const Value base = ev.eval(file, r.scope, callee.base);
          // Dispatch is flagged when the receiver is an instance of a trait or the trait itself,
          // since any implementation of the method may run.
          dispatched = (base.kind == Value::Instance || base.kind == Value::Type) && ev.type_at(base.a).trait;
        }
        out.edges.push_back({from, target.a, Relation::Calls, Certainty::Resolved, r.line, dispatched});
        continue;
      }
      // Guesses are made only when the receiver itself is Unknown: an Outside receiver (a literal,
      // an external or generic type) gives no edge.
      if (callee.kind == ExprKind::Attribute && target.kind == Value::Unknown) {
        const Value base = ev.eval(file, r.scope, callee.base);
        if (base.kind != Value::Unknown) continue;
        // The name is noted even when no guess results, so a method of that name added later makes
        // this file resolve again.
        ev.note(f.str(callee.name));
        const auto it = ix.method_names.find(f.str(callee.name));
        if (it == ix.method_names.end() || it->second.size() > kMaxGuesses) continue;
        // Guesses are flagged as dispatched, since any of the candidates may be the one called.
        for (const uint32_t to : it->second) out.edges.push_back({from, to, Relation::Calls, Certainty::Guess, r.line, true});
      }
    }
    // Traits implemented, overrides, tests.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      // Overrides are looked for only against the first trait an impl names, the same one that
      // gives the Inherits edge.
      if (sc.kind == ScopeKind::Class && f.str(sc.flavor) == "impl" && sc.receiver != kNone && sc.bases.count > 0) {
        // The type's Inherits edge to the trait is made whole, below.
        const Value t = ev.type(file, sc.parent, sc.receiver);
        const Value tr = ev.type(file, sc.parent, f.list_item(sc.bases, 0));
        if (t.kind != Value::Type || tr.kind != Value::Type || !ev.type_at(tr.a).trait) continue;
        for (uint32_t c = s + 1; c < f.scopes.size() && f.scopes[c].start_line <= sc.end_line; ++c) {
          if (f.scopes[c].parent != s || f.scopes[c].kind != ScopeKind::Function) continue;
          const auto& methods = ev.type_at(tr.a).methods;
          if (const auto it = methods.find(f.str(f.scopes[c].name)); it != methods.end()) {
            out.edges.push_back({ix.symbol(file, c), it->second, Relation::Overrides, Certainty::Resolved,
                                 f.scopes[c].start_line});
          }
        }
      }
      // Tests are the functions the facts flag with kTestMark.
      if (sc.kind == ScopeKind::Function && (sc.flags & code_facts::kTestMark) != 0) {
        out.tests.emplace_back(ix.symbol(file, s), test_id_of(ix, file, s));
      }
    }
    // A file's notes join what building the tables read for it, what its references read, and its
    // own file.
    Notes notes = table_notes[i];
    notes.add(ev.notes());
    notes.reads.set(ix.read_keys[i]);
    std::move(notes).store_in(layer.files[files[i]->file]);
  });
  // From a type to the traits its impl blocks implement, which other
  // files' impl blocks give it: for every file.
  outs.emplace_back();
  outs.back().edges = ix.impls;
  code_layer::add_findings(outs, layer);
}

// Inherits is the relation whose edges resolve supplies for all files on each run, from ix.impls.
bool made_whole(code_refs::Relation relation) { return relation == Relation::Inherits; }

// A cargo command running one test from its id: foo/tests/it.rs::case gives "cargo test --test it
// case -- --exact", foo/src/a.rs::a::tests::t gives "cargo test a::tests::t -- --exact", and an id
// without "::" gives an empty string.
std::string run_command(std::string_view test_id) {
  const size_t sep = test_id.find("::");
  if (sep == std::string_view::npos) return {};
  const std::string_view path = test_id.substr(0, sep);
  const std::string_view name = test_id.substr(sep + 2);
  const FilePlace p = place_of(path);
  std::string out = "cargo test";
  if (p.test_crate) {
    const size_t slash = p.crate.rfind('/');
    out += " --test " + p.crate.substr(slash + 1);
  }
  out += " ";
  out += name;
  out += " -- --exact";
  return out;
}

}  // namespace rust_resolver
