// A hash index of 32-bit handles: the caller keeps the keys (node ids, edge
// pairs, ...) in its own arrays and gives the table each key's hash and, for
// a lookup, a test that a handle holds the wanted key. Open addressing with
// linear probing and deletion by backward shift, so no tombstones build up.
#pragma once

#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "graph/pool_memory.hpp"

namespace graph {

class RefTable {
 public:
  RefTable() = default;
  RefTable(RefTable&& o) noexcept
      : slots_(std::exchange(o.slots_, nullptr)), capacity_(std::exchange(o.capacity_, 0)),
        mask_(std::exchange(o.mask_, 0)), size_(std::exchange(o.size_, 0)) {}
  RefTable& operator=(RefTable&& o) noexcept {
    if (this != &o) {
      clear();
      slots_ = std::exchange(o.slots_, nullptr);
      capacity_ = std::exchange(o.capacity_, 0);
      mask_ = std::exchange(o.mask_, 0);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  RefTable(const RefTable&) = delete;
  RefTable& operator=(const RefTable&) = delete;
  ~RefTable() { clear(); }

  template <class Matches>
  std::optional<uint32_t> find(uint64_t hash, Matches matches) const {
    if (capacity_ == 0) return std::nullopt;
    const uint32_t h = fold(hash);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.stored == kEmpty) return std::nullopt;
      if (s.hash == h && matches(s.stored - 1)) return s.stored - 1;
    }
  }

  // The caller makes sure that no handle with an equal key is present.
  // value < UINT32_MAX.
  void insert(uint64_t hash, uint32_t value) {
    if ((size_ + 1) * 2 > capacity_) rehash(capacity_ == 0 ? 16 : capacity_ * 2);
    place(fold(hash), value + 1);
    ++size_;
  }

  // Inserts count handles on the worker pool, entry(i) giving the i-th as a
  // (hash, handle) pair; same(a, b) tells whether handles a and b hold equal
  // keys. False when a new key equals one present or another new one (the
  // table then holds some of them and is to be dropped). Where handles land
  // depends on the threads' timing, but every lookup and removal finds them.
  template <class Entry, class Same>
  bool insert_all(size_t count, Entry entry, Same same) {
    reserve(size_ + count);
    std::atomic<bool> unique{true};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count, 1024), [&](const tbb::blocked_range<size_t>& r) {
      for (size_t k = r.begin(); k != r.end(); ++k) {
        const std::pair<uint64_t, uint32_t> e = entry(k);
        if (!place_shared(fold(e.first), e.second, same)) unique.store(false, std::memory_order_relaxed);
      }
    });
    size_ += count;
    return unique.load();
  }

  // Removes the handle `value`, which must be present under this hash.
  void erase(uint64_t hash, uint32_t value) {
    const uint32_t h = fold(hash);
    size_t i = h & mask_;
    while (slots_[i].stored != value + 1) i = (i + 1) & mask_;
    // Backward shift: pull later entries of the probe run into the hole.
    // This keeps what lookups rely on whatever order the entries came in:
    // every slot from an entry's home to the entry is full.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; slots_[j].stored != kEmpty; j = (j + 1) & mask_) {
      const size_t home = slots_[j].hash & mask_;
      // Move j into the hole when its home is not in (hole, j] cyclically.
      const bool home_after_hole = ((j - home) & mask_) < ((j - hole) & mask_);
      if (!home_after_hole) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --size_;
  }

  size_t size() const { return size_; }
  // Makes room for n handles in all without growing.
  void reserve(size_t n) {
    size_t want = capacity_ == 0 ? 16 : capacity_;
    while (n * 2 > want) want *= 2;
    if (want != capacity_) rehash(want);
  }
  // Empties the table and keeps its room for the next use, up to
  // kept_slots; a larger table, or one far larger than its use (emptying
  // it would cost more than filling it), is freed as clear() does.
  void empty(size_t kept_slots) {
    if (capacity_ > kept_slots || capacity_ > 8 * (size_ + 16)) {
      clear();
      return;
    }
    for (size_t i = 0; i < capacity_; ++i) slots_[i] = Slot{};
    size_ = 0;
  }
  void clear() {
    release_zeroed(slots_, capacity_ * sizeof(Slot));
    slots_ = nullptr;
    capacity_ = 0;
    mask_ = 0;
    size_ = 0;
  }

  static uint64_t hash_text(std::string_view s);
  static uint64_t hash_u64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
  }

 private:
  // A slot holds its handle plus one, so that an all-zero slot is empty and
  // a new table is zeroed memory.
  static constexpr uint32_t kEmpty = 0;
  struct alignas(8) Slot {
    uint32_t stored = kEmpty;
    uint32_t hash = 0;
  };

  static uint32_t fold(uint64_t h) { return static_cast<uint32_t>(h ^ (h >> 32)); }

  void place(uint32_t h, uint32_t stored) {
    size_t i = h & mask_;
    while (slots_[i].stored != kEmpty) i = (i + 1) & mask_;
    slots_[i] = Slot{stored, h};
  }

  // place() for many threads at once; false when an equal key is met.
  template <class Same>
  bool place_shared(uint32_t h, uint32_t value, Same& same) {
    const Slot mine{value + 1, h};
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      std::atomic_ref<Slot> slot(slots_[i]);
      Slot seen = slot.load(std::memory_order_acquire);
      while (seen.stored == kEmpty) {
        if (slot.compare_exchange_weak(seen, mine, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
      }
      if (seen.hash == h && same(seen.stored - 1, value)) return false;
    }
  }

  void rehash(size_t n) {
    auto* fresh = static_cast<Slot*>(allocate_zeroed(n * sizeof(Slot), true));
    if (fresh == nullptr) throw std::bad_alloc();
    Slot* const old = std::exchange(slots_, fresh);
    const size_t old_capacity = std::exchange(capacity_, n);
    mask_ = n - 1;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i].stored != kEmpty) place(old[i].hash, old[i].stored);
    }
    release_zeroed(old, old_capacity * sizeof(Slot));
  }

  Slot* slots_ = nullptr;
  size_t capacity_ = 0;
  size_t mask_ = 0;
  size_t size_ = 0;
};

inline uint64_t RefTable::hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace graph
