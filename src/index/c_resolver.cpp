#include "index/c_resolver.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "index/code_layer.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace c_resolver {

namespace fs = std::filesystem;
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

constexpr size_t kMaxVisible = 512;  // files a file sees through its includes, at most
constexpr int kMaxDepth = 12;
constexpr size_t kMaxGuesses = 3;

std::string_view dir_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view stem_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.substr(0, base.find('.'));
}

// How many leading folders two paths share.
size_t common_folders(std::string_view a, std::string_view b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
    if (a[i] == '/') ++n;
  }
  return n;
}

bool is_header(std::string_view path) {
  for (const std::string_view e : {".h", ".hh", ".hpp", ".hxx", ".h++", ".ipp", ".inl"}) {
    if (path.ends_with(e)) return true;
  }
  return false;
}

// "a/b" and "../c/d" give "a/c/d"; empty when it climbs above the root.
std::string join_path(std::string_view dir, std::string_view rel) {
  std::vector<std::string_view> parts;
  for (const std::string_view p : {dir, rel}) {
    size_t at = 0;
    while (at <= p.size()) {
      size_t end = p.find('/', at);
      if (end == std::string_view::npos) end = p.size();
      const std::string_view part = p.substr(at, end - at);
      if (part == "..") {
        if (parts.empty()) return {};
        parts.pop_back();
      } else if (!part.empty() && part != ".") {
        parts.push_back(part);
      }
      at = end + 1;
    }
  }
  std::string out;
  for (const std::string_view p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

struct Def {
  uint32_t file;
  uint32_t scope;
  uint32_t symbol;
  bool declaration;  // a method declared in its class, defined elsewhere
  bool file_local;   // `static` outside a class in a source file: seen in that file only
};

struct Index {
  const Project* project = nullptr;
  std::vector<const code_layer::ResolvedFile*> in;
  std::unordered_map<std::string_view, uint32_t> by_path;
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_stem;  // sources by their name's stem
  std::unordered_map<std::string_view, std::vector<uint32_t>> by_base;  // files by their name
  std::unordered_map<std::string, std::vector<Def>> functions;        // qualified -> definitions
  std::unordered_map<std::string, std::vector<Def>> classes;          // qualified -> classes (and namespaces)
  std::unordered_map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> fields;  // "W.x" -> (file, binding)
  std::unordered_map<std::string_view, std::vector<uint32_t>> method_names;  // name -> method symbols
  std::vector<std::vector<uint32_t>> includes;  // by file: the files its includes name
  std::vector<code_refs::FileReads::Key> read_keys;  // by file

  const Facts& facts(uint32_t f) const { return *in[f]->facts; }
  uint32_t symbol(uint32_t f, uint32_t scope) const { return in[f]->scope_symbol[scope]; }

  // The file an include names, from the including file.
  uint32_t include_of(uint32_t from, std::string_view module, bool quoted) const {
    const auto find = [&](const std::string& p) -> uint32_t {
      const auto it = by_path.find(p);
      return it == by_path.end() ? kNone : it->second;
    };
    if (quoted) {
      if (const uint32_t f = find(join_path(dir_of(facts(from).path), module)); f != kNone) return f;
    }
    for (const std::string& d : project->include_dirs) {
      if (const uint32_t f = find(join_path(d, module)); f != kNone) return f;
    }
    if (!project->include_dirs.empty()) return kNone;
    // Without a compilation database: the one file of the tree whose path ends with it.
    const size_t slash = module.rfind('/');
    const auto it = by_base.find(slash == std::string_view::npos ? module : module.substr(slash + 1));
    if (it == by_base.end()) return kNone;
    uint32_t found = kNone;
    for (const uint32_t f : it->second) {
      const std::string_view p = facts(f).path;
      if (p == module || (p.ends_with(module) && p[p.size() - module.size() - 1] == '/')) {
        if (found != kNone) return kNone;
        found = f;
      }
    }
    return found;
  }
};

// The namespaces and classes a scope's names are looked up in, innermost
// first, the global one ("") last.
std::vector<std::string> prefixes_of(const Facts& f, uint32_t scope) {
  std::string q(f.str(f.scopes[scope].qualified));
  if (f.scopes[scope].kind == ScopeKind::Function) {
    const size_t dot = q.rfind('.');
    q = dot == std::string::npos ? std::string() : q.substr(0, dot);
  }
  std::vector<std::string> out;
  while (!q.empty()) {
    out.push_back(q);
    const size_t dot = q.rfind('.');
    q = dot == std::string::npos ? std::string() : q.substr(0, dot);
  }
  out.emplace_back();
  return out;
}

std::string qualify(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += '.';
  out += name;
  return out;
}

// A chain of names (`ns::W::f`, `a.b`) as dotted text; empty when it is not one.
std::string dotted(const Facts& f, uint32_t expr, int depth = 0) {
  if (expr == kNone || depth > 8) return {};
  const Expr& e = f.exprs[expr];
  if (e.kind == ExprKind::Name) return std::string(f.str(e.name));
  if (e.kind != ExprKind::Attribute) return {};
  std::string base = dotted(f, e.base, depth + 1);
  if (base.empty()) return {};
  return qualify(base, f.str(e.name));
}

// The name under which the files a file's includes name are noted as
// looked up.
std::string includes_name(std::string_view path) { return "#include " + std::string(path); }

// What a file's resolution read beyond its own facts: the files whose
// facts it read, and the keys of the names it looked up in the tables
// every file adds to (qualified names, method names, what a file includes).
using Notes = code_refs::ReadNotes;

class Resolver {
 public:
  Resolver(const Index& ix, uint32_t file) : ix_(ix), file_(file), f_(ix.facts(file)) {
    visible();
    usings();
  }

  void note(std::string_view name) const { notes_.names.push_back(code_refs::name_key(name)); }
  // What the resolution read so far: the file itself too.
  Notes notes() const {
    Notes out = notes_;
    out.reads.set(ix_.read_keys[file_]);
    return out;
  }

  // The definitions of a qualified name in one of the tables, those this
  // file sees; `hidden` is set when there are others only.
  std::vector<Def> seen(const std::unordered_map<std::string, std::vector<Def>>& table, const std::string& q,
                        bool* hidden) const {
    std::vector<Def> out;
    note(q);
    const auto it = table.find(q);
    if (it == table.end()) return out;
    for (const Def& d : it->second) {
      if (d.file == file_) {
        // The file's own definition hides those elsewhere.
        out.assign(1, d);
        return out;
      }
      if (!d.file_local && sees_.contains(d.file)) out.push_back(d);
    }
    if (out.empty() && hidden != nullptr) *hidden = true;
    return out;
  }

  // A name (dotted) looked up from a scope: the first enclosing prefix
  // where the name is a function or a class.
  std::pair<std::vector<Def>, std::string> lookup(const std::unordered_map<std::string, std::vector<Def>>& table,
                                                  uint32_t scope, const std::string& name, bool* hidden) const {
    for (const std::string& p : prefixes_of(f_, scope)) {
      const std::string q = qualify(p, name);
      auto found = seen(table, q, hidden);
      if (!found.empty()) return {std::move(found), q};
    }
    if (std::string q = using_target(name); !q.empty()) {
      auto found = seen(table, q, hidden);
      if (!found.empty()) return {std::move(found), std::move(q)};
    }
    return {};
  }

  // The class a type expression names, qualified; empty when none.
  std::string class_of_type(uint32_t file, uint32_t scope, uint32_t type) const {
    const Facts& f = facts_of(file);
    const std::string name = dotted(f, type);
    if (name.empty()) return {};
    for (const std::string& p : prefixes_of(f, scope)) {
      const std::string q = qualify(p, name);
      if (is_class(q)) return q;
    }
    if (file != file_) return {};
    if (std::string q = using_target(name); is_class(q)) return q;
    return {};
  }

  // The class of the value an expression gives, qualified; empty when unknown.
  std::string class_of(uint32_t scope, uint32_t expr, int depth = 0) const {
    if (expr == kNone || depth > kMaxDepth) return {};
    const Expr& e = f_.exprs[expr];
    switch (e.kind) {
      case ExprKind::Name: {
        const std::string_view name = f_.str(e.name);
        if (name == "this") return enclosing_class(scope);
        // A local or a parameter of an enclosing function.
        for (uint32_t s = scope; s != kNone; s = f_.scopes[s].parent) {
          if (f_.scopes[s].kind != ScopeKind::Function) break;
          if (const auto t = binding_class(s, name, depth)) return *t;
        }
        // A data member of the enclosing class.
        const std::string cls = enclosing_class(scope);
        if (!cls.empty()) return field_class(cls, name, depth);
        return {};
      }
      case ExprKind::Attribute: {
        const std::string base = class_of(scope, e.base, depth + 1);
        return base.empty() ? std::string() : field_class(base, f_.str(e.name), depth);
      }
      case ExprKind::New: return class_of_type(file_, scope, e.base);
      case ExprKind::Call: return returned_class(scope, e.base, depth + 1);
      default: return {};
    }
  }

  // The class of what a call gives: the declared return type of the
  // function or method it reaches (`impl()->run()`, `T::Get()->run()`).
  std::string returned_class(uint32_t scope, uint32_t callee, int depth) const {
    if (callee == kNone || depth > kMaxDepth) return {};
    const Expr& c = f_.exprs[callee];
    std::vector<Def> defs;
    if (c.kind == ExprKind::Attribute) {
      const std::string base = class_of(scope, c.base, depth + 1);
      if (!base.empty()) defs = method(base, f_.str(c.name));
    }
    if (defs.empty()) {
      const std::string name = dotted(f_, callee);
      if (name.empty()) return {};
      defs = lookup(ix_.functions, scope, name, nullptr).first;
      if (defs.empty() && c.kind == ExprKind::Name) {
        const std::string cls = enclosing_class(scope);
        if (!cls.empty()) defs = method(cls, name);
      }
    }
    for (const Def& d : defs) {
      const Facts& df = facts_of(d.file);
      const uint32_t returns = df.scopes[d.scope].returns;
      if (returns == kNone) continue;
      std::string cls = class_of_type(d.file, d.scope, returns);
      if (!cls.empty()) return cls;
    }
    return {};
  }

  // The class a scope's code is a member of: a method's, defined in it or apart.
  std::string enclosing_class(uint32_t scope) const {
    for (uint32_t s = scope; s != kNone; s = f_.scopes[s].parent) {
      const auto& sc = f_.scopes[s];
      if (sc.kind == ScopeKind::Class && f_.str(sc.flavor) != "namespace") return std::string(f_.str(sc.qualified));
      if (sc.kind == ScopeKind::Function && (sc.flags & code_facts::kTestMark) != 0 && sc.receiver != kNone) {
        // gtest's TEST_F and TEST_P: a member of a class derived from the fixture.
        std::string fixture = class_of_type(file_, sc.parent, sc.receiver);
        if (!fixture.empty()) return fixture;
      }
      if (sc.kind == ScopeKind::Function && (sc.flags & code_facts::kMember) != 0) {
        const std::string q(f_.str(sc.qualified));
        const size_t dot = q.rfind('.');
        if (dot != std::string::npos && is_class(q.substr(0, dot))) return q.substr(0, dot);
      }
    }
    return {};
  }

  // A method of a class or of one of its bases: its definitions.
  std::vector<Def> method(const std::string& cls, std::string_view name, int depth = 0) const {
    if (depth > 4) return {};
    const std::string q = qualify(cls, name);
    note(q);
    const auto it = ix_.functions.find(q);
    if (it != ix_.functions.end()) {
      // The definitions apart from the class first; the declaration when there is none.
      std::vector<Def> defined;
      for (const Def& d : it->second) {
        if (!d.declaration) defined.push_back(d);
      }
      if (defined.empty()) defined = it->second;
      // A class of this name in several programs of the tree: the one this file sees.
      std::vector<Def> visible;
      for (const Def& d : defined) {
        if (sees_.contains(d.file)) visible.push_back(d);
      }
      return visible.empty() || visible.size() == defined.size() ? defined : visible;
    }
    for (const std::string& base : bases(cls)) {
      auto found = method(base, name, depth + 1);
      if (!found.empty()) return found;
    }
    return {};
  }

  std::vector<std::string> bases(const std::string& cls) const {
    std::vector<std::string> out;
    note(cls);
    const auto it = ix_.classes.find(cls);
    if (it == ix_.classes.end()) return out;
    for (const Def& d : it->second) {
      const Facts& f = facts_of(d.file);
      const auto& sc = f.scopes[d.scope];
      for (uint32_t k = 0; k < sc.bases.count; ++k) {
        std::string b = class_of_type(d.file, sc.parent == kNone ? 0 : sc.parent, f.list_item(sc.bases, k));
        if (!b.empty() && b != cls) out.push_back(std::move(b));
      }
    }
    return out;
  }

  bool sees(uint32_t file) const { return sees_.contains(file); }

 private:
  // A file's facts, noted as read.
  const Facts& facts_of(uint32_t file) const {
    notes_.reads.set(ix_.read_keys[file]);
    return ix_.facts(file);
  }
  bool is_class(const std::string& q) const {
    note(q);
    return ix_.classes.contains(q);
  }

  std::optional<std::string> binding_class(uint32_t scope, std::string_view name, int depth) const {
    for (const Binding& b : f_.bindings) {  // a function's bindings are few
      if (b.scope != scope || f_.str(b.name) != name) continue;
      if (b.annotation != kNone) return class_of_type(file_, scope, b.annotation);
      if (b.value != kNone) return class_of(scope, b.value, depth + 1);
      return std::string();
    }
    return std::nullopt;
  }

  std::string field_class(const std::string& cls, std::string_view name, int depth) const {
    if (depth > kMaxDepth) return {};
    const std::string q = qualify(cls, name);
    note(q);
    const auto it = ix_.fields.find(q);
    if (it != ix_.fields.end()) {
      // A class of this name in several programs of the tree: the one this file sees.
      const std::pair<uint32_t, uint32_t>* at = &it->second.front();
      for (const auto& field : it->second) {
        if (sees_.contains(field.first)) {
          at = &field;
          break;
        }
      }
      const auto [file, binding] = *at;
      const Binding& b = facts_of(file).bindings[binding];
      return b.annotation == kNone ? std::string() : class_of_type(file, b.scope, b.annotation);
    }
    for (const std::string& base : bases(cls)) {
      std::string t = field_class(base, name, depth + 1);
      if (!t.empty()) return t;
    }
    return {};
  }

  // What a dotted name of this file stands for by a using-declaration of
  // its first name (`using ::shop::Cart;` makes "Cart.Item"
  // "shop.Cart.Item"); empty when none.
  std::string using_target(const std::string& name) const {
    const std::string_view first = std::string_view(name).substr(0, name.find('.'));
    const auto it = usings_.find(first);
    return it == usings_.end() ? std::string() : it->second + name.substr(first.size());
  }

  // The using-declarations of the file and its namespaces (`using ns::Name;`
  // binds Name to the chain ns.Name).
  void usings() {
    for (const Binding& b : f_.bindings) {
      if (b.value == kNone || b.annotation != kNone) continue;
      const auto& sc = f_.scopes[b.scope];
      if (sc.kind != ScopeKind::Module && !(sc.kind == ScopeKind::Class && f_.str(sc.flavor) == "namespace")) continue;
      std::string target = dotted(f_, b.value);
      if (target.find('.') != std::string::npos) usings_.emplace(f_.str(b.name), std::move(target));
    }
  }

  // The file, the headers it includes (through others too), and the
  // sources named as those headers are.
  void visible() {
    std::vector<uint32_t> todo{file_};
    sees_.insert(file_);
    while (!todo.empty() && sees_.size() < kMaxVisible) {
      const uint32_t at = todo.back();
      todo.pop_back();
      note(includes_name(ix_.facts(at).path));
      for (const uint32_t g : ix_.includes[at]) {
        if (sees_.insert(g).second) todo.push_back(g);
      }
    }
    // A header's sources: those of its name nearest to it (the most
    // folders in common: lib/a.c for lib/a.h, src/a.cpp for include/a.hpp).
    std::vector<uint32_t> partners;
    for (const uint32_t g : sees_) {
      const std::string_view header = ix_.facts(g).path;
      if (!is_header(header)) continue;
      const auto it = ix_.by_stem.find(stem_of(header));
      if (it == ix_.by_stem.end()) continue;
      size_t best = 0;
      std::vector<uint32_t> nearest;
      for (const uint32_t c : it->second) {
        const size_t common = common_folders(header, ix_.facts(c).path);
        if (nearest.empty() || common > best) {
          best = common;
          nearest.assign(1, c);
        } else if (common == best) {
          nearest.push_back(c);
        }
      }
      if (nearest.size() <= 2) partners.insert(partners.end(), nearest.begin(), nearest.end());
    }
    sees_.insert(partners.begin(), partners.end());
  }

  const Index& ix_;
  uint32_t file_;
  const Facts& f_;
  std::unordered_set<uint32_t> sees_;
  std::unordered_map<std::string_view, std::string> usings_;
  mutable Notes notes_;
};

void build_tables(Index& ix) {
  ix.read_keys.resize(ix.in.size());
  for (uint32_t i = 0; i < ix.in.size(); ++i) {
    const Facts& f = ix.facts(i);
    ix.read_keys[i] = code_refs::FileReads::key_of(f.path);
    ix.by_path.emplace(f.path, i);
    const size_t slash = f.path.rfind('/');
    ix.by_base[std::string_view(f.path).substr(slash == std::string::npos ? 0 : slash + 1)].push_back(i);
    if (!is_header(f.path)) ix.by_stem[stem_of(f.path)].push_back(i);
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      std::string q(f.str(sc.qualified));
      const auto& parent = f.scopes[sc.parent];
      const bool method = (parent.kind == ScopeKind::Class && f.str(parent.flavor) != "namespace") ||
                          (sc.flags & code_facts::kMember) != 0;
      // A header's `static` functions are seen by every file including it.
      const Def d{i, s, ix.symbol(i, s), (sc.flags & code_facts::kOverload) != 0,
                  !method && (sc.flags & code_facts::kStatic) != 0 && !is_header(f.path)};
      if (sc.kind == ScopeKind::Class) {
        ix.classes[std::move(q)].push_back(d);
        continue;
      }
      if ((sc.flags & code_facts::kTestMark) != 0) continue;
      if (method) ix.method_names[f.str(sc.name)].push_back(d.symbol);
      ix.functions[std::move(q)].push_back(d);
    }
    for (uint32_t b = 0; b < f.bindings.size(); ++b) {
      const Binding& bd = f.bindings[b];
      const auto& sc = f.scopes[bd.scope];
      if (sc.kind != ScopeKind::Class || f.str(sc.flavor) == "namespace") continue;
      ix.fields[qualify(f.str(sc.qualified), f.str(bd.name))].emplace_back(i, b);
    }
  }
  for (auto& [name, syms] : ix.method_names) {
    std::sort(syms.begin(), syms.end());
    syms.erase(std::unique(syms.begin(), syms.end()), syms.end());
  }
  ix.includes.resize(ix.in.size());
  tbb::parallel_for(size_t{0}, ix.in.size(), [&](size_t i) {
    for (const auto& imp : ix.facts(static_cast<uint32_t>(i)).imports) {
      if (imp.kind != ImportKind::Include) continue;
      const uint32_t g = ix.include_of(static_cast<uint32_t>(i), ix.facts(static_cast<uint32_t>(i)).str(imp.module),
                                       imp.level > 0);
      if (g != kNone && g != i) ix.includes[i].push_back(g);
    }
  });
}

}  // namespace

