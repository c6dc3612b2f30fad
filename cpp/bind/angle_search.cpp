/*
 * Picks a rotation angle by a line search over energies that numpy evaluates. The restricted entry
 * point first lists the determinants the generator reaches, builds both operators as small dense
 * matrices in that span, and passes them on as a state callback to the general search. It answers
 * None when the case does not fit, so callers must handle that result.
 */
#include "bind/angle_search.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <pybind11/numpy.h>

#include "bind/pyops.hpp"
#include "core/determinants.hpp"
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

py::object restricted_optimal_theta(const core::OpMap& h, const core::OpMap& generator,
                                    const std::vector<long long>& occupied, long long n_spin) {
  long long top = -1;
  for (const core::OpMap* op : {&h, &generator})
    for (const auto& e : *op)
      for (core::LadderOp o : e.term) top = std::max(top, (long long)core::op_index(o));
  // Determinants are 64-bit masks, so a higher index could not be shifted into one.
  if (top >= n_spin || top >= 64) return py::none();
  uint64_t start = 0;
  // Occupied orbitals above top are dropped: with top = 3, {0, 1, 5} gives the mask 0b11.
  for (long long v : occupied)
    if (v <= top) start |= uint64_t(1) << v;
  std::vector<uint64_t> dets;
  if (!core::reachable_determinants(generator, start, 4096, dets)) return py::none();
  const size_t n = dets.size();
  std::vector<core::cplx> a, hm;
  // The lambda touches C++ vectors alone, as running without the interpreter lock requires.
  without_gil([&] {
    a = core::restricted_matrix(generator, dets);
    hm = core::restricted_matrix(h, dets);
  });

  py::module_ np = py::module_::import("numpy");
  py::object expm = import_attr("scipy.linalg", "expm");
  auto to_array = [&](const std::vector<core::cplx>& m) {
    py::array_t<std::complex<double>> arr({py::ssize_t(n), py::ssize_t(n)});
    std::copy(m.begin(), m.end(), arr.mutable_data());
    return arr;
  };
  py::object A = to_array(a), H = to_array(hm);
  // ψ(θ) = e^{θA}|HF>: the first column of the exponential
  return golden_theta(np, H, [&](double t) -> py::object {
    // Taking column 0 relies on the start determinant being first in dets.
    return expm(py_mul(py::float_(t), A)).attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
  });
}

}  // namespace karvel::bind
