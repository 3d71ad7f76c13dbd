#include "wm/wm_fd_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Queue = wm_fd_queue::FdQueue<std::string>;

std::vector<int> order(const Queue& queue) {
  std::vector<int> fds;
  for (int fd = queue.empty() ? -1 : queue.front(); fd >= 0; fd = queue.next(fd)) fds.push_back(fd);
  return fds;
}

// Descriptors come out in the order they came (or were sent to the back),
// whatever their numbers, and each is found by its number.
TEST(WmFdQueue, KeepsTheOrderTheyCameIn) {
  Queue queue;
  for (int fd : {7, 3, 500, 4}) queue.add(fd, "fd " + std::to_string(fd));
  EXPECT_EQ(order(queue), (std::vector<int>{7, 3, 500, 4}));
  EXPECT_EQ(queue.at(500), "fd 500");
  queue.move_to_back(7);
  queue.remove(500);
  EXPECT_EQ(order(queue), (std::vector<int>{3, 4, 7}));
  EXPECT_FALSE(queue.has(500));
  EXPECT_FALSE(queue.has(5000));
  EXPECT_EQ(queue.size(), 3u);
  for (int fd : {3, 4, 7}) queue.remove(fd);
  EXPECT_TRUE(queue.empty());
}

// What a removed entry held goes with it: a place taken again starts with
// none of it.
TEST(WmFdQueue, ARemovedEntryLetsItsMemoryGo) {
  Queue queue;
  queue.add(3, std::string(1 << 20, 'x'));
  queue.remove(3);
  queue.add(3, std::string());
  EXPECT_LT(queue.at(3).capacity(), size_t{1} << 20);
}

}  // namespace
