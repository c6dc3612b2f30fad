// karvel.core.analysis: what is done with a Hamiltonian once a method has
// produced it: the exact ground energy of one electron-number sector, the
// Pauli LCU 1-norm, and DMRG through block2 with discarded-weight
// extrapolation.
//
// Every dependency (OpenFermion, SciPy, NumPy, tempfile, block2) is imported
// inside the function that needs it, at each call, so that importing this
// module needs none of them and block2 only matters when DMRG is asked for.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/pyops.hpp"
#include "core/hash.hpp"
#include "core/memory.hpp"

namespace py = pybind11;
using namespace karvel::bind;
using namespace pybind11::literals;

namespace {

constexpr const char* kBlock2Missing = "DMRG solver requires block2 \u2014 install with `pip install karvel[dmrg]`";
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// `a, b, ... = o` for exactly n members, with the interpreter's messages.
// Keys and records are unpacked with iter()'s own error for a non-iterable.
std::vector<py::object> unpack_iter(py::handle o, size_t n) { return unpack(o, n, NonIterable::IterError); }

// ---- operator conversion ------------------------------------------------------

// `where` names the function and argument that the operator came in by.
py::object as_fermion_operator(py::handle hamiltonian, const Operand& where) {
  py::object fermion_operator = import_attr("openfermion", "FermionOperator");
  if (!PyDict_Check(hamiltonian.ptr())) return py::reinterpret_borrow<py::object>(hamiltonian);
  // Keys are taken as they are; OpenFermion reports bad ones where it uses
  // them. A nan or infinite coefficient is refused here: the solvers would
  // fail on it far from its cause, or carry it into a result.
  py::dict terms;
  for_items(hamiltonian, [&](py::handle term, py::handle c) { terms[term] = coefficient_object(c, term, where); });
  py::object op = fermion_operator();
  op.attr("terms") = terms;
  return op;
}

// (terms, const): one (operator string, sites, real coefficient) per
// non-constant term in the operator's order; imaginary parts are dropped.
py::tuple block2_terms(py::handle hamiltonian, const Operand& where) {
  py::object op = as_fermion_operator(hamiltonian, where);
  py::list terms;
  double constant = 0.0;
  for_items(op.attr("terms"), [&](py::handle term, py::handle value) {
    const double c = PyComplex_RealAsDouble(as_complex(value).ptr());
    if (!truthy(term)) {
      constant += c;
      return;
    }
    std::string ops;
    py::list sites;
    for (py::handle factor : term) {
      auto ia = unpack_iter(factor, 2);
      ops += truthy(ia[1]) ? 'C' : 'D';
      sites.append(checked(PyNumber_Long(ia[0].ptr())));
    }
    terms.append(py::make_tuple(py::str(ops), sites, py::float_(c)));
  });
  return py::make_tuple(terms, py::float_(constant));
}

// ---- exact sector energy and LCU 1-norm -----------------------------------------

// ARPACK starts from a random vector of its own unless it is given one, so the
// same matrix gave eigenvalues a few ulps apart from run to run. A fixed start
// (splitmix64 values in [-1, 1), generic enough to overlap the ground state of
// any sector) makes the solve repeatable.
py::array_t<double> lanczos_start(Py_ssize_t dim) {
  py::array_t<double> v(dim);
  double* out = v.mutable_data();
  for (Py_ssize_t i = 0; i < dim; ++i)
    out[i] = double(karvel::core::mix64(0x9e3779b97f4a7c15ULL * uint64_t(i + 1)) >> 11) * 0x1.0p-52 - 1.0;
  return v;
}

// ARPACK keeps 20 Lanczos vectors for one eigenvalue (SciPy's ncv, max(2k + 1,
// 20)) and three work vectors, all of the sector matrix's complex type, beside
// the real start vector.
constexpr double kLanczosVectorBytes = 23.0 * 16.0 + 8.0;

// Refuses, before the sector matrix is built, a sector whose eigensolver
// vectors alone need more memory than the process may take: the build
// would run for hours and end in an allocation failure (or the kernel's
// out-of-memory kill).
void check_sector_fits(long long n_so, long long n_el) {
  long double dets = 1.0L;  // C(n_so, n_el), exact far past anything that fits
  const long long k = std::min(n_el, n_so - n_el);
  for (long long i = 1; i <= k; ++i) dets = dets * (long double)(n_so - k + i) / (long double)i;
  const size_t avail = karvel::core::available_memory();
  const long double need = dets * kLanczosVectorBytes;
  if (avail == SIZE_MAX || need <= (long double)avail) return;
  char count[48];
  std::snprintf(count, sizeof count, "%.0Lf", dets);
  raise(PyExc_MemoryError,
        "fci_energy(): the " + std::to_string(n_el) + "-electron sector of " + std::to_string(n_so) +
            " spin-orbitals has " + count + " determinants, whose eigensolver vectors take " +
            karvel::core::gigabytes(double(need)) + " GB, more than the " + karvel::core::gigabytes(double(avail)) +
            " GB this process may use; choose a smaller active space, or solve it by DMRG (downfold_solver "
            "dmrg, with solve_fci false)");
}

py::object fci_energy(py::handle hamiltonian, const py::int_& n_spinorb, const py::int_& n_elec) {
  const long long n_so = to_ll(n_spinorb, "fci_energy", "n_spinorb");
  const long long n_el = to_ll(n_elec, "fci_energy", "n_elec");
  if (n_so < 0) raise(PyExc_ValueError, "fci_energy(): n_spinorb must be 0 or more, got " + std::to_string(n_so));
  if (n_el < 0 || n_el > n_so)
    raise(PyExc_ValueError, "fci_energy(): n_elec must lie between 0 and n_spinorb = " + std::to_string(n_so) +
                                ", got " + std::to_string(n_el));
  check_sector_fits(n_so, n_el);

  py::object sector_operator = import_attr("openfermion.linalg", "get_number_preserving_sparse_operator");
  py::object eigsh = import_attr("scipy.sparse.linalg", "eigsh");
  py::object op = as_fermion_operator(hamiltonian, {"fci_energy", "hamiltonian"});

  if (n_so == 0) {
    // The vacuum is the only state, and OpenFermion builds no matrix without
    // modes: the energy is the constant term.
    double energy = 0.0;
    for_items(op.attr("terms"), [&](py::handle term, py::handle c) {
      if (truthy(term)) raise(PyExc_ValueError, "fci_energy(): the operator acts on spin-orbitals, but n_spinorb is 0");
      energy += PyComplex_RealAsDouble(as_complex(c).ptr());
    });
    return py::float_(energy);
  }

  py::object matrix = sector_operator(op, n_spinorb, n_elec, "spin_preserving"_a = false);
  // An operator with no matrix element in the sector (the empty operator
  // above all) is zero there, so is its lowest eigenvalue; ARPACK cannot
  // start from a zero matrix.
  if (py::cast<long long>(matrix.attr("count_nonzero")()) == 0) return py::float_(0.0);
  const Py_ssize_t dim = py::cast<Py_ssize_t>(matrix.attr("shape")[py::int_(0)]);
  if (dim < 3) {
    // ARPACK cannot return one eigenvalue of so small a sector (a complex
    // matrix needs three states, a real one two): take it densely. A single
    // determinant (no electron, or every spin-orbital filled) gives its own
    // diagonal element.
    py::object eigvalsh = import_attr("numpy.linalg", "eigvalsh");
    py::object values = eigvalsh(matrix.attr("toarray")());
    return checked(PyNumber_Float(py::object(values[py::int_(0)]).ptr()));
  }
  py::object values =
      eigsh(matrix, "k"_a = 1, "which"_a = "SA", "return_eigenvectors"_a = false, "v0"_a = lanczos_start(dim));
  return checked(PyNumber_Float(py::object(values[py::int_(0)]).ptr()));
}

// The largest Jordan-Wigner image of one term that lcu_one_norm builds: a
// term of k ladder operators up to spin-orbital p maps to at most 2**k Pauli
// strings (its products and the contractions of its normal ordering among
// them) of up to p + 1 factors each, and OpenFermion holds every factor as an
// object of its own; 2**24 of them are about a gigabyte.
constexpr long double kMaxPauliFactors = 16777216.0L;

// Refuses, before OpenFermion starts, a term whose image cannot be built at
// once; terms that are no tuples of pairs are left for OpenFermion to refuse.
void check_pauli_image(py::handle op) {
  PyObject* terms = PyObject_GetAttrString(op.ptr(), "terms");
  if (!terms) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
    PyErr_Clear();
    return;
  }
  py::object held = py::reinterpret_steal<py::object>(terms);
  if (!PyDict_Check(terms)) return;
  for_each_item(held, [&](py::handle t, py::handle) {
    size_t n_factors;
    long long highest;
    if (!term_extent(t, n_factors, highest)) return;
    const long double size = std::ldexp(1.0L, int(std::min<size_t>(n_factors, 4096))) * ((long double)highest + 1.0L);
    if (size > kMaxPauliFactors) {
      raise(PyExc_MemoryError, "lcu_one_norm(): the term " + short_repr(t, 120) + " of " + std::to_string(n_factors) +
                                   " ladder operators up to spin-orbital " + std::to_string(highest) +
                                   " has a Jordan-Wigner image too large to build at once (up to 2**" +
                                   std::to_string(n_factors) + " Pauli strings of up to " +
                                   (highest < LLONG_MAX ? std::to_string(highest + 1) : std::string("2**63")) +
                                   " factors)");
    }
  });
}

