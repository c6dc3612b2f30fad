// The exact line search of an optimal rotation angle, on Python objects.
//
//   E(θ)      real(numpy.vdot(ψ, H @ ψ)) as a float, ψ = state(θ)
//   grid      numpy.linspace(−π/2, π/2, 21), read through tolist()
//   search    core::golden_line_search over the grid
//
// numpy's vdot and real are looked up first, then the grid is built, then the
// energies are evaluated in the search's order.
#pragma once

#include <functional>

#include "bind/bind.hpp"

namespace karvel::bind {

py::object golden_theta(py::handle np, py::handle h_mat, const std::function<py::object(double)>& state);

}  // namespace karvel::bind