std::vector<std::string> include_dirs_of(std::string_view compile_commands, const fs::path& root) {
  std::vector<std::string> out;
  auto doc = json::parse(compile_commands);
  if (!doc || !doc->root.is_array()) return out;
  const std::string root_text = root.lexically_normal().string();
  const auto add = [&](const std::string& dir, std::string flag_value) {
    fs::path p(flag_value);
    if (p.is_relative()) p = fs::path(dir) / p;
    const std::string abs = p.lexically_normal().string();
    std::string rel;
    if (abs == root_text || abs + "/" == root_text) {
      rel = "";
    } else if (abs.starts_with(root_text.ends_with('/') ? root_text : root_text + "/")) {
      rel = abs.substr(root_text.size() + (root_text.ends_with('/') ? 0 : 1));
    } else {
      return;
    }
    while (rel.ends_with('/')) rel.pop_back();
    if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(std::move(rel));
  };
  for (const auto& entry : doc->root) {
    if (!entry.is_object()) continue;
    const std::string dir = entry.contains("directory") && entry["directory"].is_string()
                                ? entry["directory"].get<std::string>()
                                : root_text;
    std::vector<std::string> args;
    if (entry.contains("arguments") && entry["arguments"].is_array()) {
      for (const auto& a : entry["arguments"]) {
        if (a.is_string()) args.push_back(a.get<std::string>());
      }
    } else if (entry.contains("command") && entry["command"].is_string()) {
      // Split on blanks: include folders with spaces in them are rare.
      const std::string command = entry["command"].get<std::string>();
      size_t at = 0;
      while (at < command.size()) {
        const size_t end = std::min(command.find(' ', at), command.size());
        if (end > at) args.push_back(command.substr(at, end - at));
        at = end + 1;
      }
    }
    for (size_t k = 0; k < args.size(); ++k) {
      for (const std::string_view flag : {"-I", "-isystem", "-iquote"}) {
        if (!std::string_view(args[k]).starts_with(flag)) continue;
        if (args[k].size() > flag.size()) {
          add(dir, args[k].substr(flag.size()));
        } else if (k + 1 < args.size()) {
          add(dir, args[++k]);
        }
        break;
      }
    }
  }
  return out;
}

