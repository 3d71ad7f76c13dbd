// Prints the syntax trees the Python parser builds, for the differential test:
//   python_parse_tool dump FILE...   ("-": names on standard input)
// prints each file's tree (or its syntax error) in the format of
// tests/data/python_ast_dump.py.
#include <cstdio>
#include <string>
#include <vector>

#include "python/python_parser.hpp"
#include "python/python_syntax.hpp"
#include "support/files.hpp"

namespace {

using namespace python_syntax;

// One item of the walk: what it is and where it points.
struct Item {
  // The tag says which node type `node` points at. item() casts the pointer back by this tag, so
  // each push must pair the right tag with its pointer.
  enum Kind { Stmt, Expr, Pattern, Arg, Keyword, Alias, Handler, TypeParam, Arguments, WithItem, Case, Comp } kind;
  // The node is borrowed from the tree, which must outlive the walk.
  const void* node;
  bool in_fstring = false;  // inside a JoinedStr: literal parts print no range
};

// Walks a tree and appends one line per node to `out`. `stack` holds items still to print. `kids`
// collects the children queued while one item prints, and tree() pushes them in reverse.
// `in_fstring` is the flag of the item being printed, and e() copies it into each expression
// child.
struct Dumper {
  std::string out;
  std::vector<Item> stack;
  std::vector<Item> kids;
  bool in_fstring = false;

