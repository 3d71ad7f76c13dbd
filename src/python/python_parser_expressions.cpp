// The expression rules of the Python parser, from star_expressions down to
// atoms (displays, comprehensions, calls, subscripts and numbers), and the
// assignment targets that statements and comprehensions bind.
#include <string>
#include <vector>

#include "python/python_operators.hpp"
#include "python/python_parser_rules.hpp"

namespace python_parser {

using namespace python_syntax;
using python_operators::binary_precedence;
using python_operators::expression_name;
using python_operators::starts_expression;

// A single expression with no comma after it comes back unwrapped. Otherwise the result is a Tuple
// starting at the first token. The loop stops once a comma is followed by something that cannot
// begin an item, so `a, b,` gives two elements and `x,` gives one.
Expr* Parser::star_expressions() {
  uint32_t s = tok().start;
  Expr* first = star_expression();
  if (type() != Tok::Comma) return first;
  // Items are pushed from this mark on, and finish() returns them as the elements. Nested parses
  // finish their own pushes before they return, so the pushes stay properly nested.
  size_t m = mark();
  push(first);
  while (accept(Tok::Comma)) {
    if (!starts_expression(type()) && type() != Tok::Star) break;
    push(star_expression());
  }
  auto* t = node<List>(ExprKind::Tuple, s);
  t->elts = finish<Expr*>(m);
  return t;
}

// The operand after `*` is a bitwise_or, so `*a or b` stops at `or`.
Expr* Parser::star_expression() { return type() == Tok::Star ? starred(&Parser::bitwise_or) : expression(); }

Expr* Parser::star_named_expression() {
  return type() == Tok::Star ? starred(&Parser::bitwise_or) : named_expression();
}

// '*' and what `operand` reads
Expr* Parser::starred(Expr* (Parser::*operand)()) {
  // The Starred node's range starts at the `*` token.
  uint32_t s = tok().start;
  advance();
  Expr* v = (this->*operand)();
  auto* st = node<Starred>(ExprKind::Starred, s);
  st->value = v;
  return st;
}

Expr* Parser::named_expression() {
  // A walrus needs a bare name right before `:=`, which the one-token peek checks. The name is
  // built in Store context.
  if (type() == Tok::Name && peek() == Tok::ColonEqual) {
    uint32_t s = tok().start;
    Expr* target = name_expr(ExprContext::Store);
    advance();
    Expr* value = expression();
    auto* n = node<NamedExpr>(ExprKind::NamedExpr, s);
    n->target = target;
    n->value = value;
    return n;
  }
  Expr* e = expression();
  // Any other expression followed by `:=` is rejected by its kind, so `a.b := 1` reports "cannot
  // use assignment expressions with attribute".
  if (type() == Tok::ColonEqual) {
    fail_at(e->range.start, "cannot use assignment expressions with " + std::string(expression_name(*e)));
  }
  return e;
}

Expr* Parser::expression() {
  // Depth counts this call toward the nesting limit while it runs.
  Depth depth(*this);
  if (type() == Tok::Lambda) return lambda();
  uint32_t s = tok().start;
  Expr* body = disjunction();
  // The body is parsed before `if` is seen. The orelse part is a full expression, so `a if b else
  // c if d else e` nests to the right.
  if (type() != Tok::If) return body;
  advance();
  Expr* test = disjunction();
  if (type() != Tok::Else) fail_at(body->range.start, "expected 'else' after 'if' expression");
  advance();
  Expr* orelse = expression();
  auto* e = node<IfExp>(ExprKind::IfExp, s);
  e->test = test;
  e->body = body;
  e->orelse = orelse;
  return e;
}

Expr* Parser::lambda() {
  uint32_t s = tok().start;
  advance();
  Arguments* args = parameters(Tok::Colon, false);
  expect(Tok::Colon);
  Expr* body = expression();
  auto* l = node<Lambda>(ExprKind::Lambda, s);
  l->args = args;
  l->body = body;
  return l;
}

Expr* Parser::yield_expression() {
  uint32_t s = tok().start;
  advance();
  if (accept(Tok::From)) {
    Expr* v = expression();
    auto* y = node<YieldFrom>(ExprKind::YieldFrom, s);
    y->value = v;
    return y;
  }
  // A bare `yield` has a null value when nothing that can begin an expression follows, as in
  // `(yield)`.
  Expr* v = starts_expression(type()) || type() == Tok::Star ? star_expressions() : nullptr;
  auto* y = node<Yield>(ExprKind::Yield, s);
  y->value = v;
  return y;
}

Expr* Parser::disjunction() { return bool_op(Tok::Or); }

Expr* Parser::conjunction() { return bool_op(Tok::And); }

// `a or b or c` over conjunctions, `a and b` over inversions
Expr* Parser::bool_op(Tok word) {
  uint32_t s = tok().start;
  // The operand under `or` is a conjunction, and under `and` an inversion. `a or b or c` becomes
  // one BoolOp with three values, not a nested pair.
  auto operand = [&] { return word == Tok::Or ? conjunction() : inversion(); };
  Expr* first = operand();
  if (type() != word) return first;
  size_t m = mark();
  push(first);
  while (accept(word)) push(operand());
  auto* b = node<BoolOp>(ExprKind::BoolOp, s);
  b->op = word == Tok::Or ? BoolOperator::Or : BoolOperator::And;
  b->values = finish<Expr*>(m);
  return b;
}

Expr* Parser::inversion() {
  // `not` recurses, so `not not x` gives two nested UnaryOps.
  if (type() != Tok::Not) return comparison();
  Depth depth(*this);
  uint32_t s = tok().start;
  advance();
  Expr* operand = inversion();
  auto* u = node<UnaryOp>(ExprKind::UnaryOp, s);
  u->op = UnaryOperator::Not;
  u->operand = operand;
  return u;
}

// Reads one comparison operator and moves past it. A `not` with no `in` after it returns false and
// consumes nothing. `not in` and `is not` take two tokens: one advance inside the case, one after
// the switch.
bool Parser::comparison_operator(CmpOperator& op) {
  switch (type()) {
    case Tok::EqEqual: op = CmpOperator::Eq; break;
    case Tok::NotEqual: op = CmpOperator::NotEq; break;
    case Tok::Less: op = CmpOperator::Lt; break;
    case Tok::LessEqual: op = CmpOperator::LtE; break;
    case Tok::Greater: op = CmpOperator::Gt; break;
    case Tok::GreaterEqual: op = CmpOperator::GtE; break;
    case Tok::In: op = CmpOperator::In; break;
    case Tok::Not:
      if (peek() != Tok::In) return false;
      advance();
      op = CmpOperator::NotIn;
      break;
    case Tok::Is:
      if (peek() == Tok::Not) {
        advance();
        op = CmpOperator::IsNot;
      } else {
        op = CmpOperator::Is;
      }
      break;
    default:
      return false;
  }
  advance();
  return true;
}

Expr* Parser::comparison() {
  uint32_t s = tok().start;
  Expr* left = bitwise_or();
  CmpOperator op;
  if (!comparison_operator(op)) return left;
  size_t m = mark();
  size_t mo = ops_.size();
  // `a < b < c` becomes a single Compare with left a, ops [Lt, Lt] and comparators [b, c]. The ops
  // go on the shared ops_ stack from mo, and the operands go on the push stack from m.
  do {
    ops_.push_back(op);
    push(bitwise_or());
  } while (comparison_operator(op));
  auto* c = node<Compare>(ExprKind::Compare, s);
  c->left = left;
  c->ops = finish_values(ops_, mo);
  c->comparators = finish<Expr*>(m);
  return c;
}

Expr* Parser::bitwise_or() { return binary(1); }

// Precedence climbing. Each operator of at least min_precedence is consumed, and its right side is
// parsed with prec + 1, which makes operators of equal strength left-associative. For `a - b - c`,
// the right side binary(6) reads b and stops at `-` (5 < 6), and the loop then builds (a - b) - c.
Expr* Parser::binary(int min_precedence) {
  uint32_t s = tok().start;
  Expr* left = factor();
  for (;;) {
    Operator op;
    int prec = binary_precedence(type(), op);
    if (prec == 0 || prec < min_precedence) return left;
    advance();
    Expr* right = binary(prec + 1);
    // Every BinOp of this loop starts at s, the start of the leftmost operand.
    auto* b = node<BinOp>(ExprKind::BinOp, s);
    b->left = left;
    b->op = op;
    b->right = right;
    left = b;
  }
}

// Unary `+`, `-` and `~` recurse, so `-~x` nests. The operand passes through power(), so `-a ** b`
// parses as -(a ** b).
Expr* Parser::factor() {
  UnaryOperator op;
  switch (type()) {
    case Tok::Plus: op = UnaryOperator::UAdd; break;
    case Tok::Minus: op = UnaryOperator::USub; break;
    case Tok::Tilde: op = UnaryOperator::Invert; break;
    default: return power();
  }
  Depth depth(*this);
  uint32_t s = tok().start;
  advance();
  Expr* operand = factor();
  auto* u = node<UnaryOp>(ExprKind::UnaryOp, s);
  u->op = op;
  u->operand = operand;
  return u;
}

Expr* Parser::power() {
  uint32_t s = tok().start;
  Expr* base;
  // `await` takes a primary, so `await x ** 2` is (await x) ** 2.
  if (type() == Tok::Await) {
    advance();
    Expr* v = primary();
    auto* a = node<Await>(ExprKind::Await, s);
    a->value = v;
    base = a;
  } else {
    base = primary();
  }
  if (type() != Tok::DoubleStar) return base;
  Depth depth(*this);
  advance();
  // The exponent is a factor, so `2 ** -1` is accepted. `a ** b ** c` groups to the right.
  Expr* exponent = factor();
  auto* b = node<BinOp>(ExprKind::BinOp, s);
  b->left = base;
  b->op = Operator::Pow;
  b->right = exponent;
  return b;
}

// Applies trailers in a loop, each wrapping the current e. All nodes start at s, so `a.b(c)[d]` is
// Subscript(Call(Attribute(a))), each starting where `a` starts.
Expr* Parser::primary() {
  uint32_t s = tok().start;
  Expr* e = atom();
  for (;;) {
    switch (type()) {
      case Tok::Dot: {
        advance();
        std::string_view attr = name();
        auto* a = node<Attribute>(ExprKind::Attribute, s);
        a->value = e;
        a->attr = attr;
        e = a;
        break;
      }
      case Tok::LPar:
        e = call(e, s);
        break;
      case Tok::LSqb: {
        advance();
        Expr* slice = slices();
        expect(Tok::RSqb);
        auto* sub = node<Subscript>(ExprKind::Subscript, s);
        sub->value = e;
        sub->slice = slice;
        e = sub;
        break;
      }
      default:
        return e;
    }
  }
}

Expr* Parser::call(Expr* func, uint32_t s) {
  uint32_t open = tok().start;
  advance();
  Expr* first = nullptr;
  // The first argument is read ahead only when it is plainly positional: not `)`, `*`, `**` or a
  // `name=` keyword.
  if (type() != Tok::RPar && type() != Tok::Star && type() != Tok::DoubleStar &&
      !(type() == Tok::Name && peek() == Tok::Equal)) {
    first = named_expression();
    if (at_comprehension()) {  // a generator expression as the only argument: f(x for x in y)
      Seq<Comprehension*> gens = comprehension_clauses();
      // A generator argument must be the only argument, so `f(x for x in y, z)` fails here. The
      // GeneratorExp's range starts at the call's `(`.
      if (type() != Tok::RPar) fail_at(first->range.start, "Generator expression must be parenthesized");
      advance();
      auto* g = node<GeneratorExp>(ExprKind::GeneratorExp, open);
      g->elt = first;
      g->generators = gens;
      size_t m = mark();
      push(g);
      auto* c = node<Call>(ExprKind::Call, s);
      c->func = func;
      c->args = finish<Expr*>(m);
      return c;
    }
  }
  Seq<Expr*> args;
  Seq<Keyword*> keywords;
  call_arguments(args, keywords, first);
  auto* c = node<Call>(ExprKind::Call, s);
  c->func = func;
  c->args = args;
  c->keywords = keywords;
  return c;
}

// Arguments after '(' up to and including ')'; `first` is a positional
// argument already parsed.
void Parser::call_arguments(Seq<Expr*>& args, Seq<Keyword*>& keywords, Expr* first) {
  size_t m = mark();
  std::vector<void*> kws;
  int state = 0;  // 1 after a keyword, 2 after **
  // When `first` is set the loop body runs at least once, even if `)` comes next.
  while (type() != Tok::RPar || first) {
    uint32_t s = tok().start;
    if (first) {
      Expr* e = first;
      first = nullptr;
      if (type() == Tok::Equal) {
        fail_at(e->range.start, "expression cannot contain assignment, perhaps you meant \"==\"?");
      }
      push(e);
    } else if (type() == Tok::Star) {
      // `f(**a, *b)` is rejected here. A later keyword does not lower state 2, because keywords
      // raise the state only from 0.
      if (state == 2) fail_at(s, "iterable argument unpacking follows keyword argument unpacking");
      push(starred(&Parser::expression));
    } else if (accept(Tok::DoubleStar)) {
      Expr* v = expression();
      // A `**` entry is a Keyword with an empty arg.
      auto* k = arena_.make<Keyword>();
      k->value = v;
      k->range = range_from(s);
      kws.push_back(k);
      state = 2;
    } else if (type() == Tok::Name && peek() == Tok::Equal) {
      std::string_view n = name();
      advance();
      Expr* v = expression();
      auto* k = arena_.make<Keyword>();
      k->arg = n;
      k->value = v;
      k->range = range_from(s);
      kws.push_back(k);
      // The state moves only from 0, so after `**` a later positional argument still reports
      // unpacking.
      if (state == 0) state = 1;
    } else {
      Expr* e = named_expression();
      if (type() == Tok::Equal) {
        fail_at(e->range.start, "expression cannot contain assignment, perhaps you meant \"==\"?");
      }
      if (at_comprehension()) fail_at(e->range.start, "Generator expression must be parenthesized");
      if (state != 0) {
        fail_at(e->range.start, state == 1 ? "positional argument follows keyword argument"
                                           : "positional argument follows keyword argument unpacking");
      }
      push(e);
    }
    // A trailing comma is allowed: the loop condition then finds `)` and stops.
    if (!accept(Tok::Comma)) break;
  }
  expect(Tok::RPar);
  args = finish<Expr*>(m);
  // Keywords are collected in a local vector because the positional arguments fill the shared push
  // stack from m on.
  keywords = copy_vector<Keyword*>(kws);
}

// A single item comes back as it is. A lone starred item, as in `a[*b]`, is wrapped in a
// one-element Tuple. Commas build a Tuple, and a trailing one is allowed, so `a[1,]` gives one
// element.
Expr* Parser::slices() {
  uint32_t s = tok().start;
  Expr* first = slice_item();
  if (type() != Tok::Comma) {
    if (first->kind != ExprKind::Starred) return first;
    size_t m = mark();
    push(first);
    auto* t = node<List>(ExprKind::Tuple, s);
    t->elts = finish<Expr*>(m);
    return t;
  }
  size_t m = mark();
  push(first);
  while (accept(Tok::Comma)) {
    if (type() == Tok::RSqb) break;
    push(slice_item());
  }
  auto* t = node<List>(ExprKind::Tuple, s);
  t->elts = finish<Expr*>(m);
  return t;
}

Expr* Parser::slice_item() {
  uint32_t s = tok().start;
  if (type() == Tok::Star) return starred(&Parser::expression);
  Expr* lower = nullptr;
  if (type() != Tok::Colon) {
    bool walrus = type() == Tok::Name && peek() == Tok::ColonEqual;
    lower = named_expression();
    if (type() != Tok::Colon) return lower;
    // A walrus may be a whole subscript, as in `a[x:=1]`, but not a slice bound, as in
    // `a[x:=1:2]`.
    if (walrus) fail_here();
  }
  expect(Tok::Colon);
  // Both bounds are optional, so `a[:]` and `a[::]` give a Slice with all three parts null.
  Expr* upper = starts_expression(type()) ? expression() : nullptr;
  Expr* step = nullptr;
  // The second colon is consumed even when no step follows it.
  if (accept(Tok::Colon) && starts_expression(type())) step = expression();
  auto* sl = node<Slice>(ExprKind::Slice, s);
  sl->lower = lower;
  sl->upper = upper;
  sl->step = step;
  return sl;
}

// Reads `for ... in ... if ...` clauses until no `for` or `async for` follows. The iterable and
// each condition are disjunctions, so `[x for x in a if b]` gives iter a and ifs [b].
Seq<Comprehension*> Parser::comprehension_clauses() {
  size_t m = mark();
  while (type() == Tok::For || (type() == Tok::Async && peek() == Tok::For)) {
    auto* c = arena_.make<Comprehension>();
    c->is_async = accept(Tok::Async);
    advance();  // 'for'
    c->target = star_targets();
    expect(Tok::In);
    c->iter = disjunction();
    size_t mi = mark();
    while (accept(Tok::If)) push(disjunction());
    c->ifs = finish<Expr*>(mi);
    push(c);
  }
  return finish<Comprehension*>(m);
}

Expr* Parser::atom() {
  uint32_t s = tok().start;
  switch (type()) {
    case Tok::Name: return name_expr();
    case Tok::True: case Tok::False: case Tok::None: return singleton();
    case Tok::Ellipsis: advance(); return constant(ConstantKind::Ellipsis, s);
    case Tok::Number: return number();
    case Tok::String: case Tok::FStringStart: return strings();
    case Tok::LPar: return parenthesised();
    case Tok::LSqb: return bracketed();
    case Tok::LBrace: return braced();
    default: fail_here();
  }
}

Expr* Parser::constant(ConstantKind kind, uint32_t s) {
  auto* c = node<Constant>(ExprKind::Constant, s);
  c->value_kind = kind;
  return c;
}

// None, True or False
Expr* Parser::singleton() {
  uint32_t s = tok().start;
  ConstantKind k = type() == Tok::None ? ConstantKind::None
                   : type() == Tok::True ? ConstantKind::True : ConstantKind::False;
  advance();
  return constant(k, s);
}

// The kind comes from the spelling: a trailing j or J means complex, and a decimal with `.`, `e`
// or `E` means float. Radix literals skip the float test because `0xE` has an e. Decimal ints are
// limited to kMaxIntDigits digits, with underscores not counted, so "1_000" counts 4.
Expr* Parser::number() {
  const Token& t = tok();
  uint32_t s = t.start;
  advance();
  std::string_view text = text_of(t);
  ConstantKind kind = ConstantKind::Int;
  char last = text.back();
  bool radix = text.size() > 1 && text[0] == '0' &&
               (text[1] == 'x' || text[1] == 'X' || text[1] == 'o' || text[1] == 'O' ||
                text[1] == 'b' || text[1] == 'B');
  if (last == 'j' || last == 'J') {
    kind = ConstantKind::Complex;
  } else if (!radix && text.find_first_of(".eE") != std::string_view::npos) {
    kind = ConstantKind::Float;
  } else if (!radix) {
    size_t digits = 0;
    for (char c : text) digits += c != '_';
    if (digits > kMaxIntDigits) {
      fail_at(s, "Exceeds the limit (4300 digits) for integer string conversion: value has " +
                   std::to_string(digits) + " digits");
    }
  }
  auto* c = node<Constant>(ExprKind::Constant, s);
  c->value_kind = kind;
  // The value is the token's text in src_, not a converted number.
  c->value = src_.substr(t.start, t.end - t.start);
  return c;
}

// `()` is an empty tuple, and `(yield ...)` is allowed only here. A comma makes a Tuple, with a
// trailing comma allowed. A lone expression comes back as it is, keeping its own range. `(*a,)` is
// accepted, but `(*a)` fails below.
Expr* Parser::parenthesised() {
  Depth depth(*this);
  uint32_t s = tok().start;
  advance();
  if (accept(Tok::RPar)) return node<List>(ExprKind::Tuple, s);
  if (type() == Tok::Yield) {
    Expr* y = yield_expression();
    expect(Tok::RPar);
    return y;
  }
  Expr* first = star_named_expression();
  if (at_comprehension()) {
    if (first->kind == ExprKind::Starred) fail_at(first->range.start, "iterable unpacking cannot be used in comprehension");
    Seq<Comprehension*> gens = comprehension_clauses();
    expect(Tok::RPar);
    auto* g = node<GeneratorExp>(ExprKind::GeneratorExp, s);
    g->elt = first;
    g->generators = gens;
    return g;
  }
  if (type() == Tok::Comma) {
    size_t m = mark();
    push(first);
    while (accept(Tok::Comma)) {
      if (type() == Tok::RPar) break;
      push(star_named_expression());
    }
    expect(Tok::RPar);
    auto* t = node<List>(ExprKind::Tuple, s);
    t->elts = finish<Expr*>(m);
    return t;
  }
  expect(Tok::RPar);
  if (first->kind == ExprKind::Starred) fail_at(first->range.start, "cannot use starred expression here");
  return first;
}

// A list display, possibly empty, or a list comprehension. A trailing comma is allowed, and `[*a
// for a in b]` is rejected.
Expr* Parser::bracketed() {
  Depth depth(*this);
  uint32_t s = tok().start;
  advance();
  size_t m = mark();
  if (type() != Tok::RSqb) {
    Expr* first = star_named_expression();
    if (at_comprehension()) {
      if (first->kind == ExprKind::Starred) fail_at(first->range.start, "iterable unpacking cannot be used in comprehension");
      Seq<Comprehension*> gens = comprehension_clauses();
      expect(Tok::RSqb);
      auto* c = node<ListComp>(ExprKind::ListComp, s);
      c->elt = first;
      c->generators = gens;
      return c;
    }
    push(first);
    while (accept(Tok::Comma)) {
      if (type() == Tok::RSqb) break;
      push(star_named_expression());
    }
  }
  expect(Tok::RSqb);
  auto* l = node<List>(ExprKind::List, s);
  l->elts = finish<Expr*>(m);
  return l;
}

Expr* Parser::braced() {
  Depth depth(*this);
  uint32_t s = tok().start;
  advance();
  // `{}` is an empty Dict, never a Set.
  if (accept(Tok::RBrace)) return node<Dict>(ExprKind::Dict, s);
  if (type() == Tok::DoubleStar) return dict_rest(s, nullptr, nullptr);
  // A first entry that is starred or a walrus can start a set but never a key, so `{*a: 1}` and
  // `{x := 1: 2}` fail at the colon.
  bool plain = !(type() == Tok::Star || (type() == Tok::Name && peek() == Tok::ColonEqual));
  Expr* first = star_named_expression();
  if (type() == Tok::Colon) {
    if (!plain) fail_here();
    advance();
    Expr* value = expression();
    if (at_comprehension()) {
      Seq<Comprehension*> gens = comprehension_clauses();
      expect(Tok::RBrace);
      auto* d = node<DictComp>(ExprKind::DictComp, s);
      d->key = first;
      d->value = value;
      d->generators = gens;
      return d;
    }
    return dict_rest(s, first, value);
  }
  if (at_comprehension()) {
    if (first->kind == ExprKind::Starred) fail_at(first->range.start, "iterable unpacking cannot be used in comprehension");
    Seq<Comprehension*> gens = comprehension_clauses();
    expect(Tok::RBrace);
    auto* c = node<SetComp>(ExprKind::SetComp, s);
    c->elt = first;
    c->generators = gens;
    return c;
  }
  size_t m = mark();
  push(first);
  while (accept(Tok::Comma)) {
    if (type() == Tok::RBrace) break;
    push(star_named_expression());
  }
  expect(Tok::RBrace);
  auto* set = node<Set>(ExprKind::Set, s);
  set->elts = finish<Expr*>(m);
  return set;
}

// The entries of a dict display after the first (key may be null for **).
Expr* Parser::dict_rest(uint32_t s, Expr* first_key, Expr* first_value) {
  std::vector<void*> keys, values;
  // need_first is true when the `{` was followed by `**`. The loop then reads one entry before it
  // requires a comma.
  bool need_first = first_value == nullptr;
  if (!need_first) {
    keys.push_back(first_key);
    values.push_back(first_value);
  }
  for (;;) {
    if (!need_first) {
      if (!accept(Tok::Comma)) break;
      if (type() == Tok::RBrace) break;
    }
    need_first = false;
    if (accept(Tok::DoubleStar)) {
      // A `**` entry stores a null key, keeping keys and values parallel. Its mapping is a
      // bitwise_or, so `{**a or b}` stops at `or`.
      keys.push_back(nullptr);
      values.push_back(bitwise_or());
    } else {
      keys.push_back(expression());
      expect(Tok::Colon);
      values.push_back(expression());
    }
  }
  // Reached for `{**a for x in y}` or a comprehension after several entries. A single `k: v`
  // comprehension is handled in braced().
  if (at_comprehension()) fail_at(s, "dict unpacking cannot be used in dict comprehension");
  expect(Tok::RBrace);
  auto* d = node<Dict>(ExprKind::Dict, s);
  d->keys = copy_vector<Expr*>(keys);
  d->values = copy_vector<Expr*>(values);
  return d;
}

// ---- assignment targets ----

// Checks that an expression can be assigned to (or deleted) and marks it so.
void Parser::set_context(Expr* e, ExprContext ctx, bool star_allowed) {
  // Name, Attribute and Subscript are simply marked. A Starred is allowed only inside a List or
  // Tuple and never for Del. Anything else fails by kind, so `*a = x` and `f() = 1` report
  // "starred assignment target must be in a list or tuple" and "cannot assign to function call".
  switch (e->kind) {
    case ExprKind::Name: static_cast<Name*>(e)->ctx = ctx; return;
    case ExprKind::Attribute: static_cast<Attribute*>(e)->ctx = ctx; return;
    case ExprKind::Subscript: static_cast<Subscript*>(e)->ctx = ctx; return;
    case ExprKind::Starred: {
      auto* st = static_cast<Starred*>(e);
      if (!star_allowed || ctx == ExprContext::Del) {
        fail_at(e->range.start, ctx == ExprContext::Del ? "cannot delete starred"
                                                      : "starred assignment target must be in a list or tuple");
      }
      // A Starred directly wrapping another Starred is rejected outright.
      if (st->value->kind == ExprKind::Starred) fail_at(e->range.start, "invalid syntax");
      st->ctx = ctx;
      // The starred value is checked with stars disallowed, but a List or Tuple inside it allows
      // stars again for its items.
      set_context(st->value, ctx, false);
      return;
    }
    case ExprKind::List: case ExprKind::Tuple: {
      auto* l = static_cast<List*>(e);
      l->ctx = ctx;
      for (Expr* item : l->elts) set_context(item, ctx, true);
      return;
    }
    default:
      fail_at(e->range.start, std::string(ctx == ExprContext::Del ? "cannot delete " : "cannot assign to ") +
                                std::string(expression_name(*e)));
  }
}

// star_targets of `for` and comprehensions: stops before 'in'
Expr* Parser::star_targets() {
  uint32_t s = tok().start;
  Expr* first = star_target();
  if (type() != Tok::Comma) return first;
  size_t m = mark();
  push(first);
  while (accept(Tok::Comma)) {
    Tok t = type();
    // The list stops at a token that cannot begin a target, so `for a, in x` works and `in` ends
    // the targets.
    if (t != Tok::Name && t != Tok::LPar && t != Tok::LSqb && t != Tok::Star &&
        !starts_expression(t)) {
      break;
    }
    // These tokens can begin an expression but never a target, so they fail at once.
    if (t == Tok::Not || t == Tok::Minus || t == Tok::Plus || t == Tok::Tilde || t == Tok::Lambda ||
        t == Tok::Await) {
      fail_here();
    }
    push(star_target());
  }
  auto* tuple = node<List>(ExprKind::Tuple, s);
  tuple->elts = finish<Expr*>(m);
  tuple->ctx = ExprContext::Store;
  // The tuple is marked Store here, since star_target() already checked and marked each item.
  return tuple;
}

// After `*`, a second `*` or an inner Starred is rejected. Otherwise a primary is parsed, which
// covers parenthesised and bracketed lists, and set_context() checks it and marks it Store.
Expr* Parser::star_target() {
  Depth depth(*this);
  uint32_t s = tok().start;
  if (accept(Tok::Star)) {
    if (type() == Tok::Star) fail_here();
    Expr* inner = star_target();
    if (inner->kind == ExprKind::Starred) fail_at(s, "invalid syntax");
    auto* st = node<Starred>(ExprKind::Starred, s);
    st->value = inner;
    st->ctx = ExprContext::Store;
    return st;
  }
  Expr* e = primary();
  set_context(e, ExprContext::Store, true);
  if (e->kind == ExprKind::Starred) fail_here();
  return e;
}

}  // namespace python_parser
