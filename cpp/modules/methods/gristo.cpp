// karvel.methods.gristo: the projective unitary fold.
//
// Every pool generator with an excitation term gets an amplitude seeded from
// the doubles amplitudes; a Jacobi iteration on the projective residuals
// r_μ = <μ|H̄|HF> = <HF|τ_μ† H̄|HF>, the backend's Hartree-Fock value of
// τ_μ† H̄, re-optimizes them;
// then the full Hamiltonian is transformed once by σ = Σ θ_μ A_μ (the BCH
// series cut after gristo_bch_order nested commutators), projected onto the
// active space and solved.
//
// On a plain Tamsel (exactly the class, nothing overridden, the shipped
// kernel) the solve and the final transform run in the core, with one
// conversion in and one out: the residuals are read in the span of the
// determinants that the generators reach (core/residual_span.hpp) where that
// span is small, else from the transformed operator as the backend's calls
// would read them. The span gives the calls' values up to rounding, except
// that it keeps the contributions below 1e-8 that the reference backend's
// normal ordering drops from each product (about 1e-7 on the residual norm of
// water in STO-3G, nothing visible on LiH). The final transform, read only
// by the projection, forms only what the projection can see of it
// (core::similarity_transform_visible) while the projection is the
// projector's own: the same effective Hamiltonian to rounding, from a few
// percent of the terms. Every other backend is reached through its
// operations.
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/method_toolkit.hpp"
#include "bind/module_helpers.hpp"
#include "bind/py_transforms.hpp"
#include "bind/pyops.hpp"
#include "core/fermion.hpp"
#include "core/memory.hpp"
#include "core/thread_pool.hpp"
#include "core/residual_span.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;

