// What the projection onto an active space can see of a canonical term.
//
//   window     spin-orbitals [core_end, active_end) are active; every other
//              one is external, held occupied when it is in `occupied` (the
//              core, normally) and empty otherwise, as the projection holds
//              them (every index at or above active_end counts as virtual)
//   hidden     the operators of a canonical term on external spin-orbitals,
//              except both operators of a pair a†_p … a_p on an occupied
//              external p, which the projection folds into a number
//   visible    no hidden operator: every other canonical term projects to
//              zero (a lone external operator changes the reference, a pair
//              on an empty spin-orbital counts its empty occupation)
//   reach      in a product t·u (either order) every hidden operator of t
//              that survives is still hidden unless u holds the same
//              spin-orbital with the opposite action, and likewise for u:
//                hidden(term) >= hidden(t) − |hidden(t) ∩ flip(u)|
//                              + hidden(u) − |hidden(u) ∩ flip(t)|
//              for every term of t·u. So a commutator with a generator
//              whose terms hold at most L external operators takes at most
//              L hidden operators from a term, and a term of nested
//              commutator k of n with more than L·(n − k) hidden operators,
//              and all it leads to, projects to zero.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/term.hpp"

namespace karvel::core {

class ProjectionWindow {
 public:
  ProjectionWindow(int core_end, int active_end, const std::vector<int>& occupied)
      : core_end_(core_end), active_end_(active_end), occupied_(size_t(kMaxIndex) + 1, 0) {
    for (int p : occupied)
      if (0 <= p && p <= kMaxIndex) occupied_[size_t(p)] = 1;
  }

  bool external(int p) const { return p < core_end_ || p >= active_end_; }

  // The hidden operators of the canonical string ops[0..n) (each (index,
  // action) at most once, as in every canonical term).
  uint32_t hidden(const LadderOp* ops, uint32_t n) const {
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const int p = op_index(ops[i]);
      if (!external(p)) continue;
      if (!occupied_[size_t(p)] || !holds(ops, n, make_op(p, op_creates(ops[i]) ? 0 : 1))) ++count;
    }
    return count;
  }
  uint32_t hidden(const Term& t) const { return hidden(t.data(), t.size()); }

  // The hidden creators and annihilators of a canonical term as bit masks
  // over spin-orbitals, for a term whose indices all lie below 64.
  void hidden_masks(const Term& t, uint64_t& cre, uint64_t& ann) const {
    cre = ann = 0;
    const LadderOp* ops = t.data();
    for (uint32_t i = 0; i < t.size(); ++i) {
      const int p = op_index(ops[i]);
      if (!external(p)) continue;
      const bool creates = op_creates(ops[i]);
      if (occupied_[size_t(p)] && holds(ops, t.size(), make_op(p, creates ? 0 : 1))) continue;
      (creates ? cre : ann) |= uint64_t(1) << p;
    }
  }

  // The operators of a term on external spin-orbitals, pairs included: the
  // most hidden operators a product with it can take away.
  uint32_t external_ops(const Term& t) const {
    return uint32_t(std::count_if(t.begin(), t.end(), [&](LadderOp o) { return external(op_index(o)); }));
  }

 private:
  static bool holds(const LadderOp* ops, uint32_t n, LadderOp o) { return std::find(ops, ops + n, o) != ops + n; }

  int core_end_, active_end_;
  std::vector<uint8_t> occupied_;  // by spin-orbital
};

}  // namespace karvel::core
