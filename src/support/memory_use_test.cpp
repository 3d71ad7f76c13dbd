/*
 * Checks that note() keeps its printed form and that its figures grow with a 64 MB block the test
 * allocates and writes.
 */
#include "support/memory_use.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace memory_use {
namespace {

struct Figures {
  double rss = -1, peak = -1, in_use = -1, free = -1;
};

// The format matches the one note() prints; a field that does not parse stays at -1, and the count
// check shows the whole note.
Figures read(const std::string& note) {
  Figures f;
  EXPECT_EQ(std::sscanf(note.c_str(), "rss %lf MB, peak %lf MB, heap in use %lf MB, free in heap %lf MB", &f.rss,
                        &f.peak, &f.in_use, &f.free),
            4)
      << note;
  return f;
}

TEST(MemoryUse, FollowsWhatTheProcessHolds) {
  const Figures before = read(note());
  EXPECT_GT(before.rss, 0);
  EXPECT_GE(before.peak, before.rss);
  EXPECT_GE(before.free, 0);
  constexpr size_t kBlock = 64u << 20;
  const std::unique_ptr<char[]> block(new char[kBlock]);
  std::memset(block.get(), 1, kBlock);  // resident once written
  const Figures during = read(note());
  // 64 << 20 bytes is exactly 64 in the note's megabytes; 63 leaves room for each figure being
  // rounded to a whole number.
  EXPECT_GE(during.in_use - before.in_use, 63);
  EXPECT_GE(during.rss - before.rss, 63);
  EXPECT_GE(during.peak, during.rss);
}

}  // namespace
}  // namespace memory_use
