// karvel.methods.vethra: the non-unitary coupled-cluster similarity-transform
// downfold.
//
// The bare doubles cluster operator T (raw amplitudes, no −T† part) gives
// e^{−T} H e^{T} through the backend's truncated BCH series. T is neither
// anti-Hermitian nor normal-ordered, so the transform is the plain series on
// every backend, and the projected active-space operator is not Hermitian:
// its energy comes from a general eigensolver, never from a symmetric one,
// which would solve the symmetrized matrix instead.
#include <cmath>
#include <complex>
#include <vector>

#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/method_toolkit.hpp"
#include "bind/pyops.hpp"
#include "core/term.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;
using namespace pybind11::literals;

namespace {

struct VethraObj : MethodObj {};

MethodModule g_mod;

py::object global(const char* name) { return g_mod.global(name); }

constexpr const char* kNote =
    "effective Hamiltonian is NON-Hermitian (CCSD similarity transform); energy from scipy.sparse.linalg.eigs "
    "(smallest real part), not eigsh.";

// Sectors up to this dimension are diagonalised densely: exact and cheap
// there, and below ARPACK's reach for the smallest ones.
constexpr Py_ssize_t kDenseLimit = 256;

// T = Σ t2[i,j,a,b] a†(2(n_occ+a)) a†(2(n_occ+b)+1) a(2j+1) a(2i), the terms
// as built (not canonical), in loop order, |t2| < tol screened out.
py::object cluster_operator_t2(Args& a) {
  py::handle problem = a[0];
  py::str kind = a.as_str(1);
  const double tol = a.as_float(2);
  if (kind.equal(py::str("all_doubles")))
    raise(PyExc_ValueError,
          "vethra needs amplitude-bearing doubles; set generator_pool to ccsd_screened / ccd_screened / "
          "mp2_screened (not all_doubles)");

  core::OpMap T;
  Amplitudes(global("compute_t2")(problem, kind)).for_each([&](const Amplitudes::Double& d, double amp) {
    if (std::abs(amp) < tol) return;  // a NaN amplitude passes
    core::check_index(std::max(d.p, d.q));
    const core::LadderOp ops[4] = {core::make_op(int(d.p), 1), core::make_op(int(d.q), 1),
                                   core::make_op(int(d.s), 0), core::make_op(int(d.r), 0)};
    T.add(core::Term(ops, 4), core::cplx(amp, 0.0));
  });
  return op_to_py(T);
}

// The eigenvalue of smallest real part in the n_elec sector, as (real, imag).
py::object nonhermitian_ground_energy(Args& a) {
  py::int_ n_spinorb = a.as_int(1), n_elec = a.as_int(2);
  py::object sector_operator = import_attr("openfermion.linalg", "get_number_preserving_sparse_operator");
  py::object as_fermion_operator = import_attr("karvel.core.analysis", "_as_fermion_operator");
  py::object M = sector_operator(as_fermion_operator(a[0]), n_spinorb, n_elec, "spin_preserving"_a = false);
  const Py_ssize_t dim = py::cast<Py_ssize_t>(M.attr("shape")[py::int_(0)]);

  py::object np = global("np");
  py::object w;
  if (dim <= kDenseLimit) {
    w = np.attr("linalg").attr("eigvals")(M.attr("toarray")());
  } else {
    py::object eigs = import_attr("scipy.sparse.linalg", "eigs");
    const Py_ssize_t k = std::min<Py_ssize_t>(dim - 2, 6);
    try {
      w = eigs(M, "k"_a = k, "which"_a = "SR", "return_eigenvectors"_a = false, "maxiter"_a = 5000);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      // Arnoldi may stall on the smallest real parts: the eigenvalues nearest
      // zero instead, by shift-invert.
      w = eigs(M, "k"_a = k, "sigma"_a = 0.0, "which"_a = "LM", "return_eigenvectors"_a = false, "maxiter"_a = 5000);
    }
  }
  py::object gs = w[py::int_(np.attr("argmin")(w.attr("real")))];
  return py::make_tuple(checked(PyNumber_Float(gs.attr("real").ptr())),
                        checked(PyNumber_Float(gs.attr("imag").ptr())));
}

// Σ |op[t] − conj(op[t†])| over the union of stored terms and their term-wise
// adjoints, with no normal ordering: a term and another term's adjoint cancel
// only when stored under the same key.
py::object nonhermiticity_l1(Args& a) {
  py::handle op = a[0];
  py::dict position;  // term -> index into diff, in order of first insertion
  std::vector<std::complex<double>> diff;
  auto slot = [&](py::handle term) -> std::complex<double>& {
    PyObject* found = PyDict_GetItemWithError(position.ptr(), term.ptr());
    if (found) return diff[PyLong_AsSize_t(found)];
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyDict_SetItem(position.ptr(), term.ptr(), py::int_(diff.size()).ptr()) != 0) throw py::error_already_set();
    diff.emplace_back(0.0, 0.0);
    return diff.back();
  };
  auto visit = [&](py::handle term, py::handle c) {
    py::tuple dag = adjoint_pairs(term);
    py::object z = as_complex(c);  // complex(c), with its own errors
    const std::complex<double> v(PyComplex_RealAsDouble(z.ptr()), PyComplex_ImagAsDouble(z.ptr()));
    slot(term) += v;
    slot(dag) -= std::conj(v);
  };
  for_items(op, visit);
  double total = 0.0;
  for (const auto& v : diff) total += std::abs(v);
  return py::float_(total);
}

