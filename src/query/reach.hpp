// How far a change carries: the walk from symbols up (what reaches them:
// callers, subclasses, importers) or down (what they reach), by depth, and
// the bound an answer keeps to: items are made only as far as they fit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "query/answer.hpp"
#include "query/code_index.hpp"

namespace reach {

using query::Json;

// One symbol reached, at its smallest depth, and the link that reached it.
struct Reached {
  query::SymbolRef symbol = 0;
  uint32_t depth = 0;
  query::SymbolRef via = 0;
  query::Relation relation = query::Relation::invokes;
  query::Certainty certainty = query::Certainty::guess;
  double confidence = 0;
  // Where it calls `via`, walking up; where `via` calls it, walking down.
  std::vector<uint64_t> lines;
};

// Tests an answer looks for, at most.
inline constexpr size_t kMaxTests = 2000;

// Breadth first, each symbol once; each depth ordered most certain first,
// then by id.
std::vector<Reached> walk(const query::CodeIndex& index, const std::vector<query::SymbolRef>& seeds,
                          query::Direction direction, uint32_t depth);

// Links ordered as answers list them: resolved, then through an override,
// then guesses; by the stored weight, then by id.
void order(const query::CodeIndex& index, std::vector<query::Link>& links);

// {"id","kind","file","line"} of a symbol.
Json symbol_item(const query::CodeIndex& index, query::SymbolRef s);
// symbol_item with the link's confidence, certainty and call-site lines.
Json link_item(const query::CodeIndex& index, const query::Link& link);
// {"id","depth"} of a test to run.
Json test_item(const query::TestLink& test);

// Bytes of v as compact JSON (any string, UTF-8 or not, counted as it is).
int64_t size_of(const Json& v);

// The room an answer has left: a number of items per list, or bytes of JSON.
class Budget {
 public:
  explicit Budget(const query::Bound& b) : limit_(b.limit), bytes_left_(static_cast<int64_t>(b.max_bytes)) {}
  void spend(const Json& fixed) { bytes_left_ -= size_of(fixed); }
  void spend(int64_t bytes) { bytes_left_ -= bytes; }
  int64_t bytes_left() const { return bytes_left_; }
  bool by_count() const { return limit_.has_value(); }
  // Puts items 0..count-1 in out, in order, made one at a time by make,
  // while they fit with `reserve` bytes still left (or up to the limit);
  // returns how many were left out. No item past the first that does not
  // fit is made.
  uint64_t fill(Json& out, size_t count, const std::function<Json(size_t)>& make, int64_t reserve = 0);
  uint64_t fill(Json& out, std::vector<Json>& items, int64_t reserve = 0);
  // Bytes the first items of a list would take, counted until `cap`.
  static int64_t need(size_t count, const std::function<Json(size_t)>& make, int64_t cap);

 private:
  std::optional<uint64_t> limit_;
  int64_t bytes_left_;
};

// Shares bytes among lists that each need some (each need counted up to
// the whole): a list needing less than an even share gets what it needs,
// and the rest is shared among the others.
std::vector<int64_t> share(const std::vector<int64_t>& needs, int64_t bytes);

// Fills answer's "reached", "tests", "flows", "summary", "counts" and
// "left_out" from a walk from seeds to depth.
void describe(const query::CodeIndex& index, const std::vector<query::SymbolRef>& seeds,
              const std::vector<Reached>& reached, uint32_t depth, Budget& budget, Json& answer);

}  // namespace reach
