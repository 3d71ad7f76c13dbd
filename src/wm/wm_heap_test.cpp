/*
 * Drives HeapKeeper through scripted rounds with a callback that records when memory goes back. It
 * checks both the give-back times and the wake times that tick returns. No real clock is read:
 * every time is an offset from a zero time point.
 */
#include "wm/wm_heap.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using wm_heap::Clock;

// One round of the loop at `at` ms: memory used in it (a request line that
// arrived or went, a reply sent or dropped), and whether anything was on
// hand at its end.
struct Round {
  int at;
  bool used;
  bool on_hand;
};

struct Case {
  std::string name;
  std::vector<Round> rounds;
  std::vector<int> given_at;  // the rounds (by their time) that gave the memory back
};

TEST(WmHeapKeeper, WhateverWasUsedGoesBackOnceNothingHasBeenOnHandForTheQuietTime) {
  // In the fourth case both last times are zero, so a use at 30000 is already past its due of
  // 10000 and goes back at once. In the fifth case the next give-back must wait until 40000.
  const Case cases[] = {
      {"nothing used, nothing given back", {{0, false, false}, {20000, false, false}}, {}},
      {"a request line dropped, with no reply made",
       {{0, true, true}, {100, true, false}, {5000, false, false}, {10100, false, false}},
       {10100}},
      {"replies sent and dropped long after the last give-back",
       {{50000, true, true}, {51000, true, true}, {52000, true, false}, {60999, false, false}, {61000, false, false}},
       {61000}},
      {"memory used while nothing is on hand goes back at once after a long quiet",
       {{30000, true, false}},
       {30000}},
      {"at most once a quiet time",
       {{30000, true, false}, {31000, true, false}, {39999, false, false}, {40000, false, false}},
       {30000, 40000}},
  };
  for (const Case& c : cases) {
    std::vector<int> given;
    int now_ms = 0;
    // The callback records now_ms, which the loop sets before each tick, so given collects the
    // times of the rounds that gave memory back.
    wm_heap::HeapKeeper keeper(milliseconds(10000), [&] { given.push_back(now_ms); });
    const Clock::time_point start{};
    for (const Round& r : c.rounds) {
      now_ms = r.at;
      if (r.used) keeper.used();
      const auto next = keeper.tick(r.on_hand, start + milliseconds(r.at));
      if (next) {
        // A returned wake time must lie strictly after the round that asked for it.
        EXPECT_GT(*next, start + milliseconds(r.at)) << c.name << " at " << r.at;
      }
    }
    EXPECT_EQ(given, c.given_at) << c.name;
  }
}

TEST(WmHeapKeeper, TellsWhenItWantsToLookAgain) {
  int given = 0;
  wm_heap::HeapKeeper keeper(milliseconds(10000), [&] { ++given; });
  const Clock::time_point start{};
  keeper.used();
  EXPECT_EQ(keeper.tick(true, start + milliseconds(60000)), std::nullopt) << "on hand: nothing to wait for";
  // The last busy round was at 60000 and nothing has gone back yet, so the due time is 60000 +
  // 10000 = 70000.
  EXPECT_EQ(keeper.tick(false, start + milliseconds(60500)), start + milliseconds(70000));
  EXPECT_EQ(keeper.tick(false, start + milliseconds(70000)), std::nullopt);
  EXPECT_EQ(given, 1);
  // The give-back at 70000 cleared used_, so nothing is due however long it stays quiet.
  EXPECT_EQ(keeper.tick(false, start + milliseconds(90000)), std::nullopt) << "nothing used since";
  EXPECT_EQ(given, 1);
}

}  // namespace
