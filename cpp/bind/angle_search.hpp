// The exact line search of an optimal rotation angle, on Python objects.
//
//   E(θ)      real(numpy.vdot(ψ, H @ ψ)) as a float, ψ = state(θ)
//   grid      numpy.linspace(−π/2, π/2, 21), read through tolist()
//   search    core::golden_line_search over the grid
//
// numpy's vdot and real are looked up first, then the grid is built, then the
// energies are evaluated in the search's order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "bind/bind.hpp"
#include "core/opmap.hpp"

namespace karvel::bind {

py::object golden_theta(py::handle np, py::handle h_mat, const std::function<py::object(double)>& state);

// The determinant of the occupied spin-orbitals (each below 64), or false for
// a repeated entry.
bool determinant_of(const std::vector<int>& occupied, uint64_t& det);

// The reference backend's exact line search, with E(θ) = <ψ(θ)|H|ψ(θ)>,
// ψ(θ) = e^{θA}|HF>, evaluated in the span of the determinants that A reaches
// from the reference `start` instead of on the whole Fock space of
// 2·n_orb spin-orbitals: ψ(θ) has no weight elsewhere, so the energies are the
// same up to rounding, at a cost that no longer grows with 2^(2·n_orb).
// Returns None when the case does not fit (n_orb outside 1..32, a term
// beyond the spin-orbitals, a reachable span above 4096 determinants): the
// reference then runs as usual.
py::object restricted_optimal_theta(const core::OpMap& h, const core::OpMap& generator, uint64_t start,
                                    long long n_orb);

}  // namespace karvel::bind
