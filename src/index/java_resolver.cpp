/*
 * Resolves calls, inheritance, overrides and tests among the files of Java, C#, Ruby and PHP into
 * edges and test entries of a code_refs::Layer. `resolve` first builds an Index of every file's
 * classes, methods, fields and top-level functions and finds each class's supers. `files_again`
 * then picks the files to resolve, and each picked file is resolved in parallel by its own
 * Evaluator. The Evaluator turns expressions into Values (class, instance, outside, unknown) and
 * notes every other file and shared name it reads. Those notes are stored per file, so a later
 * change can select just the files whose reads it touches.
 */
#include "index/java_resolver.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "index/code_layer.hpp"
#include "support/text.hpp"

namespace java_resolver {

using code_facts::Binding;
using code_facts::Expr;
using code_facts::ExprKind;
using code_facts::Facts;
using code_facts::ImportKind;
using code_facts::Language;
using code_facts::ScopeKind;
using code_refs::Certainty;
using code_refs::Edge;
using code_refs::kNone;
using code_refs::Relation;

namespace {

// Bounds eval's recursion through depth_. Anything deeper evaluates to Unknown, which also ends
// cycles such as a field whose value reads itself.
constexpr int kMaxDepth = 16;
// A name with more candidates than this gets no Guess edges at all, rather than one edge per
// candidate.
constexpr size_t kMaxGuesses = 3;
// chain stops expanding once it holds kMaxSupers * 4 (32) classes. The check runs before each
// class is expanded, so the last class expanded can push it slightly past.
constexpr int kMaxSupers = 8;

// One class as the index sees it. `methods` keeps the first scope emplaced for a name, so later
// same-named methods add nothing.
struct ClassInfo {
  uint32_t file = kNone;
  uint32_t scope = 0;
  uint32_t symbol = kNone;
  std::string name;  // its full name: "com.ex.A.Inner"
  std::unordered_map<std::string_view, uint32_t> methods;  // name -> the scope (overloads share one symbol)
  std::unordered_map<std::string_view, uint32_t> fields;   // name -> binding in its file
  std::vector<uint32_t> supers;                            // classes
};

// Built once per `resolve` call and only read during the parallel resolution of files.
struct Index {
  std::vector<const code_layer::ResolvedFile*> in;
  std::vector<std::string> package;  // by file: its package or file-scoped namespace ("" for none)
  std::vector<ClassInfo> classes;
  // Emplace keeps the first class of a full name; a later class with the same name is reachable
  // only through class_of_symbol.
  std::unordered_map<std::string, uint32_t> by_name;  // full name -> class
  std::unordered_map<uint32_t, uint32_t> class_of_symbol;
  std::unordered_map<std::string_view, std::vector<uint32_t>> method_names;  // name -> method symbols
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> functions;  // free functions by name
  // The key under which notes record that a file's facts were read.
  std::vector<code_refs::FileReads::Key> read_keys;  // by file

  const Facts& facts(uint32_t f) const { return *in[f]->facts; }
  uint32_t symbol(uint32_t f, uint32_t s) const { return in[f]->scope_symbol[s]; }
  std::optional<uint32_t> find(const std::string& name) const {
    const auto it = by_name.find(name);
    return it == by_name.end() ? std::nullopt : std::optional<uint32_t>(it->second);
  }
};

// An empty prefix returns b unchanged, so a class of no package keeps its bare name: ("", "A")
// gives "A", and ("com.ex", "A") gives "com.ex.A".
std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  out += '.';
  out += b;
  return out;
}

// PHP's `A\B` as `A.B`, the form the other languages' names take here.
std::string dots(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '\\', '.');
  return out;
}

// C# namespaces are class scopes with this flavor. Every lookup below skips them as classes and
// reads them only as name prefixes.
bool is_namespace(const Facts& f, uint32_t s) {
  return f.scopes[s].kind == ScopeKind::Class && f.str(f.scopes[s].flavor) == "namespace";
}

// Unknown means nothing is known. Outside is a value known not to be an indexed class, such as a
// literal or an unfound type. Class is the class itself, as in static access, and Instance is an
// object of it; for those two, `a` is the class's index.
struct Value {
  enum Kind : uint8_t { Unknown, Outside, Class, Instance };
  Kind kind = Unknown;
  uint32_t a = 0;
  static Value of(Kind k, uint32_t a = 0) { return {k, a}; }
};