Project read_project(const fs::path& root) {
  constexpr size_t kMaxBytes = 64u << 20;
  Project p;
  for (const char* at : {"compile_commands.json", "build/compile_commands.json"}) {
    auto text = files::read_prefix(root / at, kMaxBytes);
    if (!text || text->empty()) continue;
    p.include_dirs = include_dirs_of(*text, root);
    break;
  }
  return p;
}

code_layer::Definitions definitions(const Facts& f) {
  code_layer::Definitions out;
  std::string included;
  for (const auto& imp : f.imports) {
    if (imp.kind != ImportKind::Include) continue;
    included.append(imp.level > 0 ? "\"" : "<").append(f.str(imp.module)).append("\n");
  }
  out.emplace_back(includes_name(f.path), std::move(included));
  for (uint32_t s = 1; s < f.scopes.size(); ++s) {
    const auto& sc = f.scopes[s];
    const std::string_view qualified = f.str(sc.qualified);
    std::string detail(sc.kind == ScopeKind::Class ? "class " : "function ");
    detail.append(f.str(sc.flavor)).append(" ").append(std::to_string(sc.flags));
    out.emplace_back(qualified, std::move(detail));
    if (sc.kind == ScopeKind::Function) out.emplace_back(f.str(sc.name), "method " + std::string(qualified));
  }
  for (const Binding& b : f.bindings) {
    const auto& sc = f.scopes[b.scope];
    if (sc.kind == ScopeKind::Class) out.emplace_back(qualify(f.str(sc.qualified), f.str(b.name)), "field");
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void resolve(const Project& project, const std::vector<const code_layer::ResolvedFile*>& files,
             code_refs::Layer& layer, code_layer::Again* again) {
  if (files.empty()) return;
  Index ix;
  ix.project = &project;
  ix.in = files;
  build_tables(ix);

  std::vector<code_layer::FileFindings> outs(ix.in.size());
  tbb::parallel_for(size_t{0}, ix.in.size(), [&](size_t i) {
    const auto file = static_cast<uint32_t>(i);
    if (again != nullptr && !again->again(files[i]->file)) return;
    if (again != nullptr) code_layer::clear_tests(*files[i], layer);
    const Facts& f = ix.facts(file);
    const Resolver r(ix, file);
    code_layer::FileFindings& out = outs[i];
    const auto add = [&](uint32_t from, const std::vector<Def>& defs, Certainty c, uint32_t line, bool dispatched) {
      for (const Def& d : defs) out.edges.push_back({from, d.symbol, Relation::Calls, c, line, dispatched});
    };
    const auto guess = [&](uint32_t from, std::string_view name, uint32_t line) {
      r.note(name);
      const auto it = ix.method_names.find(name);
      if (it == ix.method_names.end() || it->second.size() > kMaxGuesses) return;
      for (const uint32_t to : it->second) out.edges.push_back({from, to, Relation::Calls, Certainty::Guess, line, true});
    };
    for (const auto& ref : f.references) {
      const uint32_t from = ix.symbol(file, ref.scope);
      const Expr& callee = f.exprs[ref.expr];
      if (callee.kind == ExprKind::New) {
        const std::string cls = r.class_of_type(file, ref.scope, callee.base);
        if (!cls.empty()) add(from, r.seen(ix.classes, cls, nullptr), Certainty::Resolved, ref.line, false);
        continue;
      }
      // A name or a namespace path: looked up from the scope out.
      const std::string name = dotted(f, ref.expr);
      const bool through_object = callee.kind == ExprKind::Attribute && !name.empty() &&
                                  !r.class_of(ref.scope, callee.base).empty();
      if (!name.empty() && !through_object) {
        bool hidden = false;
        auto [defs, q] = r.lookup(ix.functions, ref.scope, name, &hidden);
        if (defs.empty()) {
          auto [classes, cq] = r.lookup(ix.classes, ref.scope, name, &hidden);  // a constructor call
          if (!classes.empty()) {
            add(from, classes, Certainty::Resolved, ref.line, false);
            continue;
          }
        }
        if (!defs.empty()) {
          // A declaration in a class: its definitions apart, wherever they are.
          const size_t dot = q.rfind('.');
          if (dot != std::string::npos && std::any_of(defs.begin(), defs.end(), [](const Def& d) { return d.declaration; })) {
            defs = r.method(q.substr(0, dot), std::string_view(q).substr(dot + 1));
          }
          add(from, defs, Certainty::Resolved, ref.line, false);
          continue;
        }
        if (callee.kind == ExprKind::Name) {
          // An implicit `this->f()`.
          const std::string cls = r.enclosing_class(ref.scope);
          if (!cls.empty()) {
            auto m = r.method(cls, name);
            if (!m.empty()) {
              add(from, m, Certainty::Resolved, ref.line, false);
              continue;
            }
          }
          if (hidden) {
            // Defined elsewhere, declared where this reader cannot see: a
            // header whose source is named otherwise (api.h for parser.c),
            // a prototype of its own. The linker binds the name to its one
            // definition outside a file of its own; among several, a guess.
            r.note(name);
            const auto it = ix.functions.find(name);
            if (it == ix.functions.end()) continue;
            std::vector<Def> external;
            for (const Def& d : it->second) {
              if (!d.file_local && !d.declaration) external.push_back(d);
            }
            if (external.size() == 1) {
              add(from, external, Certainty::Resolved, ref.line, false);
            } else if (it->second.size() <= kMaxGuesses) {
              add(from, it->second, Certainty::Guess, ref.line, false);
            }
          }
          continue;
        }
      }
      if (callee.kind != ExprKind::Attribute) continue;
      const std::string_view method_name = f.str(callee.name);
      const std::string cls = r.class_of(ref.scope, callee.base);
      if (!cls.empty()) {
        auto m = r.method(cls, method_name);
        if (!m.empty()) {
          add(from, m, Certainty::Resolved, ref.line, true);
          continue;
        }
      }
      if (cls.empty()) guess(from, method_name, ref.line);
    }
    // Bases, overrides, tests.
    for (uint32_t s = 1; s < f.scopes.size(); ++s) {
      const auto& sc = f.scopes[s];
      const uint32_t sym = ix.symbol(file, s);
      if (sc.kind == ScopeKind::Class && f.str(sc.flavor) != "namespace") {
        const std::string cls(f.str(sc.qualified));
        for (const std::string& base : r.bases(cls)) {
          r.note(base);
          const auto it = ix.classes.find(base);
          if (it != ix.classes.end()) {
            out.edges.push_back({sym, it->second.front().symbol, Relation::Inherits, Certainty::Resolved, sc.start_line});
          }
        }
        // Each method of the class that a base class has too overrides it.
        for (uint32_t c = s + 1; c < f.scopes.size() && f.scopes[c].start_line <= sc.end_line; ++c) {
          if (f.scopes[c].parent != s || f.scopes[c].kind != ScopeKind::Function) continue;
          for (const std::string& base : r.bases(cls)) {
            const auto overridden = r.method(base, f.str(f.scopes[c].name));
            if (overridden.empty()) continue;
            out.edges.push_back({ix.symbol(file, c), overridden.front().symbol, Relation::Overrides, Certainty::Resolved,
                                 f.scopes[c].start_line});
            break;
          }
        }
      }
      if ((sc.flags & code_facts::kTestMark) != 0) {
        out.tests.emplace_back(sym, f.path + "::" + std::string(f.str(sc.qualified)));
      }
    }
    // The files it includes.
    std::vector<uint32_t> included = ix.includes[i];
    std::sort(included.begin(), included.end());
    included.erase(std::unique(included.begin(), included.end()), included.end());
    for (const uint32_t g : included) {
      out.edges.push_back({ix.symbol(file, 0), ix.symbol(g, 0), Relation::Imports, Certainty::Resolved, 0});
    }
    r.notes().store_in(layer.files[files[i]->file]);
  });
  for (auto& o : outs) {
    // A call reached two ways (a name and a declaration) is one edge.
    std::sort(o.edges.begin(), o.edges.end(), [](const Edge& a, const Edge& b) {
      return std::tie(a.from, a.to, a.relation, a.line, a.certainty) < std::tie(b.from, b.to, b.relation, b.line, b.certainty);
    });
    o.edges.erase(std::unique(o.edges.begin(), o.edges.end(),
                              [](const Edge& a, const Edge& b) {
                                return a.from == b.from && a.to == b.to && a.relation == b.relation && a.line == b.line;
                              }),
                  o.edges.end());
  }
  code_layer::add_findings(outs, layer);
}

std::string run_filter(std::string_view test_id) {
  const size_t sep = test_id.find("::");
  if (sep == std::string_view::npos) return {};
  return "--gtest_filter=" + std::string(test_id.substr(sep + 2));
}

}  // namespace c_resolver
