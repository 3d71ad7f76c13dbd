#include "index/build_lock.hpp"

#include <gtest/gtest.h>

#include <future>

#include "testenv/test_env.hpp"

namespace build_lock {
namespace {

// A wait too long for the clock is one without end: the build waits for the
// holder instead of giving up at once.
TEST(BuildLock, AHugeWaitLastsUntilTheHolderIsDone) {
  testenv::TempDir tmp;
  for (const uint64_t wait : {uint64_t{10000000000}, ~uint64_t{0}}) {
    auto held = BuildLock::acquire(tmp.path(), std::chrono::seconds(0));
    ASSERT_TRUE(held.ok() && held->has_value());
    auto taken = std::async(std::launch::async, [&] { return take(tmp.path(), wait, false); });
    // Held for a while, or until the build gave up (which it must not).
    (void)taken.wait_for(std::chrono::seconds(2));
    held->reset();
    const auto result = taken.get();
    ASSERT_TRUE(result.ok()) << wait << ": " << result.error().chain();
    EXPECT_TRUE(result->has_value()) << wait;
  }
}

}  // namespace
}  // namespace build_lock
