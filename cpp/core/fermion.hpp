// Fermionic operator algebra on OpMap operators.
//
//   normal ordering   Wick expansion of a ladder string into canonical terms
//                     (creation left of annihilation, each group by descending
//                     index), a sign for every swap, every a a† contraction
//                     producing its lower term, repeated operators vanishing;
//                     the same result as OpenFermion's normal_ordered
//   product           a·b, both factors normal-ordered first, canonical result
//   commutator        a·b − b·a
//   cleanup           products, commutators and normal ordering drop
//                     coefficients with |c| <= kKernelTol
//
// Every function is pure: inputs by const reference, results by value.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "core/opmap.hpp"
#include "core/projection_window.hpp"
#include "core/transform_loops.hpp"

namespace karvel::core {

inline constexpr double kKernelTol = 1e-12;

// The term products (one term of each factor) that products, commutators
// and their diagonal parts have formed in this process, on every thread.
uint64_t products_formed();

// No term budget: the default of the operations that take one.
inline constexpr size_t kNoTermLimit = std::numeric_limits<size_t>::max();

// A transform whose operators outgrew their term budget: `reached` terms were
// held when it stopped, at nested commutator `order`, where it expected
// `expected` (its estimate, see similarity_transform; 0 without one); or,
// with `early`, it stopped before forming a commutator, since at nested
// commutator `order` its operators would hold about `reached` terms.
struct TermLimit : std::length_error {
  TermLimit(size_t reached_terms, size_t at_order, size_t expected_terms = 0, bool stopped_early = false)
      : std::length_error("operator outgrew its term budget"),
        reached(reached_terms),
        order(at_order),
        expected(expected_terms),
        early(stopped_early) {}
  size_t reached;
  size_t order;
  size_t expected;
  bool early;
};

// True when the term already stands in canonical normal order (and so has no
// repeated operator).
bool is_canonical(const Term& t);

// Adds coeff × (canonical expansion of the string) into out.
void expand_string(const LadderOp* ops, uint32_t n, cplx coeff, OpMap& out);

// Canonical expansion of one term with coefficient 1 (no cleanup: every
// coefficient is ±1 or a small integer).
OpMap normal_order_term(const Term& t);

// Canonical form of an operator, |c| <= tol dropped.
OpMap normal_order(const OpMap& a, double tol = kKernelTol);

OpMap multiply(const OpMap& a, const OpMap& b, double tol = kKernelTol);
// Stops with TermLimit(size, 0) once the result would hold more than
// `max_terms` terms.
OpMap commutator(const OpMap& a, const OpMap& b, double tol = kKernelTol, size_t max_terms = kNoTermLimit);

// The terms of commutator(a, b) with at most `bound` operators hidden from
// `window`, with the values and in the order the full commutator gives them:
// pairs of terms that can only lead to more are not formed.
OpMap commutator_within(const OpMap& a, const OpMap& b, const ProjectionWindow& window, uint32_t bound,
                        double tol = kKernelTol, size_t max_terms = kNoTermLimit);

// Keeps the terms of at most 2·max_body ladder operators, in order.
OpMap truncate_body(OpMap op, long long max_body);

// The Hartree-Fock rule of the reference and CPU backends: a normal-ordered
// term counts on the determinant when the indices it creates, sorted, equal
// the indices it annihilates, sorted, and every created index is occupied,
// tested in the term's order. Written once over the list type: the core
// passes spin-orbital numbers, the reference backend the interpreter's own
// objects with their own comparisons. `sort(out, in)` makes out a sorted
// copy of in; both lists are sorted before anything is compared.
template <class List, class Sort, class Equal, class Occupied>
bool counts_on_determinant(const List& created, const List& annihilated, List& created_sorted,
                           List& annihilated_sorted, Sort sort, Equal equal, Occupied occupied) {
  sort(created_sorted, created);
  sort(annihilated_sorted, annihilated);
  if (std::size(created_sorted) != std::size(annihilated_sorted)) return false;
  for (size_t i = 0; i < size_t(std::size(created_sorted)); ++i)
    if (!equal(created_sorted[i], annihilated_sorted[i])) return false;
  for (const auto& index : created)
    if (!occupied(index)) return false;
  return true;
}

// The rule on a term of the core.
bool diagonal_on(const Term& t, const std::vector<int>& occupied_sorted);

// The value on the determinant of a canonical term that counts, per unit
// coefficient: a†_{i1}..a†_{ik} a_{i1}..a_{ik} (each group descending) is
// (−1)^{k(k−1)/2} n_{i1}..n_{ik}, the sign of reversing the annihilators.
constexpr double determinant_sign(uint32_t k) { return (k * (k - 1) / 2) % 2 ? -1.0 : 1.0; }

// ⟨HF|op|HF⟩ of a canonical operator: the sum, in order, of the determinant
// values of the terms that create exactly the spin-orbitals they annihilate,
// all of them in `occupied` (a sorted list). Terms with |c| < skip_below are
// left out.
cplx hf_diagonal_sum(const OpMap& canonical, const std::vector<int>& occupied_sorted, double skip_below = 0.0);

// Only the entries of commutator(a, b) that hf_diagonal_sum counts, in the
// order and with the values the full commutator would give them.
OpMap commutator_diagonal(const OpMap& a, const OpMap& b, const std::vector<int>& occupied_sorted,
                          double tol = kKernelTol);
// The same for the product a·b.
OpMap multiply_diagonal(const OpMap& a, const OpMap& b, const std::vector<int>& occupied_sorted,
                        double tol = kKernelTol);

// ⟨HF|[h, g]|HF⟩ for every generator g, as the backends evaluate it: for
// each g, the value hf_diagonal_sum(commutator_diagonal(h, g, occupied_sorted),
// occupied_sorted, 1e-8), bit for bit. h is indexed once by the net index
// charge of its terms, so that each generator reads only the terms of h that
// can pair with its own into a diagonal term; the generators run in parallel.
std::vector<cplx> hf_commutator_values(const OpMap& h, const std::vector<OpMap>& generators,
                                       const std::vector<int>& occupied_sorted);

// ---- transforms --------------------------------------------------------------
//
// The loops of core/transform_loops.hpp on the core's own commutator. Entries
// copied from h keep `origin` (their position in h); `touched` marks those a
// sum has changed, so the binding can hand back h's own key and coefficient
// objects for the rest.

// H + Σ_{n=1..weights.size()} weights[n-1]·adⁿ(H), ad(X) = [X, generator],
// every nested commutator capped; result cleaned at 1e-12, then capped. The
// sum and the current commutator together may hold at most `max_terms` terms
// (TermLimit otherwise, with the order it stopped at). From the second
// nested commutator on, before each is begun, its terms and those of the
// later ones are estimated from the growth of the commutator before (as far
// as no cap can cut them): an estimate j commutators ahead beyond 2^j times
// what the budget has left stops the transform there (TermLimit, early),
// before any of that commutator is formed.
OpMap similarity_transform(const OpMap& h, const OpMap& generator, const std::vector<double>& weights,
                           std::optional<long long> max_body, size_t max_terms = kNoTermLimit);

// The entries of similarity_transform(h, generator, weights, max_body) that
// the projection onto `window` can see, with the same values and in the same
// order: its visible terms, and the terms of h that are not canonical (the
// projection reads them as they stand). Nested commutator k of n keeps only
// the terms with at most L·(n − k) hidden operators (ProjectionWindow), L the
// most external operators of a canonical generator term, and the sum only the
// visible ones. The budget and the estimate are those of
// similarity_transform, on the terms kept. With `sizes`, the terms of every
// nested commutator as kept, in order.
OpMap similarity_transform_visible(const OpMap& h, const OpMap& generator, const std::vector<double>& weights,
                                   std::optional<long long> max_body, const ProjectionWindow& window,
                                   size_t max_terms = kNoTermLimit, std::vector<size_t>* sizes = nullptr);

// e^{−θA} H e^{θA} as `substeps` rotations by θ/substeps, each a series of at
// most 23 nested commutators (stopping at an empty one or when one order adds
// less than 1e-14 in 1-norm), 1e-13 cleanup after every sub-step, cap at the end.
OpMap rotate_substepped(const OpMap& h, const OpMap& generator, double theta, std::optional<long long> max_body,
                        long long substeps);

// A³ = −A term by term on the generator's own stored terms, within tol.
bool is_cubic_involution(const OpMap& a, double tol = 1e-12);

// The closed-form rotation for a generator with A³ = −A: four nested
// commutators and trigonometric weights, 1e-12 cleanup.
OpMap rotate_closed_form(const OpMap& h, const OpMap& a, double theta);

}  // namespace karvel::core
