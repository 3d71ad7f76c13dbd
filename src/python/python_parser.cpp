#include "python/python_parser.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <utf8proc.h>
#include <vector>

#include "python/python_literals.hpp"
#include "python/python_operators.hpp"
#include "python/python_source.hpp"
#include "python/python_tokenizer.hpp"
#include "python/python_unicode.hpp"
#include "support/text.hpp"

namespace python_parser {

using namespace python_syntax;
using python_literals::StringPrefix;
using python_operators::augmented_operator;
using python_operators::binary_precedence;
using python_operators::expression_name;
using python_operators::starts_expression;
using python_tokenizer::Tok;
using python_tokenizer::Token;

namespace {

// Nesting deeper than this (brackets, unary operators, lambdas, conditional
// expressions, patterns, blocks) is reported as a syntax error.
constexpr int kMaxDepth = 1000;
// CPython refuses decimal integer literals longer than this.
constexpr size_t kMaxIntDigits = 4300;

struct SyntaxError {
  uint32_t offset;  // into the parsed buffer
  std::string message;
};

[[noreturn]] void fail_at(uint32_t offset, std::string message) {
  throw SyntaxError{offset, std::move(message)};
}

// ---- the parser ----------------------------------------------------------------

class Parser {
 public:
  Parser(std::string_view buf, std::string_view source, Arena& arena, const std::vector<Token>& toks,
         const std::vector<uint32_t>* offset_map)
      : buf_(buf), src_(source), arena_(arena), toks_(toks), map_(offset_map) {}

  Seq<Stmt*> file() {
    size_t m = mark();
    while (type() != Tok::EndMarker) statement();
    return finish<Stmt*>(m);
  }

 private:
  std::string_view buf_;  // the text tokenized (UTF-8, NUL-terminated)
  std::string_view src_;  // where identifier views point (same offsets as buf_)
  Arena& arena_;
  const std::vector<Token>& toks_;
  const std::vector<uint32_t>* map_;  // buffer offset -> original offset, when transcoded
  size_t p_ = 0;
  uint32_t prev_end_ = 0;
  int depth_ = 0;
  std::vector<void*> stack_;
  std::vector<std::string_view> names_;
  std::vector<CmpOperator> ops_;
  std::string scratch_;

  struct Depth {
    explicit Depth(Parser& p) : parser(p) {
      if (++parser.depth_ > kMaxDepth) {
        --parser.depth_;
        fail_at(parser.tok().start, "too many nested expressions or blocks");
      }
    }
    ~Depth() { --parser.depth_; }
    Parser& parser;
  };

  // -- tokens --
  const Token& tok() const { return toks_[p_]; }
  Tok type() const { return toks_[p_].type; }
  Tok peek(size_t k = 1) const {
    size_t i = p_ + k;
    return i < toks_.size() ? toks_[i].type : Tok::EndMarker;
  }
  void advance() {
    prev_end_ = toks_[p_].end;
    if (toks_[p_].type != Tok::EndMarker && toks_[p_].type != Tok::Error) ++p_;
  }
  bool accept(Tok t) {
    if (type() != t) return false;
    advance();
    return true;
  }
  const Token& expect(Tok t) {
    if (type() != t) {
      fail_expected(std::string("expected ") + std::string(python_tokenizer::describe(t)));
    }
    const Token& token = tok();
    advance();
    return token;
  }
  std::string_view text_of(const Token& t) const { return buf_.substr(t.start, t.end - t.start); }
  bool is_soft(std::string_view word) const { return type() == Tok::Name && text_of(tok()) == word; }

  [[noreturn]] void fail_expected(const std::string& what) {
    if (type() == Tok::Error) throw TokenizerFailed{};
    if (type() == Tok::Indent) fail_at(tok().start, "unexpected indent");
    fail_at(tok().start, "invalid syntax (" + what + ", found " +
                           std::string(python_tokenizer::describe(type())) + ")");
  }
  void expect_indent() {
    if (type() == Tok::Error) throw TokenizerFailed{};
    if (type() != Tok::Indent) fail_at(tok().start, "expected an indented block");
    advance();
  }
  // Runs parse; when it fails, returns false with the position and the
  // sequences under construction as they were before.
  template <class Parse>
  bool attempt(Parse&& parse) {
    size_t p = p_;
    uint32_t prev_end = prev_end_;
    size_t stack = stack_.size();
    try {
      parse();
      return true;
    } catch (const SyntaxError&) {
    } catch (const TokenizerFailed&) {
    }
    p_ = p;
    prev_end_ = prev_end;
    stack_.resize(stack);
    return false;
  }
  [[noreturn]] void fail_here() {
    if (type() == Tok::Error) throw TokenizerFailed{};
    if (type() == Tok::Indent) fail_at(tok().start, "unexpected indent");
    fail_at(tok().start, "invalid syntax");
  }

 public:
  struct TokenizerFailed {};  // the parse reached the tokenizer's error

 private:
  // -- nodes --
  Range range_from(uint32_t start) const { return mapped(start, prev_end_); }
  Range mapped(uint32_t start, uint32_t end) const {
    if (map_) return Range{(*map_)[start], (*map_)[end]};
    return Range{start, end};
  }
  template <class T, class K>
  T* node(K kind, uint32_t start) {
    T* n = arena_.make<T>();
    n->kind = kind;
    n->range = range_from(start);
    return n;
  }