// What a file's resolution read beyond its own facts: the files whose
// facts it read (a class's among them when it read the class), and the keys
// of the names it looked up in the tables every file adds to (full class
// names, free functions, method names).
using Notes = code_refs::ReadNotes;

// Per-file state (the notes and recursion depth) lives here, so each parallel task makes its own.
// notes_ is mutable so that const lookups still record what they read.
class Evaluator {
 public:
  explicit Evaluator(const Index& ix) : ix_(ix) {}

  // Starts noting what a file's resolution reads.
  void begin_file() { notes_ = {}; }
  const Notes& notes() const { return notes_; }
  void note(std::string_view name) const { notes_.names.push_back(code_refs::name_key(name)); }
  // A file's facts, noted as read.
  const Facts& facts_of(uint32_t file) const {
    notes_.reads.set(ix_.read_keys[file]);
    return ix_.facts(file);
  }
  // A class, its file noted as read.
  const ClassInfo& class_at(uint32_t c) const {
    const ClassInfo& info = ix_.classes[c];
    notes_.reads.set(ix_.read_keys[info.file]);
    return info;
  }
  // The class of a full name, the name noted as looked up.
  std::optional<uint32_t> find(const std::string& name) const {
    note(name);
    return ix_.find(name);
  }

  // The class a type name means in a scope of a file.
  std::optional<uint32_t> type_named(uint32_t file, uint32_t scope, std::string_view name) const {
    const Facts& f = facts_of(file);
    if (name.find('.') != std::string_view::npos) {
      if (auto c = find(std::string(name))) return c;  // a full name
    }
    // Member types of the enclosing classes (and of their superclasses), and C#'s enclosing namespaces.
    for (uint32_t s = scope; s != kNone; s = f.scopes[s].parent) {
      if (f.scopes[s].kind != ScopeKind::Class) continue;
      if (is_namespace(f, s)) {
        // `namespace A.B`: A.B's types, then A's.
        std::string_view ns = f.str(f.scopes[s].qualified);
        // For example, with `namespace A.B` and name "T", this tries "A.B.T" and then "A.T".
        while (!ns.empty()) {
          if (auto c = find(join(ns, name))) return c;
          const size_t dot = ns.rfind('.');
          ns = dot == std::string_view::npos ? std::string_view() : ns.substr(0, dot);
        }
        continue;
      }
      const auto it = ix_.class_of_symbol.find(ix_.symbol(file, s));
      if (it == ix_.class_of_symbol.end()) continue;
      for (const uint32_t c : chain(it->second)) {
        if (auto inner = find(join(class_at(c).name, name))) return inner;
      }
    }
    const std::string& package = ix_.package[file];
    // "Map.Entry" splits into first "Map" and rest "Entry", so an import of java.util's Map
    // resolves it as "java.util.Map.Entry".
    const std::string_view first = name.substr(0, name.find('.'));
    const std::string_view rest = name.size() > first.size() ? name.substr(first.size() + 1) : std::string_view();
    const auto with_rest = [&](std::string full) -> std::optional<uint32_t> {
      return find(rest.empty() ? full : join(full, rest));
    };
    for (const auto& imp : f.imports) {
      const bool single = imp.kind == ImportKind::Name && f.str(imp.alias) == first;
      const bool alias = imp.kind == ImportKind::Module && f.str(imp.alias) == first;
      if (single) {
        if (auto c = with_rest(join(dots(f.str(imp.module)), f.str(imp.name)))) return c;
      } else if (alias) {
        if (auto c = with_rest(dots(f.str(imp.module)))) return c;
      }
    }
    if (auto c = with_rest(join(package, first))) return c;
    for (const auto& imp : f.imports) {
      if (imp.kind != ImportKind::Star) continue;
      if (auto c = with_rest(join(dots(f.str(imp.module)), first))) return c;
    }
    // This runs after the package and imports, so a same-named class in the package or an import
    // wins.
    if (auto c = find(std::string(name))) return c;  // a top-level class of no package
    return std::nullopt;
  }

