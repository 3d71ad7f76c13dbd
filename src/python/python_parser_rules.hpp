// The recursive-descent parser behind parse_module, private to it: the
// class, its token movement and its node allocation, kept inline here since
// every rule runs them per token. The rules themselves are defined along the
// grammar: python_parser_statements.cpp, python_parser_expressions.cpp
// (with assignment targets), python_parser_patterns.cpp (the match
// statement) and python_parser_strings.cpp (literals and f-strings).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utf8proc.h>
#include <vector>

#include "python/python_literals.hpp"
#include "python/python_syntax.hpp"
#include "python/python_tokenizer.hpp"

namespace python_parser {

using python_literals::StringPrefix;
using python_syntax::Alias;
using python_syntax::Arena;
using python_syntax::Arg;
using python_syntax::Arguments;
using python_syntax::CmpOperator;
using python_syntax::Comprehension;
using python_syntax::ConstantKind;
using python_syntax::Expr;
using python_syntax::ExprContext;
using python_syntax::ExprKind;
using python_syntax::Keyword;
using python_syntax::Name;
using python_syntax::Pattern;
using python_syntax::PatternKind;
using python_syntax::Range;
using python_syntax::Seq;
using python_syntax::Stmt;
using python_syntax::TypeParam;
using python_syntax::WithItem;
using python_tokenizer::Tok;
using python_tokenizer::Token;

// Nesting deeper than this (brackets, unary operators, lambdas, conditional
// expressions, patterns, blocks) is reported as a syntax error.
constexpr int kMaxDepth = 1000;
// CPython refuses decimal integer literals longer than this.
constexpr size_t kMaxIntDigits = 4300;

struct SyntaxError {
  uint32_t offset;  // into the parsed buffer
  std::string message;
};

// Never returns; attempt catches the SyntaxError it throws in order to backtrack.
[[noreturn]] inline void fail_at(uint32_t offset, std::string message) {
  throw SyntaxError{offset, std::move(message)};
}

// Holds references to the buffers, arena and tokens, so all of them must outlive the parser.
class Parser {
 public:
  Parser(std::string_view buf, std::string_view source, Arena& arena, const std::vector<Token>& toks,
         const std::vector<uint32_t>* offset_map)
      : buf_(buf), src_(source), arena_(arena), toks_(toks), map_(offset_map) {}

  // Gathers whatever statement() left on stack_ after the mark, until EndMarker is reached.
  Seq<Stmt*> file() {
    size_t m = mark();
    while (type() != Tok::EndMarker) statement();
    return finish<Stmt*>(m);
  }

  // Carries no message; it is thrown in place of a SyntaxError when parsing reaches the
  // tokenizer's Error token.
  struct TokenizerFailed {};  // the parse reached the tokenizer's error

 private:
  std::string_view buf_;  // the text tokenized (UTF-8, NUL-terminated)
  std::string_view src_;  // where identifier views point (same offsets as buf_)
  Arena& arena_;
  const std::vector<Token>& toks_;
  const std::vector<uint32_t>* map_;  // buffer offset -> original offset, when transcoded
  // Index of the current token; advance never moves it past EndMarker or Error.
  size_t p_ = 0;
  // End offset of the last consumed token, which is used as the end of every node range.
  uint32_t prev_end_ = 0;
  int depth_ = 0;
  // Shared scratch space for sequences under construction, used through mark, push and finish.
  std::vector<void*> stack_;
  // Keyword attribute names of class patterns, which use their own position marks.
  std::vector<std::string_view> names_;
  std::vector<CmpOperator> ops_;
  std::string scratch_;

