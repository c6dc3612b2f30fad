// The index of the core's insertion-ordered maps (operators of terms in
// opmap.hpp, Majorana operators of masks in majorana.hpp).
//
//   store   the map's own: keys and values in insertion order, with each
//           key's full 64-bit hash, so that iteration is insertion order and
//           updating a key keeps its position (Python dict semantics)
//   index   open addressing, linear probing, power-of-two capacity, load at
//           most 1/2; a slot holds a position in the store and the high half
//           of that key's hash, so that a probe reads a stored key only on a
//           likely match
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace karvel::core {

class OrderedIndex {
 public:
  bool empty() const { return slots_.empty(); }
  size_t capacity() const { return slots_.size(); }

  // Position of the key with hash h for which same(position) holds, or -1;
  // `slot` is then the free slot where that key belongs. The index must not
  // be empty.
  template <class Same>
  long lookup(uint64_t h, Same same, size_t& slot) const {
    const uint32_t tag = uint32_t(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (slot = h & mask;; slot = (slot + 1) & mask) {
      const Slot s = slots_[slot];
      if (s.pos < 0) return -1;
      if (s.tag == tag && same(size_t(s.pos))) return s.pos;
    }
  }
  template <class Same>
  long find(uint64_t h, Same same) const {
    if (slots_.empty()) return -1;
    size_t slot;
    return lookup(h, same, slot);
  }
  // lookup() after making room for one more key in a store of `size` keys.
  template <class Same, class HashOf>
  long probe(uint64_t h, Same same, size_t size, HashOf hash_of, size_t& slot) {
    if (slots_.empty() || 2 * (size + 1) > slots_.size()) rebuild(slots_.empty() ? 16 : 2 * slots_.size(), size, hash_of);
    return lookup(h, same, slot);
  }
  // Records the key at position `pos` (hash h) in the free slot `slot`.
  void insert(size_t slot, size_t pos, uint64_t h) { slots_[slot] = Slot{int32_t(pos), uint32_t(h >> 32)}; }

  // Room for n keys without growing.
  template <class HashOf>
  void reserve(size_t n, size_t size, HashOf hash_of) {
    const size_t cap = capacity_for(n);
    if (cap > slots_.size()) rebuild(cap, size, hash_of);
  }
  // The index of a store whose keys moved (after a cleanup), at the smallest
  // capacity that holds them.
  template <class HashOf>
  void reindex(size_t size, HashOf hash_of) {
    rebuild(capacity_for(size), size, hash_of);
  }
  // Forgets every key, keeping the capacity.
  void clear() { std::fill(slots_.begin(), slots_.end(), Slot{-1, 0}); }

 private:
  struct Slot {
    int32_t pos;
    uint32_t tag;
  };

  static size_t capacity_for(size_t n) {
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    return cap;
  }

  template <class HashOf>
  void rebuild(size_t cap, size_t size, HashOf hash_of) {
    slots_.assign(cap, Slot{-1, 0});
    const size_t mask = cap - 1;
    for (size_t i = 0; i < size; ++i) {
      const uint64_t h = hash_of(i);
      size_t slot = h & mask;
      while (slots_[slot].pos >= 0) slot = (slot + 1) & mask;
      insert(slot, i, h);
    }
  }

  std::vector<Slot> slots_;
};

}  // namespace karvel::core
