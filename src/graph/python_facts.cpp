/*
 * Turns one Python source file into code_facts::Facts: scopes, bindings, imports, call and
 * decorator references, `__all__` exports and expression shapes. The Extractor walks statements
 * with an explicit stack of frames, so nesting depth never deepens the C++ call stack. Function
 * and class statements open a new scope and push their bodies; other statements record bindings or
 * imports, and their expressions are scanned for calls. Scope ids are indices into
 * b_.facts.scopes, and returned_ is kept parallel to them. shape() builds each node's shape once
 * and reuses it. of_text uses the full tree when parsing succeeds, and otherwise builds scopes
 * alone from ast::ts_analyze_file's definitions.
 */
#include "graph/python_facts.hpp"

#include <algorithm>
#include <unordered_map>

#include "graph/python_tree_parts.hpp"
#include "python/python_syntax.hpp"

namespace python_facts {

namespace {

namespace pa = python_syntax;
using code_facts::Binding;
using code_facts::BindingKind;
using code_facts::Expr;
using code_facts::ExprKind;
using code_facts::Facts;
using code_facts::Import;
using code_facts::ImportKind;
using code_facts::kNone;
using code_facts::Reference;
using code_facts::ReferenceKind;
using code_facts::Scope;
using code_facts::Str;
using code_facts::ScopeKind;
using Stmts = pa::Seq<pa::Stmt*>;

// Callee chains deeper than this are read as unknown values.
constexpr int kMaxShapeDepth = 48;
// A subscript's or union's parts kept, and the return values kept per function.
constexpr size_t kMaxArgs = 4;
constexpr size_t kMaxReturned = 8;

// Maps byte offsets to 1-based line numbers from the sorted offsets of every '\n'. For "ab\ncd",
// feeds_ is [2]: line_of(1) is 1, line_of(2) is 1 because a newline belongs to the line it ends,
// line_of(3) is 2, and start_of(2) is 3.
class Lines {
 public:
  explicit Lines(std::string_view text) : size_(text.size()) {
    // Offsets are found left to right, so feeds_ is ascending, as lower_bound needs.
    for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) feeds_.push_back(i);
  }
  // lower_bound counts the newlines strictly before pos, and that count plus one is the line.
  uint32_t line_of(size_t pos) const {
    return 1 + static_cast<uint32_t>(std::lower_bound(feeds_.begin(), feeds_.end(), pos) - feeds_.begin());
  }
  // line must be at most one more than the number of newlines, or feeds_ is read out of range.
  size_t start_of(uint32_t line) const { return line <= 1 ? 0 : feeds_[line - 2] + 1; }
  uint32_t last_line() const { return size_ == 0 ? 1 : line_of(size_ - 1); }

 private:
  size_t size_;
  std::vector<size_t> feeds_;
};

// Strips spaces, tabs, carriage returns and form feeds from both ends, but never newlines.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\f')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\f')) s.remove_suffix(1);
  return s;
}

// The rest of the line from pos, with trailing blanks dropped and leading ones kept; empty when
// pos is at or past the end.
std::string_view first_line_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {};
  const size_t end = text.find('\n', pos);
  std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// The first line of text of a docstring, when the body starts with one.
std::string_view docstring_of(const Stmts& body) {
  if (body.empty() || body[0]->kind != pa::StmtKind::Expr) return {};
  const pa::Expr* v = pa::as<pa::ExprStmt>(*body[0]).value;
  if (v == nullptr || v->kind != pa::ExprKind::Constant) return {};
  const auto& c = pa::as<pa::Constant>(*v);
  if (c.value_kind != pa::ConstantKind::Str) return {};
  std::string_view rest = c.value;
  // Blank lines are skipped, so a docstring "\n    Loads it.\n" gives "Loads it."; one that is all
  // blank gives empty.
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, end));
    if (!line.empty()) return line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return {};
}

// Maps a constant's kind to the builtin type it has; "object" for any kind not listed.
std::string_view literal_type(pa::ConstantKind k) {
  switch (k) {
    case pa::ConstantKind::None: return "None";
    case pa::ConstantKind::True:
    case pa::ConstantKind::False: return "bool";
    case pa::ConstantKind::Ellipsis: return "ellipsis";
    case pa::ConstantKind::Int: return "int";
    case pa::ConstantKind::Float: return "float";
    case pa::ConstantKind::Complex: return "complex";
    case pa::ConstantKind::Str: return "str";
    case pa::ConstantKind::Bytes: return "bytes";
  }
  return "object";
}

// Any byte of 0x80 or above counts, so UTF-8 names pass unchecked. "a1" passes, "1a", "a-b" and ""
// fail.
bool is_identifier_text(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) || c == '_' || u >= 0x80)) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(s.front()));
}

