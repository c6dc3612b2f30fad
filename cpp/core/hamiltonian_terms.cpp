#include "core/hamiltonian_terms.hpp"

#include <stdexcept>
#include <string>

namespace karvel::core {

OpMap molecular_hamiltonian(double e_nuc, std::span<const double> h1, std::span<const double> eri, long long n_orb,
                            double tol) {
  if (n_orb < 0) throw std::invalid_argument("number of orbitals must not be negative");
  if (2 * n_orb - 1 > kMaxIndex)
    throw std::invalid_argument(std::to_string(n_orb) + " orbitals exceed the " + std::to_string(kMaxIndex + 1) +
                                " spin-orbitals a term can address");
  const size_t n = size_t(n_orb);
  if (h1.size() != n * n)
    throw std::invalid_argument("one-electron integrals hold " + std::to_string(h1.size()) + " values, expected " +
                                std::to_string(n * n));
  if (eri.size() != n * n * n * n)
    throw std::invalid_argument("two-electron integrals hold " + std::to_string(eri.size()) + " values, expected " +
                                std::to_string(n * n * n * n));

  // The constant and the one-body terms; the two-body part grows the map.
  OpMap out(1 + 2 * n * n);
  out.add(Term(), cplx(e_nuc, 0.0));

  for (size_t p = 0; p < n; ++p)
    for (size_t q = 0; q < n; ++q) {
      const double v = h1[p * n + q];
      if (v == 0.0) continue;  // adds nothing; the cleanup would drop it
      for (int s = 0; s < 2; ++s) {
        const LadderOp ops[2] = {make_op(int(2 * p) + s, 1), make_op(int(2 * q) + s, 0)};
        out.add(Term(ops, 2), cplx(v, 0.0));
      }
    }

  // a†_P a†_R a_S a_Q with P = 2p+σ, Q = 2q+σ, R = 2r+τ, S = 2s+τ: creators and
  // annihilators each sorted descending, one sign per swap; a repeated
  // creator or annihilator makes the term vanish.
  for (size_t p = 0; p < n; ++p)
    for (size_t q = 0; q < n; ++q)
      for (size_t r = 0; r < n; ++r)
        for (size_t s = 0; s < n; ++s) {
          const double v = 0.5 * eri[((p * n + q) * n + r) * n + s];
          if (v == 0.0) continue;
          for (int sg = 0; sg < 2; ++sg)
            for (int tau = 0; tau < 2; ++tau) {
              const int P = int(2 * p) + sg, Q = int(2 * q) + sg;
              const int R = int(2 * r) + tau, S = int(2 * s) + tau;
              if (P == R || Q == S) continue;
              double sign = 1.0;
              int c1 = P, c2 = R, a1 = S, a2 = Q;
              if (c1 < c2) {
                std::swap(c1, c2);
                sign = -sign;
              }
              if (a1 < a2) {
                std::swap(a1, a2);
                sign = -sign;
              }
              const LadderOp ops[4] = {make_op(c1, 1), make_op(c2, 1), make_op(a1, 0), make_op(a2, 0)};
              out.add(Term(ops, 4), cplx(sign * v, 0.0));
            }
        }

  out.prune(tol);
  return out;
}

}  // namespace karvel::core