py::object lcu_one_norm(py::handle hamiltonian) {
  py::object normal_ordered = import_attr("openfermion", "normal_ordered");
  py::object jordan_wigner = import_attr("openfermion.transforms", "jordan_wigner");
  py::object op = as_fermion_operator(hamiltonian, {"lcu_one_norm", "hamiltonian"});
  check_pauli_image(op);
  py::object qubit_op = jordan_wigner(normal_ordered(op));
  py::object total = py::int_(0);
  for_items(qubit_op.attr("terms"), [&](py::handle term, py::handle c) {
    if (truthy(term)) total = py_add(total, py_abs(c));  // the identity never counts
  });
  return checked(PyNumber_Float(total.ptr()));
}

// ---- DMRG ---------------------------------------------------------------------------

struct SolveArgs {
  const char* function = "dmrg_solve";  // the entry the caller used, for messages
  py::int_ n_spinorb, n_elec, n_threads;
  long long n_sweeps = 16;
  py::object spin;  // None or an int
  double stack_gb = 4.0;
  py::object scratch;  // None or a str
};

// Noise per sweep: nsw sweeps at 1e-4, nsw at 1e-5, then the noiseless rest
// (at least one), with nsw = max(n_sweeps // 4, 1).
py::list sweep_schedule(long long n_sweeps) {
  long long quarter = n_sweeps / 4;
  if (n_sweeps % 4 != 0 && n_sweeps < 0) --quarter;  // floor division
  const long long nsw = std::max(quarter, 1LL);
  const long long rest = std::max(n_sweeps - 2 * nsw, 1LL);
  py::list noises;
  py::float_ big(1e-4), small(1e-5), none(0.0);
  for (long long i = 0; i < nsw; ++i) noises.append(big);
  for (long long i = 0; i < nsw; ++i) noises.append(small);
  for (long long i = 0; i < rest; ++i) noises.append(none);
  return noises;
}

