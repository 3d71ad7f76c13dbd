// Python analysis on the strict parser's syntax tree (python_syntax.hpp), the
// default back-end. Once a text has parsed, every operation has a result.
#include <algorithm>
#include <deque>

#include "graph/ast.hpp"
#include "python/python_parser.hpp"
#include "graph/python_tree_parts.hpp"
#include "python/python_syntax.hpp"

namespace ast {

namespace {

namespace pa = python_syntax;
using python_tree_parts::for_defaults;
using python_tree_parts::statement_parts;

using Stmts = pa::Seq<pa::Stmt*>;

// One entry of a breadth-first walk: a statement, an expression or an
// exception handler of the tree.
struct WorkItem {
  // Kind tells which type node points to; every reader casts node back according to kind.
  enum Kind { Stmt, Expr, Handler } kind;
  const void* node;
};

// One overload per node type, so the walks can queue any child with the same call.
WorkItem item(const pa::Stmt* s) { return {WorkItem::Stmt, s}; }
WorkItem item(const pa::Expr* e) { return {WorkItem::Expr, e}; }
WorkItem item(const pa::ExceptHandler* h) { return {WorkItem::Handler, h}; }

template <class Out>
void push_all(const Stmts& body, Out& out) {
  for (const pa::Stmt* s : body) out(item(s));
}

// The children of a statement as work items.
template <class Out>
void push_child_nodes(const pa::Stmt& s, Out&& out) {
  statement_parts(
      s, true, [&](const pa::Expr* e) { out(item(e)); }, [&](const Stmts& body) { push_all(body, out); },
      [&](const pa::ExceptHandler* h) { out(item(h)); });
}

// The children of an expression, in the order of the walks.
template <class Out>
void push_expr_children(const pa::Expr& e, Out&& out) {
  python_tree_parts::expr_children(e, [&](const pa::Expr* x) { out(item(x)); });
}

// ---- names ----

std::optional<std::string_view> call_name(const pa::Expr& e) {
  if (e.kind != pa::ExprKind::Call) return std::nullopt;
  const pa::Expr* f = pa::as<pa::Call>(e).func;
  // A plain call f() gives "f" and obj.method() gives "method". When the callee is itself a call
  // or a subscript, as in f()(), the result is nullopt.
  if (f->kind == pa::ExprKind::Name) return pa::as<pa::Name>(*f).id;
  if (f->kind == pa::ExprKind::Attribute) return pa::as<pa::Attribute>(*f).attr;
  return std::nullopt;
}

// A call's own name, then those of its children, depth first.
void collect_call_names(const pa::Expr& root, std::vector<std::string>& out) {
  std::vector<const pa::Expr*> stack{&root};
  std::vector<const pa::Expr*> children;
  while (!stack.empty()) {
    const pa::Expr* e = stack.back();
    stack.pop_back();
    if (auto n = call_name(*e)) out.emplace_back(*n);
    children.clear();
    push_expr_children(*e, [&](WorkItem w) { children.push_back(static_cast<const pa::Expr*>(w.node)); });
    // Children are pushed in reverse so they pop in source order. Example: f(g(x), h()) yields f,
    // g, h.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

// Names of a decorator's calls and attributes, depth first, each node before
// its parts. Attribute chains can be arbitrarily long: the walk keeps its own
// stack.
void decorator_inner(const pa::Expr& root, std::vector<std::string>& out) {
  std::vector<const pa::Expr*> stack{&root};
  std::vector<const pa::Expr*> children;
  while (!stack.empty()) {
    const pa::Expr& e = *stack.back();
    stack.pop_back();
    children.clear();
    if (e.kind == pa::ExprKind::Call) {
      const auto& c = pa::as<pa::Call>(e);
      // A call whose callee is an attribute records nothing here; its name is recorded when the
      // attribute itself is popped. Example: @app.route("/x") yields only "route", because bare
      // names are recorded only as callees.
      if (c.func->kind == pa::ExprKind::Name) out.emplace_back(pa::as<pa::Name>(*c.func).id);
      children.push_back(c.func);
      for (const pa::Expr* a : c.args) children.push_back(a);
      for (const pa::Keyword* k : c.keywords) children.push_back(k->value);
    } else if (e.kind == pa::ExprKind::Attribute) {
      const auto& a = pa::as<pa::Attribute>(e);
      out.emplace_back(a.attr);
      children.push_back(a.value);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

void decorator_names(const pa::Expr& e, std::vector<std::string>& out) {
  // A bare-name decorator such as @staticmethod is recorded here, because decorator_inner records
  // a name only when it is a callee.
  if (e.kind == pa::ExprKind::Name) {
    out.emplace_back(pa::as<pa::Name>(e).id);
    return;
  }
  decorator_inner(e, out);
}

// The calls of a statement list, not entering nested definitions, nor
// match guards and exception handler types. Statement lists nest without
// bound (elif chains), so the walk keeps its own stack: each entry is a
// statement list being read, or an expression whose calls come next.
void collect_body_calls(const Stmts& root, std::vector<std::string>& out) {
  // An entry is either a statement list with the index of its next statement (expr is null) or a
  // single expression whose calls are collected whole.
  struct Entry {
    const Stmts* body;
    size_t next;
    const pa::Expr* expr;
  };
  std::vector<Entry> stack{{&root, 0, nullptr}};
  std::vector<Entry> parts;
  while (!stack.empty()) {
    if (stack.back().expr != nullptr) {
      const pa::Expr* e = stack.back().expr;
      stack.pop_back();
      collect_call_names(*e, out);
      continue;
    }
    Entry& top = stack.back();
    if (top.next == top.body->size()) {
      stack.pop_back();
      continue;
    }
    // next is advanced before anything is pushed, because pushing may reallocate the stack and
    // leave top dangling.
    const pa::Stmt* s = (*top.body)[top.next++];
    if (pa::FunctionDef::is(s->kind) || s->kind == pa::StmtKind::ClassDef) continue;
    parts.clear();
    statement_parts(
        *s, false, [&](const pa::Expr* e) { parts.push_back({nullptr, 0, e}); },
        [&](const Stmts& nested) { parts.push_back({&nested, 0, nullptr}); },
        [&](const pa::ExceptHandler* h) { parts.push_back({&h->body, 0, nullptr}); });
    // Parts are pushed in reverse so they are read in source order.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) stack.push_back(*it);
  }
}

// ---- definitions ----

// Line numbers by binary search over the line feeds of the text.
class Lines {
 public:
  explicit Lines(std::string_view text) {
    // feeds_ holds the offset of each line feed in ascending order.
    for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) feeds_.push_back(i);
  }
  uint64_t line_of(size_t pos) const {
    return 1 + static_cast<uint64_t>(std::lower_bound(feeds_.begin(), feeds_.end(), pos) - feeds_.begin());
  }

 private:
  std::vector<size_t> feeds_;
};

bool on_boundary(std::string_view text, size_t pos) {
  // Returns true at or past the end, or at any byte that is not a UTF-8 continuation byte
  // (10xxxxxx), so a slice taken between two such positions never splits a character.
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

struct DefinitionWalk {
  std::string_view text;
  Lines lines;
  // scope holds the names of the enclosing definitions and kinds holds their kinds, in matching
  // order; both grow only at definitions, never at if or loop blocks.
  std::vector<std::string_view> scope;
  std::vector<DefinitionKind> kinds;
  std::vector<PyDefinition> out;
  // With facts, the statement of each record, for its facts.
  std::vector<const pa::Stmt*>* statements = nullptr;

  void record(const pa::Stmt& s, std::string_view name, DefinitionKind kind) {
    PyDefinition d;
    for (const auto part : scope) {
      d.name += part;
      d.name += '.';
    }
    d.name += name;
    // The range is clamped to the text so that substr and line_of stay in bounds.
    const size_t end = std::min<size_t>(s.range.end, text.size());
    const size_t start = s.range.start;
    // When the range is inverted or ends inside a character, code stays empty, and py_definitions
    // then gives that definition empty facts.
    if (start <= end && on_boundary(text, start) && on_boundary(text, end)) d.code = text.substr(start, end - start);
    d.start_line = lines.line_of(std::min<size_t>(start, text.size()));
    d.end_line = lines.line_of(end);
    d.kind = kind;
    out.push_back(std::move(d));
    if (statements != nullptr) statements->push_back(&s);
  }

  // Statement lists nest without bound (elif chains), so the walk keeps its
  // own stack of lists being read; a list that opened a definition's scope
  // closes it when it is done.
  struct Frame {
    const Stmts* body;
    size_t next;
    bool closes_scope;
  };

  void walk(const Stmts& root) {
    std::vector<Frame> stack{{&root, 0, false}};
    // Pushed last to first, so that the first list is read first.
    const auto then = [&stack](std::initializer_list<const Stmts*> lists) {
      for (auto it = std::rbegin(lists); it != std::rend(lists); ++it) stack.push_back({*it, 0, false});
    };
    while (!stack.empty()) {
      // As in collect_body_calls, top.next is advanced before the pushes below can invalidate top.
      Frame& top = stack.back();
      if (top.next == top.body->size()) {
        if (top.closes_scope) {
          scope.pop_back();
          kinds.pop_back();
        }
        stack.pop_back();
        continue;
      }
      const pa::Stmt* s = (*top.body)[top.next++];
      switch (s->kind) {
        case pa::StmtKind::FunctionDef:
        case pa::StmtKind::AsyncFunctionDef: {
          const auto& f = pa::as<pa::FunctionDef>(*s);
          // kinds.back() is the innermost definition, so an __init__ nested in an if inside a
          // class is skipped too. An async __init__ is still recorded.
          const bool in_class = !kinds.empty() && kinds.back() == DefinitionKind::Class;
          if (s->kind == pa::StmtKind::FunctionDef && in_class && f.name == "__init__") break;
          record(*s, f.name, DefinitionKind::Function);
          scope.push_back(f.name);
          kinds.push_back(DefinitionKind::Function);
          // The body frame closes the scope just opened, so its definitions are named under
          // f.name.
          stack.push_back({&f.body, 0, true});
          break;
        }
        case pa::StmtKind::ClassDef: {
          const auto& c = pa::as<pa::ClassDef>(*s);
          record(*s, c.name, DefinitionKind::Class);
          scope.push_back(c.name);
          kinds.push_back(DefinitionKind::Class);
          stack.push_back({&c.body, 0, true});
          break;
        }
        case pa::StmtKind::For:
        case pa::StmtKind::AsyncFor: {
          const auto& f = pa::as<pa::For>(*s);
          then({&f.body, &f.orelse});
          break;
        }
        case pa::StmtKind::While: {
          const auto& w = pa::as<pa::While>(*s);
          then({&w.body, &w.orelse});
          break;
        }
        case pa::StmtKind::If: {
          const auto& i = pa::as<pa::If>(*s);
          then({&i.body, &i.orelse});
          break;
        }
        case pa::StmtKind::With:
        case pa::StmtKind::AsyncWith: then({&pa::as<pa::With>(*s).body}); break;
        case pa::StmtKind::Match: {
          const auto& cases = pa::as<pa::Match>(*s).cases;
          // Cases are pushed last to first so that the first case is read first.
          for (auto it = cases.end(); it != cases.begin();) stack.push_back({&(*--it)->body, 0, false});
          break;
        }
        case pa::StmtKind::Try:
        case pa::StmtKind::TryStar: {
          const auto& t = pa::as<pa::Try>(*s);
          // After all the pushes, body is on top, then the handlers in order, then orelse, then
          // finalbody, which matches source order.
          then({&t.orelse, &t.finalbody});
          for (auto it = t.handlers.end(); it != t.handlers.begin();) stack.push_back({&(*--it)->body, 0, false});
          then({&t.body});
          break;
        }
        // Any other kind of statement is not entered, so definitions inside it are not recorded.
        default: break;
      }
    }
  }
};

// ---- search by name ----

// Depth first, a statement before what it holds; only definitions, if and
// try statements are entered. Keeps its own stack: lists nest without bound.
template <class Matches>
const pa::Stmt* find_def(const Stmts& root, Matches matches) {
  struct Frame {
    const Stmts* body;
    size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.body->size()) {
      stack.pop_back();
      continue;
    }
    const pa::Stmt* s = (*top.body)[top.next++];
    // A statement is tested before it is entered, so an outer definition wins over a nested one
    // with the same name.
    if (matches(*s)) return s;
    switch (s->kind) {
      case pa::StmtKind::FunctionDef:
      case pa::StmtKind::AsyncFunctionDef: stack.push_back({&pa::as<pa::FunctionDef>(*s).body, 0}); break;
      case pa::StmtKind::ClassDef: stack.push_back({&pa::as<pa::ClassDef>(*s).body, 0}); break;
      case pa::StmtKind::If: {
        const auto& i = pa::as<pa::If>(*s);
        // orelse is pushed first so that body is searched first.
        stack.push_back({&i.orelse, 0});
        stack.push_back({&i.body, 0});
        break;
      }
      case pa::StmtKind::Try: {
        const auto& t = pa::as<pa::Try>(*s);
        stack.push_back({&t.finalbody, 0});
        stack.push_back({&t.orelse, 0});
        for (auto it = t.handlers.end(); it != t.handlers.begin();) stack.push_back({&(*--it)->body, 0});
        stack.push_back({&t.body, 0});
        break;
      }
      default: break;
    }
  }
  return nullptr;
}

const pa::FunctionDef* find_function_def(const Stmts& body, std::string_view name) {
  const pa::Stmt* s = find_def(body, [&](const pa::Stmt& x) {
    return pa::FunctionDef::is(x.kind) && pa::as<pa::FunctionDef>(x).name == name;
  });
  return s == nullptr ? nullptr : &pa::as<pa::FunctionDef>(*s);
}

const pa::ClassDef* find_class_def(const Stmts& body, std::string_view name) {
  const pa::Stmt* s = find_def(body, [&](const pa::Stmt& x) {
    return x.kind == pa::StmtKind::ClassDef && pa::as<pa::ClassDef>(x).name == name;
  });
  return s == nullptr ? nullptr : &pa::as<pa::ClassDef>(*s);
}

// ---- imports ----

void import_records(const pa::Stmt& s, std::string_view path, std::string_view root, std::vector<PyImport>& out) {
  const auto alias_of = [](std::string_view asname) {
    // An empty asname means the import had no "as" clause, so no alias is recorded.
    return asname.empty() ? std::nullopt : std::optional<std::string>(asname);
  };
  if (s.kind == pa::StmtKind::Import) {
    for (const pa::Alias* a : pa::as<pa::Import>(s).names) {
      // A plain import yields one record per name. Example: "import a, b as c" gives two records.
      out.push_back(PyImport{false, std::string(a->name), alias_of(a->asname), {}});
    }
    return;
  }
  const auto& f = pa::as<pa::ImportFrom>(s);
  PyImport record{true, std::nullopt, std::nullopt, {}};
  for (const pa::Alias* a : f.names) record.names.push_back(PyImportName{std::string(a->name), alias_of(a->asname)});
  const std::optional<std::string_view> module =
      f.module.empty() ? std::nullopt : std::optional<std::string_view>(f.module);
  if (f.level == 0) {
    if (module) record.module = std::string(*module);
  } else {
    // The result may be nullopt, which leaves the record's module absent (see
    // resolve_relative_import).
    record.module = resolve_relative_import(path, root, f.level, module);
  }
  out.push_back(std::move(record));
}

bool is_import(const pa::Stmt& s) { return s.kind == pa::StmtKind::Import || s.kind == pa::StmtKind::ImportFrom; }

// Only statements directly in body are read; imports nested inside if or try blocks are not
// collected.
std::vector<PyImport> collect_local_imports(const Stmts& body, std::string_view path, std::string_view root) {
  std::vector<PyImport> out;
  for (const pa::Stmt* s : body) {
    if (is_import(*s)) import_records(*s, path, root, out);
  }
  return out;
}

// Breadth first over the statements, expressions and handlers; each item
// is handed to visit before its children are queued.
template <class Visit>
void breadth_first(const Stmts& body, Visit visit) {
  // The FIFO queue gives breadth-first order: all the top-level statements are visited before any
  // of their children.
  std::deque<WorkItem> queue;
  const auto push = [&](WorkItem w) { queue.push_back(w); };
  push_all(body, push);
  while (!queue.empty()) {
    const WorkItem w = queue.front();
    queue.pop_front();
    visit(w);
    switch (w.kind) {
      case WorkItem::Stmt: push_child_nodes(*static_cast<const pa::Stmt*>(w.node), push); break;
      case WorkItem::Expr: push_expr_children(*static_cast<const pa::Expr*>(w.node), push); break;
      case WorkItem::Handler: {
        const auto* h = static_cast<const pa::ExceptHandler*>(w.node);
        // A handler's type is queued before its body, so calls in exception types are reached by
        // this walk.
        if (h->type != nullptr) push(item(h->type));
        push_all(h->body, push);
        break;
      }
    }
  }
}

// The facts of a function or class found in a text. A definition's own
// text holds no decorators of its own (they lie before its keyword): facts
// read from a whole file's tree leave them out to give the same result.
FunctionFacts function_facts_of(const pa::FunctionDef& f, std::string_view path, std::string_view root,
                                bool with_decorators) {
  FunctionFacts facts;
  facts.imports = collect_local_imports(f.body, path, root);
  if (with_decorators) {
    // Calls are collected in this order: decorators, then the expressions for_defaults yields,
    // then the body.
    for (const pa::Expr* d : f.decorator_list) decorator_names(*d, facts.calls);
  }
  for_defaults(f.args, [&](const pa::Expr* d) { collect_call_names(*d, facts.calls); });
  collect_body_calls(f.body, facts.calls);
  return facts;
}

ClassFacts class_facts_of(const pa::ClassDef& c, std::string_view path, std::string_view root, bool with_decorators) {
  ClassFacts facts;
  facts.imports = collect_local_imports(c.body, path, root);
  for (const pa::Expr* b : c.bases) {
    // Other base forms, such as subscripts or calls, add nothing to bases.
    if (b->kind == pa::ExprKind::Name) facts.bases.emplace_back(pa::as<pa::Name>(*b).id);
    if (b->kind == pa::ExprKind::Attribute) facts.bases.emplace_back(pa::as<pa::Attribute>(*b).attr);
  }
  if (with_decorators) {
    for (const pa::Expr* d : c.decorator_list) decorator_names(*d, facts.calls);
  }
  const pa::FunctionDef* init = nullptr;
  for (const pa::Stmt* s : c.body) {
    // Only a plain def __init__ directly in the class body counts, and the first one found is
    // used.
    if (s->kind == pa::StmtKind::FunctionDef && pa::as<pa::FunctionDef>(*s).name == "__init__") {
      init = &pa::as<pa::FunctionDef>(*s);
      break;
    }
  }
  if (init == nullptr) return facts;
  auto more = collect_local_imports(init->body, path, root);
  facts.imports.insert(facts.imports.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  // __init__'s decorators are always read, even without with_decorators, because they lie inside
  // the class's own text.
  for (const pa::Expr* d : init->decorator_list) decorator_names(*d, facts.calls);
  for_defaults(init->args, [&](const pa::Expr* d) { collect_call_names(*d, facts.calls); });
  // Unlike a function body, which is walked depth first by collect_body_calls, __init__'s calls
  // are listed breadth first in queue order.
  breadth_first(init->body, [&](WorkItem w) {
    if (w.kind != WorkItem::Expr) return;
    if (auto n = call_name(*static_cast<const pa::Expr*>(w.node))) facts.calls.emplace_back(*n);
  });
  return facts;
}

}  // namespace

support::Result<python_syntax::Tree> parse_python_module(std::string_view text) {
  auto tree = python_parser::parse_module(text);
  // The "ruff: " prefix is what marks parser errors in the fallback notes.
  if (!tree) return support::Error("ruff: " + tree.error().chain());
  return std::move(tree).value();
}

std::vector<PyDefinition> py_definitions(const python_syntax::Tree& tree, std::string_view text) {
  // Without a statements list, the walk only records definitions and gathers no facts.
  DefinitionWalk walk{text, Lines(text), {}, {}, {}};
  walk.walk(tree.body());
  return std::move(walk.out);
}

std::vector<PyDefinition> py_definitions(const python_syntax::Tree& tree, std::string_view text, std::string_view path,
                                         std::string_view root, std::vector<std::optional<DefinitionAnalysis>>& facts) {
  std::vector<const pa::Stmt*> statements;
  DefinitionWalk walk{text, Lines(text), {}, {}, {}, &statements};
  walk.walk(tree.body());
  facts.clear();
  for (size_t i = 0; i < statements.size(); ++i) {
    DefinitionAnalysis a;
    if (walk.out[i].code.empty()) {
      // The text of an empty code holds no definition: empty facts.
    } else if (walk.out[i].kind == DefinitionKind::Function) {
      // Decorators are left out because a definition's code starts at its keyword. The result then
      // matches what analyze_invokes or analyze_init would give for that code.
      a.function = function_facts_of(pa::as<pa::FunctionDef>(*statements[i]), path, root, false);
    } else {
      a.cls = class_facts_of(pa::as<pa::ClassDef>(*statements[i]), path, root, false);
    }
    facts.emplace_back(std::move(a));
  }
  return std::move(walk.out);
}

std::vector<PyImport> py_imports(const python_syntax::Tree& tree, std::string_view path, std::string_view root) {
  std::vector<PyImport> out;
  // Since the walk enters nested statements, imports at any depth are found, in breadth-first
  // order.
  breadth_first(tree.body(), [&](WorkItem w) {
    if (w.kind == WorkItem::Stmt && is_import(*static_cast<const pa::Stmt*>(w.node))) {
      import_records(*static_cast<const pa::Stmt*>(w.node), path, root, out);
    }
  });
  return out;
}

FunctionFacts py_function_facts(const python_syntax::Tree& tree, std::string_view name, std::string_view path,
                                std::string_view root) {
  const pa::FunctionDef* f = find_function_def(tree.body(), name);
  // When no definition has that name, the facts are empty.
  if (f == nullptr) return {};
  return function_facts_of(*f, path, root, true);
}

ClassFacts py_class_facts(const python_syntax::Tree& tree, std::string_view name, std::string_view path,
                          std::string_view root) {
  const pa::ClassDef* c = find_class_def(tree.body(), name);
  if (c == nullptr) return {};
  return class_facts_of(*c, path, root, true);
}

}  // namespace ast