  // A class and its superclasses and interfaces, nearest first.
  std::vector<uint32_t> chain(uint32_t cls) const {
    std::vector<uint32_t> out{cls};
    for (size_t i = 0; i < out.size() && out.size() < kMaxSupers * 4; ++i) {
      for (const uint32_t s : class_at(out[i]).supers) {
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
      }
    }
    return out;
  }

  // A method by name in a class or its supers: (class, scope).
  std::optional<std::pair<uint32_t, uint32_t>> method(uint32_t cls, std::string_view name, bool skip_self = false) const {
    for (const uint32_t c : chain(cls)) {
      if (skip_self && c == cls) continue;
      const auto& methods = class_at(c).methods;
      if (const auto it = methods.find(name); it != methods.end()) return std::pair{c, it->second};
    }
    return std::nullopt;
  }

  // The class a scope's code is in (not a namespace).
  std::optional<uint32_t> enclosing(uint32_t file, uint32_t scope) const {
    const Facts& f = facts_of(file);
    for (uint32_t s = scope; s != kNone; s = f.scopes[s].parent) {
      if (f.scopes[s].kind != ScopeKind::Class || is_namespace(f, s)) continue;
      const auto it = ix_.class_of_symbol.find(ix_.symbol(file, s));
      if (it != ix_.class_of_symbol.end()) return it->second;
    }
    return std::nullopt;
  }

  Value type_value(uint32_t file, uint32_t scope, uint32_t type) {
    const Facts& f = facts_of(file);
    if (type == kNone) return {};
    const Expr& e = f.exprs[type];
    if (e.kind == ExprKind::Subscript) return type_value(file, scope, e.base);  // `List<T>`: its class
    const std::string name = dotted(f, type);
    if (name.empty()) return {};
    if (auto c = type_named(file, scope, name)) return Value::of(Value::Instance, *c);
    // A type that names no indexed class is Outside rather than Unknown, so callee does not mark
    // calls on it as unknown, and they get no name-based guesses.
    return Value::of(Value::Outside);
  }

  Value eval(uint32_t file, uint32_t scope, uint32_t expr) {
    const Facts& f = facts_of(file);
    // An expression index out of range, or recursion past kMaxDepth, yields Unknown before depth_
    // is raised.
    if (expr == kNone || expr >= f.exprs.size() || depth_ > kMaxDepth) return {};
    ++depth_;
    const Expr& e = f.exprs[expr];
    Value out;
    switch (e.kind) {
      case ExprKind::Name: out = name_value(file, scope, f.str(e.name)); break;
      case ExprKind::Attribute: {
        const Value base = eval(file, scope, e.base);
        const std::string_view name = f.str(e.name);
        // On a class or an instance, the member is first a field's value. On a class alone it may
        // then be a nested class, as in `A.Inner`.
        if (base.kind == Value::Instance || base.kind == Value::Class) {
          out = field(base.a, name);
          if (out.kind == Value::Unknown && base.kind == Value::Class) {
            if (auto inner = find(join(class_at(base.a).name, name))) out = Value::of(Value::Class, *inner);
          }
        } else if (base.kind == Value::Unknown || base.kind == Value::Outside) {
          // A full name: `com.ex.Util`.
          const std::string full = dotted(f, expr);
          if (auto c = full.empty() ? std::nullopt : find(full)) out = Value::of(Value::Class, *c);
          else if (base.kind == Value::Outside) out = base;
        }
        break;
      }
      case ExprKind::Call: {
        const auto m = callee(file, scope, e.base);
        // A call's value is the declared return type of the method it resolves to, read in that
        // method's own file and scope.
        if (m) out = result(*m);
        break;
      }
      case ExprKind::New: out = type_value(file, scope, e.base); break;
      case ExprKind::Super: {
        const auto cls = enclosing(file, scope);
        // `super` is an instance of the first super listed for the enclosing class, and Unknown
        // when it has none.
        if (cls && !class_at(*cls).supers.empty()) out = Value::of(Value::Instance, class_at(*cls).supers.front());
        break;
      }
      case ExprKind::Literal: out = Value::of(Value::Outside); break;
      default: break;
    }
    --depth_;
    return out;
  }