// The name a decorator is known by: `staticmethod`, `functools.cache` ->
// "cache", `x.setter` -> "setter"; calls by their callee.
std::string_view decorator_name(const pa::Expr* d) {
  if (d->kind == pa::ExprKind::Call) d = pa::as<pa::Call>(*d).func;
  if (d->kind == pa::ExprKind::Name) return pa::as<pa::Name>(*d).id;
  if (d->kind == pa::ExprKind::Attribute) return pa::as<pa::Attribute>(*d).attr;
  return {};
}

// Each decorator is judged only by its last name segment, so `@abc.abstractmethod` and
// `@typing.overload` match; several decorators OR their bits together.
uint32_t flags_of(const pa::FunctionDef& f) {
  uint32_t flags = f.kind == pa::StmtKind::AsyncFunctionDef ? uint32_t{code_facts::kAsync} : 0u;
  for (const pa::Expr* d : f.decorator_list) {
    const std::string_view name = decorator_name(d);
    if (name == "staticmethod") flags |= code_facts::kStatic;
    if (name == "classmethod") flags |= code_facts::kClassMethod;
    if (name == "property" || name == "cached_property" || name == "setter" || name == "getter" ||
        name == "deleter") {
      flags |= code_facts::kProperty;
    }
    if (name == "abstractmethod") flags |= code_facts::kAbstract;
    if (name == "overload") flags |= code_facts::kOverload;
  }
  return flags;
}

// Used once per file: run() pushes the module scope and walks the whole body. text_ is a view, so
// the text must outlive the Extractor.
class Extractor {
 public:
  Extractor(std::string_view text, std::string path) : text_(text), lines_(text) {
    b_.facts.path = std::move(path);
    b_.facts.language = code_facts::Language::Python;
    // About one shape every few dozen bytes of code: room made once, not grown.
    shaped_index_.reserve(text.size() / 32);
  }

  Facts run(const Stmts& body) {
    // The module is scope 0; frames start at scope 0 and the `scope == 0` tests for module level
    // rely on it.
    Scope module;
    module.kind = ScopeKind::Module;
    module.start_line = 1;
    module.end_line = lines_.last_line();
    module.doc = b_.text(docstring_of(body));
    b_.facts.scopes.push_back(module);
    returned_.emplace_back();
    walk(body);
    // Return shapes are written after the walk, and only for scopes that had a return.
    for (size_t s = 0; s < returned_.size(); ++s) {
      if (!returned_[s].empty()) b_.facts.scopes[s].returned = b_.list(returned_[s]);
    }
    return b_.take();
  }

 private:
  // One block being walked: next is the index of its next statement, scope the id that statement
  // belongs to.
  struct Frame {
    const Stmts* body;
    size_t next;
    uint32_t scope;
  };

  // Clamps pos so a node range past the end maps to the last line.
  uint32_t line_of(uint32_t pos) const { return lines_.line_of(std::min<size_t>(pos, text_.size())); }