  // Writes the start and end offsets with a space before each, so a node spanning 4 to 9 adds " 4
  // 9".
  void range(Range r) {
    out += ' ';
    out += std::to_string(r.start);
    out += ' ';
    out += std::to_string(r.end);
  }
  // Written where the dump has no range: arguments, withitem, match_case, comprehension, and the
  // literal parts of an f-string.
  void no_range() { out += " - -"; }
  // An empty value prints nothing, so an absent optional name (no `as` name, no module) leaves no
  // "field=" behind.
  void id(const char* field, std::string_view v) {
    if (v.empty()) return;
    out += ' ';
    out += field;
    out += '=';
    out += v;
  }
  // Prints a string or bytes value as lowercase hex, two digits per byte with the high nibble
  // first. A byte 0x0A adds "0a", so newlines and any other bytes keep the dump on one line.
  void hex(std::string_view v) {
    static const char digits[] = "0123456789abcdef";
    out += " value=";
    for (unsigned char c : v) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  // Any context other than Load or Store prints as Del.
  static const char* context(ExprContext c) {
    return c == ExprContext::Load ? "Load" : c == ExprContext::Store ? "Store" : "Del";
  }

  // A null child is skipped, so an absent optional field prints no line. The child carries the
  // current f-string flag.
  void e(const python_syntax::Expr* x) { if (x) kids.push_back({Item::Expr, x, in_fstring}); }
  // Statement items take the default flag of false, so no statement prints in f-string mode.
  void s(const python_syntax::Stmt* x) { kids.push_back({Item::Stmt, x}); }
  template <class T>
  void es(const Seq<T>& v) { for (const auto* x : v) e(x); }
  void ss(const Seq<python_syntax::Stmt*>& v) { for (const auto* x : v) s(x); }
  void p(const python_syntax::Pattern* x) { if (x) kids.push_back({Item::Pattern, x}); }
  void ps(const Seq<python_syntax::Pattern*>& v) { for (const auto* x : v) p(x); }
  void tps(const Seq<python_syntax::TypeParam*>& v) { for (const auto* x : v) kids.push_back({Item::TypeParam, x}); }
  void kws(const Seq<python_syntax::Keyword*>& v) { for (const auto* x : v) kids.push_back({Item::Keyword, x}); }
  void args(const python_syntax::Arguments* a) { kids.push_back({Item::Arguments, a}); }
  void comps(const Seq<Comprehension*>& v) { for (const auto* x : v) kids.push_back({Item::Comp, x}); }

  // Writes the kind, the range and the scalar fields on one line. It then queues the children into
  // `kids` in Python's field order, which decides the order of the lines that follow.
  void stmt(const python_syntax::Stmt& st) {
    out += kind_name(st.kind);
    range(st.range);
    switch (st.kind) {
      case StmtKind::FunctionDef: case StmtKind::AsyncFunctionDef: {
        const auto& f = as<FunctionDef>(st);
        id("name", f.name);
        args(f.args);
        ss(f.body);
        es(f.decorator_list);
        e(f.returns);
        tps(f.type_params);
        break;
      }
      case StmtKind::ClassDef: {
        const auto& c = as<ClassDef>(st);
        id("name", c.name);
        es(c.bases);
        kws(c.keywords);
        ss(c.body);
        es(c.decorator_list);
        tps(c.type_params);
        break;
      }
      case StmtKind::Return: e(as<Return>(st).value); break;
      case StmtKind::Delete: es(as<Delete>(st).targets); break;
      case StmtKind::Assign: es(as<Assign>(st).targets); e(as<Assign>(st).value); break;
      case StmtKind::TypeAlias: {
        const auto& t = as<TypeAlias>(st);
        e(t.name);
        tps(t.type_params);
        e(t.value);
        break;
      }
      case StmtKind::AugAssign: e(as<AugAssign>(st).target); e(as<AugAssign>(st).value); break;
      case StmtKind::AnnAssign: {
        const auto& a = as<AnnAssign>(st);
        // The simple flag prints as a bare word, and prints nothing when false.
        out += a.simple ? " simple" : "";
        e(a.target);
        e(a.annotation);
        e(a.value);
        break;
      }
      case StmtKind::For: case StmtKind::AsyncFor: {
        const auto& f = as<For>(st);
        e(f.target);
        e(f.iter);
        ss(f.body);
        ss(f.orelse);
        break;
      }
      case StmtKind::While: e(as<While>(st).test); ss(as<While>(st).body); ss(as<While>(st).orelse); break;
      case StmtKind::If: e(as<If>(st).test); ss(as<If>(st).body); ss(as<If>(st).orelse); break;
      case StmtKind::With: case StmtKind::AsyncWith:
        for (const auto* item : as<With>(st).items) kids.push_back({Item::WithItem, item});
        ss(as<With>(st).body);
        break;
      case StmtKind::Match:
        e(as<Match>(st).subject);
        for (const auto* c : as<Match>(st).cases) kids.push_back({Item::Case, c});
        break;
      case StmtKind::Raise: e(as<Raise>(st).exc); e(as<Raise>(st).cause); break;
      case StmtKind::Try: case StmtKind::TryStar: {
        const auto& t = as<Try>(st);
        ss(t.body);
        for (const auto* h : t.handlers) kids.push_back({Item::Handler, h});
        ss(t.orelse);
        ss(t.finalbody);
        break;
      }
      case StmtKind::Assert: e(as<Assert>(st).test); e(as<Assert>(st).msg); break;
      case StmtKind::Import:
        for (const auto* a : as<Import>(st).names) kids.push_back({Item::Alias, a});
        break;
      case StmtKind::ImportFrom: {
        const auto& i = as<ImportFrom>(st);
        id("module", i.module);
        // The relative-import level is printed even when it is 0, unlike the module name, which
        // id() drops when empty.
        out += " level=" + std::to_string(i.level);
        for (const auto* a : i.names) kids.push_back({Item::Alias, a});
        break;
      }
      case StmtKind::Global: case StmtKind::Nonlocal:
        // Global and Nonlocal share one layout, and each name prints as its own "names=" field.
        for (auto n : as<Global>(st).names) id("names", n);
        break;
      case StmtKind::Expr: e(as<ExprStmt>(st).value); break;
      case StmtKind::Pass: case StmtKind::Break: case StmtKind::Continue: break;
    }
  }

  // Inside a JoinedStr, a Constant, a nested JoinedStr or a FormattedValue prints " - -" in place
  // of its range. Every other expression prints its range as usual.
  void expr(const python_syntax::Expr& x) {
    out += kind_name(x.kind);
    bool literal_part = in_fstring && (x.kind == ExprKind::Constant || x.kind == ExprKind::JoinedStr ||
                                       x.kind == ExprKind::FormattedValue);
    if (literal_part) {
      no_range();
    } else {
      range(x.range);
    }
    // The flag is set after the JoinedStr prints its own range. e() then hands it to the values,
    // so those print as literal parts.
    if (x.kind == ExprKind::JoinedStr) in_fstring = true;
    switch (x.kind) {
      case ExprKind::BoolOp: es(as<BoolOp>(x).values); break;
      case ExprKind::NamedExpr: e(as<NamedExpr>(x).target); e(as<NamedExpr>(x).value); break;
      case ExprKind::BinOp: e(as<BinOp>(x).left); e(as<BinOp>(x).right); break;
      case ExprKind::UnaryOp: e(as<UnaryOp>(x).operand); break;
      case ExprKind::Lambda: args(as<Lambda>(x).args); e(as<Lambda>(x).body); break;
      case ExprKind::IfExp: e(as<IfExp>(x).test); e(as<IfExp>(x).body); e(as<IfExp>(x).orelse); break;
      case ExprKind::Dict: es(as<Dict>(x).keys); es(as<Dict>(x).values); break;
      case ExprKind::Set: es(as<Set>(x).elts); break;
      case ExprKind::ListComp: case ExprKind::SetComp: case ExprKind::GeneratorExp:
        e(as<ListComp>(x).elt);
        comps(as<ListComp>(x).generators);
        break;
      case ExprKind::DictComp:
        e(as<DictComp>(x).key);
        e(as<DictComp>(x).value);
        comps(as<DictComp>(x).generators);
        break;
      case ExprKind::Await: case ExprKind::Yield: case ExprKind::YieldFrom: e(as<Await>(x).value); break;
      case ExprKind::Compare: e(as<Compare>(x).left); es(as<Compare>(x).comparators); break;
      case ExprKind::Call: {
        const auto& c = as<Call>(x);
        e(c.func);
        es(c.args);
        kws(c.keywords);
        break;
      }
      case ExprKind::FormattedValue: {
        const auto& f = as<FormattedValue>(x);
        out += " conversion=" + std::to_string(f.conversion);
        // The replacement field's expression has real ranges, so the flag is off while that
        // expression is queued. It is set again for the format spec, which prints as a literal
        // part.
        in_fstring = false;
        e(f.value);
        in_fstring = true;
        e(f.format_spec);
        break;
      }
      case ExprKind::JoinedStr: es(as<JoinedStr>(x).values); break;
      case ExprKind::Constant: {
        const auto& c = as<Constant>(x);
        // Indexed by the numeric value of ConstantKind, so this order must follow the order of
        // that enum.
        static const char* names[] = {"None", "True", "False", "Ellipsis", "int", "float", "complex", "str", "bytes"};
        out += ' ';
        out += names[int(c.value_kind)];
        if (c.value_kind == ConstantKind::Str || c.value_kind == ConstantKind::Bytes) hex(c.value);
        // Marks a string written with the u prefix.
        if (c.u_prefix) out += " u";
        break;
      }
      case ExprKind::Attribute:
        id("attr", as<Attribute>(x).attr);
        out += ' ';
        out += context(as<Attribute>(x).ctx);
        e(as<Attribute>(x).value);
        break;
      case ExprKind::Subscript:
        out += ' ';
        out += context(as<Subscript>(x).ctx);
        e(as<Subscript>(x).value);
        e(as<Subscript>(x).slice);
        break;
      case ExprKind::Starred:
        out += ' ';
        out += context(as<Starred>(x).ctx);
        e(as<Starred>(x).value);
        break;
      case ExprKind::Name:
        id("id", as<Name>(x).id);
        out += ' ';
        out += context(as<Name>(x).ctx);
        break;
      case ExprKind::List: case ExprKind::Tuple:
        out += ' ';
        out += context(as<List>(x).ctx);
        es(as<List>(x).elts);
        break;
      case ExprKind::Slice: e(as<Slice>(x).lower); e(as<Slice>(x).upper); e(as<Slice>(x).step); break;
    }
  }

  void pattern(const python_syntax::Pattern& x) {
    out += kind_name(x.kind);
    range(x.range);
    switch (x.kind) {
      case PatternKind::MatchValue: e(as<MatchValue>(x).value); break;
      case PatternKind::MatchSingleton: break;  // Python holds the value itself, not a node
      case PatternKind::MatchSequence: case PatternKind::MatchOr: ps(as<MatchSequence>(x).patterns); break;
      case PatternKind::MatchMapping:
        es(as<MatchMapping>(x).keys);
        ps(as<MatchMapping>(x).patterns);
        id("rest", as<MatchMapping>(x).rest);
        break;
      case PatternKind::MatchClass: {
        const auto& c = as<MatchClass>(x);
        e(c.cls);
        ps(c.patterns);
        // Each keyword attribute name prints as its own field, and its patterns follow as child
        // lines.
        for (auto n : c.kwd_attrs) id("kwd_attrs", n);
        ps(c.kwd_patterns);
        break;
      }
      case PatternKind::MatchStar: case PatternKind::MatchAs:
        p(as<MatchAs>(x).pattern);
        id("name", as<MatchAs>(x).name);
        break;
    }
  }

  // Prints one item as a single line ending in a newline. Any children it queues in `kids` become
  // the next lines.
  void item(const Item& it) {
    switch (it.kind) {
      case Item::Stmt: stmt(*static_cast<const python_syntax::Stmt*>(it.node)); break;
      case Item::Expr: expr(*static_cast<const python_syntax::Expr*>(it.node)); break;
      case Item::Pattern: pattern(*static_cast<const python_syntax::Pattern*>(it.node)); break;
      case Item::Arg: {
        const auto& a = *static_cast<const python_syntax::Arg*>(it.node);
        out += "arg";
        range(a.range);
        id("arg", a.arg);
        e(a.annotation);
        break;
      }
      case Item::Keyword: {
        const auto& k = *static_cast<const python_syntax::Keyword*>(it.node);
        out += "keyword";
        range(k.range);
        id("arg", k.arg);
        e(k.value);
        break;
      }
      case Item::Alias: {
        const auto& a = *static_cast<const python_syntax::Alias*>(it.node);
        out += "alias";
        range(a.range);
        id("name", a.name);
        id("asname", a.asname);
        break;
      }
      case Item::Handler: {
        const auto& h = *static_cast<const ExceptHandler*>(it.node);
        out += "ExceptHandler";
        range(h.range);
        id("name", h.name);
        e(h.type);
        ss(h.body);
        break;
      }
      case Item::TypeParam: {
        const auto& t = *static_cast<const python_syntax::TypeParam*>(it.node);
        out += kind_name(t.kind);
        range(t.range);
        id("name", t.name);
        e(t.bound);
        e(t.default_value);
        break;
      }
      case Item::Arguments: {
        const auto& a = *static_cast<const python_syntax::Arguments*>(it.node);
        out += "arguments";
        no_range();
        // A null vararg or kwarg is skipped. The pushes follow Python's field order: posonlyargs,
        // args, vararg, kwonlyargs, kw_defaults, kwarg, defaults.
        auto arg = [&](const python_syntax::Arg* x) { if (x) kids.push_back({Item::Arg, x}); };
        for (const auto* x : a.posonlyargs) arg(x);
        for (const auto* x : a.args) arg(x);
        arg(a.vararg);
        for (const auto* x : a.kwonlyargs) arg(x);
        es(a.kw_defaults);
        arg(a.kwarg);
        es(a.defaults);
        break;
      }
      case Item::WithItem: {
        const auto& w = *static_cast<const python_syntax::WithItem*>(it.node);
        out += "withitem";
        no_range();
        e(w.context_expr);
        e(w.optional_vars);
        break;
      }
      case Item::Case: {
        const auto& c = *static_cast<const MatchCase*>(it.node);
        out += "match_case";
        no_range();
        p(c.pattern);
        e(c.guard);
        ss(c.body);
        break;
      }
      case Item::Comp: {
        const auto& c = *static_cast<const Comprehension*>(it.node);
        out += "comprehension";
        no_range();
        out += c.is_async ? " async" : "";
        e(c.target);
        e(c.iter);
        es(c.ifs);
        break;
      }
    }
    out += '\n';
  }

  // Pre-order, children in the order of Python's fields; iterative.
  void tree(const Tree& t) {
    // The module body is pushed in reverse, so the first statement is on top and prints first.
    for (size_t i = t.body().size(); i-- > 0;) stack.push_back({Item::Stmt, t.body()[i]});
    while (!stack.empty()) {
      // Copied before pop_back, since the pop and later pushes would invalidate a reference into
      // the vector.
      Item it = stack.back();
      stack.pop_back();
      kids.clear();
      // Restores the flag this item was pushed with, so the state left by the previous item cannot
      // carry over.
      in_fstring = it.in_fstring;
      item(it);
      // Reversed again so the first child pops next. For `x = 1` the Assign line is followed by
      // the Name line and then the Constant line.
      for (size_t i = kids.size(); i-- > 0;) stack.push_back(kids[i]);
    }
  }
};

// The files named after the mode, or on standard input (one a line) for "-".
std::vector<std::string> file_arguments(int argc, char** argv) {
  // Every argument after argv[1], which is the mode.
  std::vector<std::string> paths(argv + 2, argv + argc);
  // Standard input is read only when "-" is the sole argument. A "-" among other names is treated
  // as a file name.
  if (paths.size() == 1 && paths[0] == "-") {
    paths.clear();
    char line[4096];
    while (std::fgets(line, sizeof line, stdin)) {
      std::string p = line;
      while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
      if (!p.empty()) paths.push_back(p);
    }
  }
  return paths;
}

// Each file prints a "== path" header, then either its tree or a single ERROR line. The return is
// 0 even when files fail, so failures show only in the output.
int dump(int argc, char** argv) {
  for (const std::string& path : file_arguments(argc, argv)) {
    auto text = files::read_file(path);
    std::string out = "== " + path + "\n";
    if (!text.ok()) {
      out += "ERROR unreadable\n";
    } else {
      auto tree = python_parser::parse_module(*text);
      if (!tree.ok()) {
        out += "ERROR " + tree.error().message() + "\n";
      } else {
        Dumper d;
        d.tree(*tree);
        out += d.out;
      }
    }
    // Written with an explicit size, so the bytes of the path and the message go out unchanged.
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no arguments the mode is empty, and the usage message follows.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "dump") return dump(argc, argv);
  std::fprintf(stderr, "usage: python_parse_tool dump FILE...\n");
  // Exit status 2 signals a usage error, apart from the 0 that dump returns.
  return 2;
}
