#include "bind/angle_search.hpp"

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

bool determinant_of(const std::vector<int>& occupied, uint64_t& det) {
  det = 0;
  for (int v : occupied) {
    if (v < 0 || v > 63 || (det >> v & 1)) return false;
    det |= uint64_t(1) << v;
  }
  return true;
}

py::object restricted_optimal_theta(const core::OpMap& h, const core::OpMap& generator, uint64_t start,
                                    long long n_orb) {
  if (n_orb < 1 || n_orb > 32) return py::none();
  const int nq = int(2 * n_orb);
  if (nq < 64 && (start >> nq)) return py::none();
  for (const core::OpMap* op : {&h, &generator})
    for (const auto& e : *op)
      for (core::LadderOp o : e.term)
        if (core::op_index(o) >= nq) return py::none();
  std::vector<uint64_t> dets;
  if (!core::reachable_determinants(generator, start, 4096, dets)) return py::none();
  const size_t n = dets.size();
  std::vector<core::cplx> a, hm;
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
    return expm(py_mul(py::float_(t), A)).attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
  });
}

}  // namespace karvel::bind