  // The method a callee expression names: (class, scope); dispatched when
  // called on an object (an override may run).
  std::optional<std::pair<uint32_t, uint32_t>> callee(uint32_t file, uint32_t scope, uint32_t expr,
                                                      bool* dispatched = nullptr, bool* unknown = nullptr) {
    const Facts& f = facts_of(file);
    if (expr == kNone) return std::nullopt;
    const Expr& e = f.exprs[expr];
    if (e.kind == ExprKind::Name) {
      const std::string_view name = f.str(e.name);
      // The enclosing classes' methods, innermost first.
      const Facts& ff = f;
      for (uint32_t s = scope; s != kNone; s = ff.scopes[s].parent) {
        if (ff.scopes[s].kind != ScopeKind::Class || is_namespace(ff, s)) continue;
        const auto it = ix_.class_of_symbol.find(ix_.symbol(file, s));
        if (it == ix_.class_of_symbol.end()) continue;
        if (auto m = method(it->second, name)) {
          // A bare call inside a class has an implicit receiver, so an override may run in its
          // place.
          if (dispatched != nullptr) *dispatched = true;
          return m;
        }
      }
      // A static import's.
      for (const auto& imp : f.imports) {
        if (imp.kind != ImportKind::Name || f.str(imp.alias) != name) continue;
        if (auto c = find(dots(f.str(imp.module)))) return method(*c, f.str(imp.name));
      }
      return std::nullopt;
    }
    if (e.kind != ExprKind::Attribute) return std::nullopt;
    const Value base = eval(file, scope, e.base);
    const std::string_view name = f.str(e.name);
    if (base.kind == Value::Instance || base.kind == Value::Class) {
      // A call through `super` names exactly one method, so it is not dispatched even on an
      // instance.
      if (dispatched != nullptr) *dispatched = base.kind == Value::Instance && f.exprs[e.base].kind != ExprKind::Super;
      return method(base.a, name);
    }
    if (unknown != nullptr) *unknown = base.kind == Value::Unknown;
    return std::nullopt;
  }

  // Walks base links collecting names until it reaches a Name, following at most 16 links. Any
  // other kind of expression along the way gives "". For example, `a.b.c` collects c, b, a and
  // joins them reversed into "a.b.c".
  static std::string dotted(const Facts& f, uint32_t expr) {
    std::vector<std::string_view> parts;
    for (int i = 0; expr != kNone && i < 16; ++i) {
      const Expr& e = f.exprs[expr];
      if (e.kind != ExprKind::Name && e.kind != ExprKind::Attribute) return {};
      parts.push_back(f.str(e.name));
      if (e.kind == ExprKind::Name) {
        std::string out;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) out = join(out, *it);
        return out;
      }
      expr = e.base;
    }
    return {};
  }

 private:
  // The first class in the chain that declares the field wins, and its value is read from the
  // binding in that class's file.
  Value field(uint32_t cls, std::string_view name) {
    for (const uint32_t c : chain(cls)) {
      const ClassInfo& info = class_at(c);
      const auto it = info.fields.find(name);
      if (it == info.fields.end()) continue;
      return binding(info.file, it->second);
    }
    return {};
  }

  // A declared type is preferred over the assigned value. A binding with neither is Unknown.
  Value binding(uint32_t file, uint32_t b) {
    const Binding& bd = facts_of(file).bindings[b];
    if (bd.annotation != kNone) return type_value(file, bd.scope, bd.annotation);
    if (bd.value != kNone) return eval(file, bd.scope, bd.value);
    return {};
  }

  // Resolves `this`/`self`, then locals, then fields of the enclosing classes, and finally a type
  // name, which becomes a Class value.
  Value name_value(uint32_t file, uint32_t scope, std::string_view name) {
    const Facts& f = facts_of(file);
    if (name == "this" || name == "self") {
      if (auto c = enclosing(file, scope)) return Value::of(Value::Instance, *c);
      return {};
    }
    // Locals and parameters of the enclosing functions.
    for (uint32_t s = scope; s != kNone && f.scopes[s].kind == ScopeKind::Function; s = f.scopes[s].parent) {
      for (uint32_t b = 0; b < f.bindings.size(); ++b) {
        if (f.bindings[b].scope == s && f.str(f.bindings[b].name) == name) return binding(file, b);
      }
    }
    // Fields of the enclosing classes.
    for (uint32_t s = scope; s != kNone; s = f.scopes[s].parent) {
      if (f.scopes[s].kind != ScopeKind::Class || is_namespace(f, s)) continue;
      const auto it = ix_.class_of_symbol.find(ix_.symbol(file, s));
      if (it == ix_.class_of_symbol.end()) continue;
      const Value v = field(it->second, name);
      if (v.kind != Value::Unknown) return v;
    }
    if (auto c = type_named(file, scope, name)) return Value::of(Value::Class, *c);
    return {};
  }

  Value result(std::pair<uint32_t, uint32_t> m) {
    const ClassInfo& c = class_at(m.first);
    const auto& sc = facts_of(c.file).scopes[m.second];
    return type_value(c.file, m.second, sc.returns);
  }

  const Index& ix_;
  mutable Notes notes_;
  int depth_ = 0;
};

