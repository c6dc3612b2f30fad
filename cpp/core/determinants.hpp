// Ladder strings acting on determinants of up to 64 spin-orbitals.
//
//   determinant   bit p set when spin-orbital p is occupied
//   sign          the Jordan-Wigner sign of a†_p and a_p: (−1)^(occupied
//                 spin-orbitals below p), the convention of OpenFermion's
//                 sparse matrices
//   string        applied right to left, as the product acts on a ket
#pragma once

#include <cstdint>
#include <vector>

#include "core/opmap.hpp"

namespace karvel::core {

// t|det>: false when it vanishes, else the new determinant and the sign.
bool apply_term(const Term& t, uint64_t det, uint64_t& out, int& sign);

// The determinants reachable from `start` by repeated action of op's terms,
// `start` first, in order of discovery; false when there are more than
// `max_dets` (then `dets` is incomplete).
bool reachable_determinants(const OpMap& op, uint64_t start, size_t max_dets, std::vector<uint64_t>& dets);

// The matrix of op restricted to `dets`, row-major: M[i·n + j] = <D_i|op|D_j>.
std::vector<cplx> restricted_matrix(const OpMap& op, const std::vector<uint64_t>& dets);

}  // namespace karvel::core
