// Determinants as bit masks and Majorana monomials acting on them, for the
// active-space CISD of the expectation-value truncation.
//
//   determinant    bit q set when spin-orbital q is occupied (q < 64; even q
//                  alpha, odd q beta)
//   ladder action  a_q†|n⟩ = (−1)^{Σ_{r<q} n_r} (1 − n_q)|n + e_q⟩,
//                  a_q |n⟩ = (−1)^{Σ_{r<q} n_r} n_q |n − e_q⟩
//   modes          γ₂q = a_q + a_q†: |n⟩ → (−1)^{Σ_{r<q} n_r} |n ⊕ e_q⟩
//                  γ₂q₊₁ = i(a_q† − a_q): |n⟩ → i(1 − 2n_q)(−1)^{Σ_{r<q} n_r} |n ⊕ e_q⟩
//   monomial       γ_S = γ_{s₁}…γ_{sₖ}, s₁ < … < sₖ, applied right to left:
//                  γ_S|n⟩ = iᵏ |n ⊕ flip(S)⟩, flip(S) the spin-orbitals with
//                  one of their two modes in S
//   CISD space     the reference, then every single and double excitation of
//                  it (spin flips included), singles before doubles
//
// Every function is pure: inputs by const reference, results by value.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/majorana.hpp"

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

// γ_S|det⟩ = i^power |result⟩.
struct Action {
  Det det;
  unsigned power;
};
Action apply(const maj::Limb* mask, size_t w, Det det);

// Spin-orbitals that γ_S flips.
Det flips(const maj::Limb* mask, size_t w);

// The matrix ⟨D_i|op|D_j⟩ of an active Majorana operator on the space, as
// distinct (row, column, value) entries.
struct Entries {
  std::vector<long long> row, col;
  std::vector<cplx> val;
};
Entries matrix(const maj::MajMap& op, const Space& space);

// One state of the space, against which operators are measured.
class Expectation {
 public:
  Expectation(const Space& space, std::vector<cplx> psi);
  // ‖P op ψ‖, P the projector on the space: bounds |⟨ψ|op|ψ⟩| and also the
  // coupling of ψ to the rest of the space that op carries.
  double restricted_norm(const maj::MajMap& op);

 private:
  const Space& space_;
  std::vector<cplx> psi_;
};

}  // namespace karvel::core::cisd
