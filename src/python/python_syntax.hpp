// The typed syntax tree of a Python module: the statement, expression and
// pattern kinds of Python's own abstract grammar (the `ast` module of
// CPython 3.13), each node with its byte range in the parsed text.
//
// A tree is produced by python_parser::parse_module (python_parser.hpp). All nodes
// live in one arena owned by the Tree and are freed with it; nodes are never
// freed one by one, so walking or dropping a tree never recurses.
//
// Using the tree:
// - Every statement derives from Stmt, every expression from Expr, every match
//   pattern from Pattern; each carries its kind and its Range. Look at `kind`,
//   then cast with python_syntax::as<T>(node) (checked in debug builds):
//       if (s->kind == python_syntax::StmtKind::ClassDef) {
//         const auto& c = python_syntax::as<python_syntax::ClassDef>(*s); ...
//       }
//   Kinds that CPython splits but that hold the same fields share one struct:
//   FunctionDef/AsyncFunctionDef (FunctionDef), For/AsyncFor (For),
//   With/AsyncWith (With), Try/TryStar (Try), Global/Nonlocal (Global),
//   Pass/Break/Continue (Simple), ListComp/SetComp/GeneratorExp (ListComp),
//   Await/Yield/YieldFrom (Await), List/Tuple/Set (List),
//   MatchValue/MatchSingleton (MatchValue), MatchSequence/MatchOr
//   (MatchSequence), MatchStar/MatchAs (MatchStar); the aliases carry
//   Python's names (python_syntax::Tuple, python_syntax::Yield, ...).
// - Child sequences are Seq<T>: a pointer and a count, iterable with range-for.
// - Optional children are null pointers; optional identifiers are empty
//   string_views (an identifier is never empty).
// - Identifiers are NFKC-normalised UTF-8 (as Python does); most are views into
//   the parsed text, the others live in the arena. The text given to the parser
//   must outlive the tree.
// - Ranges are byte offsets into the text given to the parser (a leading BOM
//   counts). A node's range runs from the start of its first token to the end
//   of its last token, so a node written inside parentheses (`(a).b`) starts at
//   the parenthesis. Statements that end with a block (def, class, if, for,
//   while, with, try, match) and exception handlers end where their last body
//   statement ends. A def or class starts at its `def`, `async` or `class`
//   keyword; its decorators lie before that.
// - Constants keep their value as text: numbers as written, str and bytes
//   literals decoded (implicit concatenation joined), others empty.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

namespace python_syntax {

struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
};

// A read-only sequence of arena-owned items.
template <class T>
class Seq {
 public:
  Seq() = default;
  Seq(T* items, uint32_t count) : items_(items), count_(count) {}
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const T& operator[](size_t i) const { assert(i < count_); return items_[i]; }
  const T& back() const { assert(count_ > 0); return items_[count_ - 1]; }

 private:
  T* items_ = nullptr;
  uint32_t count_ = 0;
};

enum class StmtKind : uint8_t {
  FunctionDef, AsyncFunctionDef, ClassDef, Return, Delete, Assign, TypeAlias, AugAssign,
  AnnAssign, For, AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, TryStar, Assert,
  Import, ImportFrom, Global, Nonlocal, Expr, Pass, Break, Continue,
};

enum class ExprKind : uint8_t {
  BoolOp, NamedExpr, BinOp, UnaryOp, Lambda, IfExp, Dict, Set, ListComp, SetComp, DictComp,
  GeneratorExp, Await, Yield, YieldFrom, Compare, Call, FormattedValue, JoinedStr, Constant,
  Attribute, Subscript, Starred, Name, List, Tuple, Slice,
};

enum class PatternKind : uint8_t {
  MatchValue, MatchSingleton, MatchSequence, MatchMapping, MatchClass, MatchStar, MatchAs,
  MatchOr,
};

enum class TypeParamKind : uint8_t { TypeVar, ParamSpec, TypeVarTuple };

enum class ExprContext : uint8_t { Load, Store, Del };
enum class BoolOperator : uint8_t { And, Or };
enum class Operator : uint8_t {
  Add, Sub, Mult, MatMult, Div, Mod, Pow, LShift, RShift, BitOr, BitXor, BitAnd, FloorDiv,
};
enum class UnaryOperator : uint8_t { Invert, Not, UAdd, USub };
enum class CmpOperator : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };
enum class ConstantKind : uint8_t { None, True, False, Ellipsis, Int, Float, Complex, Str, Bytes };