py::list repeated(py::handle value, Py_ssize_t n) {
  PyObject* list = PyList_New(n);
  if (!list) throw py::error_already_set();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_INCREF(value.ptr());
    PyList_SET_ITEM(list, i, value.ptr());
  }
  return py::reinterpret_steal<py::list>(list);
}

// The discarded weight of the last sweep, NaN when block2 cannot tell it.
double last_discarded_weight(py::handle driver) {
  try {
    auto results = unpack_iter(driver.attr("get_dmrg_results")(), 3);
    py::handle weights = results[1];
    const Py_ssize_t n = PyObject_Length(weights.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return kNaN;
    py::object last = checked(PyObject_GetItem(weights.ptr(), py::int_(-1).ptr()));
    return py::cast<double>(checked(PyNumber_Float(last.ptr())));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return kNaN;
  }
}

// block2 takes its whole stack at once, does not check that it got it, and
// dies of a segmentation fault on the first use of a stack that the
// address-space limit refused. So the stack must fit what the limit leaves,
// with room beside it for what the solve maps and allocates outside the stack
// (the sweeps' threads, the BLAS kernels it loads on first use): under a
// 4 GiB limit, 0.5 GB beside the stack still ended in a segmentation fault or
// the BLAS's fatal exit, 0.6 GB did not. The stack is reserved, and touched
// only as far as the solve needs, so the memory available must hold the stack
// alone: a larger one ends in the kernel's out-of-memory kill once used.
constexpr double kBesideStackBytes = 1073741824.0;  // the 1 GB of the message

void check_stack_fits(const SolveArgs& a) {
  using karvel::core::gigabytes;
  const double stack = a.stack_gb * 1073741824.0;
  const std::string head = std::string(a.function) + "(): block2's stack of " + gigabytes(stack) + " GB (stack_gb) ";
  const size_t space = karvel::core::address_space_left();
  if (space != SIZE_MAX && stack + kBesideStackBytes > double(space))
    raise(PyExc_MemoryError, head + "and the 1 GB the rest of the solve needs do not fit the " +
                                 gigabytes(double(space)) + " GB that the process's address-space limit leaves; " +
                                 "lower stack_gb or raise the limit (ulimit -v)");
  const size_t avail = karvel::core::available_memory();
  if (avail != SIZE_MAX && stack > double(avail))
    raise(PyExc_MemoryError, head + "is more than the " + gigabytes(double(avail)) +
                                 " GB of memory available; lower stack_gb");
}

// block2's driver sets the process's OpenMP thread count to its n_threads and
// leaves it there; PySCF shares that count, and its SCF and integral loops on
// more than one thread sum in an order that varies from run to run (the HF
// energy of H2/6-31G moved by up to 4 ulp between calls after one solve). So
// a solve hands back the count it found, error or not.
class OpenMPThreadsKept {
 public:
  OpenMPThreadsKept() {
    try {
      set_ = py::module_::import("pyscf.lib").attr("num_threads");
      n_ = set_();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      set_ = py::object();
    }
  }
  ~OpenMPThreadsKept() {
    if (!set_) return;
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* r = PyObject_CallOneArg(set_.ptr(), n_.ptr());
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_Restore(type, value, trace);
  }
  OpenMPThreadsKept(const OpenMPThreadsKept&) = delete;
  OpenMPThreadsKept& operator=(const OpenMPThreadsKept&) = delete;

 private:
  py::object set_, n_;
};

py::list dmrg_solve(py::handle hamiltonian, py::handle bond_dims_arg, const SolveArgs& a) {
  py::object driver_class, symmetry_types;
  try {
    py::module_ core = py::module_::import("pyblock2.driver.core");
    driver_class = core.attr("DMRGDriver");
    symmetry_types = core.attr("SymmetryTypes");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    // Qualified, with a std::string: pybind11's own raise_from (found by ADL for a
    // const char* message) only sets the error and returns.
    karvel::bind::raise_from(e, PyExc_RuntimeError, std::string(kBlock2Missing));
  }
  py::module_ tempfile = py::module_::import("tempfile");

  std::vector<py::int_> bond_dims;
  for (py::handle d : bond_dims_arg) bond_dims.push_back(to_int(d, "dmrg_solve", "bond_dims"));
  py::list bond_list;
  for (const auto& d : bond_dims) bond_list.append(d);

  py::object spin = a.spin.is_none() ? py::object(a.n_elec) : a.spin;
  // The directory stays on disk afterwards, whatever happens.
  py::object scratch = (!a.scratch.is_none() && py::len(a.scratch) > 0)
                           ? a.scratch
                           : tempfile.attr("mkdtemp")("prefix"_a = "karvel_b2_");

  py::tuple tc = block2_terms(hamiltonian, {a.function, "hamiltonian"});
  py::list terms = tc[0];
  const double constant = py::cast<double>(tc[1]);

  // block2 does not check these itself: a site outside the chain makes it
  // crash, and so does a stack of no bytes.
  const long long n_sites = to_ll(a.n_spinorb, "dmrg_solve", "n_spinorb");
  for (py::handle t : terms)
    for (py::handle site : py::reinterpret_borrow<py::tuple>(t)[1]) {
      const long long p = to_ll(site, "dmrg_solve", "hamiltonian");
      if (p < 0 || p >= n_sites)
        raise(PyExc_ValueError, "dmrg_solve(): the operator acts on spin-orbital " + std::to_string(p) +
                                    ", outside the n_spinorb = " + std::to_string(n_sites) + " sites");
    }
  py::object stack_mem = checked(PyLong_FromDouble(a.stack_gb * 1073741824.0));
  if (PyObject_RichCompareBool(stack_mem.ptr(), py::int_(0).ptr(), Py_LE) == 1)
    raise(PyExc_ValueError, "dmrg_solve(): stack_gb must give block2 a positive stack, got " +
                                str_of(py::float_(a.stack_gb)));
  check_stack_fits(a);
  OpenMPThreadsKept kept;
  py::object driver = driver_class("scratch"_a = scratch, "symm_type"_a = symmetry_types.attr("SGF"),
                                   "n_threads"_a = a.n_threads, "stack_mem"_a = stack_mem);
  driver.attr("initialize_system")("n_sites"_a = a.n_spinorb, "n_elec"_a = a.n_elec, "spin"_a = spin);
  py::object builder = driver.attr("expr_builder")();
  py::object add_term = builder.attr("add_term");
  for (py::handle t : terms) {
    py::tuple term = py::reinterpret_borrow<py::tuple>(t);
    py::list sites = py::reinterpret_borrow<py::list>(term[1]);
    add_term(term[0], checked(PyList_GetSlice(sites.ptr(), 0, PyList_GET_SIZE(sites.ptr()))), term[2]);
  }
  py::object expr = builder.attr("finalize")("adjust_order"_a = true, "fermionic_ops"_a = "CD");
  py::object mpo = driver.attr("get_mpo")(expr, "iprint"_a = 0);
  // An empty bond_dims fails here with the interpreter's index error.
  py::object first = checked(PySequence_GetItem(bond_list.ptr(), 0));
  py::object mps = driver.attr("get_random_mps")("tag"_a = "KET", "bond_dim"_a = first, "nroots"_a = 1);

  py::list noises = sweep_schedule(a.n_sweeps);
  const Py_ssize_t q = PyList_GET_SIZE(noises.ptr());
  py::float_ thrd(1e-10);

  py::list points;
  py::object dmrg = driver.attr("dmrg");
  for (const auto& d : bond_dims) {
    // Every bond dimension continues from the state the previous one left.
    py::object e = dmrg(mpo, mps, "n_sweeps"_a = q, "bond_dims"_a = repeated(d, q), "noises"_a = noises,
                        "thrds"_a = repeated(thrd, q), "cutoff"_a = 1e-16, "iprint"_a = 0);
    const double weight = last_discarded_weight(driver);
    py::object energy = checked(PyNumber_Add(checked(PyNumber_Float(e.ptr())).ptr(), py::float_(constant).ptr()));
    py::dict point;
    point["D"] = d;
    point["energy"] = energy;
    point["discarded_weight"] = py::float_(weight);
    points.append(point);
  }
  return points;
}

// The values of one key over the points, as a 1-D float64 array (as Python floats).
std::vector<double> column(py::module_& np, py::handle points, const char* key) {
  py::list values;
  for (py::handle p : points) values.append(checked(PyObject_GetItem(p.ptr(), py::str(key).ptr())));
  py::object arr = np.attr("asarray")(values, "dtype"_a = np.attr("float64"));
  if (py::cast<int>(arr.attr("ndim")) != 1)
    raise(PyExc_TypeError, std::string("dmrg_extrapolate(): every point's \"") + key + "\" must be a number");
  std::vector<double> out;
  for (py::handle v : arr.attr("tolist")()) out.push_back(PyFloat_AsDouble(v.ptr()));
  return out;
}

py::dict dmrg_extrapolate(py::handle points) {
  py::module_ np = py::module_::import("numpy");
  const std::vector<double> w = column(np, points, "discarded_weight");
  const std::vector<double> energies = column(np, points, "energy");
  if (w.size() != energies.size())
    raise(PyExc_TypeError, "dmrg_extrapolate(): points must be a collection (it is read twice)");

  double lowest = kNaN;
  py::list wu, eu;
  for (size_t i = 0; i < w.size(); ++i) {
    if (std::isfinite(energies[i]) && (std::isnan(lowest) || energies[i] < lowest)) lowest = energies[i];
    if (std::isfinite(w[i]) && w[i] > 0.0 && std::isfinite(energies[i])) {
      wu.append(py::float_(w[i]));
      eu.append(py::float_(energies[i]));
    }
  }

  double slope = 0.0, intercept = lowest, halfwidth = 0.0;
  const size_t n = py::len(wu);
  if (n >= 2) {
    py::object x = np.attr("asarray")(wu, "dtype"_a = np.attr("float64"));
    py::object y = np.attr("asarray")(eu, "dtype"_a = np.attr("float64"));
    py::object polyfit = np.attr("polyfit");
    // The rank first (full=True neither warns nor fails): equal weights leave
    // the line undefined, and the fallback above stands.
    py::tuple full = polyfit(x, y, 1, "full"_a = true);
    if (py::cast<long long>(full[2]) == 2) {
      py::object coeffs = full[0];
      if (n == 2) {
        // The line through two points, with no residual degree of freedom
        // left for an error estimate.
        halfwidth = kNaN;
      } else {
        py::tuple fit = polyfit(x, y, 1, "cov"_a = true);
        coeffs = fit[0];
        const double var = py::cast<double>(py::object(fit[1])[py::make_tuple(1, 1)]);
        halfwidth = 1.96 * std::sqrt(var);
      }
      slope = py::cast<double>(coeffs[py::int_(0)]);
      intercept = py::cast<double>(coeffs[py::int_(1)]);
    }
  }

  py::dict record;
  record["extrapolated_energy"] = py::float_(intercept);
  record["ci95_halfwidth"] = py::float_(halfwidth);
  record["slope"] = py::float_(slope);
  record["lowest_computed"] = py::float_(lowest);
  record["points"] = points;
  return record;
}

// Converts the arguments that dmrg_solve and dmrg_energy share (at their own positions).
SolveArgs solve_args(const Args& a, size_t i_sweeps, size_t i_spin, size_t i_stack, size_t i_threads) {
  SolveArgs s;
  s.n_spinorb = a.as_int(1);
  s.n_elec = a.as_int(2);
  s.n_sweeps = a.as_ll(i_sweeps);
  s.spin = a.is_none(i_spin) ? py::object(py::none()) : py::object(a.as_int(i_spin));
  s.stack_gb = a.as_float(i_stack);
  s.n_threads = a.as_int(i_threads);
  s.scratch = py::none();
  return s;
}

}  // namespace

