// Determinants as bit masks and ladder strings acting on them, for the
// active-space CISD of the expectation-value truncation.
//
//   determinant    bit q set when spin-orbital q is occupied (q < 64; even q
//                  alpha, odd q beta)
//   ladder action  a_q†|n⟩ = (−1)^{Σ_{r<q} n_r} (1 − n_q)|n + e_q⟩,
//                  a_q |n⟩ = (−1)^{Σ_{r<q} n_r} n_q |n − e_q⟩
//   string         applied right to left, as the product acts on a ket
//   CISD space     the reference, then every single and double excitation of
//                  it (spin flips included), singles before doubles
//
// Every function is pure: inputs by const reference, results by value.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/opmap.hpp"

namespace karvel::core::cisd {

using Det = uint64_t;

inline constexpr unsigned kMaxSpinOrbitals = 64;

struct Space {
  std::vector<Det> dets;
  std::unordered_map<Det, uint32_t> index;
  long find(Det d) const {
    auto it = index.find(d);
    return it == index.end() ? -1 : long(it->second);
  }
};

// The CISD space of `reference` on `n_spinorb` spin-orbitals (at most 64),
// every Ŝz included: the exact solver that the truncation serves searches the
// whole electron-number sector, so every spin block must be watched.
Space singles_doubles(Det reference, unsigned n_spinorb);

// 2·Ŝz of a determinant: alpha (even) minus beta (odd) electrons.
int twice_sz(Det d);

// The projection of a ladder string (read left to right as a product) onto
// the active window of spin-orbitals [2·n_core, 2·(n_core + n_act)), every
// core and virtual spin-orbital p frozen at `external_occupied[p]`: false when
// it vanishes, else the string's active operators in their order, renumbered
// from 0, times `sign`. The operators of each external spin-orbital are
// brought together (a sign for every operator of another spin-orbital they
// pass) and evaluated on its occupation, which they must leave as it was.
// Indices outside `external_occupied` count as empty.
bool project_string(const LadderOp* ops, uint32_t n, long long n_core, long long n_act,
                    const std::vector<uint8_t>& external_occupied, std::vector<LadderOp>& active, int& sign);

// Matrix entries (row, column, value), distinct.
struct Entries {
  std::vector<long long> row, col;
  std::vector<cplx> val;
};

// The matrix ⟨D_i|op|D_j⟩ of an operator on the active spin-orbitals (each
// term applied as a ladder string, with the signs of core/determinants.hpp),
// as distinct (row, column, value) entries.
Entries matrix(const OpMap& op, const Space& space);

// Σ w[j] over the determinants j of the space that `string` maps into the
// space: ‖P t ψ‖² / |c|² for t = c·string and w[j] = |ψ_j|² (a string maps
// distinct determinants to distinct ones, so nothing interferes).
double reached_weight(const Term& string, const Space& space, const std::vector<double>& w);

}  // namespace karvel::core::cisd
