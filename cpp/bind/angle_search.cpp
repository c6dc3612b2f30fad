#include "bind/angle_search.hpp"

#include <cmath>
#include <vector>

#include "bind/pyops.hpp"
#include "core/line_search.hpp"

namespace karvel::bind {

py::object golden_theta(py::handle np, py::handle h_mat, const std::function<py::object(double)>& state) {
  py::object vdot = np.attr("vdot"), real = np.attr("real");
  auto energy = [&](double t) -> double {
    py::object psi = state(t);
    py::object h_psi = checked(PyNumber_MatrixMultiply(h_mat.ptr(), psi.ptr()));
    return py::float_(real(vdot(psi, h_psi))).cast<double>();
  };
  std::vector<double> grid;
  for (py::handle t : np.attr("linspace")(-M_PI / 2, M_PI / 2, 21).attr("tolist")()) grid.push_back(t.cast<double>());
  return py::float_(core::golden_line_search(grid, energy));
}

}  // namespace karvel::bind