  // Depth first in source order: a pushed body is read fully before the rest of its enclosing
  // block.
  void walk(const Stmts& root) {
    stack_.push_back({&root, 0, 0});
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.body->size()) {
        stack_.pop_back();
        continue;
      }
      // scope is copied and next advanced before statement() runs, since statement() can push onto
      // stack_ and so invalidate the reference top.
      const uint32_t scope = top.scope;
      const pa::Stmt* s = (*top.body)[top.next++];
      statement(*s, scope);
    }
  }

  void push_body(const Stmts& body, uint32_t scope) {
    if (!body.empty()) stack_.push_back({&body, 0, scope});
  }

  // Definitions, imports and global/nonlocal return early, skipping the generic pass below; the
  // other cases break into it to have their expressions scanned and blocks queued.
  void statement(const pa::Stmt& s, uint32_t scope) {
    switch (s.kind) {
      case pa::StmtKind::FunctionDef:
      case pa::StmtKind::AsyncFunctionDef: function(pa::as<pa::FunctionDef>(s), scope); return;
      case pa::StmtKind::ClassDef: klass(pa::as<pa::ClassDef>(s), scope); return;
      case pa::StmtKind::Return: {
        const auto& r = pa::as<pa::Return>(s);
        // Only returns directly in a function scope count; at most kMaxReturned per function are
        // kept.
        if (r.value != nullptr && b_.facts.scopes[scope].kind == ScopeKind::Function &&
            returned_[scope].size() < kMaxReturned) {
          returned_[scope].push_back(shape(r.value, false));
        }
        break;
      }
      case pa::StmtKind::Assign: {
        const auto& a = pa::as<pa::Assign>(s);
        // In `a = b = f()` both targets get the same value shape. A single-target module-level
        // assignment to `__all__` replaces the exports.
        for (const pa::Expr* t : a.targets) bind_target(t, a.value, kNone, scope, BindingKind::Assign);
        if (scope == 0 && a.targets.size() == 1) exports(a.targets[0], a.value, false);
        break;
      }
      case pa::StmtKind::AnnAssign: {
        const auto& a = pa::as<pa::AnnAssign>(s);
        // The annotation is read as a type. With no value (`x: int`), bind_target still gives kind
        // Assign because the annotation is set.
        bind_target(a.target, a.value, shape(a.annotation, true), scope, BindingKind::Assign);
        break;
      }
      case pa::StmtKind::Expr: {
        // __all__.extend([...]), __all__.append("name") at module level.
        const pa::Expr* v = pa::as<pa::ExprStmt>(s).value;
        // Only module-level calls `X.extend(arg)` or `X.append(arg)`, with one positional argument
        // and no keywords; exports and exports_one then check that X is `__all__`.
        if (scope != 0 || v == nullptr || v->kind != pa::ExprKind::Call) break;
        const auto& call = pa::as<pa::Call>(*v);
        if (call.func->kind != pa::ExprKind::Attribute || call.args.size() != 1 || !call.keywords.empty()) break;
        const auto& method = pa::as<pa::Attribute>(*call.func);
        if (method.attr == "extend") {
          exports(method.value, call.args[0], true);
        } else if (method.attr == "append") {
          exports_one(method.value, call.args[0]);
        }
        break;
      }
      case pa::StmtKind::AugAssign: {
        const auto& a = pa::as<pa::AugAssign>(s);
        if (scope == 0) exports(a.target, a.value, true);
        // The augmented name is rebound with kind Unknown, since its new value is not shaped.
        if (a.target->kind == pa::ExprKind::Name) bind_name(pa::as<pa::Name>(*a.target).id, BindingKind::Unknown, scope, a.target->range.start);
        break;
      }
      case pa::StmtKind::TypeAlias: {
        const auto& t = pa::as<pa::TypeAlias>(s);
        bind_target(t.name, t.value, kNone, scope, BindingKind::Assign);
        break;
      }
      case pa::StmtKind::For:
      case pa::StmtKind::AsyncFor: {
        const auto& f = pa::as<pa::For>(s);
        // Pairing is only for Assign, so in `for a, b in items` each name gets no value and kind
        // Unknown.
        bind_target(f.target, f.iter, kNone, scope, BindingKind::Loop);
        break;
      }
      case pa::StmtKind::With:
      case pa::StmtKind::AsyncWith:
        for (const pa::WithItem* it : pa::as<pa::With>(s).items) {
          if (it->optional_vars != nullptr) bind_target(it->optional_vars, it->context_expr, kNone, scope, BindingKind::With);
        }
        break;
      case pa::StmtKind::Match:
        // Capture names in each case pattern are bound in the current scope with kind Unknown.
        for (const pa::MatchCase* c : pa::as<pa::Match>(s).cases) pattern_names(c->pattern, scope);
        break;
      case pa::StmtKind::Import:
        for (const pa::Alias* a : pa::as<pa::Import>(s).names) {
          // One Import per listed name: `import a.b as c, d` gives two.
          Import i;
          i.scope = scope;
          i.kind = ImportKind::Module;
          i.module = b_.text(a->name);
          i.alias = b_.text(a->asname);
          i.line = line_of(a->range.start);
          b_.facts.imports.push_back(i);
        }
        return;
      case pa::StmtKind::ImportFrom: {
        const auto& f = pa::as<pa::ImportFrom>(s);
        for (const pa::Alias* a : f.names) {
          Import i;
          i.scope = scope;
          // `from m import *` is a Star import with no name; level is the count of leading dots of
          // a relative import.
          i.kind = a->name == "*" ? ImportKind::Star : ImportKind::Name;
          i.module = b_.text(f.module);
          if (i.kind == ImportKind::Name) i.name = b_.text(a->name);
          i.alias = b_.text(a->asname);
          i.level = f.level;
          i.line = line_of(a->range.start);
          b_.facts.imports.push_back(i);
        }
        return;
      }
      case pa::StmtKind::Global:
      case pa::StmtKind::Nonlocal: {
        // Each listed name becomes a binding of that kind in the current scope, at the statement's
        // position.
        const BindingKind kind = s.kind == pa::StmtKind::Global ? BindingKind::Global : BindingKind::Nonlocal;
        for (const std::string_view name : pa::as<pa::Global>(s).names) bind_name(name, kind, scope, s.range.start);
        return;
      }
      default: break;
    }
    // The statement's expressions are read for their calls, its blocks in
    // the same scope; a handler binds its name.
    python_tree_parts::statement_parts(
        s, true, [&](const pa::Expr* e) { scan(e, scope); }, [&](const Stmts& body) { pending_.push_back(&body); },
        [&](const pa::ExceptHandler* h) {
          // The type is scanned for calls and, for a named handler, shaped as a type; `except (A,
          // B) as e` shapes the tuple, giving Literal "tuple".
          if (h->type != nullptr) scan(h->type, scope);
          if (!h->name.empty()) {
            Binding b;
            b.scope = scope;
            b.name = b_.text(h->name);
            b.kind = BindingKind::Except;
            b.annotation = h->type != nullptr ? shape(h->type, true) : kNone;
            b.line = line_of(h->range.start);
            b_.facts.bindings.push_back(b);
          }
          // The handler's body is queued with the statement's other blocks and read in the same
          // scope.
          pending_.push_back(&h->body);
        });
    // The blocks are read in order: the first pushed last.
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) push_body(**it, scope);
    pending_.clear();
  }

  // The qualified name extends the parent's with a dot: def f in class A gives "A.f". The module's
  // qualified name is empty, so a top-level definition gets its bare name.
  uint32_t new_scope(const pa::Stmt& s, std::string_view name, ScopeKind kind, uint32_t parent, const Stmts& body) {
    Scope sc;
    sc.name = b_.text(name);
    const Str outer = b_.facts.scopes[parent].qualified;
    if (outer.empty()) {
      sc.qualified = sc.name;
    } else {
      // qualified_ is a scratch buffer reused across scopes.
      qualified_.assign(b_.facts.str(outer));
      qualified_ += '.';
      qualified_ += name;
      sc.qualified = b_.text(qualified_);
    }
    sc.parent = parent;
    sc.kind = kind;
    sc.start_line = line_of(s.range.start);
    // range.end is one past the last byte, hence end - 1; the end line is raised to the start line
    // when it would fall before it.
    sc.end_line = line_of(s.range.end > 0 ? s.range.end - 1 : 0);
    sc.end_line = std::max(sc.end_line, sc.start_line);
    sc.signature = b_.text(first_line_at(text_, s.range.start));
    sc.doc = b_.text(docstring_of(body));
    b_.facts.scopes.push_back(sc);
    returned_.emplace_back();
    return static_cast<uint32_t>(b_.facts.scopes.size() - 1);
  }

  // A called decorator such as `@cache(1)` is already recorded by scan as a Call reference, so
  // only bare ones add a Decorator reference.
  void decorators(const pa::Seq<pa::Expr*>& list, uint32_t scope, std::vector<uint32_t>& out) {
    for (const pa::Expr* d : list) {
      scan(d, scope);
      out.push_back(shape(d, false));
      if (d->kind != pa::ExprKind::Call) reference(d, scope, ReferenceKind::Decorator);
    }
  }

  void function(const pa::FunctionDef& f, uint32_t scope) {
    std::vector<uint32_t> decos;
    // Decorators, defaults and the return annotation are read before new_scope, so they belong to
    // the enclosing scope; the parameters belong to the new one.
    decorators(f.decorator_list, scope, decos);
    python_tree_parts::for_defaults(f.args, [&](const pa::Expr* d) { scan(d, scope); });
    const uint32_t returns = f.returns != nullptr ? shape(f.returns, true) : kNone;
    const uint32_t id = new_scope(f, f.name, ScopeKind::Function, scope, f.body);
    const code_facts::List deco_list = b_.list(decos);
    Scope& sc = b_.facts.scopes[id];
    sc.flags = flags_of(f);
    sc.decorators = deco_list;
    sc.returns = returns;
    if (f.args != nullptr) {
      uint32_t index = 0;
      // index counts the parameters that are present, in declaration order: `def f(a, *rest, k,
      // **kw)` gives a=0, rest=1, k=2, kw=3.
      const auto param = [&](const pa::Arg* a, std::string_view kind) {
        if (a == nullptr) return;
        Binding b;
        b.scope = id;
        b.name = b_.text(a->arg);
        b.kind = BindingKind::Parameter;
        b.annotation = a->annotation != nullptr ? shape(a->annotation, true) : kNone;
        // *args is a tuple and **kwargs a dict, whatever their annotations say of the items.
        if (!kind.empty()) {
          b.annotation = kNone;
          b.value = b_.expr(ExprKind::Literal, kNone, kind);
        }
        b.index = index++;
        b.line = line_of(a->range.start);
        b_.facts.bindings.push_back(b);
      };
      for (const pa::Arg* a : f.args->posonlyargs) param(a, {});
      for (const pa::Arg* a : f.args->args) param(a, {});
      param(f.args->vararg, "tuple");
      for (const pa::Arg* a : f.args->kwonlyargs) param(a, {});
      param(f.args->kwarg, "dict");
    }
    push_body(f.body, id);
  }

  void klass(const pa::ClassDef& c, uint32_t scope) {
    std::vector<uint32_t> decos;
    decorators(c.decorator_list, scope, decos);
    std::vector<uint32_t> bases;
    for (const pa::Expr* b : c.bases) {
      // Bases are shaped as types; keyword values such as `metaclass=M` are only scanned for
      // calls.
      scan(b, scope);
      bases.push_back(shape(b, true));
    }
    for (const pa::Keyword* k : c.keywords) scan(k->value, scope);
    const uint32_t id = new_scope(c, c.name, ScopeKind::Class, scope, c.body);
    const code_facts::List deco_list = b_.list(decos);
    const code_facts::List base_list = b_.list(bases);
    Scope& sc = b_.facts.scopes[id];
    sc.flavor = b_.text("class");
    sc.decorators = deco_list;
    sc.bases = base_list;
    push_body(c.body, id);
  }

  void bind_name(std::string_view name, BindingKind kind, uint32_t scope, uint32_t pos, uint32_t value = kNone,
                 uint32_t annotation = kNone) {
    Binding b;
    b.scope = scope;
    b.name = b_.text(name);
    b.kind = kind;
    b.value = value;
    b.annotation = annotation;
    b.line = line_of(pos);
    b_.facts.bindings.push_back(b);
  }

  // Binds what an assignment target names; a tuple assigned a tuple of the
  // same length binds part by part. `value` may be null (`x: int`).
  void bind_target(const pa::Expr* target, const pa::Expr* value, uint32_t annotation, uint32_t scope,
                   BindingKind kind) {
    // An explicit stack of target/value pairs; elements are pushed in reverse so they pop in
    // source order. `a, (b, c) = 1, (2, 3)` binds a to 1, b to 2 and c to 3.
    struct Item {
      const pa::Expr* target;
      const pa::Expr* value;
    };
    std::vector<Item> todo{{target, value}};
    while (!todo.empty()) {
      const Item it = todo.back();
      todo.pop_back();
      const pa::Expr* t = it.target;
      switch (t->kind) {
        case pa::ExprKind::Name:
          // Kind is Unknown when there is neither a value nor an annotation, as for the parts of
          // `a, b = f()`.
          bind_name(pa::as<pa::Name>(*t).id, it.value != nullptr || annotation != kNone ? kind : BindingKind::Unknown,
                    scope, t->range.start, it.value != nullptr ? shape(it.value, false) : kNone, annotation);
          break;
        case pa::ExprKind::Attribute: {
          const auto& a = pa::as<pa::Attribute>(*t);
          Binding b;
          b.scope = scope;
          b.name = b_.text(a.attr);
          b.kind = it.value != nullptr || annotation != kNone ? kind : BindingKind::Unknown;
          // For `self.x = v` the binding is named "x" and target holds the shape of the whole
          // `self.x`.
          b.target = shape(t, false);
          b.value = it.value != nullptr ? shape(it.value, false) : kNone;
          b.annotation = annotation;
          b.line = line_of(t->range.start);
          b_.facts.bindings.push_back(b);
          break;
        }
        case pa::ExprKind::Tuple:
        case pa::ExprKind::List: {
          const auto& elts = pa::as<pa::List>(*t).elts;
          // Parts are paired only for an Assign whose value is a tuple or list literal of the same
          // length; otherwise every part gets no value.
          const bool pairs = kind == BindingKind::Assign && it.value != nullptr &&
                             (it.value->kind == pa::ExprKind::Tuple || it.value->kind == pa::ExprKind::List) &&
                             pa::as<pa::List>(*it.value).elts.size() == elts.size();
          for (size_t i = elts.size(); i-- > 0;) {
            todo.push_back({elts[i], pairs ? pa::as<pa::List>(*it.value).elts[i] : nullptr});
          }
          break;
        }
        // `*rest` binds rest with no value.
        case pa::ExprKind::Starred: todo.push_back({pa::as<pa::Starred>(*t).value, nullptr}); break;
        default: break;  // a subscript: nothing is named
      }
    }
  }

  // __all__ = [...], __all__ += [...] at module level: the names it lists.
  void exports(const pa::Expr* target, const pa::Expr* value, bool add) {
    // A value that is not a list or tuple literal, such as `__all__ = names`, is ignored entirely;
    // items that are not strings are skipped.
    if (target->kind != pa::ExprKind::Name || pa::as<pa::Name>(*target).id != "__all__" || value == nullptr) return;
    if (value->kind != pa::ExprKind::List && value->kind != pa::ExprKind::Tuple) return;
    if (!add) b_.facts.exports.clear();
    b_.facts.has_exports = true;
    for (const pa::Expr* e : pa::as<pa::List>(*value).elts) {
      if (e->kind == pa::ExprKind::Constant && pa::as<pa::Constant>(*e).value_kind == pa::ConstantKind::Str) {
        b_.facts.exports.push_back(b_.text(pa::as<pa::Constant>(*e).value));
      }
    }
  }

  void exports_one(const pa::Expr* target, const pa::Expr* name) {
    // An append counts only once `__all__` has been set from a list or tuple.
    if (target->kind != pa::ExprKind::Name || pa::as<pa::Name>(*target).id != "__all__" || !b_.facts.has_exports) return;
    if (name->kind == pa::ExprKind::Constant && pa::as<pa::Constant>(*name).value_kind == pa::ConstantKind::Str) {
      b_.facts.exports.push_back(b_.text(pa::as<pa::Constant>(*name).value));
    }
  }

  // An explicit stack over the pattern tree; absent subpatterns are skipped. `case [x, *rest]`
  // binds x and rest, and `case {"k": v, **others}` binds v and others.
  void pattern_names(const pa::Pattern* root, uint32_t scope) {
    std::vector<const pa::Pattern*> todo{root};
    while (!todo.empty()) {
      const pa::Pattern* p = todo.back();
      todo.pop_back();
      if (p == nullptr) continue;
      switch (p->kind) {
        case pa::PatternKind::MatchSequence:
        case pa::PatternKind::MatchOr:
          for (const pa::Pattern* q : pa::as<pa::MatchSequence>(*p).patterns) todo.push_back(q);
          break;
        case pa::PatternKind::MatchMapping: {
          const auto& m = pa::as<pa::MatchMapping>(*p);
          for (const pa::Pattern* q : m.patterns) todo.push_back(q);
          if (!m.rest.empty()) bind_name(m.rest, BindingKind::Unknown, scope, p->range.start);
          break;
        }
        case pa::PatternKind::MatchClass: {
          const auto& m = pa::as<pa::MatchClass>(*p);
          for (const pa::Pattern* q : m.patterns) todo.push_back(q);
          for (const pa::Pattern* q : m.kwd_patterns) todo.push_back(q);
          break;
        }
        case pa::PatternKind::MatchStar:
        case pa::PatternKind::MatchAs: {
          const auto& m = pa::as<pa::MatchAs>(*p);
          todo.push_back(m.pattern);
          if (!m.name.empty()) bind_name(m.name, BindingKind::Unknown, scope, p->range.start);
          break;
        }
        default: break;
      }
    }
  }

  // Every call in an expression, as a reference of the scope; the names
  // that comprehensions, lambdas and `:=` bind, as bindings of the scope.
  void scan(const pa::Expr* root, uint32_t scope) {
    // Not entered again while it runs: its list is kept from call to call.
    std::vector<const pa::Expr*>& todo = scan_todo_;
    // Resets the shared stack to this root; scan is not reached again from bind_target, reference
    // or shape, so the list can be reused.
    todo.assign(1, root);
    const auto comprehensions = [&](const pa::Seq<pa::Comprehension*>& gens) {
      for (const pa::Comprehension* g : gens) bind_target(g->target, g->iter, kNone, scope, BindingKind::Loop);
    };
    while (!todo.empty()) {
      const pa::Expr* e = todo.back();
      todo.pop_back();
      switch (e->kind) {
        // Children are still walked after a call, so `f(g())` records f and then g.
        case pa::ExprKind::Call: reference(pa::as<pa::Call>(*e).func, scope, ReferenceKind::Call); break;
        case pa::ExprKind::NamedExpr: {
          const auto& n = pa::as<pa::NamedExpr>(*e);
          bind_target(n.target, n.value, kNone, scope, BindingKind::Assign);
          break;
        }
        case pa::ExprKind::ListComp:
        case pa::ExprKind::SetComp:
        // Comprehension targets are bound as Loop in the enclosing scope, not in a scope of their
        // own.
        case pa::ExprKind::GeneratorExp: comprehensions(pa::as<pa::ListComp>(*e).generators); break;
        case pa::ExprKind::DictComp: comprehensions(pa::as<pa::DictComp>(*e).generators); break;
        case pa::ExprKind::Lambda: {
          const pa::Arguments* args = pa::as<pa::Lambda>(*e).args;
          if (args == nullptr) break;
          python_tree_parts::for_defaults(args, [&](const pa::Expr* d) { todo.push_back(d); });
          for (const auto* list : {&args->posonlyargs, &args->args, &args->kwonlyargs}) {
            // Lambda parameters are bound with kind Unknown in the enclosing scope; their defaults
            // are scanned like any child.
            for (const pa::Arg* a : *list) bind_name(a->arg, BindingKind::Unknown, scope, a->range.start);
          }
          for (const pa::Arg* a : {args->vararg, args->kwarg}) {
            if (a != nullptr) bind_name(a->arg, BindingKind::Unknown, scope, a->range.start);
          }
          break;
        }
        default: break;
      }
      // The new children are reversed so they pop in source order, making the walk pre-order.
      const size_t at = todo.size();
      python_tree_parts::expr_children(*e, [&](const pa::Expr* c) { todo.push_back(c); });
      std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(at), todo.end());
    }
  }

  void reference(const pa::Expr* callee, uint32_t scope, ReferenceKind kind) {
    uint32_t pos = callee->range.start;
    if (callee->kind == pa::ExprKind::Attribute) {
      const auto& a = pa::as<pa::Attribute>(*callee);
      // For `obj.method()` the position is where "method" starts, found as range end minus the
      // name's length; the adjustment is skipped when the end is smaller than that length.
      if (callee->range.end >= a.attr.size()) pos = static_cast<uint32_t>(callee->range.end - a.attr.size());
    }
    Reference r;
    r.scope = scope;
    r.kind = kind;
    r.expr = shape(callee, false);
    r.line = line_of(pos);
    // The column is a byte offset from the start of the line.
    r.column = static_cast<uint32_t>(std::min<size_t>(pos, text_.size()) - lines_.start_of(r.line));
    b_.facts.references.push_back(r);
  }

  // The shape of an expression (code_facts::Expr), made once per node. In a
  // type (as_type), a string is a forward reference: "pkg.Name" names a type.
  uint32_t shape(const pa::Expr* e, bool as_type, int depth = 0) {
    if (e == nullptr) return kNone;
    // Keyed by node address and as_type; same compares both, so a hash collision never returns
    // another node's shape.
    const uint64_t h = graph::RefTable::hash_u64(reinterpret_cast<uintptr_t>(e) ^ static_cast<uint64_t>(as_type));
    const auto same = [&](uint32_t k) { return shaped_[k].node == e && shaped_[k].as_type == as_type; };
    if (const auto k = shaped_index_.find(h, same)) return shaped_[*k].shape;
    const uint32_t id = make_shape(e, as_type, depth);
    // The index is taken after make_shape returns, because nested shape calls append their own
    // entries first; it then matches the push_back below.
    shaped_index_.insert(h, static_cast<uint32_t>(shaped_.size()));
    shaped_.push_back({e, as_type, id});
    return id;
  }

  uint32_t add(ExprKind kind, uint32_t base, std::string_view name, const std::vector<uint32_t>& args = {}) {
    return b_.expr(kind, base, name, args);
  }

  uint32_t other() { return add(ExprKind::Other, kNone, {}); }

  // A dotted name written as text: "a.b.C".
  uint32_t dotted(std::string_view text) {
    uint32_t at = kNone;
    while (!text.empty()) {
      const size_t dot = text.find('.');
      const std::string_view part = text.substr(0, dot);
      if (!is_identifier_text(part)) return other();
      at = add(at == kNone ? ExprKind::Name : ExprKind::Attribute, at, part);
      if (dot == std::string_view::npos) break;
      text.remove_prefix(dot + 1);
    }
    return at == kNone ? other() : at;
  }

  uint32_t make_shape(const pa::Expr* e, bool as_type, int depth) {
    // Each nested shape call adds one to depth, so a chain nested past kMaxShapeDepth ends in
    // Other.
    if (depth > kMaxShapeDepth) return other();
    const auto parts = [&](std::initializer_list<const pa::Expr*> list) {
      std::vector<uint32_t> out;
      for (const pa::Expr* x : list) {
        if (x != nullptr && out.size() < kMaxArgs) out.push_back(shape(x, as_type, depth + 1));
      }
      return out;
    };
    switch (e->kind) {
      case pa::ExprKind::Name: return add(ExprKind::Name, kNone, pa::as<pa::Name>(*e).id);
      case pa::ExprKind::Attribute: {
        const auto& a = pa::as<pa::Attribute>(*e);
        return add(ExprKind::Attribute, shape(a.value, as_type, depth + 1), a.attr);
      }
      case pa::ExprKind::Call: {
        const auto& c = pa::as<pa::Call>(*e);
        // `super(A, self)` keeps up to two arguments, shaped as values; other calls keep only the
        // callee, so `f(x)` and `f(y)` get the same structure.
        if (c.func->kind == pa::ExprKind::Name && pa::as<pa::Name>(*c.func).id == "super") {
          std::vector<uint32_t> args;
          for (const pa::Expr* a : c.args) {
            if (args.size() < 2) args.push_back(shape(a, false, depth + 1));
          }
          return add(ExprKind::Super, kNone, {}, args);
        }
        return add(ExprKind::Call, shape(c.func, as_type, depth + 1), {});
      }
      case pa::ExprKind::Subscript: {
        const auto& s = pa::as<pa::Subscript>(*e);
        const uint32_t base = shape(s.value, as_type, depth + 1);
        std::vector<uint32_t> args;
        // `Dict[str, int]` gives two arguments, capped at kMaxArgs; a single slice gives one.
        if (s.slice != nullptr && s.slice->kind == pa::ExprKind::Tuple) {
          for (const pa::Expr* x : pa::as<pa::Tuple>(*s.slice).elts) {
            if (args.size() < kMaxArgs) args.push_back(shape(x, as_type, depth + 1));
          }
        } else if (s.slice != nullptr) {
          args.push_back(shape(s.slice, as_type, depth + 1));
        }
        return add(ExprKind::Subscript, base, {}, args);
      }
      case pa::ExprKind::BinOp: {
        const auto& b = pa::as<pa::BinOp>(*e);
        // `A | B` is a union only when read as a type; as a value it is Other.
        if (b.op != pa::Operator::BitOr || !as_type) return other();
        return add(ExprKind::Union, kNone, {}, parts({b.left, b.right}));
      }
      case pa::ExprKind::BoolOp: {
        // `a or b` is shaped as a union of up to kMaxArgs operands, and a conditional expression
        // as a union of its two branches.
        const auto& b = pa::as<pa::BoolOp>(*e);
        std::vector<uint32_t> args;
        for (const pa::Expr* v : b.values) {
          if (args.size() < kMaxArgs) args.push_back(shape(v, as_type, depth + 1));
        }
        return add(ExprKind::Union, kNone, {}, args);
      }
      case pa::ExprKind::IfExp: {
        const auto& i = pa::as<pa::IfExp>(*e);
        return add(ExprKind::Union, kNone, {}, parts({i.body, i.orelse}));
      }
      // await and `:=` take the shape of their inner value.
      case pa::ExprKind::Await: return shape(pa::as<pa::Await>(*e).value, as_type, depth + 1);
      case pa::ExprKind::NamedExpr: return shape(pa::as<pa::NamedExpr>(*e).value, as_type, depth + 1);
      case pa::ExprKind::Constant: {
        const auto& c = pa::as<pa::Constant>(*e);
        // In a type a string is a forward reference, read as a dotted name after trimming.
        if (as_type && c.value_kind == pa::ConstantKind::Str) return dotted(trim(c.value));
        if (as_type && c.value_kind == pa::ConstantKind::None) return add(ExprKind::Literal, kNone, "None");
        return add(ExprKind::Literal, kNone, literal_type(c.value_kind));
      }
      case pa::ExprKind::JoinedStr: return add(ExprKind::Literal, kNone, "str");
      // In a type a list gets an empty name, as for the parameter list in `Callable[[int], str]`.
      case pa::ExprKind::List: return add(ExprKind::Literal, kNone, as_type ? "" : "list");
      case pa::ExprKind::ListComp: return add(ExprKind::Literal, kNone, "list");
      case pa::ExprKind::Tuple: return add(ExprKind::Literal, kNone, "tuple");
      case pa::ExprKind::Set:
      case pa::ExprKind::SetComp: return add(ExprKind::Literal, kNone, "set");
      case pa::ExprKind::Dict:
      case pa::ExprKind::DictComp: return add(ExprKind::Literal, kNone, "dict");
      case pa::ExprKind::GeneratorExp: return add(ExprKind::Literal, kNone, "generator");
      case pa::ExprKind::Lambda: return add(ExprKind::Literal, kNone, "function");
      default: return other();
    }
  }

  std::string_view text_;
  Lines lines_;
  code_facts::Builder b_;
  std::vector<std::vector<uint32_t>> returned_;  // by scope
  std::string qualified_;
  std::vector<Frame> stack_;
  std::vector<const Stmts*> pending_;
  // The shape made of each node (read as a type or not), found by the node.
  struct Shaped {
    const pa::Expr* node;
    bool as_type;
    uint32_t shape;
  };
  std::vector<Shaped> shaped_;
  graph::RefTable shaped_index_;
  std::vector<const pa::Expr*> scan_todo_;
};

}  // namespace

