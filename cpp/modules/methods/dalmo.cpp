// karvel.methods.dalmo: the closed-form unitary downfolding method.
//
// A greedy sequence of exact single-generator rotations H <- e^{-θA} H e^{θA}:
// at every step the pool member with the largest Hartree-Fock gradient is
// rotated by its optimal angle; the grown operator is optionally shifted
// (BLISS) and truncated; at checkpoints it is projected onto the active space
// and solved exactly. All operator algebra goes through the backend.
#include <algorithm>
#include <map>

#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/method_toolkit.hpp"
#include "bind/module_helpers.hpp"
#include "bind/pyops.hpp"

namespace py = pybind11;
using namespace karvel::bind;

namespace {

struct DalmoObj : MethodObj {};

MethodModule g_mod;

py::object global(const char* name) { return g_mod.global(name); }

// λ: the sum, from the integer 0, of the absolute values of the column values.
py::object lambda_of(py::handle cols) {
  py::object total = py::int_(0);
  for (py::handle v : cols.attr("values")()) total = py_add(total, py_abs(v));
  return total;
}

// Step dictionary with decimal-string keys in ascending numeric order.
py::dict string_keys(const std::map<long long, py::object>& steps) {
  py::dict out;
  for (const auto& [s, v] : steps) out[py::str(std::to_string(s))] = v;
  return out;
}

py::object run(py::object self, py::handle problem, py::handle backend) {
  py::object options = self.attr("options");

  // Options, in their read order.
  const long long K = as_int(option(options, "n_generators")).cast<long long>();
  py::object occupied = problem.attr("occupied");
  const std::string mode = as_str(option_or(options, "bliss", py::str("off"))).cast<std::string>();
  const std::string family = as_str(option_or(options, "bliss_generators", py::str("dressed"))).cast<std::string>();
  py::object cap = as_int(option_or(options, "bliss_cap", py::int_(0)));
  if (cap.cast<long long>() == 0) cap = py::none();
  py::object dress_m = as_int(option_or(options, "bliss_dress_m", py::int_(1)));
  py::object poly_k = as_int(option_or(options, "bliss_poly_k", py::int_(4)));
  py::object eps = as_float(option_or(options, "bliss_eps", py::float_(0.0)));
  py::object spin = py::bool_(truthy(option_or(options, "bliss_spin", py::bool_(false))));

  if (mode == "inloop" && family != "dressed")
    raise(PyExc_ValueError,
          "bliss=inloop is only downfold-energy-preserving with bliss_generators=dressed (got '" + family +
              "'): the hterms shift family can perturb the downfolded active energy through the external "
              "projection. Use bliss=final for the hterms family.");

  py::object pool = global("screened_doubles_pool")(problem, py::arg("kind") = option(options, "generator_pool"),
                                                    py::arg("tol") = option(options, "pool_tol"));
  if (!truthy(pool)) raise(PyExc_RuntimeError, "DALMO generator pool is empty — loosen pool_tol or check the active space");
  std::vector<py::object> members;
  for (py::handle g : pool) members.push_back(py::reinterpret_borrow<py::object>(g));

  std::vector<py::object> checkpoints;
  {
    py::object cps = option_or(options, "checkpoints", py::none());
    if (truthy(cps))
      for (py::handle c : cps) checkpoints.push_back(py::reinterpret_borrow<py::object>(c));
  }
  // Checkpoint entries are compared with the integer step number, as set
  // members would be (1.0 matches step 1, "1" matches nothing).
  py::set checkpoint_set;
  for (const auto& c : checkpoints) checkpoint_set.add(c);
  checkpoint_set.add(py::int_(K));

  py::object H = hamiltonian_copy(problem);
  std::map<long long, py::object> trajectory, lambda_trajectory;

  py::object bliss = global("_bliss");
  py::object argmax = global("np").attr("argmax");
  py::object n_orb = problem.attr("n_orb");

  py::object shift_pair;
  if (mode == "inloop")
    shift_pair = bliss.attr("build_generators")("dressed", H, n_orb, problem.attr("n_elec"), py::arg("m_dress") = dress_m,
                                                py::arg("k_poly") = poly_k, py::arg("cap") = cap,
                                                py::arg("spin") = spin);

  for (long long s = 1; s <= K; ++s) {
    py::list grads;
    for (const auto& A : members) grads.append(py_abs(backend.attr("gradient")(H, A, occupied)));
    const long long j = as_int(argmax(grads)).cast<long long>();
    py::object A = members[size_t(j)];
    py::object theta = backend.attr("optimal_theta")(H, A, occupied, n_orb);
    H = backend.attr("rotate_single")(H, A, theta, py::arg("max_body") = py::none());

    if (mode == "inloop") {
      auto [first, second] = unpack2(shift_pair);
      py::object cols = backend.attr("majorana_real_cols")(H);
      H = bliss.attr("bliss_reduce")(H, first, second, py::arg("eps") = eps, py::arg("target_cols") = cols);
      lambda_trajectory[s] = lambda_of(backend.attr("majorana_real_cols")(H));
    }

    py::object criterion = option_or(options, "trunc_criterion", py::str("l1"));
    if (criterion.equal(py::str("expval"))) {
      py::object expval_truncate = py::module_::import("karvel.core.expval_trunc").attr("expval_truncate");
      H = expval_truncate(H, problem, as_float(option_or(options, "trunc_budget", py::float_(0.0))));
    } else if (criterion.equal(py::str("budget")) &&
               compare(option_or(options, "trunc_budget", py::float_(0.0)), py::int_(0), Py_GT)) {
      H = global("_budget_truncate")(H, as_float(option(options, "trunc_budget")));
    } else {
      py::object trunc_eps = option(options, "trunc_eps");
      if (truthy(trunc_eps)) H = global("_l1_truncate")(H, trunc_eps);
    }

    int hit = PySet_Contains(checkpoint_set.ptr(), py::int_(s).ptr());
    if (hit < 0) throw py::error_already_set();
    if (hit) {
      trajectory[s] = g_mod.active_energy(g_mod.project(H, problem), problem);
    }
  }

  py::object eff = g_mod.project(H, problem);
  py::object energy = py::none();
  if (auto it = trajectory.find(K); it != trajectory.end()) energy = it->second;

  py::dict shift;
  if (mode == "final") {
    py::object cols = backend.attr("majorana_real_cols")(eff);
    py::object lambda_before = lambda_of(cols);
    py::object pair = bliss.attr("build_generators")(family, eff, problem.attr("n_act"), problem.attr("n_act_elec"),
                                                     py::arg("m_dress") = dress_m, py::arg("k_poly") = poly_k,
                                                     py::arg("cap") = cap, py::arg("spin") = spin);
    auto [first, second] = unpack2(pair);
    eff = bliss.attr("bliss_reduce")(eff, first, second, py::arg("eps") = eps, py::arg("target_cols") = cols);
    shift["mode"] = "final";
    shift["generators"] = family;
    shift["n_shift_gens"] = py::len(first);
    shift["lambda_before"] = lambda_before;
    shift["lambda_after"] = lambda_of(backend.attr("majorana_real_cols")(eff));
  } else if (mode == "inloop") {
    shift["mode"] = "inloop";
    shift["generators"] = family;
    shift["lambda_final"] = bliss.attr("lcu_one_norm")(eff);
    shift["lambda_trajectory"] = string_keys(lambda_trajectory);
  }

  py::dict observables;
  observables["n_generators"] = py::int_(K);
  observables["pool_size"] = py::len(pool);
  observables["trajectory"] = string_keys(trajectory);
  if (py::len(shift) > 0) observables["bliss"] = shift;

  return g_mod.result("dalmo", backend, eff, energy, problem, observables);
}

}  // namespace

PYBIND11_MODULE(dalmo, m) {
  m.doc() = "DALMO: greedy closed-form unitary downfolding.";
  g_mod.bind(m, {Global::numpy, Global::method_base, Global::backend_base, Global::downfold_to_active, Global::bliss,
                 Global::fci_energy, Global::screened_doubles_pool});

  def(m, "_l1_truncate", Signature("_l1_truncate", {arg("op"), arg("eps")}),
      [](Args& a) -> py::object { return l1_truncate(a[0], a.as_float(1)); },
      "Per-term threshold: drop every term with |coeff| < eps.");

  def(m, "_budget_truncate", Signature("_budget_truncate", {arg("op"), arg("budget")}),
      [](Args& a) -> py::object { return budget_truncate(a[0], a.as_float(1)); },
      "Cumulative-ℓ1 budget truncation (rigorous error bound).\n\n"
      "Drops the smallest terms first while the sum of their magnitudes stays within budget (hartree);\n"
      "the energy of any state then moves by at most the budget.");

  bind_method_class<DalmoObj>(m, "DALMO", "dalmo", "Closed-form unitary downfolding (DALMO).",
                              [](py::object self, py::handle problem, py::handle backend) {
                                return run(self, problem, backend);
                              });
}
