#include "graph/ref_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace graph {
namespace {

// Handle h holds keys[h]; keys that share a hash class collide on purpose.
struct Keys {
  std::vector<uint64_t> keys;
  uint64_t classes;
  uint64_t hash(uint32_t h) const { return RefTable::hash_u64(keys[h] % classes); }
  std::optional<uint32_t> find(const RefTable& t, uint64_t key) const {
    return t.find(RefTable::hash_u64(key % classes), [&](uint32_t h) { return keys[h] == key; });
  }
};

// Filled on the pool, after some handles inserted one by one, the table
// finds every handle and removes them all again in any order, however
// many keys share a hash.
TEST(RefTable, FilledOnThePoolFindsAndRemovesEveryHandle) {
  struct Case {
    size_t before, count;
    uint64_t classes;  // distinct hashes
  };
  for (const Case c : {Case{0, 0, 1}, Case{0, 1, 1}, Case{3, 1, 1}, Case{0, 2, 1}, Case{0, 300, 1},
                       Case{5, 5000, 7}, Case{0, 40000, 1u << 30}, Case{1000, 40000, 997}}) {
    SCOPED_TRACE(::testing::Message() << c.before << "+" << c.count << " in " << c.classes);
    Keys k{{}, c.classes};
    for (size_t i = 0; i < c.before + c.count; ++i) k.keys.push_back(i * 7919 + 3);
    RefTable t;
    for (uint32_t h = 0; h < c.before; ++h) t.insert(k.hash(h), h);
    const auto base = static_cast<uint32_t>(c.before);
    ASSERT_TRUE(t.insert_all(
        c.count, [&](size_t i) { return std::pair{k.hash(base + i), static_cast<uint32_t>(base + i)}; },
        [&](uint32_t a, uint32_t b) { return k.keys[a] == k.keys[b]; }));
    ASSERT_EQ(t.size(), c.before + c.count);
    for (uint32_t h = 0; h < k.keys.size(); ++h) ASSERT_EQ(k.find(t, k.keys[h]), h);
    EXPECT_FALSE(k.find(t, 1).has_value());

    std::vector<uint32_t> order(k.keys.size());
    for (uint32_t h = 0; h < order.size(); ++h) order[h] = h;
    std::shuffle(order.begin(), order.end(), std::mt19937(11));
    for (size_t i = 0; i < order.size(); ++i) {
      t.erase(k.hash(order[i]), order[i]);
      if (i == order.size() / 2 || order.size() < 400) {
        for (size_t j = 0; j < order.size(); ++j) {
          ASSERT_EQ(k.find(t, k.keys[order[j]]), j <= i ? std::nullopt : std::optional<uint32_t>(order[j]));
        }
      }
    }
    EXPECT_EQ(t.size(), 0u);
    // Emptied, it takes handles one by one again.
    k.keys.push_back(42);
    t.insert(k.hash(0), 0);
    EXPECT_EQ(k.find(t, k.keys[0]), 0u);
  }
}

// A new key equal to one present, or to another new one, is refused.
TEST(RefTable, FilledOnThePoolRefusesARepeatedKey) {
  struct Case {
    std::vector<uint64_t> before, added;
    bool unique;
  };
  const std::vector<Case> cases = {
      {{}, {1, 2, 3}, true},
      {{}, {1, 2, 1}, false},
      {{5}, {1, 5}, false},
      {{}, std::vector<uint64_t>(1000, 9), false},
  };
  for (const Case& c : cases) {
    Keys k{c.before, 1u << 20};
    k.keys.insert(k.keys.end(), c.added.begin(), c.added.end());
    RefTable t;
    for (uint32_t h = 0; h < c.before.size(); ++h) t.insert(k.hash(h), h);
    const auto base = static_cast<uint32_t>(c.before.size());
    EXPECT_EQ(t.insert_all(
                  c.added.size(), [&](size_t i) { return std::pair{k.hash(base + i), static_cast<uint32_t>(base + i)}; },
                  [&](uint32_t a, uint32_t b) { return k.keys[a] == k.keys[b]; }),
              c.unique);
  }
}

}  // namespace
}  // namespace graph