  // Sequences are gathered on stack_ (or a vector of their own) and moved
  // into the arena when complete.
  template <class T, class It>
  Seq<T> copy_seq(It first, size_t count) {
    if (count == 0) return {};
    T* items = static_cast<T*>(arena_.allocate(sizeof(T) * count, alignof(T)));
    for (size_t i = 0; i < count; ++i, ++first) items[i] = static_cast<T>(*first);
    return Seq<T>(items, uint32_t(count));
  }
  size_t mark() const { return stack_.size(); }
  void push(void* item) { stack_.push_back(item); }
  template <class T>
  Seq<T> finish(size_t m) {
    Seq<T> seq = copy_seq<T>(stack_.begin() + std::ptrdiff_t(m), stack_.size() - m);
    stack_.resize(m);
    return seq;
  }
  template <class T>
  Seq<T> finish_values(std::vector<T>& v, size_t m) {
    Seq<T> seq = copy_seq<T>(v.begin() + std::ptrdiff_t(m), v.size() - m);
    v.resize(m);
    return seq;
  }
  template <class T>
  Seq<T> copy_vector(const std::vector<void*>& v) {
    return copy_seq<T>(v.begin(), v.size());
  }

  std::string_view identifier(const Token& t) {
    std::string_view raw = src_.substr(t.start, t.end - t.start);
    if (!(t.flags & python_tokenizer::kNonAscii)) return raw;
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(raw.data()),
                                        utf8proc_ssize_t(raw.size()), &out,
                                        utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                          UTF8PROC_COMPAT));
    if (len < 0) {
      std::free(out);
      fail_at(t.start, "invalid identifier");
    }
    std::string_view normalised(reinterpret_cast<const char*>(out), size_t(len));
    std::string_view result = normalised == raw ? raw : arena_.copy(normalised);
    std::free(out);
    return result;
  }

  std::string_view name() { return identifier(expect(Tok::Name)); }

  Expr* name_expr(ExprContext ctx = ExprContext::Load) {
    uint32_t s = tok().start;
    std::string_view id = name();
    auto* n = node<Name>(ExprKind::Name, s);
    n->id = id;
    n->ctx = ctx;
    return n;
  }

  // ======== statements ========