// The names of the kinds as Python spells them ("FunctionDef", "Name", ...).
std::string_view kind_name(StmtKind kind);
std::string_view kind_name(ExprKind kind);
std::string_view kind_name(PatternKind kind);
std::string_view kind_name(TypeParamKind kind);

struct Stmt {
  StmtKind kind;
  Range range;
};

struct Expr {
  ExprKind kind;
  Range range;
};

struct Pattern {
  PatternKind kind;
  Range range;
};

struct TypeParam {
  TypeParamKind kind;
  Range range;
  std::string_view name;
  Expr* bound = nullptr;          // TypeVar only
  Expr* default_value = nullptr;
};

// ---- parts -----------------------------------------------------------------

struct Arg {
  Range range;
  std::string_view arg;
  Expr* annotation = nullptr;
};

struct Arguments {
  Seq<Arg*> posonlyargs;
  Seq<Arg*> args;
  Arg* vararg = nullptr;
  Seq<Arg*> kwonlyargs;
  Seq<Expr*> kw_defaults;  // one per kwonlyarg, null where it has no default
  Arg* kwarg = nullptr;
  Seq<Expr*> defaults;     // for the last posonlyargs + args
};

struct Keyword {
  Range range;
  std::string_view arg;  // empty for **value
  Expr* value = nullptr;
};

struct Alias {
  Range range;
  std::string_view name;    // dotted; "*" for a wildcard
  std::string_view asname;  // empty when absent
};

struct WithItem {
  Expr* context_expr = nullptr;
  Expr* optional_vars = nullptr;
};

struct ExceptHandler {
  Range range;
  Expr* type = nullptr;
  std::string_view name;  // empty when absent
  Seq<Stmt*> body;
};

struct MatchCase {
  Pattern* pattern = nullptr;
  Expr* guard = nullptr;
  Seq<Stmt*> body;
};

struct Comprehension {
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Seq<Expr*> ifs;
  bool is_async = false;
};

// ---- statements ------------------------------------------------------------

struct FunctionDef : Stmt {  // FunctionDef, AsyncFunctionDef
  static bool is(StmtKind k) { return k == StmtKind::FunctionDef || k == StmtKind::AsyncFunctionDef; }
  std::string_view name;
  Arguments* args = nullptr;
  Seq<Stmt*> body;
  Seq<Expr*> decorator_list;
  Expr* returns = nullptr;
  Seq<TypeParam*> type_params;
};

struct ClassDef : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::ClassDef; }
  std::string_view name;
  Seq<Expr*> bases;
  Seq<Keyword*> keywords;
  Seq<Stmt*> body;
  Seq<Expr*> decorator_list;
  Seq<TypeParam*> type_params;
};

struct Return : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::Return; }
  Expr* value = nullptr;
};

struct Delete : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::Delete; }
  Seq<Expr*> targets;
};

struct Assign : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::Assign; }
  Seq<Expr*> targets;
  Expr* value = nullptr;
};

struct TypeAlias : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::TypeAlias; }
  Expr* name = nullptr;  // a Name
  Seq<TypeParam*> type_params;
  Expr* value = nullptr;
};

struct AugAssign : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::AugAssign; }
  Expr* target = nullptr;
  Operator op = Operator::Add;
  Expr* value = nullptr;
};

struct AnnAssign : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::AnnAssign; }
  Expr* target = nullptr;
  Expr* annotation = nullptr;
  Expr* value = nullptr;
  bool simple = false;  // a plain name, not in parentheses
};

struct For : Stmt {  // For, AsyncFor
  static bool is(StmtKind k) { return k == StmtKind::For || k == StmtKind::AsyncFor; }
  Expr* target = nullptr;
  Expr* iter = nullptr;
  Seq<Stmt*> body;
  Seq<Stmt*> orelse;
};

struct While : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::While; }
  Expr* test = nullptr;
  Seq<Stmt*> body;
  Seq<Stmt*> orelse;
};

struct If : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::If; }
  Expr* test = nullptr;
  Seq<Stmt*> body;
  Seq<Stmt*> orelse;  // an elif is an If alone in here
};

struct With : Stmt {  // With, AsyncWith
  static bool is(StmtKind k) { return k == StmtKind::With || k == StmtKind::AsyncWith; }
  Seq<WithItem*> items;
  Seq<Stmt*> body;
};

struct Match : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::Match; }
  Expr* subject = nullptr;
  Seq<MatchCase*> cases;
};

struct Raise : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::Raise; }
  Expr* exc = nullptr;
  Expr* cause = nullptr;
};