namespace {

struct GristoObj : MethodObj {};

MethodModule g_mod;
PyObject* g_own_combine = nullptr;  // _combine as this module defines it

// The terms of every nested commutator of the last final transform that
// formed only what the projection sees, as kept, and the terms it returned
// (for the benchmarks and tests).
std::vector<size_t> g_kept_terms;
size_t g_returned_terms = 0;

py::object global(const char* name) { return g_mod.global(name); }

// Bytes that one term of the transformed Hamiltonian takes at the peak of a
// transform: the core's entry and index, the nested commutator beside the
// sum, and the dictionary the result becomes.
constexpr size_t kBytesPerTerm = 1024;
// The same when only the terms the projection sees become a dictionary: the
// core's operators alone (about 250 bytes a term measured at the peak of
// water's transforms, the sum's shards and the commutator beside it).
constexpr size_t kBytesPerCoreTerm = 384;

size_t term_budget(size_t bytes_per_term = kBytesPerTerm) {
  const size_t avail = available_memory();
  return avail == SIZE_MAX ? core::kNoTermLimit : avail / bytes_per_term;
}

[[noreturn]] void outgrown(const core::TermLimit& e, long long n_comm) {
  const std::string at = " at nested commutator " + std::to_string(e.order) + " of " + std::to_string(n_comm);
  const std::string growth = " from the growth of the commutators before it";
  raise(PyExc_MemoryError,
        "GRISTO: the transformed Hamiltonian " +
            (e.early ? "would reach about " + std::to_string(e.reached) + " terms" + at + " (estimated" + growth + ")"
                     : "reached " + std::to_string(e.reached) + " terms" + at +
                           (e.expected ? " (about " + std::to_string(e.expected) + " expected there" + growth + ")"
                                       : std::string())) +
            ", more than the memory left (about " + core::gigabytes(double(available_memory())) +
            " GB) can hold; bound the transform with a lower gristo_bch_order or a larger pool_tol "
            "(fewer generators)");
}

// ---- the module functions ---------------------------------------------------------

py::object excitation_term(py::handle A, py::handle occ) {
  for (py::handle term : py::iter(A)) {
    std::vector<py::object> creations;
    for (py::handle pair : py::iter(term)) {
      py::object p, a;
      unpack2(pair, p, a);
      if (compare(a, py::int_(1), Py_EQ)) creations.push_back(p);
    }
    if (creations.empty()) continue;
    bool touches = false;
    for (const py::object& p : creations) {
      const int in = PySet_Contains(occ.ptr(), p.ptr());
      if (in < 0) throw py::error_already_set();
      if (in) {
        touches = true;
        break;
      }
    }
    if (!touches) return py::reinterpret_borrow<py::object>(term);
  }
  return py::none();
}

py::tuple pair(long long index, int action) { return py::make_tuple(py::int_(index), py::int_(action)); }

py::object amplitude_lookup(py::handle problem, py::handle kind) {
  if (compare(kind, py::str("all_doubles"), Py_EQ)) return py::dict();
  py::object compute_t2 = import_attr("karvel.core.amplitudes", "compute_t2");
  py::dict table;
  Amplitudes(compute_t2(problem, kind)).for_each([&](const Amplitudes::Double& d, double t) {
    table[py::make_tuple(pair(d.p, 1), pair(d.q, 1), pair(d.r, 0), pair(d.s, 0))] = py::float_(2.0 * t);
  });
  return table;
}

py::object combine(py::handle gens, py::handle coeffs) {
  py::dict sigma;
  py::iterator g_it = py::iter(gens), c_it = py::iter(coeffs);
  py::float_ zero(0.0);
  while (true) {
    PyObject* g = PyIter_Next(g_it.ptr());
    if (!g) break;
    py::object gen = py::reinterpret_steal<py::object>(g);
    PyObject* c = PyIter_Next(c_it.ptr());
    if (!c) break;
    py::object coeff = py::reinterpret_steal<py::object>(c);
    if (compare(coeff, zero, Py_EQ)) continue;
    for_items(gen, [&](py::handle term, py::handle val) { accumulate(sigma, term, py_mul(coeff, val)); });
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return prune_mapping(sigma, 1e-14);
}

py::object mp_denominator(py::handle excit_term, py::handle eps) {
  auto side = [&](int action) {
    std::vector<py::object> idx;
    for (py::handle pr : excit_term) {
      py::object p, a;
      unpack2(pr, p, a);
      if (compare(a, py::int_(action), Py_EQ)) idx.push_back(p);
    }
    return idx;
  };
  std::vector<py::object> creations = side(1), annihilations = side(0);
  auto energy_sum = [&](const std::vector<py::object>& idx) {
    py::object total = py::int_(0);
    for (const py::object& p : idx) {
      py::object half = checked(PyNumber_FloorDivide(p.ptr(), py::int_(2).ptr()));
      total = py_add(total, eps[half]);
    }
    return total;
  };
  py::object e_vir = energy_sum(creations);
  py::object e_occ = energy_sum(annihilations);
  return as_float(py_sub(e_vir, e_occ));
}

py::object adjoint_term(py::handle term) {
  py::dict probe;
  probe[adjoint_pairs(term)] = make_complex({1.0, 0.0});
  return probe;
}

// ---- the native solve ---------------------------------------------------------------

// The inputs of a solve on a plain Tamsel, read once; absent when the call
// is anything the core does not take as the backend's calls would (the loop
// on the backend's operations then runs instead).
struct NativeSolve {
  core::OpMap h0;
  std::vector<core::OpMap> gens;
  std::vector<core::OpMap> probes;
  std::vector<int> occ;
  std::vector<double> theta, safe_denom;
  long long n_comm = 0;
};

bool exact_float_array(py::handle a, size_t n, std::vector<double>& out) {
  py::object ndarray = global("np").attr("ndarray");
  if (Py_TYPE(a.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return false;
  py::array arr = py::reinterpret_borrow<py::array>(a);
  if (arr.ndim() != 1 || size_t(arr.shape(0)) != n || !arr.dtype().is(py::dtype::of<double>())) return false;
  auto view = arr.unchecked<double, 1>();
  out.resize(n);
  for (size_t i = 0; i < n; ++i) out[i] = view(py::ssize_t(i));
  return true;
}

std::optional<NativeSolve> native_inputs(py::handle backend, py::handle gens, const py::dict& h0,
                                         const py::list& probes, py::handle occ, py::handle theta,
                                         py::handle safe_denom, const py::int_& n_comm) {
  if (!plain_tamsel(backend) || !PyList_CheckExact(gens.ptr())) return std::nullopt;
  if (global("_combine").ptr() != g_own_combine) return std::nullopt;
  NativeSolve s;
  s.n_comm = loop_count(n_comm);
  if (s.n_comm > 170) return std::nullopt;  // the series' weights overflow there
  const size_t n = py::len(probes);
  if (!exact_float_array(theta, n, s.theta) || !exact_float_array(safe_denom, n, s.safe_denom)) return std::nullopt;
  // Anything the kernel or the occupied reader refuses goes to the object
  // route, whose backend calls report it as themselves.
  const Operand h_at{"similarity_transform", "h"}, g_at{"similarity_transform", "generator"},
      p_at{"multiply", "a"}, occ_at{"hf_expectation", "occupied"};
  try {
    // the Hartree-Fock rule reads set(occ)
    const auto entries = rereadable_occupied(occ, occ_at, std::nullopt, "", /*distinct=*/false);
    if (!entries) return std::nullopt;
    for (long long p : *entries) {
      if (p > core::kMaxIndex) return std::nullopt;
      s.occ.push_back(int(p));
    }
    std::sort(s.occ.begin(), s.occ.end());
    s.occ.erase(std::unique(s.occ.begin(), s.occ.end()), s.occ.end());
    s.h0 = op_from_py(h0, h_at);
    for (py::handle g : gens) {
      if (!PyDict_CheckExact(g.ptr())) return std::nullopt;
      s.gens.push_back(op_from_py(g, g_at));
    }
    for (py::handle p : probes) {
      if (!PyDict_CheckExact(p.ptr())) return std::nullopt;
      s.probes.push_back(op_from_py(p, p_at));
    }
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  return s;
}

// σ = _combine(gens, theta), as the interpreter sums it.
core::OpMap native_combine(const std::vector<core::OpMap>& gens, const std::vector<double>& theta) {
  core::OpMap sigma;
  for (size_t k = 0; k < std::min(gens.size(), theta.size()); ++k) {
    const double c = theta[k];
    if (c == 0.0) continue;
    for (const auto& e : gens[k]) sigma.add(e.term, e.hash, c * e.coeff);
  }
  sigma.prune(1e-14);
  return sigma;
}

// The residual source of one solve: the determinant spans, or the
// transformed operator.
class Residuals {
 public:
  explicit Residuals(const NativeSolve& s) : s_(s) {
    // every probe term's adjoint is an excitation of the span
    std::vector<core::Term> excitations;
    for (const core::OpMap& p : s.probes)
      for (const auto& e : p) excitations.push_back(core::adjoint(e.term));
    span_ = core::ResidualSpan::build(s.h0, s.gens, excitations, s.occ, s.n_comm);
    for (long long n = 1; n <= s.n_comm; ++n) weights_.push_back(inverse_factorial(n).cast<double>());
  }

  // Re r_μ for σ; the interpreter lock is released meanwhile.
  std::vector<double> operator()(const core::OpMap& sigma, size_t budget) const {
    py::gil_scoped_release nogil;
    std::vector<double> r(s_.probes.size(), 0.0);
    std::vector<core::cplx> values;
    if (span_ && span_->residuals(sigma, values)) {
      size_t k = 0;
      for (size_t mu = 0; mu < s_.probes.size(); ++mu) {
        core::cplx v(0.0, 0.0);
        for (const auto& e : s_.probes[mu]) v += e.coeff * values[k++];
        r[mu] = v.real();
      }
      return r;
    }
    // the backend's reading: the product with the probe on the left, the
    // Hartree-Fock rule on it after the reference's normal ordering, which
    // drops coefficients below 1e-8
    core::OpMap hbar = core::similarity_transform(s_.h0, sigma, weights_, std::nullopt, budget);
    core::OpMap canonical = core::normal_order(hbar, -1.0);
    hbar = core::OpMap();
    // each probe on its own, the probes on the core's threads
    core::parallel_for(s_.probes.size(), [&](size_t mu) {
      core::OpMap diag = core::multiply_diagonal(s_.probes[mu], canonical, s_.occ);
      r[mu] = core::hf_diagonal_sum(diag, s_.occ, 1e-8).real();
    });
    return r;
  }

 private:
  const NativeSolve& s_;
  std::unique_ptr<core::ResidualSpan> span_;
  std::vector<double> weights_;
};

// `float`, as the dtype of np.asarray(x, dtype=float)
py::object float_type() { return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyFloat_Type)); }

py::array_t<double> to_array(const std::vector<double>& v) {
  py::array_t<double> a(py::ssize_t(v.size()));
  std::copy(v.begin(), v.end(), a.mutable_data());
  return a;
}

// A solve that walks away from the solution (a backend whose Hartree-Fock
// values are not the determinant's would send every Jacobi step uphill) ends
// in amplitudes that are no longer numbers; returning them would report
// garbage as a converged fold.
void refuse_divergence(long long it, const char* what) {
  raise(PyExc_RuntimeError, std::string("GRISTO: the projective solve diverged at iteration ") + std::to_string(it) +
                                " (" + what + ") — the residuals of this backend do not fall along the Jacobi step");
}

// Near the reference r_μ(θ) ≈ r_μ(0) + Δ_μ·θ_μ (the excited determinant lies
// Δ_μ above the reference), so the Jacobi step is θ_μ − r_μ/Δ_μ.
double jacobi_step(double theta, double damping, double r, double denom) { return theta - (damping * r) / denom; }

// A solve that used all its iterations without reaching its tolerance still
// folds with its last amplitudes, but says so.
void warn_unconverged(long long iterations, py::handle rnorm, py::handle tol) {
  g_mod.warn("GRISTO: the projective solve did not converge in " + std::to_string(iterations) +
             (iterations == 1 ? " iteration" : " iterations") + " (last residual norm " + formatted(rnorm, ".3e") + ", tolerance " + formatted(tol, "g") +
             "); folding with its last amplitudes");
}

void check_residual(long long it, double rnorm) {
  if (!std::isfinite(rnorm)) refuse_divergence(it, "the residual norm is not finite");
}

void check_amplitudes(long long it, const std::vector<double>& theta) {
  for (double t : theta)
    if (!std::isfinite(t)) refuse_divergence(it, "the amplitudes are not finite");
}

py::object projective_solve(Args& a) {
  py::handle problem = a[0], backend = a[1], gens = a[2], excit_terms = a[3], occ = a[4], theta_in = a[5],
             tol = a[6];
  py::int_ n_comm = a.as_int(7), max_iter = a.as_int(8);
  const double damping = a.as_float(9);

  py::object np = global("np");
  py::object eps = np.attr("asarray")(problem.attr("extras")[py::str("eps")], py::arg("dtype") = float_type());
  py::dict h0 = hamiltonian_copy(problem);
  py::list denoms;
  py::object mp = global("_mp_denominator");
  for (py::handle e : py::iter(excit_terms)) denoms.append(mp(e, eps));
  py::object denom = np.attr("array")(denoms);
  py::object small = checked(PyObject_RichCompare(np.attr("abs")(denom).ptr(), py::float_(1e-3).ptr(), Py_LT));
  py::object safe_denom =
      np.attr("where")(small, py_mul(np.attr("sign")(py_add(denom, py::float_(1e-30))), py::float_(1e-3)), denom);
  py::list probes;
  py::object adj = global("_adjoint_term");
  for (py::handle e : py::iter(excit_terms)) probes.append(adj(e));
  py::list history;
  py::object theta = theta_in.attr("copy")();
  long long last = 0;
  const long long iterations = loop_count(max_iter);
  py::object norm = np.attr("linalg").attr("norm");

  std::optional<NativeSolve> native;
  if (iterations >= 1) native = native_inputs(backend, gens, h0, probes, occ, theta, safe_denom, n_comm);
  if (native) {
    Residuals residuals(*native);
    const size_t budget = term_budget();
    std::vector<double>& th = native->theta;
    for (long long it = 1; it <= iterations; ++it) {
      last = it;
      core::OpMap sigma = native_combine(native->gens, th);
      std::vector<double> r;
      try {
        r = residuals(sigma, budget);
      } catch (const core::TermLimit& e) {
        outgrown(e, native->n_comm);
      }
      py::object rnorm = as_float(norm(to_array(r)));
      check_residual(it, rnorm.cast<double>());
      history.append(rnorm);
      if (compare(rnorm, tol, Py_LT)) break;
      for (size_t k = 0; k < th.size(); ++k) th[k] = jacobi_step(th[k], damping, r[k], native->safe_denom[k]);
      check_amplitudes(it, th);
      if (it == iterations) warn_unconverged(iterations, rnorm, tol);
    }
    return py::make_tuple(to_array(th), history, py::int_(last));
  }

  py::float_ damp(damping);
  for (long long it = 1; it <= iterations; ++it) {
    last = it;
    py::object sigma = global("_combine")(gens, theta);
    py::object hbar =
        backend.attr("similarity_transform")(h0, sigma, py::arg("n_comm") = n_comm, py::arg("max_body") = py::none());
    py::list values;
    for (py::handle probe : probes)
      values.append(backend.attr("hf_expectation")(backend.attr("multiply")(probe, hbar), occ).attr("real"));
    py::object r = np.attr("array")(values);
    py::object rnorm = as_float(norm(r));
    check_residual(it, rnorm.cast<double>());
    history.append(rnorm);
    if (compare(rnorm, tol, Py_LT)) break;
    theta = py_sub(theta, checked(PyNumber_TrueDivide(py_mul(damp, r).ptr(), safe_denom.ptr())));
    if (!truthy(np.attr("all")(np.attr("isfinite")(theta)))) refuse_divergence(it, "the amplitudes are not finite");
    if (it == iterations) warn_unconverged(iterations, rnorm, tol);
  }
  return py::make_tuple(theta, history, py::int_(last));
}

// ---- run ------------------------------------------------------------------------------

py::object run(py::object self, py::handle problem, py::handle backend) {
  py::object opt = self.attr("options");
  py::object occ = problem.attr("occupied");

  py::object order = option_or(opt, "gristo_order", py::int_(2));
  if (!as_int(order).equal(py::int_(2)))
    raise(PyExc_NotImplementedError, "GRISTO v0.1 supports doubles only (gristo_order=2); got gristo_order=" +
                                         text_of(option_or(opt, "gristo_order", py::none())));

  py::object kind = option_or(opt, "generator_pool", py::str("mp2_screened"));
  py::object pool = global("screened_doubles_pool")(problem, py::arg("kind") = kind,
                                                    py::arg("tol") = option(opt, "pool_tol"));
  if (!truthy(pool)) raise(PyExc_RuntimeError, "GRISTO generator pool is empty — loosen pool_tol or check the active space");
  py::object amp_lookup = global("_amplitude_lookup")(problem, kind);

  py::list unit_gens, excit_terms, seed;
  py::float_ zero(0.0);
  for (py::handle A : py::iter(pool)) {
    py::object e_term = global("_excitation_term")(A, occ);
    if (e_term.is_none()) continue;
    unit_gens.append(A);
    excit_terms.append(e_term);
    seed.append(checked(PyNumber_Negative(amp_lookup.attr("get")(e_term, zero).ptr())));
  }
  if (py::len(unit_gens) == 0) raise(PyExc_RuntimeError, "GRISTO: no external excitation generators in the pool");

  py::object np = global("np");
  py::object theta = np.attr("asarray")(seed, py::arg("dtype") = float_type());
  py::object tol_option = option_or(opt, "gristo_residual_tol", py::float_(0.0));
  py::object residual_tol = as_float(truthy(tol_option) ? tol_option : py::object(py::float_(0.0)));
  py::object n_comm = as_int(option_or(opt, "gristo_bch_order", py::int_(6)));

  py::object residual_history = py::list();
  py::object n_iter = py::int_(0);
  if (compare(residual_tol, py::int_(0), Py_GT)) {
    py::object solved = global("_projective_solve")(problem, backend, unit_gens, excit_terms, occ, theta,
                                                    residual_tol, py::arg("n_comm") = n_comm);
    std::vector<py::object> parts = unpack(solved, 3);
    theta = parts[0];
    residual_history = parts[1];
    n_iter = parts[2];
  }

  py::object sigma = global("_combine")(unit_gens, theta);
  py::dict H = hamiltonian_copy(problem);
  // Only the projection reads the transformed Hamiltonian: with the
  // projector's own, only what it can see is formed and kept.
  const std::optional<core::ProjectionWindow> window = g_mod.projection_window(problem, backend);
  py::object hbar;
  std::vector<size_t> kept;
  try {
    hbar = transform_for_projection(backend, H, sigma, n_comm, py::none(), window,
                                    term_budget(window ? kBytesPerCoreTerm : kBytesPerTerm), &kept);
  } catch (const core::TermLimit& e) {
    outgrown(e, loop_count(py::reinterpret_borrow<py::int_>(n_comm)));
  }
  if (window) {
    g_kept_terms = kept;
    g_returned_terms = size_t(py::len(hbar));
  }
  py::object effective = g_mod.project(hbar, problem);
  py::object energy = py::none();
  if (truthy(option_or(opt, "solve_fci", py::bool_(true)))) energy = g_mod.active_energy(effective, problem);

  py::object norm = np.attr("linalg").attr("norm");
  py::dict observables;
  observables["pool_size"] = py::len(pool);
  observables["n_amplitudes"] = py::len(unit_gens);
  observables["seed_norm"] = as_float(norm(seed));
  observables["theta_norm"] = as_float(norm(theta));
  observables["projective_iterations"] = n_iter;
  py::list history;
  for (py::handle x : py::iter(residual_history)) history.append(as_float(x));
  observables["residual_history"] = history;
  observables["final_residual"] = py::len(history) ? history[py::len(history) - 1] : py::object(py::none());
  return g_mod.result("gristo", backend, effective, energy, problem, observables);
}

}  // namespace

PYBIND11_MODULE(gristo, m) {
  m.doc() = "GRISTO: projective unitary downfolding.";
  g_mod.bind(m, {Global::warnings, Global::numpy, Global::method_base, Global::backend_base, Global::downfold_to_active,
                 Global::fci_energy, Global::screened_doubles_pool});

  bind_method_class<GristoObj>(m, "GRISTO", "gristo", "Projective unitary downfolding (GRISTO).",
                               [](py::object self, py::handle problem, py::handle backend) {
                                 return run(self, problem, backend);
                               });

  def(m, "_excitation_term", Signature("_excitation_term", {arg("A"), arg("occ")}),
      [](Args& a) -> py::object { return excitation_term(a[0], a.as_set(1)); },
      "The term of A whose creation operators all act outside occ (its excitation branch), or None.");

  def(m, "_amplitude_lookup", Signature("_amplitude_lookup", {arg("problem"), arg("kind")}),
      [](Args& a) -> py::object { return amplitude_lookup(a[0], a.as_str(1)); },
      "Excitation term -> 2*t2[i, j, a, b] for every doubles amplitude of kind (empty for all_doubles).");

  def(m, "_combine", Signature("_combine", {arg("gens"), arg("coeffs")}),
      [](Args& a) -> py::object { return combine(a.as_list(0), a[1]); },
      "sigma = sum of c * g over zip(gens, coeffs), zero coefficients skipped, |sum| <= 1e-14 dropped.");
  g_own_combine = py::object(m.attr("_combine")).release().ptr();

  def(m, "_mp_denominator", Signature("_mp_denominator", {arg("excit_term"), arg("eps")}),
      [](Args& a) -> py::object { return mp_denominator(a.as_tuple(0), a[1]); },
      "Moller-Plesset denominator of an excitation term: eps of its creations minus eps of its annihilations.");

  def(m, "_projective_solve",
      Signature("_projective_solve", {arg("problem"), arg("backend"), arg("gens"), arg("excit_terms"), arg("occ"),
                                      arg("theta"), arg("tol"), arg("n_comm", py::int_(6)),
                                      arg("max_iter", py::int_(50)), arg("damping", py::float_(1.0))}),
      [](Args& a) -> py::object { return projective_solve(a); },
      "Jacobi iteration theta -= damping * r / denominator on the projective residuals until |r| < tol.\n\n"
      "Returns (theta, history, n_iter).");

  def(m, "_native_counters", Signature("_native_counters", {}), [](Args&) -> py::object {
    py::dict out;
    out["products"] = py::int_(core::products_formed());
    py::list kept;
    for (size_t n : g_kept_terms) kept.append(py::int_(n));
    out["kept_terms"] = kept;
    out["returned_terms"] = py::int_(g_returned_terms);
    return out;
  }, "_native_counters() -> dict: the term products the core has formed since the module loaded, and the terms "
     "that the last final transform kept of each nested commutator and returned, when it formed only what the "
     "projection sees (for the benchmarks).");

  def(m, "_adjoint_term", Signature("_adjoint_term", {arg("term")}),
      [](Args& a) -> py::object { return adjoint_term(a.as_tuple(0)); },
      "The one-term FermionOp of the adjoint of term: its pairs reversed, every action flipped.");
}
