#include "core/ordered_sum.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace karvel::core {

namespace {

// The shard of a key: the top bits of its hash. A shard's table finds the
// slot from the low bits, up to 32 of them (positions are 32-bit), so no table
// size fixes a slot bit inside a shard, and every shard spreads its keys over
// all its slots; bits from the middle would pin one slot bit in each table
// from that size on, so that only a fraction of its slots were ever home
// slots and every look-up walked one long cluster. The tag (the high half)
// loses the shard bits, which is at most 8 of its 32.
inline size_t shard_of(uint64_t h, unsigned shift) { return shift >= 64 ? 0 : size_t(h >> shift); }

// A key's place packs the shard above a 40-bit position; with at most 256 shards it stays below
// 2^48, so it cannot equal kNoKey.
constexpr int kPositionBits = 40;

}  // namespace

void OrderedSum::Recorder::reset(unsigned shards) {
  bins_.resize(shards);
  for (auto& b : bins_) b.clear();
  overflow_.clear();
  first_.clear();
  count_ = 0;
  shift_ = 64 - unsigned(std::countr_zero(shards));
}

void OrderedSum::Recorder::add_ops(const LadderOp* ops, uint32_t n, uint64_t h, cplx v, int32_t origin) {
  if (count_ == UINT32_MAX) throw std::length_error("a task recorded too many additions");
  Addition a;
  a.hash = h;
  a.value = v;
  a.seq = count_++;
  a.n = n;
  a.origin = origin;
  if (n <= kRecordInline) {
    std::copy(ops, ops + n, a.ops);
  } else {
    a.offset = overflow_.size();
    overflow_.insert(overflow_.end(), ops, ops + n);
  }
  bins_[shard_of(h, shift_)].push_back(a);
}

OrderedSum::OrderedSum(size_t tasks, size_t expected_terms) {
  // With 6 threads the doubling stops at 16, the first power of two not below 12.
  const unsigned threads = std::max(1u, parallel_threads());
  while (shards_ < 2 * threads && shards_ < 256) shards_ *= 2;
  block_ = std::max<size_t>(1, std::min<size_t>(tasks, 2 * size_t(threads)));
  recorders_.resize(block_);
  maps_.resize(shards_);
  for (auto& m : maps_) m.reserve(expected_terms / shards_ + 1);
}

void OrderedSum::merge_block(size_t n) {
  parallel_for(shards_, [&](size_t s) {
    OpMap& m = maps_[s];
    for (size_t k = 0; k < n; ++k) {
      Recorder& r = recorders_[k];
      for (const auto& a : r.bins_[s]) {
        bool inserted;
        const size_t p = m.locate_ops(r.ops_of(a), a.n, a.hash, inserted);
        OpMap::Entry& e = m.entries()[p];
        if (inserted) {
          r.first_[a.seq] = (uint64_t(s) << kPositionBits) | p;
          if (copies_) {
            e.origin = a.origin;
            e.touched = a.origin < 0;
          }
        } else if (copies_) {
          e.touched = true;
        }
        e.coeff += a.value;
      }
    }
  });
  // Walking tasks, then sequence numbers, restores stream order whichever shard finished first.
  for (size_t k = 0; k < n; ++k)
    for (uint64_t f : recorders_[k].first_)
      if (f != kNoKey) order_.push_back(f);
}

OpMap OrderedSum::finish(double tol) {
  constexpr uint64_t kPos = (uint64_t(1) << kPositionBits) - 1;
  auto entry = [&](uint64_t f) -> OpMap::Entry& { return maps_[f >> kPositionBits].entries()[f & kPos]; };
  std::vector<uint64_t> kept;
  kept.reserve(order_.size());
  for (uint64_t f : order_)
    if (std::abs(entry(f).coeff) > tol) kept.push_back(f);
  std::vector<OpMap::Entry> entries(kept.size());
  const size_t chunk = 1 << 14;
  parallel_for((kept.size() + chunk - 1) / chunk, [&](size_t c) {
    const size_t end = std::min(kept.size(), (c + 1) * chunk);
    // Moving empties the shard maps, so finish() can run only once per sum.
    for (size_t i = c * chunk; i < end; ++i) entries[i] = std::move(entry(kept[i]));
  });
  OpMap out;
  out.assign_entries(std::move(entries));
  return out;
}

}  // namespace karvel::core