struct Try : Stmt {  // Try, TryStar
  static bool is(StmtKind k) { return k == StmtKind::Try || k == StmtKind::TryStar; }
  Seq<Stmt*> body;
  Seq<ExceptHandler*> handlers;
  Seq<Stmt*> orelse;
  Seq<Stmt*> finalbody;
};

struct Assert : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::Assert; }
  Expr* test = nullptr;
  Expr* msg = nullptr;
};

struct Import : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::Import; }
  Seq<Alias*> names;
};

struct ImportFrom : Stmt {
  static bool is(StmtKind k) { return k == StmtKind::ImportFrom; }
  std::string_view module;  // dotted; empty when absent (`from . import x`)
  Seq<Alias*> names;
  uint32_t level = 0;       // leading dots
};

struct Global : Stmt {  // Global, Nonlocal
  static bool is(StmtKind k) { return k == StmtKind::Global || k == StmtKind::Nonlocal; }
  Seq<std::string_view> names;
};

struct ExprStmt : Stmt {  // StmtKind::Expr
  static bool is(StmtKind k) { return k == StmtKind::Expr; }
  Expr* value = nullptr;
};

struct Simple : Stmt {  // Pass, Break, Continue
  static bool is(StmtKind k) {
    return k == StmtKind::Pass || k == StmtKind::Break || k == StmtKind::Continue;
  }
};

// ---- expressions -----------------------------------------------------------

struct BoolOp : Expr {
  static bool is(ExprKind k) { return k == ExprKind::BoolOp; }
  BoolOperator op = BoolOperator::And;
  Seq<Expr*> values;
};

struct NamedExpr : Expr {
  static bool is(ExprKind k) { return k == ExprKind::NamedExpr; }
  Expr* target = nullptr;  // a Name
  Expr* value = nullptr;
};

struct BinOp : Expr {
  static bool is(ExprKind k) { return k == ExprKind::BinOp; }
  Expr* left = nullptr;
  Operator op = Operator::Add;
  Expr* right = nullptr;
};

struct UnaryOp : Expr {
  static bool is(ExprKind k) { return k == ExprKind::UnaryOp; }
  UnaryOperator op = UnaryOperator::Not;
  Expr* operand = nullptr;
};

struct Lambda : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Lambda; }
  Arguments* args = nullptr;
  Expr* body = nullptr;
};

struct IfExp : Expr {
  static bool is(ExprKind k) { return k == ExprKind::IfExp; }
  Expr* test = nullptr;
  Expr* body = nullptr;
  Expr* orelse = nullptr;
};

struct Dict : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Dict; }
  Seq<Expr*> keys;  // null for a `**value` entry
  Seq<Expr*> values;
};

struct ListComp : Expr {  // ListComp, SetComp, GeneratorExp
  static bool is(ExprKind k) {
    return k == ExprKind::ListComp || k == ExprKind::SetComp || k == ExprKind::GeneratorExp;
  }
  Expr* elt = nullptr;
  Seq<Comprehension*> generators;
};
using SetComp = ListComp;
using GeneratorExp = ListComp;

struct DictComp : Expr {
  static bool is(ExprKind k) { return k == ExprKind::DictComp; }
  Expr* key = nullptr;
  Expr* value = nullptr;
  Seq<Comprehension*> generators;
};

struct Await : Expr {  // Await, YieldFrom, and Yield (whose value may be null)
  static bool is(ExprKind k) {
    return k == ExprKind::Await || k == ExprKind::Yield || k == ExprKind::YieldFrom;
  }
  Expr* value = nullptr;
};
using Yield = Await;
using YieldFrom = Await;

struct Compare : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Compare; }
  Expr* left = nullptr;
  Seq<CmpOperator> ops;
  Seq<Expr*> comparators;
};

struct Call : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Call; }
  Expr* func = nullptr;
  Seq<Expr*> args;
  Seq<Keyword*> keywords;
};

struct FormattedValue : Expr {
  static bool is(ExprKind k) { return k == ExprKind::FormattedValue; }
  Expr* value = nullptr;
  int conversion = -1;         // -1, 's', 'r' or 'a'
  Expr* format_spec = nullptr;  // a JoinedStr
};

struct JoinedStr : Expr {
  static bool is(ExprKind k) { return k == ExprKind::JoinedStr; }
  Seq<Expr*> values;  // Constant (str) and FormattedValue
};

struct Constant : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Constant; }
  ConstantKind value_kind = ConstantKind::None;
  std::string_view value;  // see the header comment
  bool u_prefix = false;   // a str literal written u"..."
};

