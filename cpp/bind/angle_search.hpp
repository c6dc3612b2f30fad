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

// The reference backend's exact line search, with E(θ) = <ψ(θ)|H|ψ(θ)>,
// ψ(θ) = e^{θA}|HF>, evaluated in the span of the determinants that A reaches
// from the reference instead of on the whole Fock space of n_spin
// spin-orbitals: ψ(θ) has no weight elsewhere, so the energies are the same
// up to rounding, at a cost that no longer grows with 2^n_spin. Spin-orbitals
// above every one the operators touch are spectators, as on the reference.
// `occupied` holds distinct spin-orbitals below n_spin. Returns None when the
// case does not fit (a term beyond the n_spin spin-orbitals, operators on more
// than 64, a reachable span above 4096 determinants): the reference then runs
// as usual.
py::object restricted_optimal_theta(const core::OpMap& h, const core::OpMap& generator,
                                    const std::vector<long long>& occupied, long long n_spin);

}  // namespace karvel::bind
