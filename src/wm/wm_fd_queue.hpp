// The daemon's connections in a state, kept by descriptor in the order they
// came to it (or were last sent to the back): found, added, removed and
// moved in constant time, and without taking memory once the table has a
// place for the descriptor, so that a connection is taken up whatever
// memory is left.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace wm_fd_queue {

template <class T>
class FdQueue {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  bool has(int fd) const { return fd >= 0 && static_cast<size_t>(fd) < slots_.size() && slots_[fd].used; }
  T& at(int fd) { return slots_[static_cast<size_t>(fd)].value; }
  const T& at(int fd) const { return slots_[static_cast<size_t>(fd)].value; }
  // The descriptor at the front; the queue must not be empty.
  int front() const { return head_; }
  // The one after fd, or -1.
  int next(int fd) const { return slots_[static_cast<size_t>(fd)].next; }

  // Adds fd at the back (fd must not be in it); std::bad_alloc, leaving the
  // queue as it was, when the table cannot grow to a place for it.
  T& add(int fd, T value) {
    if (static_cast<size_t>(fd) >= slots_.size()) {
      slots_.resize(std::max({static_cast<size_t>(fd) + 1, 2 * slots_.size(), size_t{64}}));
    }
    Slot& slot = slots_[static_cast<size_t>(fd)];
    slot.value = std::move(value);
    slot.used = true;
    link_back(fd);
    ++size_;
    return slot.value;
  }

  // Takes fd out; its value goes (with all the memory it held) and a new
  // one takes its place.
  void remove(int fd) {
    Slot& slot = slots_[static_cast<size_t>(fd)];
    unlink(fd);
    slot.used = false;
    {
      // Moved out, not assigned over: assigning keeps a string's memory.
      [[maybe_unused]] const T gone = std::move(slot.value);
    }
    slot.value = T();
    --size_;
  }

  void move_to_back(int fd) {
    unlink(fd);
    link_back(fd);
  }

 private:
  struct Slot {
    Slot() : value() {}
    T value;
    int prev = -1;
    int next = -1;
    bool used = false;
  };

  void link_back(int fd) {
    Slot& slot = slots_[static_cast<size_t>(fd)];
    slot.prev = tail_;
    slot.next = -1;
    if (tail_ >= 0) {
      slots_[static_cast<size_t>(tail_)].next = fd;
    } else {
      head_ = fd;
    }
    tail_ = fd;
  }

  void unlink(int fd) {
    Slot& slot = slots_[static_cast<size_t>(fd)];
    if (slot.prev >= 0) {
      slots_[static_cast<size_t>(slot.prev)].next = slot.next;
    } else {
      head_ = slot.next;
    }
    if (slot.next >= 0) {
      slots_[static_cast<size_t>(slot.next)].prev = slot.prev;
    } else {
      tail_ = slot.prev;
    }
    slot.prev = slot.next = -1;
  }

  std::vector<Slot> slots_;
  int head_ = -1;
  int tail_ = -1;
  size_t size_ = 0;
};

}  // namespace wm_fd_queue
