// The sum of an ordered stream of additions into an operator, on several
// threads, bit for bit the sum that one thread forms.
//
//   stream    additions out[t] += v, cut into tasks: the stream is task 0's
//             additions, in order, then task 1's, and so on
//   sum       the OpMap that the additions give, made in stream order on an
//             empty map: keys in order of first addition, every coefficient
//             0 + v₁ + v₂ + … in stream order, then |c| <= tol dropped
//   method    1. the tasks, in parallel, record their additions, binned by
//                a shard of the key's hash, its top bits (every key lives
//                in one shard);
//             2. the shards, in parallel, add their keys' values up, reading
//                the tasks' bins in task order, and note where each key was
//                first added;
//             3. the keys are laid out in order of first addition.
//             Tasks run in blocks, so that the recorded additions of only
//             one block are held at a time.
//
// Whatever the cut into tasks, the number of shards or of threads, every
// coefficient is the same sum taken in the same order, and the keys stand in
// the same order.
#pragma once

#include <cstdint>
#include <vector>

#include "core/opmap.hpp"
#include "core/thread_pool.hpp"

namespace karvel::core {

// Terms longer than this are recorded out of line.
inline constexpr uint32_t kRecordInline = 8;

class OrderedSum {
 public:
  // One task's additions, binned by shard (aligned: the tasks of a block
  // record side by side, each on its own cache lines).
  class alignas(64) Recorder {
   public:
    void add_ops(const LadderOp* ops, uint32_t n, cplx v) { add_ops(ops, n, Term::hash_ops(ops, n), v); }
    void add_ops(const LadderOp* ops, uint32_t n, uint64_t h, cplx v, int32_t origin = -1);
    void add(const Term& t, uint64_t h, cplx v) { add_ops(t.data(), t.size(), h, v); }
    // The copy of entry `origin` of an operator the sum starts from (see run).
    void copy(const Term& t, uint64_t h, cplx v, int32_t origin) { add_ops(t.data(), t.size(), h, v, origin); }

   private:
    friend class OrderedSum;
    struct Addition {
      uint64_t hash;
      cplx value;
      uint32_t seq;  // position in the task's stream
      uint32_t n;
      int32_t origin;  // a copied entry's position, or -1
      union {
        LadderOp ops[kRecordInline];
        uint64_t offset;  // into `overflow`, for longer terms
      };
    };
    const LadderOp* ops_of(const Addition& a) const { return a.n <= kRecordInline ? a.ops : overflow_.data() + a.offset; }
    void reset(unsigned shards);

    std::vector<std::vector<Addition>> bins_;
    std::vector<LadderOp> overflow_;
    std::vector<uint64_t> first_;  // per addition: (shard, position) when it added a new key
    uint32_t count_ = 0;
    unsigned shift_ = 64;  // shard = hash >> shift_ (none with one shard)
  };

  // `produce(task, recorder)` records task `task`'s additions, in order.
  // With `copies`, the stream opens with copies of an operator's entries and
  // the sum keeps the transforms' bookkeeping (OpMap::Entry): a key first
  // added by a copy takes its origin, and every later addition to a key
  // marks it touched, as a copy followed by additions one by one does.
  // Past `max_keys` distinct keys (zeros included) the sum stops with
  // Outgrown, after the block that went past them.
  struct Outgrown {};
  template <class Produce>
  static OpMap run(size_t tasks, Produce&& produce, double tol, size_t expected_terms = 0, bool copies = false,
                   size_t max_keys = SIZE_MAX) {
    OrderedSum sum(tasks, expected_terms);
    sum.copies_ = copies;
    for (size_t begin = 0; begin < tasks; begin += sum.block_) {
      const size_t end = std::min(tasks, begin + sum.block_);
      parallel_for(end - begin, [&](size_t k) {
        Recorder& r = sum.recorders_[k];
        r.reset(sum.shards_);
        produce(begin + k, r);
        r.first_.assign(r.count_, kNoKey);
      });
      sum.merge_block(end - begin);
      if (sum.order_.size() > max_keys) throw Outgrown{};
    }
    return sum.finish(tol);
  }

 private:
  OrderedSum(size_t tasks, size_t expected_terms);
  void merge_block(size_t n);
  OpMap finish(double tol);

  static constexpr uint64_t kNoKey = ~uint64_t(0);
  unsigned shards_ = 1;
  size_t block_ = 1;
  bool copies_ = false;
  std::vector<Recorder> recorders_;         // one block's tasks
  std::vector<OpMap> maps_;                 // per shard: its keys' sums
  std::vector<uint64_t> order_;             // (shard, position) in order of first addition
};

}  // namespace karvel::core