Facts of_tree(const python_syntax::Tree& tree, std::string_view text, std::string path) {
  return Extractor(text, std::move(path)).run(tree.body());
}

// Scopes only, with parsed set false: no bindings, imports, references or shapes. A dotted name's
// parent is the definition named by its prefix when that came earlier, otherwise the module; with
// duplicate names the first is the one found.
Facts of_definitions(const std::vector<ast::PyDefinition>& definitions, std::string_view text, std::string path) {
  code_facts::Builder b;
  b.facts.path = std::move(path);
  b.facts.language = code_facts::Language::Python;
  b.facts.parsed = false;
  const Lines lines(text);
  Scope module;
  module.end_line = lines.last_line();
  b.facts.scopes.push_back(module);
  std::unordered_map<std::string, uint32_t> by_name;
  for (const ast::PyDefinition& d : definitions) {
    Scope s;
    const size_t dot = d.name.rfind('.');
    s.name = b.text(dot == std::string::npos ? std::string_view(d.name) : std::string_view(d.name).substr(dot + 1));
    s.qualified = b.text(d.name);
    s.parent = 0;
    if (dot != std::string::npos) {
      if (const auto it = by_name.find(d.name.substr(0, dot)); it != by_name.end()) s.parent = it->second;
    }
    s.kind = d.kind == ast::DefinitionKind::Class ? ScopeKind::Class : ScopeKind::Function;
    if (s.kind == ScopeKind::Class) s.flavor = b.text("class");
    s.start_line = static_cast<uint32_t>(d.start_line);
    s.end_line = static_cast<uint32_t>(std::max(d.end_line, d.start_line));
    // The signature is the first line of the definition's own code.
    s.signature = b.text(first_line_at(d.code, 0));
    b.facts.scopes.push_back(s);
    by_name.emplace(d.name, static_cast<uint32_t>(b.facts.scopes.size() - 1));
  }
  return b.take();
}

// The full tree is used when parsing succeeds; otherwise the fallback's error is returned if it
// fails too.
support::Result<Facts> of_text(std::string_view text, std::string path) {
  if (auto tree = ast::parse_python_module(text)) return of_tree(*tree, text, std::move(path));
  auto defs = ast::ts_analyze_file(text);
  if (!defs) return std::move(defs).error();
  return of_definitions(*defs, text, std::move(path));
}

}  // namespace python_facts