PYBIND11_MODULE(analysis, m) {
  m.doc() = "Exact sector energy, LCU 1-norm and DMRG with discarded-weight extrapolation of a Hamiltonian.";
  m.attr("Any") = import_attr("typing", "Any");

  def(m, "_as_fermion_operator", Signature("_as_fermion_operator", {arg("hamiltonian")}),
      [](Args& a) -> py::object { return as_fermion_operator(a[0], a.operand(0)); },
      "An OpenFermion FermionOperator built from a FermionOp dict, or the argument itself.");

  def(m, "fci_energy", Signature("fci_energy", {arg("hamiltonian"), arg("n_spinorb"), arg("n_elec")}),
      [](Args& a) -> py::object {
        py::int_ n_spinorb = a.as_int(1);
        py::int_ n_elec = a.as_int(2);
        return fci_energy(a[0], n_spinorb, n_elec);
      },
      "Lowest eigenvalue of the operator on the n_elec-electron states of n_spinorb spin-orbitals "
      "(every spin projection), the constant term included.");

  def(m, "lcu_one_norm", Signature("lcu_one_norm", {arg("hamiltonian")}),
      [](Args& a) -> py::object { return lcu_one_norm(a[0]); },
      "Pauli LCU 1-norm: the sum of |c_P| over the non-identity Pauli strings of the Jordan-Wigner image.");

  def(m, "_fermionop_to_block2_terms", Signature("_fermionop_to_block2_terms", {arg("hamiltonian")}),
      [](Args& a) -> py::object { return block2_terms(a[0], a.operand(0)); },
      "(terms, const): block2 expression terms (ops, sites, real coefficient) and the constant.");

  def(m, "dmrg_solve",
      Signature("dmrg_solve", {arg("hamiltonian"), arg("n_spinorb"), arg("n_elec"),
                               kwonly("bond_dims", py::make_tuple(250)), kwonly("n_sweeps", py::int_(16)),
                               kwonly("spin", py::none()), kwonly("stack_gb", py::float_(4.0)),
                               kwonly("n_threads", py::int_(4)), kwonly("scratch", py::none())}),
      [](Args& a) -> py::object {
        SolveArgs s = solve_args(a, 4, 5, 6, 7);
        if (!a.is_none(8)) {
          if (!PyUnicode_CheckExact(a[8].ptr())) raise_arg_type("dmrg_solve", "scratch", "str or None", a[8]);
          s.scratch = a.get(8);
        }
        return dmrg_solve(a[0], a[3], s);
      },
      "DMRG on block2, one point {\"D\", \"energy\", \"discarded_weight\"} per bond dimension, in order.");

  def(m, "dmrg_extrapolate", Signature("dmrg_extrapolate", {arg("points")}),
      [](Args& a) -> py::object { return dmrg_extrapolate(a[0]); },
      "Linear fit of the energies against the discarded weight, extrapolated to zero weight.");

  def(m, "dmrg_energy",
      Signature("dmrg_energy",
                {arg("hamiltonian"), arg("n_spinorb"), arg("n_elec"), kwonly("bond_dims", py::make_tuple(250)),
                 kwonly("n_sweeps", py::int_(16)), kwonly("spin", py::none()), kwonly("extrapolate", py::bool_(false)),
                 kwonly("stack_gb", py::float_(4.0)), kwonly("n_threads", py::int_(4)),
                 kwonly("return_info", py::bool_(false))}),
      [](Args& a) -> py::object {
        SolveArgs s = solve_args(a, 4, 5, 7, 8);
        s.function = "dmrg_energy";
        py::list points = dmrg_solve(a[0], a[3], s);
        py::dict record = dmrg_extrapolate(points);
        const bool use_fit = a.truth(6) && py::len(points) >= 2;
        py::object energy = record[use_fit ? "extrapolated_energy" : "lowest_computed"];
        if (a.truth(9)) return py::make_tuple(energy, record);
        return energy;
      },
      "DMRG ground energy: the extrapolated or the lowest computed energy, with the fit record on request.");
}
