// Symmetry shifts for the BLISS reduction of the Majorana 1-norm.
//
//   shift S        Hermitian, number-conserving, S·|ψ⟩ = 0 for every state of
//                  the Nₑ-electron sector, so H − Σ cᵢSᵢ (cᵢ real) has the same
//                  Nₑ-sector spectrum as H
//   number shift   N̂ − Nₑ = Σ_p a†ₚaₚ − Nₑ over spin-orbitals 0 .. 2·n_orb−1
//   E_pq           Σ_σ a†_{2p+σ} a_{2q+σ} (spatial orbitals p, q; σ = 0 alpha, 1 beta)
//   Ŝz             ½ Σ_p (n_{2p} − n_{2p+1})
//   dressed        (N̂−Nₑ)^m (E_pq + E_qp), m = 1 … m_dress, p ≤ q;
//                  (N̂−Nₑ)^k, k = 1 … k_poly; optionally the Ŝz family
//                  Ŝz, Ŝz², (N̂−Nₑ)Ŝz, Ŝz(E^σ_pq + E^σ_qp) (these vanish on the
//                  Ŝz = 0 states only)
//   hterms         (N̂−Nₑ)(T + T†) and, where the operator has an anti-Hermitian
//                  or complex part on the pair, (N̂−Nₑ)·i(T − T†), for the
//                  operator's own canonical number-conserving terms T of body
//                  rank at most its highest rank minus one
//   body rank      of an operator: the largest ⌈length/2⌉ over its terms
//   columns        the Majorana form of an operator as the backends' column
//                  mapping gives it: every non-identity monomial → Re c + Im c,
//                  entries with |Re c + Im c| <= 1e-10 left out; λ is the sum of
//                  their magnitudes, in order
//
// Powers of N̂ − Nₑ above 2·n_orb add nothing: N̂ has 2·n_orb + 1 eigenvalues,
// so higher powers are combinations of the lower ones and the identity.
//
// Every function is pure: inputs by const reference, results by value.
#pragma once

#include <optional>
#include <vector>

#include "core/majorana.hpp"
#include "core/opmap.hpp"

namespace karvel::core::bliss {

OpMap number_shift(long long n_orb, long long n_elec);
OpMap sz_operator(long long n_orb);

long long body_rank(const OpMap& op);
// Highest spin-orbital index of any operator in `op`, or −1 when it has none.
long long max_index(const OpMap& op);

// Ŝz commutes with the operator: [Ŝz, T] = ΔSz·T for every canonical term T,
// and distinct canonical terms are independent, so every term of the normal-
// ordered operator must conserve Ŝz.
bool commutes_with_sz(const OpMap& op);

// λ of a column mapping (maj::real_columns).
double one_norm(const maj::MajMap& columns);

// The two families, before the cap, the deduplication and the empty-shift
// filter of `finish`. `cap` skips building shifts that would certainly lie
// above it.
std::vector<OpMap> dressed_shifts(long long n_orb, long long n_elec, long long m_dress, long long k_poly, bool spin,
                                  std::optional<long long> cap);
std::vector<OpMap> hterms_shifts(const OpMap& op, long long n_orb, long long n_elec, std::optional<long long> cap);

// Canonical shifts with their columns: shifts above `cap` dropped, repeats
// (the same terms with the same coefficients) and shifts without a
// non-identity column left out, order kept.
struct Family {
  std::vector<OpMap> shifts;
  std::vector<maj::MajMap> columns;
};
Family finish(std::vector<OpMap> shifts, std::optional<long long> cap);

// The linear program min Σ t subject to −t ≤ b − A c ≤ t, reduced to the rows
// (monomials) that some shift touches: rows of the target alone contribute
// their fixed |b|.
struct Program {
  size_t n_shifts = 0, n_rows = 0;
  std::vector<long long> row, col;  // entries of A, row-major by shift
  std::vector<double> val;
  std::vector<double> b;  // per row
};
// `columns` and `target` may have any widths.
Program program(const std::vector<maj::MajMap>& columns, const maj::MajMap& target);

// H − Σ cᵢ Sᵢ in canonical order, |c| <= 1e-12 dropped; coefficients with
// |cᵢ| <= 1e-12 are skipped.
OpMap apply_shifts(const OpMap& canonical, const std::vector<OpMap>& shifts, const std::vector<double>& c);

}  // namespace karvel::core::bliss