py::object run(py::object self, py::handle problem, py::handle backend) {
  py::object options = self.attr("options");
  py::object n_comm = as_int(option(options, "ccsd_n_comm"));
  py::object max_body = as_int(option(options, "ccsd_max_body"));
  py::object kind = option(options, "generator_pool");
  py::object tol = option(options, "pool_tol");
  py::object T = global("_cluster_operator_t2")(problem, "kind"_a = kind, "tol"_a = tol);
  if (!truthy(T))
    raise(PyExc_RuntimeError,
          "Vethra cluster operator is empty \u2014 loosen pool_tol or check that the active space couples to "
          "external orbitals");

  py::object H = hamiltonian_copy(problem);
  py::object hbar = transform_for_projection(backend, H, T, n_comm, max_body, g_mod.projection_window(problem, backend));
  py::object effective = g_mod.project(hbar, problem);
  std::vector<py::object> eig = unpack(
      global("_nonhermitian_ground_energy")(effective, active_spin_orbitals(problem), problem.attr("n_act_elec")), 2);
  py::object nonhermiticity = global("_nonhermiticity_l1")(effective);

  py::dict observables;
  observables["hermitian"] = py::bool_(false);
  observables["note"] = kNote;
  observables["n_comm"] = n_comm;
  observables["max_body"] = max_body;
  observables["cluster_terms"] = py::len(T);
  observables["eigenvalue_imag"] = eig[1];
  observables["nonhermiticity_l1"] = nonhermiticity;
  return g_mod.result("vethra", backend, effective, eig[0], problem, observables);
}

}  // namespace

PYBIND11_MODULE(vethra, m) {
  m.doc() = "Vethra: non-unitary CCSD similarity-transform downfolding (non-Hermitian effective Hamiltonian).";
  g_mod.bind(m, {Global::numpy, Global::method_base, Global::backend_base, Global::downfold_to_active,
                 Global::compute_t2});

  bind_method_class<VethraObj>(m, "Vethra", "vethra",
                               "Non-unitary CCSD similarity-transform downfold: H -> e^{-T} H e^{T}, T the bare "
                               "doubles cluster operator.",
                               [](py::object self, py::handle problem, py::handle backend) {
                                 return run(self, problem, backend);
                               });

  def(m, "_cluster_operator_t2", Signature("_cluster_operator_t2", {arg("problem"), kwonly("kind"), kwonly("tol")}),
      cluster_operator_t2,
      "The doubles cluster operator T = sum t2[i,j,a,b] a+(2(nocc+a)) a+(2(nocc+b)+1) a(2j+1) a(2i), |t2| >= tol.");

  def(m, "_nonhermitian_ground_energy",
      Signature("_nonhermitian_ground_energy", {arg("hamiltonian"), arg("n_spinorb"), arg("n_elec")}),
      nonhermitian_ground_energy,
      "(real, imag) of the eigenvalue of smallest real part in the n_elec sector, by a general eigensolver.");

  def(m, "_nonhermiticity_l1", Signature("_nonhermiticity_l1", {arg("op")}), nonhermiticity_l1,
      "Sum of |op - op^dagger| over the terms, taking the adjoint term by term without normal ordering.");
}