  // Calls are counted through RAII; a constructor that throws does not run the destructor, so the
  // increment is undone before throwing to keep depth_ balanced.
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
  // Looking past the last token yields EndMarker instead of going out of bounds.
  Tok peek(size_t k = 1) const {
    size_t i = p_ + k;
    return i < toks_.size() ? toks_[i].type : Tok::EndMarker;
  }
  void advance() {
    prev_end_ = toks_[p_].end;
    // At EndMarker or Error, p_ stays put, so repeated calls keep returning that token while
    // prev_end_ is still updated.
    if (toks_[p_].type != Tok::EndMarker && toks_[p_].type != Tok::Error) ++p_;
  }
  bool accept(Tok t) {
    if (type() != t) return false;
    advance();
    return true;
  }
  // The returned reference points into toks_ and stays valid after advancing.
  const Token& expect(Tok t) {
    if (type() != t) {
      fail_expected(std::string("expected ") + std::string(python_tokenizer::describe(t)));
    }
    const Token& token = tok();
    advance();
    return token;
  }
  std::string_view text_of(const Token& t) const { return buf_.substr(t.start, t.end - t.start); }
  // Soft keywords such as case are Name tokens, matched by their text.
  bool is_soft(std::string_view word) const { return type() == Tok::Name && text_of(tok()) == word; }
  bool at_comprehension() const {
    return type() == Tok::For || (type() == Tok::Async && peek() == Tok::For);
  }

  [[noreturn]] void fail_expected(const std::string& what) {
    // A tokenizer error takes priority over the parser's message, and a stray Indent gets its own
    // message.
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
    // Saves only the position, prev_end_ and stack_ size; depth_ is restored by the Depth
    // destructors while the exception unwinds, and exceptions of other types propagate.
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

  // -- nodes --
  Range range_from(uint32_t start) const { return mapped(start, prev_end_); }
  // With a transcoding map, both ends are translated, so the map must have an entry for end
  // offsets as well as start offsets.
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
  template <class T>
  T* pattern_node(PatternKind kind, uint32_t start) {
    T* n = arena_.make<T>();
    n->kind = kind;
    n->range = range_from(start);
    return n;
  }

  // Sequences are gathered on stack_ (or a vector of their own) and moved
  // into the arena when complete.
  template <class T, class It>
  Seq<T> copy_seq(It first, size_t count) {
    // An empty sequence allocates nothing; each void* item is cast to T.
    if (count == 0) return {};
    T* items = static_cast<T*>(arena_.allocate(sizeof(T) * count, alignof(T)));
    for (size_t i = 0; i < count; ++i, ++first) items[i] = static_cast<T>(*first);
    return Seq<T>(items, uint32_t(count));
  }
  size_t mark() const { return stack_.size(); }
  void push(void* item) { stack_.push_back(item); }
  template <class T>
  Seq<T> finish(size_t m) {
    // Copies what was pushed since m and truncates back to m; for example, with mark 3 and two
    // pushes this gives a two-element sequence and a stack of size 3 again, so inner sequences
    // must be finished before the outer one pushes.
    Seq<T> seq = copy_seq<T>(stack_.begin() + std::ptrdiff_t(m), stack_.size() - m);
    stack_.resize(m);
    return seq;
  }
  template <class T>
  Seq<T> finish_values(std::vector<T>& v, size_t m) {
    // Does the same as finish for a typed vector such as names_.
    Seq<T> seq = copy_seq<T>(v.begin() + std::ptrdiff_t(m), v.size() - m);
    v.resize(m);
    return seq;
  }
  template <class T>
  Seq<T> copy_vector(const std::vector<void*>& v) {
    return copy_seq<T>(v.begin(), v.size());
  }

  // -- names --
  std::string_view identifier(const Token& t) {
    // ASCII names are returned as views into src_; non-ASCII names are NFKC-normalised with
    // utf8proc and copied to the arena only when the normalised form differs from the raw text.
    std::string_view raw = src_.substr(t.start, t.end - t.start);
    if (!(t.flags & python_tokenizer::kNonAscii)) return raw;
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t len = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(raw.data()),
                                        utf8proc_ssize_t(raw.size()), &out,
                                        utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE |
                                                          UTF8PROC_COMPAT));
    // The buffer from utf8proc is freed on both the failure path and the success path.
    if (len < 0) {
      std::free(out);
      fail_at(t.start, "invalid identifier");
    }
    std::string_view normalised(reinterpret_cast<const char*>(out), size_t(len));
    std::string_view result = normalised == raw ? raw : arena_.copy(normalised);
    std::free(out);
    return result;
  }