// The tables; what finding a file's classes' supers read is noted in
// `notes` (by file).
void build_tables(Index& ix, std::vector<Notes>& notes) {
  const auto n = static_cast<uint32_t>(ix.in.size());
  ix.package.resize(n);
  ix.read_keys.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    const Facts& f = ix.facts(i);
    ix.read_keys[i] = code_refs::FileReads::key_of(f.path);
    for (const auto& imp : f.imports) {
      // A file with several package imports keeps the last.
      if (imp.kind == ImportKind::Package) ix.package[i] = dots(f.str(imp.module));
    }
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      if (sc.kind != ScopeKind::Class || is_namespace(f, s)) continue;
      const uint32_t sym = ix.symbol(i, s);
      // A class scope whose symbol already has a ClassInfo, from this file or an earlier one, adds
      // none. Its methods and fields still join that ClassInfo through class_of_symbol.
      if (ix.class_of_symbol.contains(sym)) continue;
      ClassInfo c;
      c.file = i;
      c.scope = s;
      c.symbol = sym;
      c.name = join(ix.package[i], f.str(sc.qualified));
      const auto id = static_cast<uint32_t>(ix.classes.size());
      ix.by_name.emplace(c.name, id);
      ix.class_of_symbol.emplace(sym, id);
      ix.classes.push_back(std::move(c));
    }
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      // Only functions whose parent is a class count as methods. Nested functions are skipped.
      if (sc.kind != ScopeKind::Function || f.scopes[sc.parent].kind != ScopeKind::Class) continue;
      const auto it = ix.class_of_symbol.find(ix.symbol(i, sc.parent));
      if (it == ix.class_of_symbol.end()) continue;
      const std::string_view name = f.str(sc.name);
      ix.classes[it->second].methods.emplace(name, s);
      auto& list = ix.method_names[name];
      if (std::find(list.begin(), list.end(), ix.symbol(i, s)) == list.end()) list.push_back(ix.symbol(i, s));
    }
    for (uint32_t b = 0; b < f.bindings.size(); ++b) {
      const Binding& bd = f.bindings[b];
      uint32_t owner = bd.scope;
      // A binding with a target counts only as `self.x`/`this.x` inside a function, and then it
      // belongs to the class enclosing that function.
      if (bd.target != kNone) {
        // `@x = v`, `$this->x = v` in a method: a field of its class.
        const Expr& t = f.exprs[bd.target];
        const bool own = t.kind == ExprKind::Attribute && t.base != kNone && f.exprs[t.base].kind == ExprKind::Name &&
                         (f.str(f.exprs[t.base].name) == "self" || f.str(f.exprs[t.base].name) == "this");
        if (!own || f.scopes[bd.scope].kind != ScopeKind::Function) continue;
        owner = f.scopes[bd.scope].parent;
      }
      if (f.scopes[owner].kind != ScopeKind::Class) continue;
      const auto it = ix.class_of_symbol.find(ix.symbol(i, owner));
      if (it != ix.class_of_symbol.end()) ix.classes[it->second].fields.emplace(f.str(bd.name), b);
    }
    // Functions outside classes (Ruby's, PHP's): by name.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      // Scope 0 is the root, so a function directly under it, or under a C# namespace, counts as
      // top-level.
      if (sc.kind == ScopeKind::Function && (sc.parent == 0 || is_namespace(f, sc.parent))) {
        ix.functions[std::string(f.str(sc.name))].push_back({i, s});
      }
    }
  }
  Evaluator ev(ix);
  // Bases are looked up from the class's parent scope. A base that resolves to the class itself is
  // dropped.
  for (ClassInfo& c : ix.classes) {
    const Facts& f = ix.facts(c.file);
    const auto& sc = f.scopes[c.scope];
    ev.begin_file();
    for (uint32_t k = 0; k < sc.bases.count; ++k) {
      uint32_t base = f.list_item(sc.bases, k);
      if (base != kNone && f.exprs[base].kind == ExprKind::Subscript) base = f.exprs[base].base;
      const std::string name = Evaluator::dotted(f, base);
      if (name.empty()) continue;
      if (auto s = ev.type_named(c.file, sc.parent, name); s && ix.classes[*s].symbol != c.symbol) c.supers.push_back(*s);
    }
    // Several classes of one file add to the same entry, giving one set of table notes per file.
    notes[c.file].add(ev.notes());
  }
}

