// The statement rules of the Python parser: simple statements (assignments,
// imports, the keywords), blocks, and the compound statements other than
// match (python_parser_patterns.cpp), with function parameters.
#include <string>
#include <vector>

#include "python/python_operators.hpp"
#include "python/python_parser_rules.hpp"

namespace python_parser {

using namespace python_syntax;
using python_operators::augmented_operator;
using python_operators::expression_name;
using python_operators::starts_expression;

// A stray Indent is reported as an unexpected indent; the case then reaches default and continues
// to the simple-statement path. A bare `async` goes to simple statements unless def, with or for
// follows it. A name spelled `match` is tried as a match statement first, and when match_statement
// yields no statement (as with `match = 1`), the line is read as simple statements instead.
void Parser::statement() {
  switch (type()) {
    case Tok::Def: case Tok::At: case Tok::If: case Tok::Class: case Tok::With: case Tok::For:
    case Tok::Try: case Tok::While:
      push(compound_statement());
      return;
    case Tok::Async:
      if (peek() == Tok::Def || peek() == Tok::With || peek() == Tok::For) {
        push(compound_statement());
        return;
      }
      break;
    case Tok::Name:
      if (is_soft("match")) {
        if (Stmt* m = match_statement()) {
          push(m);
          return;
        }
      }
      break;
    case Tok::Indent:
      fail_at(tok().start, "unexpected indent");
    default:
      break;
  }
  simple_statements();
}

// Each statement read here is pushed onto the parse stack, so a caller's mark()/finish() collects
// them. The closing Newline is consumed. A trailing ';' before the newline is accepted, so `a; b;`
// gives two statements.
void Parser::simple_statements() {
  for (;;) {
    push(simple_statement());
    if (!accept(Tok::Semi)) break;
    if (type() == Tok::Newline) break;
  }
  // stack_.back() is the statement pushed in the loop above; it is checked for the Python 2 `print
  // x` form before the generic error is reported.
  if (type() != Tok::Newline) {
    legacy_statement(*static_cast<Stmt*>(stack_.back()));
    fail_expected("expected end of statement");
  }
  advance();
}

// `print x` and `exec code` of Python 2 get a message of their own.
void Parser::legacy_statement(const Stmt& s) {
  // Only an expression statement that is a bare Name, stopped by a token that could start another
  // expression, qualifies. For `print x`, `print` is parsed as the statement and `x` is the
  // current token.
  if (s.kind != StmtKind::Expr || !starts_expression(type())) return;
  const Expr& e = *as<ExprStmt>(s).value;
  if (e.kind != ExprKind::Name) return;
  std::string_view id = as<Name>(e).id;
  if (id == "print" || id == "exec") {
    fail_at(tok().start, "Missing parentheses in call to '" + std::string(id) + "'. Did you mean " +
                             std::string(id) + "(...)?");
  }
}

Stmt* Parser::simple_statement() {
  // s is the start offset of the statement's first token. The nodes built below take their range
  // from it.
  uint32_t s = tok().start;
  switch (type()) {
    case Tok::Return: {
      advance();
      // The node is made before its value is parsed, so its range is set again by range_from(s)
      // once the value has been consumed.
      auto* r = node<Return>(StmtKind::Return, s);
      // The value is optional, and a leading star is allowed, as in `return *a, b`.
      if (starts_expression(type()) || type() == Tok::Star) r->value = star_expressions();
      r->range = range_from(s);
      return r;
    }
    case Tok::Import: return import_name();
    case Tok::From: return import_from();
    case Tok::Raise: {
      advance();
      auto* r = node<Raise>(StmtKind::Raise, s);
      if (starts_expression(type())) {
        r->exc = expression();
        // A `from` cause is only looked for after an exception expression.
        if (accept(Tok::From)) r->cause = expression();
      }
      r->range = range_from(s);
      return r;
    }
    case Tok::Pass: advance(); return node<Simple>(StmtKind::Pass, s);
    case Tok::Break: advance(); return node<Simple>(StmtKind::Break, s);
    case Tok::Continue: advance(); return node<Simple>(StmtKind::Continue, s);
    case Tok::Del: return del_statement();
    case Tok::Assert: {
      advance();
      Expr* test = expression();
      // The message is parsed only when a comma follows the test, as in `assert x, "msg"`.
      Expr* msg = accept(Tok::Comma) ? expression() : nullptr;
      auto* a = node<Assert>(StmtKind::Assert, s);
      a->test = test;
      a->msg = msg;
      return a;
    }
    case Tok::Global: case Tok::Nonlocal: {
      StmtKind kind = type() == Tok::Global ? StmtKind::Global : StmtKind::Nonlocal;
      advance();
      // names_ serves as a scratch stack; m marks where this statement's names begin, and
      // finish_values collects the names pushed since then.
      size_t m = names_.size();
      do {
        names_.push_back(name());
      } while (accept(Tok::Comma));
      auto* g = node<Global>(kind, s);
      g->names = finish_values(names_, m);
      return g;
    }
    case Tok::Name:
      // `type` is a soft keyword. It starts an alias only when another Name follows, so `type = 3`
      // and `type(x)` stay expression statements.
      if (is_soft("type") && peek() == Tok::Name) return type_alias();
      break;
    default:
      break;
  }
  return expression_statement();
}

Expr* Parser::yield_or_star_expressions() {
  return type() == Tok::Yield ? yield_expression() : star_expressions();
}

Stmt* Parser::expression_statement() {
  uint32_t s = tok().start;
  // This is recorded before parsing because a parenthesised target such as `(x): int` still yields
  // a Name but must not be flagged as simple.
  bool starts_with_name = type() == Tok::Name;
  Expr* first = yield_or_star_expressions();
  Operator op;
  if (type() == Tok::Equal) {
    size_t m = mark();
    Expr* value = first;
    // Each target is switched to Store and pushed, and the last expression is the value. For `a =
    // b = 1`: a is pushed, then b is pushed, so targets is [a, b] and the value is 1.
    while (accept(Tok::Equal)) {
      set_context(value, ExprContext::Store, true);
      push(value);
      value = yield_or_star_expressions();
    }
    auto* a = node<Assign>(StmtKind::Assign, s);
    a->targets = finish<Expr*>(m);
    a->value = value;
    return a;
  }
  // augmented_operator fills op through its out parameter. Only Name, Attribute and Subscript
  // targets are allowed, so `(a, b) += 1` is rejected with the expression's kind in the message.
  if (augmented_operator(type(), op)) {
    if (first->kind != ExprKind::Name && first->kind != ExprKind::Attribute &&
        first->kind != ExprKind::Subscript) {
      fail_at(first->range.start, "'" + std::string(expression_name(*first)) +
                                    "' is an illegal expression for augmented assignment");
    }
    set_context(first, ExprContext::Store, false);
    // The operator token is consumed only after the target has been validated, so the error points
    // at the target.
    advance();
    Expr* value = yield_or_star_expressions();
    auto* a = node<AugAssign>(StmtKind::AugAssign, s);
    a->target = first;
    a->op = op;
    a->value = value;
    return a;
  }
  if (type() == Tok::Colon) {
    // Tuples and lists get their own message before the general target check below.
    if (first->kind == ExprKind::Tuple || first->kind == ExprKind::List) {
      fail_at(first->range.start, "only single target (not " +
                                    std::string(expression_name(*first)) + ") can be annotated");
    }
    if (first->kind != ExprKind::Name && first->kind != ExprKind::Attribute &&
        first->kind != ExprKind::Subscript) {
      fail_at(first->range.start, "illegal target for annotation");
    }
    set_context(first, ExprContext::Store, false);
    advance();
    Expr* annotation = expression();
    Expr* value = nullptr;
    if (accept(Tok::Equal)) value = yield_or_star_expressions();
    auto* a = node<AnnAssign>(StmtKind::AnnAssign, s);
    a->target = first;
    a->annotation = annotation;
    a->value = value;
    // This is true for `x: int` and false for `(x): int` or `a.b: int`.
    a->simple = starts_with_name && first->kind == ExprKind::Name;
    return a;
  }
  // With no `=`, augmented operator or `:`, the line is a plain expression statement.
  auto* e = node<ExprStmt>(StmtKind::Expr, s);
  e->value = first;
  return e;
}

// This handles `type X[T] = list[T]`. The type parameters are optional and are read only when '['
// follows the name.
Stmt* Parser::type_alias() {
  uint32_t s = tok().start;
  advance();  // 'type'
  Expr* n = name_expr(ExprContext::Store);
  Seq<TypeParam*> params = type() == Tok::LSqb ? type_params() : Seq<TypeParam*>();
  expect(Tok::Equal);
  Expr* value = expression();
  auto* t = node<TypeAlias>(StmtKind::TypeAlias, s);
  t->name = n;
  t->type_params = params;
  t->value = value;
  return t;
}

Stmt* Parser::del_statement() {
  uint32_t s = tok().start;
  advance();
  size_t m = mark();
  // The loop stops at ';' or a newline, so a trailing comma is accepted, as in `del a,`. Each
  // target is switched to Del context.
  do {
    if (type() == Tok::Semi || type() == Tok::Newline) break;
    Expr* target = star_expression();
    set_context(target, ExprContext::Del, false);
    push(target);
  } while (accept(Tok::Comma));
  // An empty target list, as in `del` alone, fails here. So does any target followed by something
  // other than ';' or a newline.
  if (mark() == m) fail_here();
  if (type() != Tok::Semi && type() != Tok::Newline) fail_here();
  auto* d = node<Delete>(StmtKind::Delete, s);
  d->targets = finish<Expr*>(m);
  return d;
}

// A dotted name as one string: a view of the source when written without
// blanks, else joined in the arena.
std::string_view Parser::dotted_name() {
  // The piece is taken from identifier(), and non-ASCII pieces are never read back from the raw
  // source view.
  const Token& first = expect(Tok::Name);
  std::string_view result = identifier(first);
  bool contiguous = !(first.flags & python_tokenizer::kNonAscii);
  uint32_t begin = first.start;
  uint32_t end = first.end;
  size_t m = names_.size();
  names_.push_back(result);
  // Only a Dot directly followed by a Name continues the name. toks_[p_ + 1] is that name token.
  // contiguous stays true only while the dot starts where the previous piece ended and the name
  // starts where the dot ended.
  while (type() == Tok::Dot && peek() == Tok::Name) {
    contiguous = contiguous && tok().start == end && toks_[p_ + 1].start == tok().end &&
                 !(toks_[p_ + 1].flags & python_tokenizer::kNonAscii);
    advance();
    const Token& part = tok();
    advance();
    names_.push_back(identifier(part));
    end = part.end;
  }
  // Every return path truncates names_ back to m, so the scratch stack is left as it was found.
  if (names_.size() - m == 1) {
    names_.resize(m);
    return result;
  }
  if (contiguous) {
    names_.resize(m);
    // For `a.b.c` written without blanks this returns a view of the source. `a . b` falls to the
    // joined copy below.
    return src_.substr(begin, end - begin);
  }
  std::string joined;
  for (size_t i = m; i < names_.size(); ++i) {
    if (i > m) joined += '.';
    joined += names_[i];
  }
  names_.resize(m);
  return arena_.copy(joined);
}

// dotted selects `import a.b as c` names, while from-import names are single identifiers. asname
// stays an empty view when there is no `as`.
Alias* Parser::alias(bool dotted) {
  uint32_t s = tok().start;
  std::string_view n = dotted ? dotted_name() : name();
  std::string_view as;
  if (accept(Tok::As)) as = name();
  auto* a = arena_.make<Alias>();
  a->range = range_from(s);
  a->name = n;
  a->asname = as;
  return a;
}

Stmt* Parser::import_name() {
  uint32_t s = tok().start;
  advance();
  size_t m = mark();
  do {
    push(alias(true));
  } while (accept(Tok::Comma));
  auto* i = node<Import>(StmtKind::Import, s);
  i->names = finish<Alias*>(m);
  return i;
}

Stmt* Parser::import_from() {
  uint32_t s = tok().start;
  advance();
  // Each '.' adds one to level and a `...` token adds three, so `from .... import x` (an ellipsis
  // then a dot) gives level 4.
  uint32_t level = 0;
  for (;;) {
    if (accept(Tok::Dot)) {
      level += 1;
    } else if (accept(Tok::Ellipsis)) {
      level += 3;
    } else {
      break;
    }
  }
  std::string_view module;
  // The module name may be left out only for a relative import, as in `from . import x`.
  if (type() == Tok::Name) {
    module = dotted_name();
  } else if (level == 0) {
    fail_expected("expected a module name");
  }
  expect(Tok::Import);
  size_t m = mark();
  if (type() == Tok::Star) {
    uint32_t star = tok().start;
    advance();
    auto* a = arena_.make<Alias>();
    a->range = range_from(star);
    // A star import is represented as one alias named "*".
    a->name = "*";
    push(a);
  } else if (accept(Tok::LPar)) {
    do {
      // A trailing comma is allowed inside the parentheses. The break needs at least one alias
      // already pushed, so `from a import ()` still tries to read an alias and fails.
      if (type() == Tok::RPar && mark() > m) break;
      push(alias(false));
    } while (accept(Tok::Comma));
    expect(Tok::RPar);
  } else {
    for (;;) {
      push(alias(false));
      if (!accept(Tok::Comma)) break;
      if (type() == Tok::Newline || type() == Tok::Semi) {
        // prev_end_ - 1 is the last character of the comma just consumed, so the error points at
        // the comma.
        fail_at(prev_end_ - 1, "trailing comma not allowed without surrounding parentheses");
      }
    }
  }
  auto* i = node<ImportFrom>(StmtKind::ImportFrom, s);
  i->module = module;
  i->names = finish<Alias*>(m);
  i->level = level;
  return i;
}

Stmt* Parser::compound_statement() {
  switch (type()) {
    case Tok::At: return decorated();
    case Tok::Def: return function_def({}, false);
    case Tok::Class: return class_def({});
    case Tok::If: return if_statement();
    case Tok::While: return while_statement();
    case Tok::For: return for_statement(false);
    case Tok::With: return with_statement(false);
    case Tok::Try: return try_statement();
    // statement() only sends `async` here when def, with or for follows it, so anything other than
    // def or with is taken as for.
    case Tok::Async:
      if (peek() == Tok::Def) return function_def({}, true);
      if (peek() == Tok::With) return with_statement(true);
      return for_statement(true);
    default: fail_here();
  }
}

Stmt* Parser::decorated() {
  size_t m = mark();
  // Each decorator must end its own line. The decorators are collected before the def or class
  // they apply to.
  while (accept(Tok::At)) {
    push(named_expression());
    expect(Tok::Newline);
  }
  Seq<Expr*> decorators = finish<Expr*>(m);
  if (type() == Tok::Def) return function_def(decorators, false);
  if (type() == Tok::Async && peek() == Tok::Def) return function_def(decorators, true);
  if (type() == Tok::Class) return class_def(decorators);
  fail_expected("expected 'def' or 'class' after decorators");
}

// A block, and the end of its last statement.
Seq<Stmt*> Parser::block(uint32_t& end) {
  // Either an indented suite follows the newline, with statements read up to the Dedent and the
  // Dedent then consumed, or simple statements follow on the same line, as in `if x: a; b`.
  Depth depth(*this);
  expect(Tok::Colon);
  size_t m = mark();
  if (accept(Tok::Newline)) {
    expect_indent();
    while (type() != Tok::Dedent) statement();
    advance();
  } else {
    simple_statements();
  }
  Seq<Stmt*> body = finish<Stmt*>(m);
  // end is taken from the last statement of the body. Callers use it as the end of the enclosing
  // compound statement's range.
  end = body.back()->range.end;
  return body;
}

Stmt* Parser::function_def(Seq<Expr*> decorators, bool is_async) {
  // s is taken before `async` is consumed, so an async def's range starts at `async`.
  uint32_t s = tok().start;
  if (is_async) advance();
  expect(Tok::Def);
  std::string_view n = name();
  Seq<TypeParam*> tparams = type() == Tok::LSqb ? type_params() : Seq<TypeParam*>();
  expect(Tok::LPar);
  // The parameter list runs to ')', and annotations are allowed.
  Arguments* args = parameters(Tok::RPar, true);
  expect(Tok::RPar);
  Expr* returns = accept(Tok::RArrow) ? expression() : nullptr;
  uint32_t end = 0;
  Seq<Stmt*> body = block(end);
  auto* f = node<FunctionDef>(is_async ? StmtKind::AsyncFunctionDef : StmtKind::FunctionDef, s);
  // The range end is set from the block's last statement, after the node is made.
  f->range.end = end;
  f->name = n;
  f->args = args;
  f->body = body;
  f->decorator_list = decorators;
  f->returns = returns;
  f->type_params = tparams;
  return f;
}

Stmt* Parser::class_def(Seq<Expr*> decorators) {
  uint32_t s = tok().start;
  advance();
  std::string_view n = name();
  Seq<TypeParam*> tparams = type() == Tok::LSqb ? type_params() : Seq<TypeParam*>();
  Seq<Expr*> bases;
  Seq<Keyword*> keywords;
  // Bases and keywords stay empty when no '(' follows. No ')' is expected here, so call_arguments
  // handles the rest of the list.
  if (accept(Tok::LPar)) call_arguments(bases, keywords);
  uint32_t end = 0;
  Seq<Stmt*> body = block(end);
  auto* c = node<ClassDef>(StmtKind::ClassDef, s);
  c->range.end = end;
  c->name = n;
  c->bases = bases;
  c->keywords = keywords;
  c->body = body;
  c->decorator_list = decorators;
  c->type_params = tparams;
  return c;
}

Seq<TypeParam*> Parser::type_params() {
  expect(Tok::LSqb);
  // An empty list `[]` is rejected. A trailing comma, as in `[T,]`, is accepted by the break on
  // ']' once at least one parameter has been pushed.
  if (type() == Tok::RSqb) fail_at(tok().start, "Type parameter list cannot be empty");
  size_t m = mark();
  do {
    if (type() == Tok::RSqb && mark() > m) break;
    uint32_t s = tok().start;
    auto* t = arena_.make<TypeParam>();
    if (accept(Tok::Star)) {
      t->kind = TypeParamKind::TypeVarTuple;
      t->name = name();
      if (type() == Tok::Colon) fail_at(tok().start, "cannot use bound with TypeVarTuple");
      // A TypeVarTuple default may be starred, as in `*Ts = *tuple[int]`. Bounds are refused for
      // `*` and `**` parameters, and only a plain TypeVar accepts `: bound`.
      if (accept(Tok::Equal)) t->default_value = star_expression();
    } else if (accept(Tok::DoubleStar)) {
      t->kind = TypeParamKind::ParamSpec;
      t->name = name();
      if (type() == Tok::Colon) fail_at(tok().start, "cannot use bound with ParamSpec");
      if (accept(Tok::Equal)) t->default_value = expression();
    } else {
      t->kind = TypeParamKind::TypeVar;
      t->name = name();
      if (accept(Tok::Colon)) t->bound = expression();
      if (accept(Tok::Equal)) t->default_value = expression();
    }
    t->range = range_from(s);
    push(t);
  } while (accept(Tok::Comma));
  expect(Tok::RSqb);
  return finish<TypeParam*>(m);
}

Arg* Parser::parameter(bool annotations, bool star_annotation) {
  uint32_t s = tok().start;
  auto* a = arena_.make<Arg>();
  a->arg = name();
  if (annotations && accept(Tok::Colon)) {
    // annotations is false for lambdas. star_annotation lets `*args: *Ts` take a starred
    // annotation.
    a->annotation = star_annotation && type() == Tok::Star ? star_expression() : expression();
  }
  a->range = range_from(s);
  return a;
}

// Parameters up to `close` (')' of a def, ':' of a lambda).
Arguments* Parser::parameters(Tok close, bool annotations) {
  // Positional parameters go onto the parse stack from m_pos, while keyword-only ones and all
  // defaults go into local vectors. defaults is one list shared by positional-only and ordinary
  // parameters. kw_defaults runs parallel to kwonly, with null where there is no default.
  auto* args = arena_.make<Arguments>();
  size_t m_pos = mark();
  size_t n_pos = 0, n_posonly = 0;
  std::vector<void*> defaults, kwonly, kw_defaults;
  bool seen_default = false, seen_slash = false, seen_star = false, bare_star = false;
  while (type() != close) {
    if (type() == Tok::Slash) {
      if (seen_slash) fail_at(tok().start, "/ may appear only once");
      if (seen_star) fail_at(tok().start, "/ must be ahead of *");
      // For `def f(/)`, no parameter precedes the slash. n_posonly records how many of the pushed
      // parameters come before the '/'.
      if (n_pos == 0) fail_at(tok().start, "at least one argument must precede /");
      advance();
      seen_slash = true;
      n_posonly = n_pos;
    } else if (type() == Tok::Star) {
      if (seen_star) fail_at(tok().start, "* argument may appear only once");
      if (args->kwarg) fail_at(tok().start, "arguments cannot follow var-keyword argument");
      advance();
      seen_star = true;
      if (type() == Tok::Name) {
        args->vararg = parameter(annotations, annotations);
        if (type() == Tok::Equal) fail_at(tok().start, "var-positional argument cannot have default value");
      } else {
        bare_star = true;
        // A bare `*` must be followed by a comma. The check after the loop also requires a
        // keyword-only parameter, so `def f(*)` and `def f(*,)` both fail.
        if (type() != Tok::Comma) fail_at(tok().start, "named arguments must follow bare *");
      }
    } else if (type() == Tok::DoubleStar) {
      if (args->kwarg) fail_at(tok().start, "arguments cannot follow var-keyword argument");
      advance();
      args->kwarg = parameter(annotations, false);
      if (type() == Tok::Equal) fail_at(tok().start, "var-keyword argument cannot have default value");
    } else if (type() == Tok::Name) {
      if (args->kwarg) fail_at(tok().start, "arguments cannot follow var-keyword argument");
      Arg* a = parameter(annotations, false);
      Expr* def = accept(Tok::Equal) ? expression() : nullptr;
      if (seen_star) {
        kwonly.push_back(a);
        kw_defaults.push_back(def);
      } else {
        if (def) {
          seen_default = true;
          defaults.push_back(def);
        } else if (seen_default) {
          fail_at(a->range.start, "parameter without a default follows parameter with a default");
        }
        push(a);
        ++n_pos;
      }
    } else {
      fail_here();
    }
    // The loop ends when no comma follows a parameter. A trailing comma reaches close and ends the
    // while, so `def f(a,)` is accepted.
    if (!accept(Tok::Comma)) break;
  }
  if (type() != close) fail_here();
  if (bare_star && kwonly.empty()) fail_at(tok().start, "named arguments must follow bare *");
  // split the positional parameters
  args->args = finish<Arg*>(m_pos + n_posonly);
  args->posonlyargs = finish<Arg*>(m_pos);
  args->defaults = copy_vector<Expr*>(defaults);
  args->kwonlyargs = copy_vector<Arg*>(kwonly);
  args->kw_defaults = copy_vector<Expr*>(kw_defaults);
  return args;
}

// An if statement; its elif chain is read in a loop (each elif an If alone
// in the orelse of the one before), so a long chain costs no stack.
Stmt* Parser::if_statement() {
  // chain holds the if and each elif in source order. end ends up as the end of the last block
  // read, whether that is an elif or the else.
  std::vector<If*> chain;
  uint32_t end = 0;
  Seq<Stmt*> last_orelse;
  for (;;) {
    uint32_t s = tok().start;
    advance();  // 'if' or 'elif'
    Expr* test = named_expression();
    Seq<Stmt*> body = block(end);
    auto* i = node<If>(StmtKind::If, s);
    i->test = test;
    i->body = body;
    chain.push_back(i);
    if (type() == Tok::Elif) continue;
    if (accept(Tok::Else)) last_orelse = block(end);
    break;
  }
  chain.back()->orelse = last_orelse;
  // Going from the last link back, every If gets the chain's final end. Each If except the last
  // gets a one-element orelse holding the next If. For `if a:…elif b:…else:…`, If b's orelse is
  // the else block and If a's orelse is [If b].
  for (size_t k = chain.size(); k-- > 0;) {
    chain[k]->range.end = end;
    if (k + 1 < chain.size()) {
      size_t m = mark();
      push(chain[k + 1]);
      chain[k]->orelse = finish<Stmt*>(m);
    }
  }
  return chain.front();
}

Stmt* Parser::while_statement() {
  uint32_t s = tok().start;
  advance();
  Expr* test = named_expression();
  uint32_t end = 0;
  Seq<Stmt*> body = block(end);
  Seq<Stmt*> orelse;
  // An else block moves end to its last statement.
  if (accept(Tok::Else)) orelse = block(end);
  auto* w = node<While>(StmtKind::While, s);
  w->range.end = end;
  w->test = test;
  w->body = body;
  w->orelse = orelse;
  return w;
}

Stmt* Parser::for_statement(bool is_async) {
  uint32_t s = tok().start;
  if (is_async) advance();
  expect(Tok::For);
  Expr* target = star_targets();
  expect(Tok::In);
  Expr* iter = star_expressions();
  uint32_t end = 0;
  Seq<Stmt*> body = block(end);
  Seq<Stmt*> orelse;
  if (accept(Tok::Else)) orelse = block(end);
  auto* f = node<For>(is_async ? StmtKind::AsyncFor : StmtKind::For, s);
  f->range.end = end;
  f->target = target;
  f->iter = iter;
  f->body = body;
  f->orelse = orelse;
  return f;
}

WithItem* Parser::with_item() {
  auto* item = arena_.make<WithItem>();
  item->context_expr = expression();
  if (accept(Tok::As)) {
    item->optional_vars = star_target();
    // The target must be followed by ',', ')' or ':', so a target that runs on, as in `with a as b
    // + 1:`, is rejected.
    if (type() != Tok::Comma && type() != Tok::RPar && type() != Tok::Colon) fail_here();
  }
  return item;
}

Stmt* Parser::with_statement(bool is_async) {
  uint32_t s = tok().start;
  if (is_async) advance();
  expect(Tok::With);
  size_t m = mark();
  bool parenthesised = false;
  // For `with (a, b):` the items reading succeeds first, giving two items. When that reading does
  // not succeed, the loop below reads the items starting from the '(' itself, so `with (a, b) as
  // c:` gives one item whose context is the tuple.
  if (type() == Tok::LPar) {
    // `with (a, b as c):` holds items; `with (a, b) as c:` a tuple
    parenthesised = attempt([&] {
      advance();
      do {
        if (type() == Tok::RPar && mark() > m) break;
        push(with_item());
      } while (accept(Tok::Comma));
      expect(Tok::RPar);
      // The items reading also needs ':' right after ')', so `with (a) as b:` is not taken as a
      // parenthesised item list.
      if (type() != Tok::Colon) fail_here();
    });
  }
  if (!parenthesised) {
    do {
      push(with_item());
    } while (accept(Tok::Comma));
  }
  Seq<WithItem*> items = finish<WithItem*>(m);
  uint32_t end = 0;
  Seq<Stmt*> body = block(end);
  auto* w = node<With>(is_async ? StmtKind::AsyncWith : StmtKind::With, s);
  w->range.end = end;
  w->items = items;
  w->body = body;
  return w;
}

Stmt* Parser::try_statement() {
  uint32_t s = tok().start;
  advance();
  uint32_t end = 0;
  Seq<Stmt*> body = block(end);
  size_t m = mark();
  // After the first handler, every later handler must have the same form. star is still -1 when
  // there are no handlers, which gives a plain Try.
  int star = -1;  // unknown, 0 plain handlers, 1 except*
  while (type() == Tok::Except) {
    uint32_t hs = tok().start;
    advance();
    bool is_star = accept(Tok::Star);
    if (star >= 0 && star != int(is_star)) {
      fail_at(hs, "cannot have both 'except' and 'except*' on the same 'try'");
    }
    star = int(is_star);
    auto* h = arena_.make<ExceptHandler>();
    // A handler with no type is allowed only without a star: `except:` is accepted, while
    // `except*:` goes on to parse an expression and fails.
    if (type() != Tok::Colon || is_star) {
      uint32_t ts = tok().start;
      Expr* t = expression();
      if (type() == Tok::Comma) {  // `except A, B:` as Python 3.14 reads it
        size_t tm = mark();
        push(t);
        while (accept(Tok::Comma)) {
          // A trailing comma stops the list when no expression follows it. The collected types
          // become one Tuple node starting at the first type.
          if (!starts_expression(type())) break;
          push(expression());
        }
        if (type() == Tok::As) {
          fail_at(ts, "multiple exception types must be parenthesized when using 'as'");
        }
        auto* tuple = node<List>(ExprKind::Tuple, ts);
        tuple->elts = finish<Expr*>(tm);
        t = tuple;
      } else if (accept(Tok::As)) {
        h->name = name();
      }
      h->type = t;
    }
    uint32_t hend = 0;
    h->body = block(hend);
    // The handler's range starts at `except` and ends at its block's last statement. end follows
    // the last handler read.
    h->range = mapped(hs, 0);
    h->range.end = hend;
    end = hend;
    push(h);
  }
  Seq<ExceptHandler*> handlers = finish<ExceptHandler*>(m);
  Seq<Stmt*> orelse, finalbody;
  // else is read only after at least one handler. A try with no handlers needs a finally block.
  if (!handlers.empty() && accept(Tok::Else)) orelse = block(end);
  if (accept(Tok::Finally)) {
    finalbody = block(end);
  } else if (handlers.empty()) {
    fail_expected("expected 'except' or 'finally' block");
  }
  auto* t = node<Try>(star == 1 ? StmtKind::TryStar : StmtKind::Try, s);
  t->range.end = end;
  t->body = body;
  t->handlers = handlers;
  t->orelse = orelse;
  t->finalbody = finalbody;
  return t;
}

}  // namespace python_parser
