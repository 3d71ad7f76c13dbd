/*
 * Turns a walk over the code index's invokes, inherits and imports links into a JSON answer that
 * fits a byte or item budget. walk finds symbols breadth-first from the seeds, one level per
 * depth, and sorts each level. describe counts what was reached per depth, gathers the flows of
 * every touched file and the tests of the seeds, and writes them through a Budget. In describe,
 * the reached symbols are written first but leave a reserve so the tests and flows still fit.
 */
#include "query/reach.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "support/json.hpp"

namespace reach {

using query::Certainty;
using query::CodeIndex;
using query::Direction;
using query::Link;
using query::Relation;
using query::SymbolKind;
using query::SymbolRef;

namespace {

// Pushes each value once.
struct UniqueList {
  // Values in first-seen order; seen only filters duplicates.
  std::vector<std::string> items;
  std::unordered_set<std::string> seen;
  void add(const std::string& v) {
    if (seen.insert(v).second) items.push_back(v);
  }
};

}  // namespace

// Size of the dumped text, which is what the budget counts in bytes.
int64_t size_of(const Json& v) { return static_cast<int64_t>(json::dump(v).size()); }

Json symbol_item(const CodeIndex& index, SymbolRef s) {
  const auto i = index.info(s);
  return Json{{"id", i.id}, {"kind", i.kind_name}, {"file", i.file}, {"line", i.start_line}};
}

Json test_item(const query::TestLink& test) {
  Json item{{"id", test.id}, {"depth", test.depth}};
  if (!test.run.empty()) item["run"] = test.run;
  return item;
}

Json link_item(const CodeIndex& index, const Link& link) {
  Json item = symbol_item(index, link.symbol);
  item["confidence"] = link.confidence;
  item["certainty"] = query::certainty_name(link.certainty);
  if (!link.lines.empty()) item["lines"] = link.lines;
  return item;
}

// Lower certainty values first, then higher confidence, then id, so equal links always come out in
// one fixed order.
void order(const CodeIndex& index, std::vector<Link>& links) {
  std::sort(links.begin(), links.end(), [&](const Link& a, const Link& b) {
    if (a.certainty != b.certainty) return a.certainty < b.certainty;
    if (a.confidence != b.confidence) return a.confidence > b.confidence;
    return index.info(a.symbol).id < index.info(b.symbol).id;
  });
}

// Each symbol is reported once, at the first depth it is reached, and seeds never reappear; a
// depth of 0 or an empty seed list returns nothing. Passing true for up reads the links the other
// way.
std::vector<Reached> walk(const CodeIndex& index, const std::vector<SymbolRef>& seeds, Direction direction,
                          uint32_t depth) {
  std::unordered_set<SymbolRef> seen(seeds.begin(), seeds.end());
  std::vector<SymbolRef> frontier = seeds;
  std::vector<Reached> reached;
  for (uint32_t d = 1; d <= depth && !frontier.empty(); ++d) {
    // Each symbol's id looked up once: a level may hold thousands.
    std::vector<std::pair<std::string_view, Reached>> level;
    for (SymbolRef from : frontier) {
      for (const Link& link : index.links(from, direction == Direction::up,
                                         {Relation::invokes, Relation::inherits, Relation::imports})) {
        // A symbol reachable from several frontier members keeps the first one met as its via.
        if (!seen.insert(link.symbol).second) continue;
        level.emplace_back(index.info(link.symbol).id,
                           Reached{link.symbol, d, from, link.relation, link.certainty, link.confidence, link.lines});
      }
    }
    // Same order as order(), but it reads the id captured in the pair, so info() is not called on
    // every comparison.
    std::sort(level.begin(), level.end(), [](const auto& x, const auto& y) {
      const Reached& a = x.second;
      const Reached& b = y.second;
      if (a.certainty != b.certainty) return a.certainty < b.certainty;
      if (a.confidence != b.confidence) return a.confidence > b.confidence;
      return x.first < y.first;
    });
    const size_t level_start = reached.size();
    for (const auto& entry : level) reached.push_back(entry.second);
    frontier.clear();
    // The next level grows only from symbols that are new at this level.
    for (size_t i = level_start; i < reached.size(); ++i) frontier.push_back(reached[i].symbol);
  }
  return reached;
}

// With a count limit set, only the count stops it and bytes are still charged. Otherwise an item
// is kept only if at least reserve bytes remain after it. For example, with 100 bytes left and a
// reserve of 40, a 30-byte item leaves 70, and a following 35-byte item would leave 35 < 40, so
// filling stops. Returns how many items were not written; they are always a tail of the input.
uint64_t Budget::fill(Json& out, size_t count, const std::function<Json(size_t)>& make, int64_t reserve) {
  out = Json::array();
  size_t i = 0;
  for (; i < count; ++i) {
    if (limit_ && out.size() >= *limit_) break;
    // Checked before make so that no item is built when nothing can fit.
    if (!limit_ && bytes_left_ - reserve <= 0) break;
    Json item = make(i);
    const int64_t size = size_of(item) + 1;
    if (!limit_ && bytes_left_ - size < reserve) break;
    bytes_left_ -= size;
    out.push_back(std::move(item));
  }
  return count - i;
}

uint64_t Budget::fill(Json& out, std::vector<Json>& items, int64_t reserve) {
  // Moves items out as they are taken; the items after the stop are untouched.
  return fill(out, items.size(), [&](size_t i) { return std::move(items[i]); }, reserve);
}

// Stops once total reaches cap, so the result can pass cap by one item's size.
int64_t Budget::need(size_t count, const std::function<Json(size_t)>& make, int64_t cap) {
  int64_t total = 0;
  for (size_t i = 0; i < count && total < cap; ++i) total += size_of(make(i)) + 1;
  return total;
}

// Fair split: the smallest needs are served first, and what they leave goes to the larger ones.
// For needs {10, 100, 100} and 150 bytes: 10 gets min(10, 50) = 10; 140 then remain, and the next
// gets min(100, 70) = 70; the last gets min(100, 70) = 70. Negative bytes count as 0.
std::vector<int64_t> share(const std::vector<int64_t>& needs, int64_t bytes) {
  std::vector<size_t> by_need(needs.size());
  for (size_t i = 0; i < needs.size(); ++i) by_need[i] = i;
  std::sort(by_need.begin(), by_need.end(), [&](size_t a, size_t b) { return needs[a] < needs[b]; });
  std::vector<int64_t> given(needs.size(), 0);
  int64_t left = std::max<int64_t>(bytes, 0);
  for (size_t k = 0; k < by_need.size(); ++k) {
    const int64_t even = left / static_cast<int64_t>(by_need.size() - k);
    given[by_need[k]] = std::min(needs[by_need[k]], even);
    left -= given[by_need[k]];
  }
  return given;
}

void describe(const CodeIndex& index, const std::vector<SymbolRef>& seeds, const std::vector<Reached>& reached,
              uint32_t depth, Budget& budget, Json& answer) {
  UniqueList flows;
  std::unordered_set<std::string_view> files_done;
  const auto add_file = [&](std::string_view file) {
    if (!files_done.insert(file).second) return;
    for (const auto& f : index.flows_of(file)) flows.add(f);
  };
  for (SymbolRef s : seeds) add_file(index.info(s).file);
  // Indexed by depth; slot 0 stays unused because walk starts at depth 1.
  std::vector<uint64_t> symbols(depth + 1, 0);
  std::vector<std::unordered_set<std::string_view>> files(depth + 1);
  for (const Reached& r : reached) {
    const std::string_view file = index.info(r.symbol).file;
    ++symbols[r.depth];
    files[r.depth].insert(file);
    add_file(file);
  }
  // The tests that run the seeds, nearest first, whatever the walk's depth.
  const std::vector<query::TestLink> tests = index.tests_of(seeds, kMaxTests);
  std::string summary;
  for (uint32_t d = 1; d <= depth; ++d) {
    if (symbols[d] == 0) continue;
    if (!summary.empty()) summary += "; ";
    summary += "depth " + std::to_string(d) + ": " + std::to_string(symbols[d]) + " symbol" +
               (symbols[d] == 1 ? "" : "s") + " in " + std::to_string(files[d].size()) + " file" +
               (files[d].size() == 1 ? "" : "s");
  }
  if (summary.empty()) summary = "nothing reached";
  // tests_of stops at kMaxTests, so reaching that count means there may be more.
  summary += "; " + std::to_string(tests.size()) + (tests.size() >= kMaxTests ? " or more" : "") + " test" +
             (tests.size() == 1 ? "" : "s") + "; " + std::to_string(flows.items.size()) + " flow" +
             (flows.items.size() == 1 ? "" : "s");

  // Room for the tests and flows first, then the reached symbols, nearest first.
  int64_t reserve = 0;
  // The reserve holds about the first 1500 bytes of tests and tops up with flows to about 2200 in
  // total; more tests and flows can still fit in whatever the symbols leave.
  for (size_t i = 0; i < tests.size() && reserve < 1500; ++i) reserve += size_of(test_item(tests[i])) + 1;
  for (size_t i = 0; i < flows.items.size() && reserve < 2200; ++i) reserve += size_of(Json(flows.items[i])) + 1;
  // Spent before filling, so the fixed fields are never crowded out.
  budget.spend(static_cast<int64_t>(summary.size()) + 200);  // summary, counts and left_out
  Json reached_json;
  const uint64_t reached_left = budget.fill(
      reached_json, reached.size(),
      [&](size_t i) {
        const Reached& r = reached[i];
        Json item = symbol_item(index, r.symbol);
        item["depth"] = r.depth;
        item["via"] = index.info(r.via).id;
        item["relation"] = query::relation_name(r.relation);
        item["confidence"] = r.confidence;
        item["certainty"] = query::certainty_name(r.certainty);
        if (!r.lines.empty()) item["lines"] = r.lines;
        return item;
      },
      reserve);
  Json tests_json;
  Json flows_json;
  // Filled with no reserve: they take whatever the reached symbols left.
  const uint64_t tests_left = budget.fill(tests_json, tests.size(), [&](size_t i) { return test_item(tests[i]); });
  const uint64_t flows_left = budget.fill(flows_json, flows.items.size(), [&](size_t i) { return Json(flows.items[i]); });
  Json by_depth = Json::object();
  if (reached_left > 0) {
    std::vector<uint64_t> left(depth + 1, 0);
    // The left-out symbols are the tail of reached, so they are counted per depth from
    // reached.size() - reached_left.
    for (size_t i = reached.size() - reached_left; i < reached.size(); ++i) ++left[reached[i].depth];
    for (uint32_t d = 1; d <= depth; ++d) {
      if (left[d] > 0) by_depth[std::to_string(d)] = left[d];
    }
  }
  answer["reached"] = std::move(reached_json);
  answer["tests"] = std::move(tests_json);
  answer["flows"] = std::move(flows_json);
  answer["summary"] = summary;
  Json counts = Json::array();
  for (uint32_t d = 1; d <= depth; ++d) {
    counts.push_back({{"depth", d}, {"symbols", symbols[d]}, {"files", files[d].size()}});
  }
  answer["counts"] = std::move(counts);
  answer["left_out"] = {{"reached_by_depth", std::move(by_depth)}, {"tests", tests_left}, {"flows", flows_left}};
}

}  // namespace reach
