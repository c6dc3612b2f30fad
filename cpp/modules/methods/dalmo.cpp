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
#include "bind/module_helpers.hpp"
#include "bind/pyops.hpp"

namespace py = pybind11;
using namespace karvel::bind;

namespace {

struct DalmoObj : MethodObj {};

PyObject* g_module = nullptr;

py::object global(const char* name) { return py::reinterpret_borrow<py::module_>(g_module).attr(name); }

// The interpreter's own conversions, applied to option values as they are
// stored (int("5") works there, and so it does here).
py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }
py::object py_int(py::handle v) { return builtin("int")(v); }
py::object py_float(py::handle v) { return builtin("float")(v); }
py::object py_str(py::handle v) { return builtin("str")(v); }

py::object option(py::handle options, const char* key) { return options[py::str(key)]; }
py::object option_or(py::handle options, const char* key, py::object fallback) {
  return options.attr("get")(key, fallback);
}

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
  const long long K = py_int(option(options, "n_generators")).cast<long long>();
  py::object occupied = problem.attr("occupied");
  const std::string mode = py_str(option_or(options, "bliss", py::str("off"))).cast<std::string>();
  const std::string family = py_str(option_or(options, "bliss_generators", py::str("dressed"))).cast<std::string>();
  py::object cap = py_int(option_or(options, "bliss_cap", py::int_(0)));
  if (cap.cast<long long>() == 0) cap = py::none();
  py::object dress_m = py_int(option_or(options, "bliss_dress_m", py::int_(1)));
  py::object poly_k = py_int(option_or(options, "bliss_poly_k", py::int_(4)));
  py::object eps = py_float(option_or(options, "bliss_eps", py::float_(0.0)));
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

  py::object H = py::dict(problem.attr("hamiltonian").attr("terms"));
  std::map<long long, py::object> trajectory, lambda_trajectory;

  py::object downfold_to_active = global("downfold_to_active");
  py::object fci_energy = global("fci_energy");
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
    const long long j = py_int(argmax(grads)).cast<long long>();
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
      H = expval_truncate(H, problem, py_float(option_or(options, "trunc_budget", py::float_(0.0))));
    } else if (criterion.equal(py::str("budget")) &&
               compare(option_or(options, "trunc_budget", py::float_(0.0)), py::int_(0), Py_GT)) {
      H = global("_budget_truncate")(H, py_float(option(options, "trunc_budget")));
    } else {
      py::object trunc_eps = option(options, "trunc_eps");
      if (truthy(trunc_eps)) H = global("_l1_truncate")(H, trunc_eps);
    }

    int hit = PySet_Contains(checkpoint_set.ptr(), py::int_(s).ptr());
    if (hit < 0) throw py::error_already_set();
    if (hit) {
      py::object eff = downfold_to_active(H, problem);
      py::object n_act = problem.attr("n_act");
      py::object two_n_act = py_mul(py::int_(2), n_act);
      trajectory[s] = fci_energy(eff, two_n_act, problem.attr("n_act_elec"));
    }
  }

  py::object eff = downfold_to_active(H, problem);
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

  return global("Result")(py::arg("method") = "dalmo", py::arg("backend") = backend.attr("name"),
                          py::arg("effective_hamiltonian") = eff, py::arg("energy") = energy,
                          py::arg("reference_energy") = problem.attr("e_ref"), py::arg("observables") = observables);
}

}  // namespace

PYBIND11_MODULE(dalmo, m) {
  m.doc() = "DALMO: greedy closed-form unitary downfolding.";
  g_module = m.ptr();
  Py_INCREF(g_module);

  m.attr("np") = py::module_::import("numpy");
  py::module_ base = py::module_::import("karvel.methods.base");
  m.attr("Method") = base.attr("Method");
  m.attr("Result") = base.attr("Result");
  py::module_ bbase = py::module_::import("karvel.backends.base");
  m.attr("Backend") = bbase.attr("Backend");
  m.attr("FermionOp") = bbase.attr("FermionOp");
  m.attr("downfold_to_active") = import_attr("karvel.downfold.projector", "downfold_to_active");
  m.attr("_bliss") = py::module_::import("karvel.downfold.bliss");
  m.attr("fci_energy") = import_attr("karvel.core.analysis", "fci_energy");
  m.attr("screened_doubles_pool") = import_attr("karvel.core.amplitudes", "screened_doubles_pool");

  def(m, "_l1_truncate", Signature("_l1_truncate", {arg("op"), arg("eps")}), [](Args& a) -> py::object {
    const double eps = a.as_float(1);
    if (eps <= 0) return a.get(0);
    py::dict out;
    py::float_ peps(eps);
    for (py::handle kv : a[0].attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      if (compare(py_abs(pair[1]), peps, Py_GE)) out[pair[0]] = pair[1];
    }
    return out;
  }, "Per-term threshold: drop every term with |coeff| < eps.");

  def(m, "_budget_truncate", Signature("_budget_truncate", {arg("op"), arg("budget")}), [](Args& a) -> py::object {
    const double budget = a.as_float(1);
    if (budget <= 0) return a.get(0);
    std::vector<py::object> terms, coeffs;
    std::vector<double> mags;
    for (py::handle kv : a[0].attr("items")()) {
      py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
      terms.push_back(pair[0]);
      coeffs.push_back(pair[1]);
      mags.push_back(py_abs(pair[1]).cast<double>());
    }
    std::vector<size_t> order(mags.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    const size_t cut = budget_cut(order, mags, budget);
    // the kept terms, smallest first
    py::dict out;
    for (size_t i = cut; i < order.size(); ++i) out[terms[order[i]]] = coeffs[order[i]];
    return out;
  }, "Cumulative-ℓ1 budget truncation (rigorous error bound).\n\n"
     "Drops the smallest terms first while the sum of their magnitudes stays within budget (hartree);\n"
     "the energy of any state then moves by at most the budget.");

  py::class_<DalmoObj, MethodObj> cls(m, "DALMO", py::dynamic_attr(), "Closed-form unitary downfolding (DALMO).");
  static Signature init_sig("DALMO", {arg("options", py::none())});
  cls.def(py::init([](py::args a, py::kwargs k) {
    Args bound = init_sig.bind(a, k);
    DalmoObj obj;
    obj.options = bound.is_none(0) ? py::object(py::dict()) : bound.get(0);
    return obj;
  }));
  cls.attr("name") = "dalmo";
  def_method(cls, "run", Signature("run", {arg("problem"), arg("backend")}),
             [](py::object self, Args& a) -> py::object { return run(self, a[0], a[1]); });
}
