/*
 * Holds the kind-to-name tables and the Arena's block allocation and release. Nodes come from
 * Arena::make, which calls allocate; the Tree owns the arena, and the destructor frees every block
 * at once.
 */
#include "python/python_syntax.hpp"

#include <algorithm>
#include <cstring>

namespace python_syntax {

namespace {

// The table must list names in enum order; a value past its end gives "?".
template <class K, size_t N>
std::string_view name_of(K kind, const std::string_view (&names)[N]) {
  auto i = static_cast<size_t>(kind);
  return i < N ? names[i] : std::string_view("?");
}

}  // namespace

std::string_view kind_name(StmtKind kind) {
  static const std::string_view names[] = {
      "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return", "Delete", "Assign", "TypeAlias",
      "AugAssign", "AnnAssign", "For", "AsyncFor", "While", "If", "With", "AsyncWith", "Match",
      "Raise", "Try", "TryStar", "Assert", "Import", "ImportFrom", "Global", "Nonlocal", "Expr",
      "Pass", "Break", "Continue"};
  return name_of(kind, names);
}

std::string_view kind_name(ExprKind kind) {
  static const std::string_view names[] = {
      "BoolOp", "NamedExpr", "BinOp", "UnaryOp", "Lambda", "IfExp", "Dict", "Set", "ListComp",
      "SetComp", "DictComp", "GeneratorExp", "Await", "Yield", "YieldFrom", "Compare", "Call",
      "FormattedValue", "JoinedStr", "Constant", "Attribute", "Subscript", "Starred", "Name",
      "List", "Tuple", "Slice"};
  return name_of(kind, names);
}

std::string_view kind_name(PatternKind kind) {
  static const std::string_view names[] = {"MatchValue", "MatchSingleton", "MatchSequence",
                                           "MatchMapping", "MatchClass",   "MatchStar",
                                           "MatchAs",      "MatchOr"};
  return name_of(kind, names);
}

std::string_view kind_name(TypeParamKind kind) {
  static const std::string_view names[] = {"TypeVar", "ParamSpec", "TypeVarTuple"};
  return name_of(kind, names);
}

// Each block starts with this header; prev chains blocks from newest to oldest for the destructor.
struct Arena::Block {
  Block* prev;
  size_t size;
};

// Blocks are freed without running any destructors, which is why make accepts only trivially
// destructible types.
Arena::~Arena() {
  while (head_) {
    Block* prev = head_->prev;
    ::operator delete(head_);
    head_ = prev;
  }
}

void* Arena::allocate(size_t size, size_t align) {
  auto p = reinterpret_cast<uintptr_t>(cur_);
  // Rounds up to a multiple of align, which must be a power of two.
  uintptr_t aligned = (p + align - 1) & ~(uintptr_t(align) - 1);
  // A null cur_ means no block yet. The rest of a full block is abandoned.
  if (cur_ == nullptr || aligned + size > reinterpret_cast<uintptr_t>(limit_)) {
    // The header and the worst-case alignment padding are added so the request always fits in the
    // new block.
    size_t need = size + align + sizeof(Block);
    size_t block_size = next_block_ > need ? next_block_ : need;
    auto* block = static_cast<Block*>(::operator new(block_size));
    block->prev = head_;
    block->size = block_size;
    head_ = block;
    total_ += block_size;
    cur_ = reinterpret_cast<char*>(block + 1);
    limit_ = reinterpret_cast<char*>(block) + block_size;
    // A first block of 1 MiB leads to 512 KiB, then 256 KiB, and so on down to 64 KiB. An
    // oversized request sets the next size to half of its own block.
    next_block_ = std::max<size_t>(64 * 1024, block_size / 2);
    p = reinterpret_cast<uintptr_t>(cur_);
    aligned = (p + align - 1) & ~(uintptr_t(align) - 1);
  }
  cur_ = reinterpret_cast<char*>(aligned + size);
  return reinterpret_cast<void*>(aligned);
}

std::string_view Arena::copy(std::string_view bytes) {
  // Empty input returns a default view without allocating.
  if (bytes.empty()) return {};
  auto* p = static_cast<char*>(allocate(bytes.size(), 1));
  std::memcpy(p, bytes.data(), bytes.size());
  return {p, bytes.size()};
}

}  // namespace python_syntax