struct Attribute : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Attribute; }
  Expr* value = nullptr;
  std::string_view attr;
  ExprContext ctx = ExprContext::Load;
};

struct Subscript : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Subscript; }
  Expr* value = nullptr;
  Expr* slice = nullptr;
  ExprContext ctx = ExprContext::Load;
};

struct Starred : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Starred; }
  Expr* value = nullptr;
  ExprContext ctx = ExprContext::Load;
};

struct Name : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Name; }
  std::string_view id;
  ExprContext ctx = ExprContext::Load;
};

struct List : Expr {  // List, Tuple, Set (whose ctx is always Load)
  static bool is(ExprKind k) {
    return k == ExprKind::List || k == ExprKind::Tuple || k == ExprKind::Set;
  }
  Seq<Expr*> elts;
  ExprContext ctx = ExprContext::Load;
};
using Tuple = List;
using Set = List;

struct Slice : Expr {
  static bool is(ExprKind k) { return k == ExprKind::Slice; }
  Expr* lower = nullptr;
  Expr* upper = nullptr;
  Expr* step = nullptr;
};

// ---- patterns --------------------------------------------------------------

struct MatchValue : Pattern {  // MatchValue; MatchSingleton (value is the Constant)
  static bool is(PatternKind k) {
    return k == PatternKind::MatchValue || k == PatternKind::MatchSingleton;
  }
  Expr* value = nullptr;
};
using MatchSingleton = MatchValue;

struct MatchSequence : Pattern {  // MatchSequence, MatchOr
  static bool is(PatternKind k) {
    return k == PatternKind::MatchSequence || k == PatternKind::MatchOr;
  }
  Seq<Pattern*> patterns;
};
using MatchOr = MatchSequence;

struct MatchMapping : Pattern {
  static bool is(PatternKind k) { return k == PatternKind::MatchMapping; }
  Seq<Expr*> keys;
  Seq<Pattern*> patterns;
  std::string_view rest;  // empty when absent
};

struct MatchClass : Pattern {
  static bool is(PatternKind k) { return k == PatternKind::MatchClass; }
  Expr* cls = nullptr;
  Seq<Pattern*> patterns;
  Seq<std::string_view> kwd_attrs;
  Seq<Pattern*> kwd_patterns;
};

struct MatchStar : Pattern {  // MatchStar (pattern always null), MatchAs
  static bool is(PatternKind k) { return k == PatternKind::MatchStar || k == PatternKind::MatchAs; }
  Pattern* pattern = nullptr;
  std::string_view name;  // empty for `_`
};
using MatchAs = MatchStar;

// Checked downcasts.
template <class T>
const T& as(const Stmt& s) { assert(T::is(s.kind)); return static_cast<const T&>(s); }
template <class T>
const T& as(const Expr& e) { assert(T::is(e.kind)); return static_cast<const T&>(e); }
template <class T>
const T& as(const Pattern& p) { assert(T::is(p.kind)); return static_cast<const T&>(p); }

// ---- storage ---------------------------------------------------------------

// A bump allocator: objects are constructed in large blocks and only freed
// together. Only trivially destructible objects may be stored. The first
// block has the size given; later ones half the size of the one before, but
// at least 64 KiB.
class Arena {
 public:
  Arena() = default;
  explicit Arena(size_t first_block) : next_block_(first_block) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  void* allocate(size_t size, size_t align);
  template <class T, class... A>
  T* make(A&&... args) {
    static_assert(std::is_trivially_destructible_v<T>);
    return new (allocate(sizeof(T), alignof(T))) T{std::forward<A>(args)...};
  }
  // A copy of bytes that lives as long as the arena.
  std::string_view copy(std::string_view bytes);
  size_t bytes_allocated() const { return total_; }

 private:
  struct Block;
  Block* head_ = nullptr;
  char* cur_ = nullptr;
  char* limit_ = nullptr;
  size_t next_block_ = 64 * 1024;
  size_t total_ = 0;
};

// A parsed module: its statements, and the arena that holds every node.
class Tree {
 public:
  Tree(std::unique_ptr<Arena> arena, Seq<Stmt*> body) : arena_(std::move(arena)), body_(body) {}
  const Seq<Stmt*>& body() const { return body_; }
  const Arena& arena() const { return *arena_; }

 private:
  std::unique_ptr<Arena> arena_;
  Seq<Stmt*> body_;
};

}  // namespace python_syntax
