// A growable array whose new elements can be made on the worker pool, for
// arrays of hundreds of thousands of records that a loader fills at once:
// std::vector would make them one after another on a single thread, writing
// every fresh page of memory there first.
#pragma once

#include <tbb/parallel_for.h>

#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "graph/pool_memory.hpp"

namespace graph {

template <class T>
class PoolVector {
 public:
  PoolVector() = default;
  PoolVector(PoolVector&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  PoolVector& operator=(PoolVector&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
      capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
  }
  PoolVector(const PoolVector&) = delete;
  PoolVector& operator=(const PoolVector&) = delete;
  ~PoolVector() { release(); }

  size_t size() const { return size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }

  // Appends a value-initialised element.
  T& emplace_back() {
    if (size_ == capacity_) reallocate(capacity_ == 0 ? 16 : capacity_ * 2);
    T* p = ::new (static_cast<void*>(data_ + size_)) T();
    ++size_;
    return *p;
  }

  // With make_pages, the room's pages are made now, on the worker pool,
  // rather than one at a time by the thread that fills them.
  void reserve(size_t n, bool make_pages = false) {
    if (n > capacity_) reallocate(n, make_pages);
  }

  // The pages of the room past the last element go back to the system; the
  // room stays, its pages made again as it fills.
  void release_unused_room() { release_unused_pages(data_, size_ * sizeof(T), capacity_ * sizeof(T)); }

  // Grows to n value-initialised elements, made on the worker pool.
  void resize_on_pool(size_t n) {
    if (n > size_) append_on_pool(n - size_, [](size_t, T&) {});
  }

  // Appends n value-initialised elements on the worker pool, handing the
  // i-th new one to fill(i, element) as it is made. fill must not throw.
  template <class Fill>
  void append_on_pool(size_t n, Fill fill) {
    reserve(size_ + n);
    T* const first = data_ + size_;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1024), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t i = r.begin(); i != r.end(); ++i) fill(i, *::new (static_cast<void*>(first + i)) T());
    });
    size_ += n;
  }

 private:
  void reallocate(size_t n, bool make_pages = false) {
    static_assert(std::is_nothrow_move_constructible_v<T>);
    static_assert(alignof(T) <= 16);
    T* fresh = static_cast<T*>(allocate_zeroed(n * sizeof(T), make_pages));
    if (fresh == nullptr) throw std::bad_alloc();
    for (size_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(fresh + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    release_zeroed(data_, capacity_ * sizeof(T));
    data_ = fresh;
    capacity_ = n;
  }

  void release() {
    if (data_ == nullptr) return;
    std::destroy_n(data_, size_);
    release_zeroed(data_, capacity_ * sizeof(T));
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace graph
