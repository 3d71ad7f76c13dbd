// A hash index of 32-bit handles: the caller keeps the keys (node ids, edge
// pairs, ...) in its own arrays and gives the table each key's hash and, for
// a lookup, a test that a handle holds the wanted key. Open addressing with
// linear probing and deletion by backward shift, so no tombstones build up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace graph {

class RefTable {
 public:
  template <class Matches>
  std::optional<uint32_t> find(uint64_t hash, Matches matches) const {
    if (slots_.empty()) return std::nullopt;
    const uint32_t h = fold(hash);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == kEmpty) return std::nullopt;
      if (s.hash == h && matches(s.value)) return s.value;
    }
  }

  // The caller makes sure that no handle with an equal key is present.
  void insert(uint64_t hash, uint32_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(fold(hash), value);
    ++size_;
  }

  // Removes the handle `value`, which must be present under this hash.
  void erase(uint64_t hash, uint32_t value) {
    const uint32_t h = fold(hash);
    size_t i = h & mask_;
    while (slots_[i].value != value) i = (i + 1) & mask_;
    // Backward shift: pull later entries of the probe run into the hole.
    size_t hole = i;
    for (size_t j = (hole + 1) & mask_; slots_[j].value != kEmpty; j = (j + 1) & mask_) {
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
    while (n * 2 > slots_.size()) grow();
  }
  void clear() {
    slots_.clear();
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
  static constexpr uint32_t kEmpty = UINT32_MAX;
  struct Slot {
    uint32_t value = kEmpty;
    uint32_t hash = 0;
  };

  static uint32_t fold(uint64_t h) { return static_cast<uint32_t>(h ^ (h >> 32)); }

  void place(uint32_t h, uint32_t value) {
    size_t i = h & mask_;
    while (slots_[i].value != kEmpty) i = (i + 1) & mask_;
    slots_[i] = Slot{value, h};
  }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    const size_t n = old.empty() ? 16 : old.size() * 2;
    slots_.assign(n, Slot{});
    mask_ = n - 1;
    for (const Slot& s : old) {
      if (s.value != kEmpty) place(s.hash, s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

inline uint64_t RefTable::hash_text(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace graph