// Whether a method is a test: marked (@Test, [Fact]), or by the name
// minitest and PHPUnit call (`test_x` in a Ruby test file, `testX` in a
// PHP class named *Test).
bool is_test(const Index& ix, uint32_t file, uint32_t scope) {
  const Facts& f = ix.facts(file);
  const auto& sc = f.scopes[scope];
  if ((sc.flags & code_facts::kTestMark) != 0) return true;
  const std::string_view name = f.str(sc.name);
  const std::string_view cls = f.str(f.scopes[sc.parent].name);
  if (f.language == Language::Ruby) {
    const bool test_file = std::string_view(f.path).ends_with("_test.rb") || f.path.starts_with("test/") ||
                           f.path.find("/test/") != std::string::npos;
    return test_file && name.starts_with("test_");
  }
  if (f.language == Language::Php) return cls.ends_with("Test") && name.starts_with("test");
  return false;
}

// Produces "path::Class#method" for Ruby, PHP and Java, and "path::Class.method" for the rest,
// e.g. "src/T.java::com.ex.T#run". It is empty when the parent scope is not an indexed class.
std::string test_id_of(const Index& ix, uint32_t file, uint32_t scope) {
  const Facts& f = ix.facts(file);
  const auto& sc = f.scopes[scope];
  const auto it = ix.class_of_symbol.find(ix.symbol(file, sc.parent));
  if (it == ix.class_of_symbol.end()) return {};
  const std::string& cls = ix.classes[it->second].name;
  if (f.language == Language::Ruby || f.language == Language::Php) {
    return f.path + "::" + cls + "#" + std::string(f.str(sc.name));
  }
  if (f.language == Language::Java) return f.path + "::" + cls + "#" + std::string(f.str(sc.name));
  return f.path + "::" + join(cls, f.str(sc.name));
}

// Which files are resolved (by file): all of them, or after a change
// those `again` names, and those whose stored notes hold a file whose
// classes' supers were found through a changed file or name.
std::vector<uint8_t> files_again(const Index& ix, const std::vector<Notes>& table_notes, code_layer::Again* again) {
  const auto n = static_cast<uint32_t>(ix.in.size());
  if (again == nullptr) return std::vector<uint8_t>(n, 1);
  for (uint32_t i = 0; i < n; ++i) {
    if (again->changed[ix.in[i]->file]) continue;
    const Notes& t = table_notes[i];
    if (std::any_of(again->keys.begin(), again->keys.end(), [&](auto k) { return t.reads.has(k); }) ||
        std::any_of(t.names.begin(), t.names.end(), [&](uint32_t k) { return again->names.contains(k); })) {
      again->keys.push_back(ix.read_keys[i]);
    }
  }
  std::vector<uint8_t> out(n, 0);
  // Runs only after the key list stops growing, and reads it without changing it.
  tbb::parallel_for(uint32_t{0}, n, [&](uint32_t i) { out[i] = again->again(ix.in[i]->file) ? 1 : 0; });
  return out;
}

}  // namespace

