// Ladder strings acting on determinants of up to 64 spin-orbitals.
//
//   determinant   bit p set when spin-orbital p is occupied
//   sign          the Jordan-Wigner sign of a†_p and a_p: (−1)^(occupied
//                 spin-orbitals below p), the convention of OpenFermion's
//                 sparse matrices
//   string        applied right to left, as the product acts on a ket
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "core/opmap.hpp"

namespace karvel::core {

// t|det>: false when it vanishes, else the new determinant and the sign.
bool apply_term(const Term& t, uint64_t det, uint64_t& out, int& sign);

// The terms of an operator that act on a determinant, found from what they
// annihilate rather than by trying every term. A canonical term (creators
// left of annihilators, no operator repeated), or any string of distinct
// spin-orbitals, acts on D exactly when D holds every spin-orbital it
// annihilates and none that it creates without annihilating; with the terms
// grouped by the set they annihilate, a determinant meets only the groups
// within it, so the work follows the connections of a determinant rather
// than the terms of the operator. Other terms are tried on every
// determinant. Indices must lie below 64.
class ActingTerms {
 public:
  explicit ActingTerms(const OpMap& op);

  // f(position in op, t|det>, sign) for every term t of op that does not
  // annihilate det, in op's order; `marks` is the caller's buffer (a bit per
  // term, left clear).
  template <class F>
  void for_each(uint64_t det, std::vector<uint64_t>& marks, F&& f) const {
    marks.resize((create_.size() + 63) / 64, 0);
    auto mark = [&](uint32_t k) { marks[k / 64] |= uint64_t(1) << (k % 64); };
    for (uint32_t k : general_) mark(k);
    for (const Group& g : groups_) {
      if (g.ann & ~det) continue;
      const uint64_t kept = det & ~g.ann;
      for (uint32_t k : g.terms)
        if (!(create_[k] & kept)) mark(k);
    }
    for (size_t w = 0; w < marks.size(); ++w)
      for (uint64_t bits = marks[w]; bits; bits &= bits - 1) {
        const uint32_t k = uint32_t(w * 64 + size_t(std::countr_zero(bits)));
        uint64_t out;
        int sign;
        if (apply_term(op_.entries()[k].term, det, out, sign)) f(k, out, sign);
      }
    std::fill(marks.begin(), marks.end(), 0);
  }

 private:
  struct Group {
    uint64_t ann;
    std::vector<uint32_t> terms;  // positions in op, ascending
  };
  const OpMap& op_;
  std::vector<Group> groups_;
  std::vector<uint64_t> create_;  // per term: the spin-orbitals it creates
  std::vector<uint32_t> general_;  // positions of the terms that are not canonical
};

// The determinants reachable from `start` by repeated action of op's terms,
// `start` first, in order of discovery; false when there are more than
// `max_dets` (then `dets` is incomplete).
bool reachable_determinants(const OpMap& op, uint64_t start, size_t max_dets, std::vector<uint64_t>& dets);

// The matrix of op restricted to `dets`, row-major: M[i·n + j] = <D_i|op|D_j>.
std::vector<cplx> restricted_matrix(const OpMap& op, const std::vector<uint64_t>& dets);

}  // namespace karvel::core
