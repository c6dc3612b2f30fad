// karvel.core.amplitudes: doubles amplitudes from PySCF on the problem's cached
// integrals, and the doubles generator pools built from them.
//
// compute_t2(problem, kind)                      t2[i, j, a, b] of a closed-shell
//                                                reference (lowest n_elec // 2
//                                                orbitals doubly occupied)
// screened_doubles_pool(problem, *, kind, tol)   opposite-spin doubles with
//                                                |2·t2| >= tol, not wholly active
// _all_active_coupled_doubles(problem, internal) every double i<j -> a<b that
//                                                touches a non-active spin-orbital
// _update_ccd(t1, t2, eris)                      the CCD step installed on the
//                                                solver: the solver's own update
//                                                with the singles zeroed
//
// Functions of this module are looked up on the module at call time, as the
// interpreter resolves a module's globals, so replacing one (a test's
// monkeypatch) reaches its callers here too.
#include <pybind11/numpy.h>

#include <array>
#include <string>
#include <vector>

#include "bind/arrays.hpp"
#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/module_helpers.hpp"
#include "bind/pyops.hpp"
#include "core/doubles.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;

namespace {

constexpr const char* kModule = "karvel.core.amplitudes";

py::object module_attr(const char* name) { return py::module_::import(kModule).attr(name); }

// The original update of every CCD solve now running, innermost last. The
// solver calls the module function _update_ccd itself (no bound state), so
// the function finds the update it wraps here; compute_t2 pushes it before
// the solver's kernel runs and pops it when the kernel returns or raises.
// Only references held while a kernel runs live here, so nothing is left at
// interpreter shutdown.
std::vector<PyObject*>& ccd_updates() {
  static std::vector<PyObject*> stack;
  return stack;
}

struct CcdUpdateScope {
  explicit CcdUpdateScope(py::object upd) { ccd_updates().push_back(upd.release().ptr()); }
  ~CcdUpdateScope() {
    PyObject* p = ccd_updates().back();
    ccd_updates().pop_back();
    Py_DECREF(p);
  }
  CcdUpdateScope(const CcdUpdateScope&) = delete;
  CcdUpdateScope& operator=(const CcdUpdateScope&) = delete;
};

py::object floordiv(py::handle a, long long b) {
  PyObject* r = PyNumber_FloorDivide(a.ptr(), py::int_(b).ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// A function of any positional arguments that returns `make()`; keyword
// arguments are refused with a TypeError.
template <class Make>
py::cpp_function positional_only(Make make) {
  return py::cpp_function([make](py::args) -> py::object { return make(); });
}

py::object run_mp2(py::handle mp, py::handle mf, py::handle np) {
  py::object pt = mp.attr("MP2")(mf);
  pt.attr("verbose") = 0;
  pt.attr("kernel")();
  return np.attr("asarray")(pt.attr("t2"));
}

py::object compute_t2(Args& a) {
  py::handle problem = a[0];
  const std::string kind = a.as_std_string(1);

  py::object gto = py::module_::import("pyscf.gto");
  py::object scf = py::module_::import("pyscf.scf");
  py::object ao2mo = py::module_::import("pyscf.ao2mo");
  py::object cc = py::module_::import("pyscf.cc");
  py::object mp = py::module_::import("pyscf.mp");
  py::object np = py::module_::import("numpy");

  py::object extras = problem.attr("extras");
  py::object h1 = extras[py::str("h1")];
  py::object eri = extras[py::str("eri")];
  py::object e_nuc = extras[py::str("e_nuc")];
  py::object eps = extras[py::str("eps")];
  py::object n_orb = problem.attr("n_orb");
  py::object n_elec = problem.attr("n_elec");

  py::object mol = gto.attr("M")(py::arg("verbose") = 0);
  mol.attr("nelectron") = n_elec;
  mol.attr("spin") = 0;
  mol.attr("incore_anyway") = true;

  py::object mf = scf.attr("RHF")(mol);
  mf.attr("get_hcore") = positional_only([h1] { return h1; });
  mf.attr("get_ovlp") = positional_only([np, n_orb] { return np.attr("eye")(n_orb); });
  mf.attr("_eri") = ao2mo.attr("restore")(8, eri, n_orb);
  mf.attr("energy_nuc") = positional_only([e_nuc] { return e_nuc; });

  py::object nocc = floordiv(n_elec, 2);
  py::object mo_occ = np.attr("zeros")(n_orb);
  mo_occ[py::slice(py::none(), nocc, py::none())] = 2.0;
  mf.attr("mo_coeff") = np.attr("eye")(n_orb);
  mf.attr("mo_occ") = mo_occ;
  mf.attr("mo_energy") = eps;
  mf.attr("converged") = true;

  if (kind == "mp2_screened") return run_mp2(mp, mf, np);

  py::object mycc = cc.attr("CCSD")(mf);
  mycc.attr("verbose") = 0;
  if (kind == "ccd_screened") {
    py::object nvir = py_sub(n_orb, nocc);
    CcdUpdateScope scope(mycc.attr("update_amps"));
    mycc.attr("update_amps") = module_attr("_update_ccd");
    mycc.attr("kernel")(py::arg("t1") = np.attr("zeros")(py::make_tuple(nocc, nvir)));
  } else {
    mycc.attr("kernel")();
  }
  if (py::bool_(mycc.attr("converged"))) return np.attr("asarray")(mycc.attr("t2"));
  // A solve that did not converge gives way to MP2 on the same reference.
  return run_mp2(mp, mf, np);
}

py::object update_ccd(Args& a) {
  if (ccd_updates().empty())
    raise(PyExc_RuntimeError, "_update_ccd() is the CCD step of compute_t2 and runs only inside its solve");
  py::object upd = py::reinterpret_borrow<py::object>(ccd_updates().back());
  std::vector<py::object> r = unpack(upd(a[0], a[1], a[2]), 2);
  py::object np = py::module_::import("numpy");
  return py::make_tuple(np.attr("zeros_like")(r[0]), r[1]);
}

py::list pool_of(const std::vector<core::DoubleExcitation>& doubles) {
  py::list pool;
  for (const auto& d : doubles) pool.append(op_to_py(core::doubles_generator(d)));
  return pool;
}

void import_openfermion_names() {
  // The pool needs nothing of OpenFermion, but a missing OpenFermion fails
  // here as it does for the operator routes.
  import_attr("openfermion", "FermionOperator");
  import_attr("openfermion", "hermitian_conjugated");
}

py::object screened_doubles_pool(Args& a) {
  py::handle problem = a[0];
  const std::string kind = a.as_std_string(1);
  const double tol = a.as_float(2);
  import_openfermion_names();

  const long long n_core = to_ll(problem.attr("n_core"), "screened_doubles_pool", "n_core");
  const long long n_act = to_ll(problem.attr("n_act"), "screened_doubles_pool", "n_act");
  const long long lo = 2 * n_core, hi = 2 * (n_core + n_act);

  if (kind == "all_doubles") {
    py::set internal;
    for (long long k = lo; k < hi; ++k) internal.add(py::int_(k));
    return module_attr("_all_active_coupled_doubles")(problem, internal);
  }

  py::object t2 = module_attr("compute_t2")(problem, py::str(kind));
  std::vector<py::object> shape = unpack(t2.attr("shape"), 4);
  // a NaN amplitude passes the screen, as the comparison has it
  RealArray arr = real_array(t2, {"screened_doubles_pool", "t2"}, {}, /*finite=*/false);
  if (arr.ndim() != 4) raise(PyExc_ValueError, "amplitude array must have four axes");
  std::array<size_t, 4> dims;
  for (int k = 0; k < 4; ++k) dims[k] = size_t(arr.shape(k));
  if (dims[0] > 0 && dims[2] > 0 && (dims[1] < dims[0] || dims[3] < dims[2])) {
    const int axis = dims[1] < dims[0] ? 1 : 3;
    raise(PyExc_IndexError, "index " + std::to_string(dims[axis]) + " is out of bounds for axis " +
                                std::to_string(axis) + " with size " + std::to_string(dims[axis]));
  }
  std::span<const double> values(arr.data(), size_t(arr.size()));
  return pool_of(core::screened_doubles(values, dims, tol, lo, hi));
}

py::object all_active_coupled_doubles(Args& a) {
  py::handle problem = a[0];
  py::set internal = a.as_set(1);
  import_openfermion_names();

  const long long n_orb = to_ll(problem.attr("n_orb"), "_all_active_coupled_doubles", "n_orb");
  py::object occupied = problem.attr("occupied");
  py::list occ_sorted = py::reinterpret_steal<py::list>(PySequence_List(occupied.ptr()));
  if (!occ_sorted) throw py::error_already_set();
  if (PyList_Sort(occ_sorted.ptr()) != 0) throw py::error_already_set();

  auto in_internal = [&](py::handle k) {
    int r = PySet_Contains(internal.ptr(), k.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
  };
  auto index_of = [](py::handle k) {
    const long long v = to_ll(k, "_all_active_coupled_doubles", "occupied");
    core::check_index(v);
    return int(v);
  };

  std::vector<int> occ, vir;
  std::vector<bool> occ_in, vir_in;
  for (py::handle k : occ_sorted) {
    occ.push_back(index_of(k));
    occ_in.push_back(in_internal(k));
  }
  for (long long k = 0; k < 2 * n_orb; ++k) {
    py::int_ key(k);
    if (occupied.contains(key)) continue;
    vir.push_back(index_of(key));
    vir_in.push_back(in_internal(key));
  }
  return pool_of(core::active_coupled_doubles(occ, occ_in, vir, vir_in));
}

}  // namespace

PYBIND11_MODULE(amplitudes, m) {
  m.doc() = "Doubles amplitudes (CCSD, CCD, MP2) on the problem's integrals and the doubles generator pools.";
  m.attr("np") = py::module_::import("numpy");
  m.attr("FermionOp") = import_attr("karvel.backends.base", "FermionOp");

  def(m, "compute_t2", Signature("compute_t2", {arg("problem"), arg("kind")}), compute_t2,
      "compute_t2(problem, kind: str) -> np.ndarray\n\n"
      "Doubles amplitudes t2[i, j, a, b] of the closed-shell reference on the problem's cached integrals: "
      "MP2 for \"mp2_screened\", CCD for \"ccd_screened\", CCSD otherwise (MP2 when the CC iterations do not "
      "converge).");
  def(m, "screened_doubles_pool",
      Signature("screened_doubles_pool", {arg("problem"), kwonly("kind"), kwonly("tol")}), screened_doubles_pool,
      "screened_doubles_pool(problem, *, kind: str, tol: float) -> list[FermionOp]\n\n"
      "Doubles generators T - T† of the opposite-spin doubles with |2·t2| >= tol that are not wholly active; "
      "kind \"all_doubles\" gives every double that touches a non-active spin-orbital, unscreened.");
  def(m, "_all_active_coupled_doubles",
      Signature("_all_active_coupled_doubles", {arg("problem"), arg("internal")}), all_active_coupled_doubles,
      "_all_active_coupled_doubles(problem, internal: set[int]) -> list[FermionOp]");
  def(m, "_update_ccd", Signature("_update_ccd", {arg("t1"), arg("t2"), arg("eris")}), update_ccd,
      "_update_ccd(t1, t2, eris) -> (zeros like the updated singles, updated doubles)");
}
