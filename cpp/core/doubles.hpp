// Doubles generators and the two pools built from them.
//
//   double excitation   T = a†_p a†_q a_r a_s  (creates p, q; annihilates r, s)
//   generator           A = T − T†, exactly two entries in this order:
//                         ((p,1),(q,1),(r,0),(s,0))  1+0j   excitation
//                         ((s,1),(r,1),(q,0),(p,0)) −1+0j   de-excitation
//                       (the second term is T's factors reversed with creation
//                       and annihilation exchanged; neither is put into normal
//                       order)
//   active set          spin-orbitals [internal_lo, internal_hi); a double whose
//                       four spin-orbitals all lie in it is never a member
//
// Screened pool: amplitudes t2[i, j, a, b] (row-major, shape n0×n1×n2×n3,
// loops i, j < n0 and a, b < n2, i outermost) over a closed-shell reference of
// nocc = n0 doubly occupied spatial orbitals; member (i, j, a, b) is the
// opposite-spin double p = 2(nocc+a), q = 2(nocc+b)+1, r = 2i, s = 2j+1, kept
// when |2·t2| < tol is false (a NaN amplitude or tol passes).
//
// Unscreened pool: p = a, q = b, r = i, s = j for i < j from the occupied and
// a < b from the empty spin-orbitals, in the order of the given lists.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "core/opmap.hpp"

namespace karvel::core {

struct DoubleExcitation {
  int p, q, r, s;
};

// Throws std::invalid_argument for an index outside 0 .. kMaxIndex.
OpMap doubles_generator(const DoubleExcitation& d);

// Throws std::invalid_argument when t2 does not hold n0·n1·n2·n3 values or an
// index does not fit a term, std::out_of_range when the loops would read past
// n1 or n3.
std::vector<DoubleExcitation> screened_doubles(std::span<const double> t2, const std::array<size_t, 4>& shape,
                                               double tol, long long internal_lo, long long internal_hi);

// occ and vir ascending; occ_internal[k] (vir_internal[k]) tells whether
// occ[k] (vir[k]) lies in the active set.
std::vector<DoubleExcitation> active_coupled_doubles(const std::vector<int>& occ, const std::vector<bool>& occ_internal,
                                                     const std::vector<int>& vir, const std::vector<bool>& vir_internal);

}  // namespace karvel::core
