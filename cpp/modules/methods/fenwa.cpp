// karvel.methods.fenwa: the one-shot unitary coupled-cluster fold.
//
// The doubles of a CCSD calculation that lie in an amplitude band (and, by
// default, touch no active orbital) are packed into one anti-Hermitian
// generator σ = Σ amp·(A − A†) with amp = −2·t2, folded into the Hamiltonian
// by one truncated BCH series e^{−σ} H e^{σ} through the backend, projected
// onto the active space and solved exactly. Amplitudes are frozen: no line
// search, no re-optimization.
#include <algorithm>
#include <cmath>

#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/method_toolkit.hpp"
#include "bind/module_helpers.hpp"
#include "bind/pyops.hpp"
#include "core/doubles.hpp"
#include "core/fermion.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;

namespace {

struct FenwaObj : MethodObj {};

MethodModule g_mod;

py::object global(const char* name) { return g_mod.global(name); }

// OpenFermion's own sums drop a coefficient below its EQ_TOLERANCE, so a
// double this weak leaves no term in the generator it builds.
constexpr double kOpenFermionTolerance = 1e-8;

// A window bound as an int, clamped far beyond every orbital index (so that
// 2·bound still fits): the comparisons with orbitals come out as they would
// on the unbounded integer.
long long window_bound(py::handle v) {
  constexpr long long kFar = 1LL << 60;
  int overflow = 0;
  const long long x = ll_with_overflow(v, overflow);
  if (overflow) return overflow > 0 ? kFar : -kFar;
  return std::clamp(x, -kFar, kFar);
}

// The generator mapping is what OpenFermion's normal_ordered gives for
// Σ (A − hermitian_conjugated(A)), term for term and in its order: every
// double contributes its excitation and then its de-excitation, each brought
// into canonical order (only a reordering with a sign, since all four
// spin-orbitals differ). The core builds it directly; OpenFermion is still
// imported, as callers of this function expect it to need it.
py::object build_sigma(Args& a) {
  for (const char* name : {"FermionOperator", "hermitian_conjugated", "normal_ordered"}) import_attr("openfermion", name);
  Amplitudes t2(a[0]);
  py::int_ n_core = a.as_int(1), n_act = a.as_int(2);
  const long long lo_act = window_bound(n_core);
  const long long hi_act = window_bound(py_add(n_core, n_act));
  const double band_lo = as_float(a[3]).cast<double>();
  const double band_hi = as_float(a[4]).cast<double>();
  const bool externals_only = a.truth(5);

  const Py_ssize_t n_occ = t2.extent(0);
  auto in_window = [&](long long s) { return lo_act <= s && s < hi_act; };
  auto in_internal = [&](long long so) { return 2 * lo_act <= so && so < 2 * hi_act; };

  core::OpMap sigma;
  long long n_folded = 0;
  double l1_kept = 0.0;
  t2.for_each([&](const Amplitudes::Double& d, double t) {
    const double amp = -2.0 * t;
    if (externals_only) {
      if (in_window(d.i) || in_window(d.j) || in_window(n_occ + d.a) || in_window(n_occ + d.b)) return;
    } else if (in_internal(d.p) && in_internal(d.q) && in_internal(d.r) && in_internal(d.s)) {
      return;
    }
    if (!(band_lo <= std::abs(amp) && std::abs(amp) < band_hi)) return;
    ++n_folded;
    l1_kept += std::abs(amp);
    if (std::abs(amp) < kOpenFermionTolerance) return;
    core::check_index(std::max(d.p, d.q));  // before the casts below
    const core::OpMap pair = core::doubles_generator({int(d.p), int(d.q), int(d.r), int(d.s)});
    for (const auto& e : pair) core::expand_string(e.term.data(), e.term.size(), amp * e.coeff, sigma);
  });
  // The coefficients are real: a sign flip must not leave the −0.0 imaginary
  // part that complex() of a real coefficient never has.
  for (auto& e : sigma.entries()) e.coeff = core::cplx(e.coeff.real(), 0.0);
  return py::make_tuple(op_to_py(sigma), py::int_(n_folded), py::float_(l1_kept));
}

py::object run(py::object self, py::handle problem, py::handle backend) {
  py::object options = self.attr("options");
  py::object n_comm = as_int(option(options, "fenwa_n_comm"));
  py::object band_lo = as_float(option(options, "fenwa_band_lo"));
  py::object band_hi = as_float(option(options, "fenwa_band_hi"));
  py::bool_ externals_only(as_bool(option(options, "fenwa_externals_only")));
  py::object max_body = as_int(option(options, "fenwa_max_body"));

  py::object occ = problem.attr("occupied");
  py::object t2 = global("compute_t2")(problem, py::arg("kind") = "ccsd_screened");
  std::vector<py::object> built =
      unpack(global("_build_sigma")(t2, py::arg("n_core") = problem.attr("n_core"),
                                    py::arg("n_act") = problem.attr("n_act"), py::arg("band_lo") = band_lo,
                                    py::arg("band_hi") = band_hi, py::arg("externals_only") = externals_only),
             3);
  py::object sigma = built[0], n_folded = built[1], l1_kept = built[2];

  py::object H = hamiltonian_copy(problem);
  py::object e_hf_before = backend.attr("hf_expectation")(H, occ).attr("real");

  py::object hbar, dE_hf_mHa;
  if (compare(n_folded, py::int_(0), Py_EQ)) {
    g_mod.warn("FENWA: no external doubles in band [" + formatted(band_lo, "g") + ", " + formatted(band_hi, "g") +
         ") \u2014 fold is a no-op (returning bare H).");
    hbar = H;
    dE_hf_mHa = py::float_(0.0);
  } else {
    // read by the Hartree-Fock value and the projection only, both of which
    // see every term that can reach the projection (a term counting on the
    // determinant holds no external operator outside an occupied pair)
    hbar = transform_for_projection(backend, H, sigma, n_comm, max_body, g_mod.projection_window(problem, backend));
    py::object e_hf_after = backend.attr("hf_expectation")(hbar, occ).attr("real");
    dE_hf_mHa = py_mul(py_sub(e_hf_after, e_hf_before), py::float_(1000.0));
    if (compare(e_hf_after, py_add(e_hf_before, py::float_(0.005)), Py_GT))
      g_mod.warn("FENWA fold RAISED \u27e8HF|H|HF\u27e9 by " + formatted(dE_hf_mHa, "+.1f") +
           " mHa \u2014 the fold is corrupting, not folding.  Check the amplitude sign (amp=-2\u00b7t2) and "
           "fenwa_externals_only.");
  }

  py::object effective = g_mod.project(hbar, problem);
  py::object energy = g_mod.active_energy(effective, problem);

  py::dict observables;
  observables["sigma_terms"] = py::len(sigma);
  observables["n_folded"] = n_folded;
  observables["sigma_l1"] = l1_kept;
  observables["n_comm"] = n_comm;
  observables["max_body"] = max_body;
  py::list band;
  band.append(band_lo);
  band.append(band_hi);
  observables["band"] = band;
  observables["externals_only"] = externals_only;
  observables["dE_hf_mHa"] = dE_hf_mHa;
  return g_mod.result("fenwa", backend, effective, energy, problem, observables);
}

}  // namespace

PYBIND11_MODULE(fenwa, m) {
  m.doc() = "FENWA: one-shot unitary coupled-cluster fold with frozen CCSD amplitudes.";
  g_mod.bind(m, {Global::warnings, Global::numpy, Global::method_base, Global::backend_base,
                 Global::downfold_to_active, Global::fci_energy, Global::compute_t2});

  bind_method_class<FenwaObj>(m, "FENWA", "fenwa", "One-shot unitary coupled-cluster fold (FENWA).",
                              [](py::object self, py::handle problem, py::handle backend) {
                                return run(self, problem, backend);
                              });

  def(m, "_build_sigma",
      Signature("_build_sigma", {arg("t2"), kwonly("n_core"), kwonly("n_act"), kwonly("band_lo"), kwonly("band_hi"),
                                 kwonly("externals_only")}),
      build_sigma,
      "The band-filtered generator sigma = sum amp*(A - A^dagger), amp = -2*t2, over the selected doubles.\n\n"
      "Returns (generator mapping, number of doubles folded, sum of their |amp|).");
}
