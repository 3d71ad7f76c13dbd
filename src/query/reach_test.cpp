#include "query/reach.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Lists needing less than an even share get what they need; the rest is
// shared among the others.
TEST(Reach, SharesTheBoundAmongListsByWhatTheyNeed) {
  struct Case {
    std::vector<int64_t> needs;
    int64_t bytes;
    std::vector<int64_t> given;
  };
  const Case cases[] = {
      {{9000, 0, 0}, 6000, {6000, 0, 0}},           // many callers, no callees: all to the callers
      {{9000, 300, 0}, 6000, {5700, 300, 0}},
      {{9000, 9000, 100}, 6000, {2950, 2950, 100}},
      {{1000, 2000, 500}, 6000, {1000, 2000, 500}},  // all fit
      {{5, 5}, 0, {0, 0}},
      {{}, 100, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reach::share(c.needs, c.bytes), c.given) << c.bytes;
}

}  // namespace
