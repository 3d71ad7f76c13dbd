// The parts of a Python syntax tree's statements and expressions, in the
// order the analyses walk them, handed to visitors: one place that knows
// which fields of each kind hold expressions and statement lists.
#pragma once

#include "python/python_syntax.hpp"

namespace python_tree_parts {

namespace pa = python_syntax;

// The default values of the positional-only, ordinary and keyword-only
// parameters, in that order.
template <class Visit>
void for_defaults(const pa::Arguments* args, Visit visit) {
  // A null argument list visits nothing.
  if (args == nullptr) return;
  for (const pa::Expr* d : args->defaults) visit(d);
  // kw_defaults has a null entry for each keyword-only parameter without a default, and those are
  // skipped. Entries of defaults are passed on without a null check.
  for (const pa::Expr* d : args->kw_defaults) {
    if (d != nullptr) visit(d);
  }
}

// The parts of a statement in the order of the walks: its expressions, the
// statement lists it holds and its exception handlers, each handed to its
// visitor. A match case's guard counts only with_guards.
template <class Expr, class Body, class Handler>
void statement_parts(const pa::Stmt& s, bool with_guards, Expr&& expr_visit, Body&& body, Handler&& handler) {
  // The wrapper drops absent optional children, such as a bare return's value, so expr_visit only
  // receives non-null expressions.
  const auto expr = [&](const pa::Expr* e) {
    if (e != nullptr) expr_visit(e);
  };
  switch (s.kind) {
    // Decorators come first, then parameter defaults. Annotations are not visited. The function
    // body goes to body as one list, so the visitor decides whether to enter the nested scope.
    case pa::StmtKind::FunctionDef:
    case pa::StmtKind::AsyncFunctionDef: {
      const auto& f = pa::as<pa::FunctionDef>(s);
      for (const pa::Expr* d : f.decorator_list) expr(d);
      for_defaults(f.args, expr);
      body(f.body);
      break;
    }
    case pa::StmtKind::ClassDef: {
      const auto& c = pa::as<pa::ClassDef>(s);
      for (const pa::Expr* d : c.decorator_list) expr(d);
      for (const pa::Expr* b : c.bases) expr(b);
      // Only the value of each class keyword (for example metaclass=...) is an expression; the
      // keyword itself must be non-null.
      for (const pa::Keyword* k : c.keywords) expr(k->value);
      body(c.body);
      break;
    }
    case pa::StmtKind::Return: expr(pa::as<pa::Return>(s).value); break;
    case pa::StmtKind::Delete:
      for (const pa::Expr* t : pa::as<pa::Delete>(s).targets) expr(t);
      break;
    case pa::StmtKind::Assign: {
      const auto& a = pa::as<pa::Assign>(s);
      for (const pa::Expr* t : a.targets) expr(t);
      expr(a.value);
      break;
    }
    case pa::StmtKind::AugAssign: {
      const auto& a = pa::as<pa::AugAssign>(s);
      expr(a.target);
      expr(a.value);
      break;
    }
    case pa::StmtKind::AnnAssign: {
      const auto& a = pa::as<pa::AnnAssign>(s);
      expr(a.target);
      expr(a.annotation);
      expr(a.value);
      break;
    }
    // The target is visited before the iterable, and the else list is handed over after the loop
    // body.
    case pa::StmtKind::For:
    case pa::StmtKind::AsyncFor: {
      const auto& f = pa::as<pa::For>(s);
      expr(f.target);
      expr(f.iter);
      body(f.body);
      body(f.orelse);
      break;
    }
    case pa::StmtKind::While: {
      const auto& w = pa::as<pa::While>(s);
      expr(w.test);
      body(w.body);
      body(w.orelse);
      break;
    }
    case pa::StmtKind::If: {
      const auto& i = pa::as<pa::If>(s);
      expr(i.test);
      body(i.body);
      body(i.orelse);
      break;
    }
    case pa::StmtKind::With:
    case pa::StmtKind::AsyncWith: {
      const auto& w = pa::as<pa::With>(s);
      for (const pa::WithItem* it : w.items) {
        expr(it->context_expr);
        // optional_vars is null when the item has no "as" clause, and expr then skips it.
        expr(it->optional_vars);
      }
      body(w.body);
      break;
    }
    // Patterns are never visited. Each guard is visited only when with_guards is set, and it comes
    // before its case's body.
    case pa::StmtKind::Match: {
      const auto& m = pa::as<pa::Match>(s);
      expr(m.subject);
      for (const pa::MatchCase* c : m.cases) {
        if (with_guards) expr(c->guard);
        body(c->body);
      }
      break;
    }
    case pa::StmtKind::Raise: {
      const auto& r = pa::as<pa::Raise>(s);
      expr(r.exc);
      expr(r.cause);
      break;
    }
    // Handlers go to their own visitor between the try body and the else and finally lists, in the
    // order they appear in the source.
    case pa::StmtKind::Try:
    case pa::StmtKind::TryStar: {
      const auto& t = pa::as<pa::Try>(s);
      body(t.body);
      for (const pa::ExceptHandler* h : t.handlers) handler(h);
      body(t.orelse);
      body(t.finalbody);
      break;
    }
    case pa::StmtKind::Assert: {
      const auto& a = pa::as<pa::Assert>(s);
      expr(a.test);
      expr(a.msg);
      break;
    }
    case pa::StmtKind::Expr: expr(pa::as<pa::ExprStmt>(s).value); break;
    default: break;  // TypeAlias, Import, ImportFrom, Global, Nonlocal, Pass, Break, Continue
  }
}

// Visits the loop target, the iterable and each "if" condition, in that order. It takes the
// visitor by reference and receives the null-skipping wrapper.
template <class Visit>
void comprehension_children(const pa::Comprehension& c, Visit& visit) {
  visit(c.target);
  visit(c.iter);
  for (const pa::Expr* e : c.ifs) visit(e);
}

// The children of an expression, in the order of the walks.
template <class Visit>
void expr_children(const pa::Expr& e, Visit&& visit) {
  // The same null-skipping wrapper as in statement_parts, so visit never receives null.
  const auto expr = [&](const pa::Expr* x) {
    if (x != nullptr) visit(x);
  };
  switch (e.kind) {
    case pa::ExprKind::BoolOp:
      for (const pa::Expr* v : pa::as<pa::BoolOp>(e).values) expr(v);
      break;
    case pa::ExprKind::NamedExpr: {
      const auto& n = pa::as<pa::NamedExpr>(e);
      expr(n.target);
      expr(n.value);
      break;
    }
    case pa::ExprKind::BinOp: {
      const auto& b = pa::as<pa::BinOp>(e);
      expr(b.left);
      expr(b.right);
      break;
    }
    case pa::ExprKind::UnaryOp: expr(pa::as<pa::UnaryOp>(e).operand); break;
    case pa::ExprKind::Await:
    case pa::ExprKind::Yield:
    // All three kinds are read through the Await shape as one optional value, and a bare yield
    // leaves it null.
    case pa::ExprKind::YieldFrom: expr(pa::as<pa::Await>(e).value); break;
    case pa::ExprKind::FormattedValue: expr(pa::as<pa::FormattedValue>(e).value); break;
    case pa::ExprKind::Starred: expr(pa::as<pa::Starred>(e).value); break;
    case pa::ExprKind::Lambda: expr(pa::as<pa::Lambda>(e).body); break;
    case pa::ExprKind::IfExp: {
      const auto& i = pa::as<pa::IfExp>(e);
      expr(i.test);
      expr(i.body);
      expr(i.orelse);
      break;
    }
    case pa::ExprKind::Dict: {
      const auto& d = pa::as<pa::Dict>(e);
      // Every key is visited before any value, so the order is keys then values rather than pairs.
      // For {"a": x, **y}, the walk visits "a", then x, then y.
      for (const pa::Expr* k : d.keys) expr(k);  // a "**" entry has no key
      for (const pa::Expr* v : d.values) expr(v);
      break;
    }
    case pa::ExprKind::Set:
    case pa::ExprKind::List:
    case pa::ExprKind::Tuple:
      // Set, List and Tuple are all read through the List shape.
      for (const pa::Expr* x : pa::as<pa::List>(e).elts) expr(x);
      break;
    case pa::ExprKind::JoinedStr:
      // An f-string's values are its literal pieces and its FormattedValue parts, in source order.
      for (const pa::Expr* x : pa::as<pa::JoinedStr>(e).values) expr(x);
      break;
    case pa::ExprKind::ListComp:
    case pa::ExprKind::SetComp:
    case pa::ExprKind::GeneratorExp: {
      const auto& c = pa::as<pa::ListComp>(e);
      // The element comes first, then each generator's children, which follows the text order and
      // not Python's evaluation order.
      expr(c.elt);
      for (const pa::Comprehension* g : c.generators) comprehension_children(*g, expr);
      break;
    }
    case pa::ExprKind::DictComp: {
      const auto& c = pa::as<pa::DictComp>(e);
      expr(c.key);
      expr(c.value);
      for (const pa::Comprehension* g : c.generators) comprehension_children(*g, expr);
      break;
    }
    case pa::ExprKind::Compare: {
      const auto& c = pa::as<pa::Compare>(e);
      expr(c.left);
      for (const pa::Expr* x : c.comparators) expr(x);
      break;
    }
    case pa::ExprKind::Call: {
      const auto& c = pa::as<pa::Call>(e);
      expr(c.func);
      for (const pa::Expr* a : c.args) expr(a);
      // The callee comes first, then positional arguments (starred ones included), then keyword
      // values. Keyword names are never visited.
      for (const pa::Keyword* k : c.keywords) expr(k->value);
      break;
    }
    // The attribute name is a string and not an expression, so only the object is visited.
    case pa::ExprKind::Attribute: expr(pa::as<pa::Attribute>(e).value); break;
    case pa::ExprKind::Subscript: {
      const auto& s = pa::as<pa::Subscript>(e);
      expr(s.value);
      expr(s.slice);
      break;
    }
    case pa::ExprKind::Slice: {
      const auto& s = pa::as<pa::Slice>(e);
      expr(s.lower);
      expr(s.upper);
      expr(s.step);
      break;
    }
    default: break;  // Constant, Name
  }
}

}  // namespace python_tree_parts