  void statement() {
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

  void simple_statements() {
    for (;;) {
      push(simple_statement());
      if (!accept(Tok::Semi)) break;
      if (type() == Tok::Newline) break;
    }
    if (type() != Tok::Newline) {
      legacy_statement(*static_cast<Stmt*>(stack_.back()));
      fail_expected("expected end of statement");
    }
    advance();
  }

  // `print x` and `exec code` of Python 2 get a message of their own.
  void legacy_statement(const Stmt& s) {
    if (s.kind != StmtKind::Expr || !starts_expression(type())) return;
    const Expr& e = *as<ExprStmt>(s).value;
    if (e.kind != ExprKind::Name) return;
    std::string_view id = as<Name>(e).id;
    if (id == "print" || id == "exec") {
      fail_at(tok().start, "Missing parentheses in call to '" + std::string(id) + "'. Did you mean " +
                               std::string(id) + "(...)?");
    }
  }

  Stmt* simple_statement() {
    uint32_t s = tok().start;
    switch (type()) {
      case Tok::Return: {
        advance();
        auto* r = node<Return>(StmtKind::Return, s);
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
        Expr* msg = accept(Tok::Comma) ? expression() : nullptr;
        auto* a = node<Assert>(StmtKind::Assert, s);
        a->test = test;
        a->msg = msg;
        return a;
      }
      case Tok::Global: case Tok::Nonlocal: {
        StmtKind kind = type() == Tok::Global ? StmtKind::Global : StmtKind::Nonlocal;
        advance();
        size_t m = names_.size();
        do {
          names_.push_back(name());
        } while (accept(Tok::Comma));
        auto* g = node<Global>(kind, s);
        g->names = finish_values(names_, m);
        return g;
      }
      case Tok::Name:
        if (is_soft("type") && peek() == Tok::Name) return type_alias();
        break;
      default:
        break;
    }
    return expression_statement();
  }

  Expr* yield_or_star_expressions() {
    return type() == Tok::Yield ? yield_expression() : star_expressions();
  }

  Stmt* expression_statement() {
    uint32_t s = tok().start;
    bool starts_with_name = type() == Tok::Name;
    Expr* first = yield_or_star_expressions();
    Operator op;
    if (type() == Tok::Equal) {
      size_t m = mark();
      Expr* value = first;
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
    if (augmented_operator(type(), op)) {
      if (first->kind != ExprKind::Name && first->kind != ExprKind::Attribute &&
          first->kind != ExprKind::Subscript) {
        fail_at(first->range.start, "'" + std::string(expression_name(*first)) +
                                      "' is an illegal expression for augmented assignment");
      }
      set_context(first, ExprContext::Store, false);
      advance();
      Expr* value = yield_or_star_expressions();
      auto* a = node<AugAssign>(StmtKind::AugAssign, s);
      a->target = first;
      a->op = op;
      a->value = value;
      return a;
    }
    if (type() == Tok::Colon) {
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
      a->simple = starts_with_name && first->kind == ExprKind::Name;
      return a;
    }
    auto* e = node<ExprStmt>(StmtKind::Expr, s);
    e->value = first;
    return e;
  }

  Stmt* type_alias() {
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

  Stmt* del_statement() {
    uint32_t s = tok().start;
    advance();
    size_t m = mark();
    do {
      if (type() == Tok::Semi || type() == Tok::Newline) break;
      Expr* target = star_expression();
      set_context(target, ExprContext::Del, false);
      push(target);
    } while (accept(Tok::Comma));
    if (mark() == m) fail_here();
    if (type() != Tok::Semi && type() != Tok::Newline) fail_here();
    auto* d = node<Delete>(StmtKind::Delete, s);
    d->targets = finish<Expr*>(m);
    return d;
  }

  // A dotted name as one string: a view of the source when written without
  // blanks, else joined in the arena.
  std::string_view dotted_name() {
    const Token& first = expect(Tok::Name);
    std::string_view result = identifier(first);
    bool contiguous = !(first.flags & python_tokenizer::kNonAscii);
    uint32_t begin = first.start;
    uint32_t end = first.end;
    size_t m = names_.size();
    names_.push_back(result);
    while (type() == Tok::Dot && peek() == Tok::Name) {
      contiguous = contiguous && tok().start == end && toks_[p_ + 1].start == tok().end &&
                   !(toks_[p_ + 1].flags & python_tokenizer::kNonAscii);
      advance();
      const Token& part = tok();
      advance();
      names_.push_back(identifier(part));
      end = part.end;
    }
    if (names_.size() - m == 1) {
      names_.resize(m);
      return result;
    }
    if (contiguous) {
      names_.resize(m);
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

  Alias* alias(bool dotted) {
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

  Stmt* import_name() {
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

  Stmt* import_from() {
    uint32_t s = tok().start;
    advance();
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
      a->name = "*";
      push(a);
    } else if (accept(Tok::LPar)) {
      do {
        if (type() == Tok::RPar && mark() > m) break;
        push(alias(false));
      } while (accept(Tok::Comma));
      expect(Tok::RPar);
    } else {
      for (;;) {
        push(alias(false));
        if (!accept(Tok::Comma)) break;
        if (type() == Tok::Newline || type() == Tok::Semi) {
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

  Stmt* compound_statement() {
    switch (type()) {
      case Tok::At: return decorated();
      case Tok::Def: return function_def({}, false);
      case Tok::Class: return class_def({});
      case Tok::If: return if_statement();
      case Tok::While: return while_statement();
      case Tok::For: return for_statement(false);
      case Tok::With: return with_statement(false);
      case Tok::Try: return try_statement();
      case Tok::Async:
        if (peek() == Tok::Def) return function_def({}, true);
        if (peek() == Tok::With) return with_statement(true);
        return for_statement(true);
      default: fail_here();
    }
  }

  Stmt* decorated() {
    size_t m = mark();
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
  Seq<Stmt*> block(uint32_t& end) {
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
    end = body.back()->range.end;
    return body;
  }

  Stmt* function_def(Seq<Expr*> decorators, bool is_async) {
    uint32_t s = tok().start;
    if (is_async) advance();
    expect(Tok::Def);
    std::string_view n = name();
    Seq<TypeParam*> tparams = type() == Tok::LSqb ? type_params() : Seq<TypeParam*>();
    expect(Tok::LPar);
    Arguments* args = parameters(Tok::RPar, true);
    expect(Tok::RPar);
    Expr* returns = accept(Tok::RArrow) ? expression() : nullptr;
    uint32_t end = 0;
    Seq<Stmt*> body = block(end);
    auto* f = node<FunctionDef>(is_async ? StmtKind::AsyncFunctionDef : StmtKind::FunctionDef, s);
    f->range.end = end;
    f->name = n;
    f->args = args;
    f->body = body;
    f->decorator_list = decorators;
    f->returns = returns;
    f->type_params = tparams;
    return f;
  }

  Stmt* class_def(Seq<Expr*> decorators) {
    uint32_t s = tok().start;
    advance();
    std::string_view n = name();
    Seq<TypeParam*> tparams = type() == Tok::LSqb ? type_params() : Seq<TypeParam*>();
    Seq<Expr*> bases;
    Seq<Keyword*> keywords;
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

  Seq<TypeParam*> type_params() {
    expect(Tok::LSqb);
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

  Arg* parameter(bool annotations, bool star_annotation) {
    uint32_t s = tok().start;
    auto* a = arena_.make<Arg>();
    a->arg = name();
    if (annotations && accept(Tok::Colon)) {
      a->annotation = star_annotation && type() == Tok::Star ? star_expression() : expression();
    }
    a->range = range_from(s);
    return a;
  }

  // Parameters up to `close` (')' of a def, ':' of a lambda).
  Arguments* parameters(Tok close, bool annotations) {
    auto* args = arena_.make<Arguments>();
    size_t m_pos = mark();
    size_t n_pos = 0, n_posonly = 0;
    std::vector<void*> defaults, kwonly, kw_defaults;
    bool seen_default = false, seen_slash = false, seen_star = false, bare_star = false;
    while (type() != close) {
      if (type() == Tok::Slash) {
        if (seen_slash) fail_at(tok().start, "/ may appear only once");
        if (seen_star) fail_at(tok().start, "/ must be ahead of *");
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
  Stmt* if_statement() {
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

  Stmt* while_statement() {
    uint32_t s = tok().start;
    advance();
    Expr* test = named_expression();
    uint32_t end = 0;
    Seq<Stmt*> body = block(end);
    Seq<Stmt*> orelse;
    if (accept(Tok::Else)) orelse = block(end);
    auto* w = node<While>(StmtKind::While, s);
    w->range.end = end;
    w->test = test;
    w->body = body;
    w->orelse = orelse;
    return w;
  }

  Stmt* for_statement(bool is_async) {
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

  WithItem* with_item() {
    auto* item = arena_.make<WithItem>();
    item->context_expr = expression();
    if (accept(Tok::As)) {
      item->optional_vars = star_target();
      if (type() != Tok::Comma && type() != Tok::RPar && type() != Tok::Colon) fail_here();
    }
    return item;
  }

  Stmt* with_statement(bool is_async) {
    uint32_t s = tok().start;
    if (is_async) advance();
    expect(Tok::With);
    size_t m = mark();
    bool parenthesised = false;
    if (type() == Tok::LPar) {
      // `with (a, b as c):` holds items; `with (a, b) as c:` a tuple
      parenthesised = attempt([&] {
        advance();
        do {
          if (type() == Tok::RPar && mark() > m) break;
          push(with_item());
        } while (accept(Tok::Comma));
        expect(Tok::RPar);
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

  Stmt* try_statement() {
    uint32_t s = tok().start;
    advance();
    uint32_t end = 0;
    Seq<Stmt*> body = block(end);
    size_t m = mark();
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
      if (type() != Tok::Colon || is_star) {
        uint32_t ts = tok().start;
        Expr* t = expression();
        if (type() == Tok::Comma) {  // `except A, B:` as Python 3.14 reads it
          size_t tm = mark();
          push(t);
          while (accept(Tok::Comma)) {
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
      h->range = mapped(hs, 0);
      h->range.end = hend;
      end = hend;
      push(h);
    }
    Seq<ExceptHandler*> handlers = finish<ExceptHandler*>(m);
    Seq<Stmt*> orelse, finalbody;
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

  // ======== match ========

  // A match statement, or null (and nothing consumed) when the line is not one.
  Stmt* match_statement() {
    Tok next = peek();
    if (!starts_expression(next) && next != Tok::Star) return nullptr;
    uint32_t s = tok().start;
    size_t m = mark();
    Expr* subject = nullptr;
    bool is_match = attempt([&] {
      advance();
      uint32_t ss = tok().start;
      Expr* first = star_named_expression();
      if (type() == Tok::Comma) {
        push(first);
        while (accept(Tok::Comma)) {
          if (!starts_expression(type()) && type() != Tok::Star) break;
          push(star_named_expression());
        }
        auto* t = node<List>(ExprKind::Tuple, ss);
        t->elts = finish<Expr*>(m);
        subject = t;
      } else {
        if (first->kind == ExprKind::Starred) fail_here();
        subject = first;
      }
      expect(Tok::Colon);
      expect(Tok::Newline);
    });
    if (!is_match) return nullptr;
    expect_indent();
    Depth depth(*this);
    uint32_t end = 0;
    while (type() != Tok::Dedent) {
      if (!is_soft("case")) fail_expected("expected 'case'");
      advance();
      auto* c = arena_.make<MatchCase>();
      c->pattern = patterns();
      if (accept(Tok::If)) c->guard = named_expression();
      c->body = block(end);
      push(c);
    }
    advance();
    auto* mt = node<Match>(StmtKind::Match, s);
    mt->range.end = end;
    mt->subject = subject;
    mt->cases = finish<MatchCase*>(m);
    return mt;
  }

  template <class T>
  T* pattern_node(PatternKind kind, uint32_t start) {
    T* n = arena_.make<T>();
    n->kind = kind;
    n->range = range_from(start);
    return n;
  }

  // patterns: an open sequence (`case a, b:`) or one pattern
  Pattern* patterns() {
    uint32_t s = tok().start;
    size_t m = mark();
    Pattern* first = maybe_star_pattern();
    if (type() != Tok::Comma) {
      if (first->kind == PatternKind::MatchStar) fail_here();
      return first;
    }
    push(first);
    while (accept(Tok::Comma)) {
      if (type() == Tok::Colon || type() == Tok::If) break;
      push(maybe_star_pattern());
    }
    auto* seq = pattern_node<MatchSequence>(PatternKind::MatchSequence, s);
    seq->patterns = finish<Pattern*>(m);
    return seq;
  }

  Pattern* maybe_star_pattern() {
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
  Pattern* pattern() {
    Depth depth(*this);
    uint32_t s = tok().start;
    Pattern* p = or_pattern();
    if (!accept(Tok::As)) return p;
    if (type() != Tok::Name) fail_here();
    std::string_view n = name();
    if (n == "_") fail_at(prev_end_ - 1, "cannot use '_' as a target");
    if (type() == Tok::Dot || type() == Tok::LPar || type() == Tok::Equal) fail_here();
    auto* as = pattern_node<MatchAs>(PatternKind::MatchAs, s);
    as->pattern = p;
    as->name = n;
    return as;
  }

  Pattern* or_pattern() {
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

  Expr* constant(ConstantKind kind, uint32_t s) {
    auto* c = node<Constant>(ExprKind::Constant, s);
    c->value_kind = kind;
    return c;
  }

  // None, True or False
  Expr* singleton() {
    uint32_t s = tok().start;
    ConstantKind k = type() == Tok::None ? ConstantKind::None
                     : type() == Tok::True ? ConstantKind::True : ConstantKind::False;
    advance();
    return constant(k, s);
  }

  bool number_is_imaginary(const Token& t) const {
    char last = buf_[t.end - 1];
    return last == 'j' || last == 'J';
  }

  // signed_number, complex_number; `s` is where the literal starts
  Expr* literal_number() {
    uint32_t s = tok().start;
    Expr* real = nullptr;
    bool negative = accept(Tok::Minus);
    if (type() != Tok::Number) fail_here();
    const Token& num = tok();
    Expr* value = number();
    if (negative) {
      auto* u = node<UnaryOp>(ExprKind::UnaryOp, s);
      u->op = UnaryOperator::USub;
      u->operand = value;
      value = u;
    }
    if (type() != Tok::Plus && type() != Tok::Minus) return value;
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
  Expr* name_or_attr() {
    uint32_t s = tok().start;
    Expr* e = name_expr();
    while (accept(Tok::Dot)) {
      std::string_view attr = name();
      auto* a = node<Attribute>(ExprKind::Attribute, s);
      a->value = e;
      a->attr = attr;
      e = a;
    }
    return e;
  }

  Pattern* closed_pattern() {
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
        auto* p = pattern_node<MatchValue>(PatternKind::MatchValue, s);
        p->value = cls;
        return p;
      }
      case Tok::LPar: {
        advance();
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

  Pattern* mapping_pattern() {
    uint32_t s = tok().start;
    advance();
    size_t mk = mark();
    std::vector<void*> values;
    std::string_view rest;
    while (type() != Tok::RBrace) {
      if (accept(Tok::DoubleStar)) {
        rest = name();
        if (rest == "_") fail_here();
        accept(Tok::Comma);
        break;
      }
      Expr* key;
      if (type() == Tok::Name) {
        key = name_or_attr();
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

  Pattern* class_pattern(Expr* cls, uint32_t s) {
    expect(Tok::LPar);
    size_t m = mark();
    size_t mn = names_.size();
    std::vector<void*> kwd_patterns;
    while (type() != Tok::RPar) {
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

  // ======== targets ========

  // Checks that an expression can be assigned to (or deleted) and marks it so.
  void set_context(Expr* e, ExprContext ctx, bool star_allowed) {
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
        if (st->value->kind == ExprKind::Starred) fail_at(e->range.start, "invalid syntax");
        st->ctx = ctx;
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
  Expr* star_targets() {
    uint32_t s = tok().start;
    Expr* first = star_target();
    if (type() != Tok::Comma) return first;
    size_t m = mark();
    push(first);
    while (accept(Tok::Comma)) {
      Tok t = type();
      if (t != Tok::Name && t != Tok::LPar && t != Tok::LSqb && t != Tok::Star &&
          !starts_expression(t)) {
        break;
      }
      if (t == Tok::Not || t == Tok::Minus || t == Tok::Plus || t == Tok::Tilde || t == Tok::Lambda ||
          t == Tok::Await) {
        fail_here();
      }
      push(star_target());
    }
    auto* tuple = node<List>(ExprKind::Tuple, s);
    tuple->elts = finish<Expr*>(m);
    tuple->ctx = ExprContext::Store;
    return tuple;
  }

  Expr* star_target() {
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

  // ======== expressions ========

  Expr* star_expressions() {
    uint32_t s = tok().start;
    Expr* first = star_expression();
    if (type() != Tok::Comma) return first;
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

  Expr* star_expression() { return type() == Tok::Star ? starred(&Parser::bitwise_or) : expression(); }
  Expr* star_named_expression() {
    return type() == Tok::Star ? starred(&Parser::bitwise_or) : named_expression();
  }

  // '*' and what `operand` reads
  Expr* starred(Expr* (Parser::*operand)()) {
    uint32_t s = tok().start;
    advance();
    Expr* v = (this->*operand)();
    auto* st = node<Starred>(ExprKind::Starred, s);
    st->value = v;
    return st;
  }

  Expr* named_expression() {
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
    if (type() == Tok::ColonEqual) {
      fail_at(e->range.start, "cannot use assignment expressions with " + std::string(expression_name(*e)));
    }
    return e;
  }

  Expr* expression() {
    Depth depth(*this);
    if (type() == Tok::Lambda) return lambda();
    uint32_t s = tok().start;
    Expr* body = disjunction();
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

  Expr* lambda() {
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

  Expr* yield_expression() {
    uint32_t s = tok().start;
    advance();
    if (accept(Tok::From)) {
      Expr* v = expression();
      auto* y = node<YieldFrom>(ExprKind::YieldFrom, s);
      y->value = v;
      return y;
    }
    Expr* v = starts_expression(type()) || type() == Tok::Star ? star_expressions() : nullptr;
    auto* y = node<Yield>(ExprKind::Yield, s);
    y->value = v;
    return y;
  }

  Expr* disjunction() { return bool_op(Tok::Or); }
  Expr* conjunction() { return bool_op(Tok::And); }

  // `a or b or c` over conjunctions, `a and b` over inversions
  Expr* bool_op(Tok word) {
    uint32_t s = tok().start;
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

  Expr* inversion() {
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

  bool comparison_operator(CmpOperator& op) {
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

  Expr* comparison() {
    uint32_t s = tok().start;
    Expr* left = bitwise_or();
    CmpOperator op;
    if (!comparison_operator(op)) return left;
    size_t m = mark();
    size_t mo = ops_.size();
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

  Expr* bitwise_or() { return binary(1); }

  Expr* binary(int min_precedence) {
    uint32_t s = tok().start;
    Expr* left = factor();
    for (;;) {
      Operator op;
      int prec = binary_precedence(type(), op);
      if (prec == 0 || prec < min_precedence) return left;
      advance();
      Expr* right = binary(prec + 1);
      auto* b = node<BinOp>(ExprKind::BinOp, s);
      b->left = left;
      b->op = op;
      b->right = right;
      left = b;
    }
  }

  Expr* factor() {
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

  Expr* power() {
    uint32_t s = tok().start;
    Expr* base;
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
    Expr* exponent = factor();
    auto* b = node<BinOp>(ExprKind::BinOp, s);
    b->left = base;
    b->op = Operator::Pow;
    b->right = exponent;
    return b;
  }

  Expr* primary() {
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

  Expr* call(Expr* func, uint32_t s) {
    uint32_t open = tok().start;
    advance();
    Expr* first = nullptr;
    if (type() != Tok::RPar && type() != Tok::Star && type() != Tok::DoubleStar &&
        !(type() == Tok::Name && peek() == Tok::Equal)) {
      first = named_expression();
      if (at_comprehension()) {  // a generator expression as the only argument: f(x for x in y)
        Seq<Comprehension*> gens = comprehension_clauses();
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
  void call_arguments(Seq<Expr*>& args, Seq<Keyword*>& keywords, Expr* first = nullptr) {
    size_t m = mark();
    std::vector<void*> kws;
    int state = 0;  // 1 after a keyword, 2 after **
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
        if (state == 2) fail_at(s, "iterable argument unpacking follows keyword argument unpacking");
        push(starred(&Parser::expression));
      } else if (accept(Tok::DoubleStar)) {
        Expr* v = expression();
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
      if (!accept(Tok::Comma)) break;
    }
    expect(Tok::RPar);
    args = finish<Expr*>(m);
    keywords = copy_vector<Keyword*>(kws);
  }

  Expr* slices() {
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

  Expr* slice_item() {
    uint32_t s = tok().start;
    if (type() == Tok::Star) return starred(&Parser::expression);
    Expr* lower = nullptr;
    if (type() != Tok::Colon) {
      bool walrus = type() == Tok::Name && peek() == Tok::ColonEqual;
      lower = named_expression();
      if (type() != Tok::Colon) return lower;
      if (walrus) fail_here();
    }
    expect(Tok::Colon);
    Expr* upper = starts_expression(type()) ? expression() : nullptr;
    Expr* step = nullptr;
    if (accept(Tok::Colon) && starts_expression(type())) step = expression();
    auto* sl = node<Slice>(ExprKind::Slice, s);
    sl->lower = lower;
    sl->upper = upper;
    sl->step = step;
    return sl;
  }

  Seq<Comprehension*> comprehension_clauses() {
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

  bool at_comprehension() const {
    return type() == Tok::For || (type() == Tok::Async && peek() == Tok::For);
  }

  Expr* atom() {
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

  Expr* number() {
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
    c->value = src_.substr(t.start, t.end - t.start);
    return c;
  }

  Expr* parenthesised() {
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

  Expr* bracketed() {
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

  Expr* braced() {
    Depth depth(*this);
    uint32_t s = tok().start;
    advance();
    if (accept(Tok::RBrace)) return node<Dict>(ExprKind::Dict, s);
    if (type() == Tok::DoubleStar) return dict_rest(s, nullptr, nullptr);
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
  Expr* dict_rest(uint32_t s, Expr* first_key, Expr* first_value) {
    std::vector<void*> keys, values;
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
        keys.push_back(nullptr);
        values.push_back(bitwise_or());
      } else {
        keys.push_back(expression());
        expect(Tok::Colon);
        values.push_back(expression());
      }
    }
    if (at_comprehension()) fail_at(s, "dict unpacking cannot be used in dict comprehension");
    expect(Tok::RBrace);
    auto* d = node<Dict>(ExprKind::Dict, s);
    d->keys = copy_vector<Expr*>(keys);
    d->values = copy_vector<Expr*>(values);
    return d;
  }

  // ======== strings ========

  // One literal's decoded value: a view of the source when nothing changes.
  std::string_view literal_value(const Token& t, const StringPrefix& p) {
    std::string_view whole = text_of(t);
    size_t q = whole.size() - p.length >= 6 && whole[p.length] == whole[p.length + 1] &&
                       whole[p.length + 1] == whole[p.length + 2]
                   ? 3
                   : 1;
    uint32_t body_start = uint32_t(t.start + p.length + q);
    std::string_view body = whole.substr(p.length + q, whole.size() - p.length - 2 * q);
    if (p.bytes) {
      for (char c : body) {
        if (static_cast<unsigned char>(c) >= 0x80) {
          fail_at(t.start, "bytes can only contain ASCII literal characters");
        }
      }
    }
    if (!python_literals::needs_decoding(body, p.raw)) return src_.substr(body_start, body.size());
    scratch_.clear();
    if (std::string error; !python_literals::decode_body(body, p.raw, p.bytes, scratch_, error)) {
      fail_at(t.start, error);
    }
    return arena_.copy(scratch_);
  }

  // Adjacent string and f-string literals, joined as Python joins them.
  Expr* strings() {
    uint32_t s = tok().start;
    bool any_f = false, any_bytes = false, all_bytes = true;
    bool first_u = false;
    size_t first = p_;
    for (size_t i = p_;; ++i) {
      Tok t = toks_[i].type;
      if (t == Tok::String) {
        StringPrefix pre = python_literals::read_prefix(text_of(toks_[i]));
        if (i == first) first_u = pre.u;
        any_bytes |= pre.bytes;
        all_bytes &= pre.bytes;
      } else if (t == Tok::FStringStart) {
        any_f = true;
        all_bytes = false;
        // skip to its end
        int nest = 0;
        for (;; ++i) {
          Tok u = toks_[i].type;
          if (u == Tok::FStringStart) ++nest;
          if (u == Tok::FStringEnd && --nest == 0) break;
          if (u == Tok::Error || u == Tok::EndMarker) break;
        }
        if (toks_[i].type != Tok::FStringEnd) break;
      } else {
        break;
      }
    }
    if (any_bytes && !all_bytes) {
      // find the first token whose kind differs from the first literal's
      fail_at(s, "cannot mix bytes and nonbytes literals");
    }
    if (!any_f) {
      const Token& only = tok();
      if (peek() != Tok::String) {
        StringPrefix pre = python_literals::read_prefix(text_of(only));
        std::string_view v = literal_value(only, pre);
        advance();
        auto* c = node<Constant>(ExprKind::Constant, s);
        c->value_kind = pre.bytes ? ConstantKind::Bytes : ConstantKind::Str;
        c->value = v;
        c->u_prefix = first_u;
        return c;
      }
      std::string joined;
      while (type() == Tok::String) {
        StringPrefix pre = python_literals::read_prefix(text_of(tok()));
        joined += literal_value(tok(), pre);
        advance();
      }
      auto* c = node<Constant>(ExprKind::Constant, s);
      c->value_kind = all_bytes ? ConstantKind::Bytes : ConstantKind::Str;
      c->value = arena_.copy(joined);
      c->u_prefix = first_u;
      return c;
    }
    // a JoinedStr: literal text between the fields is gathered into Constants
    size_t m = mark();
    Pieces pieces;
    while (type() == Tok::String || type() == Tok::FStringStart) {
      if (type() == Tok::String) {
        StringPrefix pre = python_literals::read_prefix(text_of(tok()));
        add_text(pieces, literal_value(tok(), pre), tok().start);
        advance();
        continue;
      }
      fstring(pieces);
    }
    flush(pieces);
    auto* j = node<JoinedStr>(ExprKind::JoinedStr, s);
    j->values = finish<Expr*>(m);
    return j;
  }

  // Literal text waiting to become one Constant of a JoinedStr.
  struct Pieces {
    std::string text;
    uint32_t start = 0;
    bool pending = false;
  };

  void add_text(Pieces& p, std::string_view text, uint32_t at) {
    if (!p.pending) {
      p.pending = true;
      p.start = at;
    }
    p.text += text;
  }

  void flush(Pieces& p) {
    if (p.pending && !p.text.empty()) {
      auto* c = arena_.make<Constant>();
      c->kind = ExprKind::Constant;
      c->range = mapped(p.start, prev_end_);
      c->value_kind = ConstantKind::Str;
      c->value = arena_.copy(p.text);
      push(c);
    }
    p.text.clear();
    p.pending = false;
  }

  void fstring(Pieces& pieces) {
    Depth depth(*this);
    StringPrefix pre = python_literals::read_prefix(text_of(tok()));
    advance();  // FStringStart
    for (;;) {
      if (type() == Tok::FStringMiddle) {
        add_text(pieces, middle_value(tok(), pre.raw), tok().start);
        advance();
      } else if (type() == Tok::LBrace) {
        replacement_field(pre.raw, pieces);
      } else if (type() == Tok::FStringEnd) {
        advance();
        return;
      } else {
        fail_here();
      }
    }
  }

  std::string_view middle_value(const Token& t, bool raw) {
    std::string_view body = text_of(t);
    if (!python_literals::needs_decoding(body, raw)) return src_.substr(t.start, body.size());
    scratch_.clear();
    if (std::string error; !python_literals::decode_body(body, raw, false, scratch_, error)) {
      fail_at(t.start, error);
    }
    return arena_.copy(scratch_);
  }

  void replacement_field(bool raw, Pieces& pieces) {
    Depth depth(*this);
    uint32_t s = tok().start;
    uint32_t after_brace = tok().end;
    advance();  // '{'
    if (type() == Tok::RBrace) fail_at(s, "f-string: valid expression required before '}'");
    Expr* value = type() == Tok::Yield ? yield_expression() : star_expressions();
    bool debug = false;
    if (type() == Tok::Equal) {
      advance();
      debug = true;
      add_text(pieces, src_.substr(after_brace, tok().start - after_brace), after_brace);
    }
    flush(pieces);
    int conversion = -1;
    if (type() == Tok::Exclamation) {
      uint32_t bang_end = tok().end;
      advance();
      if (type() != Tok::Name) fail_at(tok().start, "f-string: missing conversion character");
      if (tok().start != bang_end) {
        fail_at(tok().start, "f-string: conversion type must come right after the exclamanation mark");
      }
      std::string_view conv = text_of(tok());
      if (conv != "s" && conv != "r" && conv != "a") {
        fail_at(tok().start, "f-string: invalid conversion character '" + std::string(conv) +
                                 "': expected 's', 'r', or 'a'");
      }
      conversion = conv[0];
      advance();
    }
    Expr* format = nullptr;
    if (type() == Tok::Colon) {
      uint32_t ss = tok().start;
      advance();
      size_t m = mark();
      Pieces format_pieces;
      for (;;) {
        if (type() == Tok::FStringMiddle) {
          add_text(format_pieces, middle_value(tok(), raw), tok().start);
          advance();
        } else if (type() == Tok::LBrace) {
          replacement_field(raw, format_pieces);
        } else {
          break;
        }
      }
      flush(format_pieces);
      auto* j = node<JoinedStr>(ExprKind::JoinedStr, ss);
      j->values = finish<Expr*>(m);
      format = j;
    }
    if (type() != Tok::RBrace) {
      if (type() == Tok::Error) throw TokenizerFailed{};
      fail_at(tok().start, "f-string: expecting '}'");
    }
    advance();
    if (debug && conversion < 0 && !format) conversion = 'r';
    auto* f = node<FormattedValue>(ExprKind::FormattedValue, s);
    f->value = value;
    f->conversion = conversion;
    f->format_spec = format;
    push(f);
  }
};

// Line and column (1-based, the column in characters) of an offset.
void line_and_column(std::string_view text, size_t offset, size_t& line, size_t& column) {
  offset = std::min(offset, text.size());
  line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  column = 1;
  for (size_t i = line_start; i < offset; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
}

support::Error syntax_error(std::string_view shown, size_t offset, const std::string& message) {
  size_t line = 0, column = 0;
  line_and_column(shown, offset, line, column);
  return support::Error(message + " at line " + std::to_string(line) + " column " +
                        std::to_string(column));
}

}  // namespace

support::Result<python_syntax::Tree> parse_module(std::string_view text) {
  if (text.size() >= UINT32_MAX - 16) return support::Error("source is too large");
  if (std::memchr(text.data(), 0, text.size()) != nullptr) {
    size_t at = static_cast<const char*>(std::memchr(text.data(), 0, text.size())) - text.data();
    return syntax_error(text, at, "source code cannot contain null bytes");
  }
  size_t begin = 0;
  bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
  if (bom) begin = 3;

  // coding declaration in the first two lines
  std::string encoding;
  {
    size_t nl1 = text.find('\n', begin);
    std::string_view line1 = text.substr(begin, nl1 == std::string_view::npos ? std::string_view::npos : nl1 - begin);
    std::string declared = python_source::declared_coding(line1);
    if (declared.empty() && nl1 != std::string_view::npos && python_source::is_blank_or_comment_line(line1)) {
      size_t nl2 = text.find('\n', nl1 + 1);
      const size_t len2 = nl2 == std::string_view::npos ? std::string_view::npos : nl2 - nl1 - 1;
      declared = python_source::declared_coding(text.substr(nl1 + 1, len2));
    }
    if (!declared.empty()) {
      encoding = python_source::normal_encoding_name(declared);
      if (bom && encoding != "utf-8") {
        return syntax_error(text, 0, "encoding problem: " + encoding + " with BOM");
      }
      if (encoding == "utf-8") encoding.clear();
    }
  }

  std::string buffer;
  std::vector<uint32_t> offset_map;
  std::string_view source = text;
  if (encoding.empty()) {
    if (!text::is_valid_utf8(text)) {
      return syntax_error(text, python_source::first_invalid_utf8(text), "invalid UTF-8 text");
    }
    buffer.reserve(text.size() + 1);
    buffer.assign(text.data(), text.size());
  } else {
    std::string error;
    std::string converted;
    size_t error_at = 0;
    if (!python_source::transcode(text.substr(begin), encoding, converted, offset_map, error, error_at)) {
      return syntax_error(text, begin + error_at, error);
    }
    for (uint32_t& o : offset_map) o += uint32_t(begin);
    // the converted text replaces the part after the BOM; offsets map back
    buffer.assign(begin, ' ');
    buffer += converted;
    offset_map.insert(offset_map.begin(), begin, 0);
    for (size_t i = 0; i < begin; ++i) offset_map[i] = uint32_t(i);
  }
  // A lone carriage return ends a line as "\n" does.
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (buffer[i] == '\r' && (i + 1 >= buffer.size() || buffer[i + 1] != '\n')) buffer[i] = '\n';
  }
  buffer.push_back('\0');
  std::string_view buf(buffer.data(), buffer.size() - 1);

  std::vector<Token> tokens;
  tokens.reserve(buf.size() / 3 + 64);
  python_tokenizer::TokenError token_error;
  bool tokenized = python_tokenizer::tokenize(buf, begin, tokens, token_error);
  // A tree takes some 25 bytes per token.
  auto arena = std::make_unique<Arena>(tokens.size() * 28 + 1024);
  if (!offset_map.empty()) source = arena->copy(std::string_view(buffer.data(), buffer.size() - 1));
  auto shown_offset = [&](uint32_t o) -> size_t {
    return offset_map.empty() ? o : offset_map[std::min<size_t>(o, offset_map.size() - 1)];
  };
  Parser parser(buf, source, *arena, tokens, offset_map.empty() ? nullptr : &offset_map);
  try {
    Seq<Stmt*> body = parser.file();
    if (!tokenized) return syntax_error(text, shown_offset(token_error.offset), token_error.message);
    return python_syntax::Tree(std::move(arena), body);
  } catch (const SyntaxError& e) {
    // the tokenizer's error comes first when it lies before the parser's
    if (!tokenized && token_error.offset <= e.offset) {
      return syntax_error(text, shown_offset(token_error.offset), token_error.message);
    }
    return syntax_error(text, shown_offset(e.offset), e.message);
  } catch (const Parser::TokenizerFailed&) {
    return syntax_error(text, shown_offset(token_error.offset), token_error.message);
  }
}

}  // namespace python_parser
