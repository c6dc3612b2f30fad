// The second-quantized molecular Hamiltonian from spatial-orbital integrals.
//
//   H = e_nuc + Σ_{pq,σ} h[p,q] a†_{pσ} a_{qσ}
//             + ½ Σ_{pqrs,στ} (pq|rs) a†_{pσ} a†_{rτ} a_{sτ} a_{qσ}
//
//   spin-orbital       spatial orbital P, spin σ (α = 0, β = 1) -> 2P + σ
//   h1                 n×n, row-major, h1[p*n + q] = h_pq
//   eri                n×n×n×n, row-major, chemists' order: eri[((p*n+q)*n+r)*n+s] = (pq|rs)
//   result terms       canonical normal order (creators left, each group by
//                      descending index), equal terms merged, |c| <= tol dropped
//   insertion order    constant, one-body (p, q, σ), two-body (p, q, r, s, σ, τ),
//                      each term placed where it first occurs
//
// No symmetry of the integrals is assumed: every element enters the sum.
#pragma once

#include <span>

#include "core/opmap.hpp"

namespace karvel::core {

// Throws std::invalid_argument when the array sizes do not match n_orb, or
// when 2·n_orb spin-orbitals do not fit the term packing.
OpMap molecular_hamiltonian(double e_nuc, std::span<const double> h1, std::span<const double> eri, long long n_orb,
                            double tol = 1e-12);

}  // namespace karvel::core
