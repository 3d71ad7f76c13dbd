// The match statement of the Python parser: its subject, its cases and the
// patterns they hold.
#include <string>
#include <vector>

#include "python/python_operators.hpp"
#include "python/python_parser_rules.hpp"

namespace python_parser {

using namespace python_syntax;
using python_operators::starts_expression;

// A match statement, or null (and nothing consumed) when the line is not one.
Stmt* Parser::match_statement() {
  Tok next = peek();
  if (!starts_expression(next) && next != Tok::Star) return nullptr;
  uint32_t s = tok().start;
  // The stack mark is taken before the attempt, so subject tuple elements and later the cases are
  // both gathered from it; each finish(m) truncates stack_ back to m, which lets the cases reuse
  // the same mark.
  size_t m = mark();
  Expr* subject = nullptr;
  // If the subject, colon or newline fails to parse, attempt rewinds the tokens and stack_ and the
  // function returns null, so a line such as `match(x)` or `match = 1` can be parsed as another
  // kind of statement.
  bool is_match = attempt([&] {
    advance();
    uint32_t ss = tok().start;
    Expr* first = star_named_expression();
    if (type() == Tok::Comma) {
      push(first);
      while (accept(Tok::Comma)) {
        // A trailing comma is allowed: in `match a, b,:` the loop stops at the colon, leaving a
        // two-element tuple.
        if (!starts_expression(type()) && type() != Tok::Star) break;
        push(star_named_expression());
      }
      auto* t = node<List>(ExprKind::Tuple, ss);
      t->elts = finish<Expr*>(m);
      subject = t;
    } else {
      // A lone starred subject such as `match *a:` is rejected, while `match *a, b:` is accepted
      // as a tuple.
      if (first->kind == ExprKind::Starred) fail_here();
      subject = first;
    }
    expect(Tok::Colon);
    expect(Tok::Newline);
  });
  if (!is_match) return nullptr;
  // Past this point errors are no longer caught by attempt and are reported as syntax errors.
  expect_indent();
  Depth depth(*this);
  uint32_t end = 0;
  // Every line of the indented block must begin with the soft keyword case; the loop ends at the
  // block's Dedent.
  while (type() != Tok::Dedent) {
    if (!is_soft("case")) fail_expected("expected 'case'");
    advance();
    auto* c = arena_.make<MatchCase>();
    c->pattern = patterns();
    if (accept(Tok::If)) c->guard = named_expression();
    // block stores the end of the case body in end, so after the loop it holds the end of the last
    // case.
    c->body = block(end);
    push(c);
  }
  // Consumes the Dedent; range.end is then overwritten because range_from would end the match at
  // that Dedent.
  advance();
  auto* mt = node<Match>(StmtKind::Match, s);
  mt->range.end = end;
  mt->subject = subject;
  mt->cases = finish<MatchCase*>(m);
  return mt;
}

// patterns: an open sequence (`case a, b:`) or one pattern
Pattern* Parser::patterns() {
  // The sequence node's range starts at the first pattern.
  uint32_t s = tok().start;
  size_t m = mark();
  Pattern* first = maybe_star_pattern();
  if (type() != Tok::Comma) {
    // `case *a:` is rejected as a bare star, but `case *a,:` becomes a one-element sequence.
    if (first->kind == PatternKind::MatchStar) fail_here();
    return first;
  }
  push(first);
  while (accept(Tok::Comma)) {
    // A trailing comma before the colon or guard is allowed, as in `case a, b, if x:`.
    if (type() == Tok::Colon || type() == Tok::If) break;
    push(maybe_star_pattern());
  }
  auto* seq = pattern_node<MatchSequence>(PatternKind::MatchSequence, s);
  seq->patterns = finish<Pattern*>(m);
  return seq;
}

// A starred name leaves the name empty when it is `_`, so `*_` acts as a wildcard for the
// remaining items.
Pattern* Parser::maybe_star_pattern() {
  if (type() != Tok::Star) return pattern();
  uint32_t s = tok().start;
  advance();
  auto* st = arena_.make<MatchStar>();
  std::string_view n = name();
  if (n != "_") st->name = n;
  st->kind = PatternKind::MatchStar;
  st->range = range_from(s);
  return st;
}

// pattern: or_pattern ['as' NAME]
Pattern* Parser::pattern() {
  Depth depth(*this);
  uint32_t s = tok().start;
  Pattern* p = or_pattern();
  if (!accept(Tok::As)) return p;
  // After `as`, the target must be a plain name; `_` is rejected at the name's last character, and
  // a following dot, parenthesis or equals sign is rejected too, as in `case x as y.z`.
  if (type() != Tok::Name) fail_here();
  std::string_view n = name();
  if (n == "_") fail_at(prev_end_ - 1, "cannot use '_' as a target");
  if (type() == Tok::Dot || type() == Tok::LPar || type() == Tok::Equal) fail_here();
  auto* as = pattern_node<MatchAs>(PatternKind::MatchAs, s);
  as->pattern = p;
  as->name = n;
  return as;
}

// `a | b | c` becomes one MatchOr holding three alternatives in source order; with no `|`, the
// closed pattern is returned unchanged.
Pattern* Parser::or_pattern() {
  uint32_t s = tok().start;
  Pattern* first = closed_pattern();
  if (type() != Tok::VBar) return first;
  size_t m = mark();
  push(first);
  while (accept(Tok::VBar)) push(closed_pattern());
  auto* o = pattern_node<MatchOr>(PatternKind::MatchOr, s);
  o->patterns = finish<Pattern*>(m);
  return o;
}

bool Parser::number_is_imaginary(const Token& t) const {
  // Only the token's last character is checked, so `3j` and `1.5J` count as imaginary.
  char last = buf_[t.end - 1];
  return last == 'j' || last == 'J';
}

// signed_number, complex_number; `s` is where the literal starts
Expr* Parser::literal_number() {
  uint32_t s = tok().start;
  Expr* real = nullptr;
  bool negative = accept(Tok::Minus);
  if (type() != Tok::Number) fail_here();
  // num is a reference into the token vector, which stays valid after number() advances past the
  // token.
  const Token& num = tok();
  Expr* value = number();
  if (negative) {
    auto* u = node<UnaryOp>(ExprKind::UnaryOp, s);
    u->op = UnaryOperator::USub;
    u->operand = value;
    value = u;
  }
  if (type() != Tok::Plus && type() != Tok::Minus) return value;
  // Traced cases: `-1` gives UnaryOp(USub, 1), and `-1+2j` gives BinOp(UnaryOp(USub, 1), Add, 2j);
  // `1j+2j` fails here, and `1+2` fails at the imaginary check below.
  if (number_is_imaginary(num)) fail_at(num.start, "real number required in complex literal");
  real = value;
  Operator op = type() == Tok::Plus ? Operator::Add : Operator::Sub;
  advance();
  if (type() != Tok::Number) fail_here();
  if (!number_is_imaginary(tok())) fail_at(tok().start, "imaginary number required in complex literal");
  Expr* imag = number();
  auto* b = node<BinOp>(ExprKind::BinOp, s);
  b->left = real;
  b->op = op;
  b->right = imag;
  return b;
}

// name_or_attr: NAME ('.' NAME)*
Expr* Parser::name_or_attr() {
  uint32_t s = tok().start;
  Expr* e = name_expr();
  // `a.b.c` nests to the left as Attribute(Attribute(Name a, b), c), and every node's range starts
  // at s.
  while (accept(Tok::Dot)) {
    std::string_view attr = name();
    auto* a = node<Attribute>(ExprKind::Attribute, s);
    a->value = e;
    a->attr = attr;
    e = a;
  }
  return e;
}

Pattern* Parser::closed_pattern() {
  Depth depth(*this);
  uint32_t s = tok().start;
  switch (type()) {
    case Tok::Minus: case Tok::Number: {
      Expr* v = literal_number();
      auto* p = pattern_node<MatchValue>(PatternKind::MatchValue, s);
      p->value = v;
      return p;
    }
    case Tok::String: case Tok::FStringStart: {
      Expr* v = strings();
      auto* p = pattern_node<MatchValue>(PatternKind::MatchValue, s);
      p->value = v;
      return p;
    }
    case Tok::None: case Tok::True: case Tok::False: {
      Expr* v = singleton();
      auto* p = pattern_node<MatchSingleton>(PatternKind::MatchSingleton, s);
      p->value = v;
      return p;
    }
    case Tok::Name: {
      // A name with no following dot or parenthesis is a capture pattern, and `_` is the wildcard
      // with an empty name; an `=` is rejected here because keyword patterns are only handled in
      // class_pattern.
      if (peek() != Tok::Dot && peek() != Tok::LPar) {
        std::string_view n = name();
        if (type() == Tok::Equal) fail_here();
        auto* as = pattern_node<MatchAs>(PatternKind::MatchAs, s);
        if (n != "_") as->name = n;
        return as;
      }
      Expr* cls = name_or_attr();
      if (type() == Tok::LPar) return class_pattern(cls, s);
      if (type() == Tok::Equal) fail_here();
      // A dotted name without parentheses is a value pattern compared against the subject.
      auto* p = pattern_node<MatchValue>(PatternKind::MatchValue, s);
      p->value = cls;
      return p;
    }
    case Tok::LPar: {
      advance();
      // `()` is an empty sequence, `(p)` returns p itself as a group, and `(p,)` or `(*a, b)` is a
      // sequence; `(*a)` falls through to the sequence path and fails at the comma.
      if (accept(Tok::RPar)) return pattern_node<MatchSequence>(PatternKind::MatchSequence, s);
      Pattern* first = maybe_star_pattern();
      if (type() == Tok::RPar && first->kind != PatternKind::MatchStar) {
        advance();
        return first;  // a group
      }
      size_t m = mark();
      push(first);
      expect(Tok::Comma);
      while (type() != Tok::RPar) {
        push(maybe_star_pattern());
        if (!accept(Tok::Comma)) break;
      }
      expect(Tok::RPar);
      auto* seq = pattern_node<MatchSequence>(PatternKind::MatchSequence, s);
      seq->patterns = finish<Pattern*>(m);
      return seq;
    }
    case Tok::LSqb: {
      advance();
      size_t m = mark();
      // Brackets always make a sequence: `[]` is empty, and a trailing comma as in `[a,]` is
      // allowed.
      while (type() != Tok::RSqb) {
        push(maybe_star_pattern());
        if (!accept(Tok::Comma)) break;
      }
      expect(Tok::RSqb);
      auto* seq = pattern_node<MatchSequence>(PatternKind::MatchSequence, s);
      seq->patterns = finish<Pattern*>(m);
      return seq;
    }
    case Tok::LBrace: return mapping_pattern();
    default: fail_here();
  }
}

Pattern* Parser::mapping_pattern() {
  uint32_t s = tok().start;
  advance();
  size_t mk = mark();
  // Keys go on stack_ and values into a separate vector, so that the two sequences are not
  // interleaved on stack_.
  std::vector<void*> values;
  std::string_view rest;
  while (type() != Tok::RBrace) {
    // `**rest` must be the last entry: after it, only an optional comma and the closing brace are
    // accepted, and `**_` is rejected.
    if (accept(Tok::DoubleStar)) {
      rest = name();
      if (rest == "_") fail_here();
      accept(Tok::Comma);
      break;
    }
    Expr* key;
    if (type() == Tok::Name) {
      key = name_or_attr();
      // A name key must be dotted, as in `{C.x: p}`; a bare name is rejected, and any other token
      // falls to literal_number, which fails on a non-number.
      if (key->kind != ExprKind::Attribute) fail_here();
    } else if (type() == Tok::String || type() == Tok::FStringStart) {
      key = strings();
    } else if (type() == Tok::None || type() == Tok::True || type() == Tok::False) {
      key = singleton();
    } else {
      key = literal_number();
    }
    push(key);
    expect(Tok::Colon);
    values.push_back(pattern());
    if (!accept(Tok::Comma)) break;
  }
  expect(Tok::RBrace);
  auto* mp = pattern_node<MatchMapping>(PatternKind::MatchMapping, s);
  mp->keys = finish<Expr*>(mk);
  mp->patterns = copy_vector<Pattern*>(values);
  mp->rest = rest;
  return mp;
}

Pattern* Parser::class_pattern(Expr* cls, uint32_t s) {
  expect(Tok::LPar);
  size_t m = mark();
  // Keyword names are collected on the shared names_ from this position; a nested class pattern
  // takes its own position and truncates back to it, so this pattern's names are kept.
  size_t mn = names_.size();
  std::vector<void*> kwd_patterns;
  while (type() != Tok::RPar) {
    // `Point(1, y=2)` gives one positional pattern plus the keyword y; name() consumes `y`, and
    // advance skips the `=`.
    if (type() == Tok::Name && peek() == Tok::Equal) {
      names_.push_back(name());
      advance();
      kwd_patterns.push_back(pattern());
    } else {
      if (!kwd_patterns.empty()) {
        fail_at(tok().start, "positional patterns follow keyword patterns");
      }
      push(pattern());
    }
    if (!accept(Tok::Comma)) break;
  }
  expect(Tok::RPar);
  auto* c = pattern_node<MatchClass>(PatternKind::MatchClass, s);
  c->cls = cls;
  c->patterns = finish<Pattern*>(m);
  c->kwd_attrs = finish_values(names_, mn);
  c->kwd_patterns = copy_vector<Pattern*>(kwd_patterns);
  return c;
}

}  // namespace python_parser
