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

#include "core/thread_pool.hpp"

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
  // Records the keys at positions [first, size) of a store of `size` keys,
  // none of them in the index yet, growing it when they do not fit.
  template <class HashOf>
  void add_range(size_t first, size_t size, HashOf hash_of) {
    if (slots_.empty() || 2 * size > slots_.size())
      rebuild(capacity_for(size), size, hash_of);
    else
      insert_range(first, size, hash_of);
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
    insert_range(0, size, hash_of);
  }

  // Records the keys at positions [first, last) of the store, none of them
  // in the index yet; the index must have room for them.
  //
  // Large ranges are recorded in parallel: the table is cut into regions,
  // each key is placed by probing within the region of its home slot, and
  // the keys whose probe would leave their region are placed afterwards, by
  // probing on from where they stopped. Every key then lies after its home
  // slot with no free slot between, as linear probing finds keys, whatever
  // the order of placement; only the layout of the table depends on the
  // thread count, never what a look-up finds.
  template <class HashOf>
  void insert_range(size_t first, size_t last, HashOf hash_of) {
    const size_t cap = slots_.size(), mask = cap - 1, n = last - first;
    auto place = [&](size_t i, uint64_t h, size_t slot) {
      while (slots_[slot].pos >= 0) slot = (slot + 1) & mask;
      insert(slot, i, h);
    };
    const size_t regions = parallel_regions(n, cap);
    if (regions <= 1) {
      for (size_t i = first; i < last; ++i) {
        const uint64_t h = hash_of(i);
        place(i, h, h & mask);
      }
      return;
    }
    const size_t width = cap / regions;  // both powers of two
    // the keys by region of their home slot, in store order
    std::vector<std::vector<uint32_t>> members(regions);
    {
      // one range of the store per region
      const size_t chunk = (n + regions - 1) / regions;
      std::vector<std::vector<std::vector<uint32_t>>> part(regions, std::vector<std::vector<uint32_t>>(regions));
      parallel_ranges(n, chunk, [&](size_t b, size_t e) {
        auto& mine = part[b / chunk];
        for (size_t k = b; k < e; ++k) mine[(hash_of(first + k) & mask) / width].push_back(uint32_t(k));
      });
      parallel_for(regions, [&](size_t r) {
        for (auto& p : part) members[r].insert(members[r].end(), p[r].begin(), p[r].end());
      });
    }
    std::vector<std::vector<uint32_t>> spilled(regions);
    parallel_for(regions, [&](size_t r) {
      const size_t end = (r + 1) * width;
      for (uint32_t k : members[r]) {
        const size_t i = first + k;
        const uint64_t h = hash_of(i);
        size_t slot = h & mask;
        while (slot < end && slots_[slot].pos >= 0) ++slot;
        if (slot < end)
          insert(slot, i, h);
        else
          spilled[r].push_back(k);
      }
    });
    for (size_t r = 0; r < regions; ++r)
      for (uint32_t k : spilled[r]) {
        const size_t i = first + k;
        const uint64_t h = hash_of(i);
        place(i, h, ((r + 1) * width) & mask);
      }
  }

  // Regions for recording n keys in a table of `cap` slots: one (no
  // parallel work) below 2^16 keys; else a power of two, about four per
  // thread, each of at least 2^12 slots.
  static size_t parallel_regions(size_t n, size_t cap) {
    if (n < (size_t(1) << 16) || n > UINT32_MAX) return 1;
    const size_t threads = parallel_threads();
    if (threads <= 1) return 1;
    size_t r = 1;
    while (r < 4 * threads && cap / (2 * r) >= (size_t(1) << 12)) r *= 2;
    return r;
  }

  std::vector<Slot> slots_;
};

}  // namespace karvel::core