// Lists a file's definitions as sorted, deduplicated pairs. Classes appear by full name with
// "class <flavor>"; functions by simple name with "function <package> <qualified>".
code_layer::Definitions definitions(const Facts& f) {
  code_layer::Definitions out;
  std::string package;
  for (const auto& imp : f.imports) {
    if (imp.kind == ImportKind::Package) package = dots(f.str(imp.module));
  }
  for (uint32_t s = 1; s < f.scopes.size(); ++s) {
    const auto& sc = f.scopes[s];
    if (sc.kind == ScopeKind::Class) {
      out.emplace_back(join(package, f.str(sc.qualified)), "class " + std::string(f.str(sc.flavor)));
    } else if (sc.kind == ScopeKind::Function) {
      out.emplace_back(f.str(sc.name), "function " + package + " " + std::string(f.str(sc.qualified)));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Builds the tables, picks the files to redo, and resolves each picked file in parallel into its
// own FileFindings slot. The findings are added to the layer only after every task ends.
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
    // When redoing after a change, the file's stored tests are cleared first, so the tests added
    // below replace them.
    if (again != nullptr) code_layer::clear_tests(*files[i], layer);
    const auto file = static_cast<uint32_t>(i);
    const Facts& f = ix.facts(file);
    Evaluator ev(ix);
    code_layer::FileFindings& out = outs[i];
    const auto symbol_of = [&](std::pair<uint32_t, uint32_t> m) {
      return ix.symbol(ix.classes[m.first].file, m.second);
    };
    for (const auto& r : f.references) {
      const uint32_t from = ix.symbol(file, r.scope);
      const Expr& callee = f.exprs[r.expr];
      // For `new` and `super(...)`, the target is the method named like the class's simple name,
      // then `__construct`, then `initialize`. Failing all three, it is the class itself. For
      // "com.ex.Foo" the simple name is "Foo"; a name with no dot gives rfind npos, and npos + 1
      // wraps to 0, so the whole name is used.
      if (callee.kind == ExprKind::New || callee.kind == ExprKind::Super) {
        // A constructor: the class's method named as the class, else the class.
        const Value v = callee.kind == ExprKind::New ? ev.type_value(file, r.scope, callee.base)
                                                     : ev.eval(file, r.scope, r.expr);
        if (v.kind != Value::Instance) continue;
        const ClassInfo& c = ev.class_at(v.a);
        const std::string_view simple = std::string_view(c.name).substr(c.name.rfind('.') + 1);
        uint32_t to = c.symbol;
        for (const std::string_view ctor_name : {simple, std::string_view("__construct"), std::string_view("initialize")}) {
          if (const auto ctor = c.methods.find(ctor_name); ctor != c.methods.end()) {
            to = ix.symbol(c.file, ctor->second);
            break;
          }
        }
        out.edges.push_back({from, to, Relation::Calls, Certainty::Resolved, r.line});
        continue;
      }
      bool dispatched = false;
      bool unknown = false;
      // A resolved method gives a sure edge, and its dispatched flag says whether an override may
      // run instead.
      if (const auto m = ev.callee(file, r.scope, r.expr, &dispatched, &unknown)) {
        out.edges.push_back({from, symbol_of(*m), Relation::Calls, Certainty::Resolved, r.line, dispatched});
        continue;
      }
      if (callee.kind == ExprKind::Name) {
        // A function outside classes: the file's own, one of its package's (PHP), else a guess.
        ev.note(f.str(callee.name));
        if (const auto fn = ix.functions.find(std::string(f.str(callee.name))); fn != ix.functions.end()) {
          std::vector<uint32_t> sure;
          // Candidates in the calling file, or in the same package for PHP, are sure. Only when
          // there are none, and at most kMaxGuesses candidates exist, is each candidate added as a
          // Guess.
          for (const auto& [g, s] : fn->second) {
            if (g == file || (f.language == Language::Php && ix.package[g] == ix.package[file])) sure.push_back(ix.symbol(g, s));
          }
          if (!sure.empty()) {
            for (const uint32_t to : sure) out.edges.push_back({from, to, Relation::Calls, Certainty::Resolved, r.line});
          } else if (fn->second.size() <= kMaxGuesses) {
            for (const auto& [g, s] : fn->second) {
              out.edges.push_back({from, ix.symbol(g, s), Relation::Calls, Certainty::Guess, r.line});
            }
          }
          continue;
        }
        // `this(...)`: the class's own constructor.
        if (auto c = ev.type_named(file, r.scope, f.str(callee.name))) {
          const ClassInfo& info = ev.class_at(*c);
          const auto ctor = info.methods.find(f.str(callee.name));
          out.edges.push_back({from, ctor != info.methods.end() ? ix.symbol(info.file, ctor->second) : info.symbol,
                               Relation::Calls, Certainty::Resolved, r.line});
        }
        continue;
      }
      // Guessing by method name happens only when the receiver was Unknown. The guesses are marked
      // dispatched, since any of them may run.
      if (!unknown || callee.kind != ExprKind::Attribute) continue;
      ev.note(f.str(callee.name));
      const auto it = ix.method_names.find(f.str(callee.name));
      if (it == ix.method_names.end() || it->second.size() > kMaxGuesses) continue;
      for (const uint32_t to : it->second) out.edges.push_back({from, to, Relation::Calls, Certainty::Guess, r.line, true});
    }
    // Supers, overrides, tests.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      const uint32_t sym = ix.symbol(file, s);
      if (sc.kind == ScopeKind::Class) {
        const auto it = ix.class_of_symbol.find(sym);
        if (it == ix.class_of_symbol.end() || ix.classes[it->second].scope != s || ix.classes[it->second].file != file) {
          continue;
        }
        for (const uint32_t base : ix.classes[it->second].supers) {
          out.edges.push_back({sym, ix.classes[base].symbol, Relation::Inherits, Certainty::Resolved, sc.start_line});
        }
        continue;
      }
      if (f.scopes[sc.parent].kind != ScopeKind::Class || (sc.flags & code_facts::kStatic) != 0) continue;
      if (const auto it = ix.class_of_symbol.find(ix.symbol(file, sc.parent)); it != ix.class_of_symbol.end()) {
        if (const auto over = ev.method(it->second, f.str(sc.name), true)) {
          out.edges.push_back({sym, symbol_of(*over), Relation::Overrides, Certainty::Resolved, sc.start_line});
        }
      }
      if (is_test(ix, file, s)) {
        std::string id = test_id_of(ix, file, s);
        if (!id.empty()) out.tests.emplace_back(sym, std::move(id));
      }
    }
    // The stored notes combine the table notes, what evaluating this file read, and the file's own
    // key.
    Notes notes = table_notes[i];
    notes.add(ev.notes());
    notes.reads.set(ix.read_keys[i]);
    std::move(notes).store_in(layer.files[files[i]->file]);
  });
  code_layer::add_findings(outs, layer);
}