  // Requires and consumes a Name token, then returns its normalised identifier.
  std::string_view name() { return identifier(expect(Tok::Name)); }

  Expr* name_expr(ExprContext ctx = ExprContext::Load) {
    uint32_t s = tok().start;
    std::string_view id = name();
    auto* n = node<Name>(ExprKind::Name, s);
    n->id = id;
    n->ctx = ctx;
    return n;
  }

  // -- statements (python_parser_statements.cpp) --
  void statement();
  void simple_statements();
  void legacy_statement(const Stmt& s);
  Stmt* simple_statement();
  Expr* yield_or_star_expressions();
  Stmt* expression_statement();
  Stmt* type_alias();
  Stmt* del_statement();
  std::string_view dotted_name();
  Alias* alias(bool dotted);
  Stmt* import_name();
  Stmt* import_from();
  Stmt* compound_statement();
  Stmt* decorated();
  Seq<Stmt*> block(uint32_t& end);
  Stmt* function_def(Seq<Expr*> decorators, bool is_async);
  Stmt* class_def(Seq<Expr*> decorators);
  Seq<TypeParam*> type_params();
  Arg* parameter(bool annotations, bool star_annotation);
  Arguments* parameters(Tok close, bool annotations);
  Stmt* if_statement();
  Stmt* while_statement();
  Stmt* for_statement(bool is_async);
  WithItem* with_item();
  Stmt* with_statement(bool is_async);
  Stmt* try_statement();

  // -- the match statement (python_parser_patterns.cpp) --
  Stmt* match_statement();
  Pattern* patterns();
  Pattern* maybe_star_pattern();
  Pattern* pattern();
  Pattern* or_pattern();
  bool number_is_imaginary(const Token& t) const;
  Expr* literal_number();
  Expr* name_or_attr();
  Pattern* closed_pattern();
  Pattern* mapping_pattern();
  Pattern* class_pattern(Expr* cls, uint32_t s);

  // -- assignment targets (python_parser_expressions.cpp) --
  void set_context(Expr* e, ExprContext ctx, bool star_allowed);
  Expr* star_targets();
  Expr* star_target();

  // -- expressions (python_parser_expressions.cpp) --
  Expr* star_expressions();
  Expr* star_expression();
  Expr* star_named_expression();
  Expr* starred(Expr* (Parser::*operand)());
  Expr* named_expression();
  Expr* expression();
  Expr* lambda();
  Expr* yield_expression();
  Expr* disjunction();
  Expr* conjunction();
  Expr* bool_op(Tok word);
  Expr* inversion();
  bool comparison_operator(CmpOperator& op);
  Expr* comparison();
  Expr* bitwise_or();
  Expr* binary(int min_precedence);
  Expr* factor();
  Expr* power();
  Expr* primary();
  Expr* call(Expr* func, uint32_t s);
  void call_arguments(Seq<Expr*>& args, Seq<Keyword*>& keywords, Expr* first = nullptr);
  Expr* slices();
  Expr* slice_item();
  Seq<Comprehension*> comprehension_clauses();
  Expr* atom();
  Expr* constant(ConstantKind kind, uint32_t s);
  Expr* singleton();
  Expr* number();
  Expr* parenthesised();
  Expr* bracketed();
  Expr* braced();
  Expr* dict_rest(uint32_t s, Expr* first_key, Expr* first_value);

  // -- strings and f-strings (python_parser_strings.cpp) --

  // Literal text waiting to become one Constant of a JoinedStr.
  struct Pieces {
    std::string text;
    uint32_t start = 0;
    bool pending = false;
  };

  std::string_view literal_value(const Token& t, const StringPrefix& p);
  Expr* strings();
  void add_text(Pieces& p, std::string_view text, uint32_t at);
  void flush(Pieces& p);
  void fstring(Pieces& pieces);
  std::string_view middle_value(const Token& t, bool raw);
  void replacement_field(bool raw, Pieces& pieces);
};

}  // namespace python_parser