// Turns a test id into a shell command, chosen by the path's suffix and whether there is a '#'. A
// Ruby id "t/a_test.rb::Foo#test_x" runs `ruby -Itest` with `-n test_x`. PHP filters on the
// class's last dotted segment. Other ids with '#' give `mvn test -Dtest='T#run'`, with the '#'
// kept. The rest filter dotnet on the whole name. An id without "::" gives "".
std::string run_command(std::string_view test_id) {
  const size_t sep = test_id.find("::");
  if (sep == std::string_view::npos) return {};
  const std::string_view path = test_id.substr(0, sep);
  const std::string_view name = test_id.substr(sep + 2);
  const size_t hash = name.find('#');
  if (path.ends_with(".rb") && hash != std::string_view::npos) {
    return "ruby -Itest " + text::shell_word(path) + " -n " + text::shell_word(name.substr(hash + 1));
  }
  if (path.ends_with(".php") && hash != std::string_view::npos) {
    const std::string_view cls = name.substr(0, hash);
    const size_t dot = cls.rfind('.');
    return "vendor/bin/phpunit --filter '" + std::string(dot == std::string_view::npos ? cls : cls.substr(dot + 1)) +
           "::" + std::string(name.substr(hash + 1)) + "' " + text::shell_word(path);
  }
  if (hash != std::string_view::npos) {
    const std::string_view cls = name.substr(0, hash);
    const size_t dot = cls.rfind('.');
    return "mvn test -Dtest='" + std::string(dot == std::string_view::npos ? cls : cls.substr(dot + 1)) +
           std::string(name.substr(hash)) + "'";
  }
  return "dotnet test --filter 'FullyQualifiedName=" + std::string(name) + "'";
}

}  // namespace java_resolver
