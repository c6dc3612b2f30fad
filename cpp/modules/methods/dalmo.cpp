// karvel.methods.dalmo: the closed-form unitary downfolding method.
//
// A greedy sequence of exact single-generator rotations H <- e^{-θA} H e^{θA}:
// at every step the pool member with the largest Hartree-Fock gradient is
// rotated by its optimal angle; the grown operator is optionally shifted
// (BLISS) and truncated; at checkpoints it is projected onto the active space
// and solved exactly. All operator algebra goes through the backend, except
// on a plain Tamsel, where the steps run in the core with the backend's values
// (dalmo_native.hpp).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/method_toolkit.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/module_helpers.hpp"
#include "bind/projection.hpp"
#include "bind/pyops.hpp"
#include "core/fermion.hpp"
#include "modules/methods/dalmo_native.hpp"

namespace py = pybind11;
using namespace karvel::bind;

namespace {

struct DalmoObj : MethodObj {};

MethodModule g_mod;

py::object global(const char* name) { return g_mod.global(name); }

// This module's truncations as bound at load: the native steps use their own
// forms of these only while they are still in place (and the projection's
// while it is the projector's own, MethodModule::shipped_projection).
PyObject* g_l1 = nullptr;
PyObject* g_budget = nullptr;

// The largest operator the native steps have held, and the seconds and the
// operator's terms after each step of the last native run, for the benchmarks.
size_t g_peak_terms = 0;
std::vector<std::pair<double, size_t>> g_last_steps;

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

// Gradients that are equal in exact arithmetic, as those of the members that
// a spin flip maps onto each other, come out of different backends, routes
// and rotations with different last bits; the largest of such a group by
// rounding would decide the choice, and two backends could then take mirror
// images for one input. So magnitudes within kTieRelative of the largest
// count as equal to it, and the first of them in pool order is chosen; below
// kTieFloor every gradient counts as zero and the first member is chosen.
// Rounding spreads such a group, and one member's gradient across backends
// and routes, by up to 5e-14 of the largest; the nearest distinct gradient
// stood 5.5e-7 below it (LiH, H2O and N2 in STO-3G over 20 steps:
// benchmarks/bench_dalmo.py --ties), so the tolerance sits between the two.
constexpr double kTieRelative = 1e-10;
constexpr double kTieFloor = 1e-14;

size_t first_largest(const std::vector<double>& g) {
  // NumPy's argmax takes a nan for the largest, the first one
  for (size_t i = 0; i < g.size(); ++i)
    if (std::isnan(g[i])) return i;
  const double top = *std::max_element(g.begin(), g.end());
  const double bar = std::isinf(top) ? top : top - std::max(kTieRelative * top, kTieFloor);
  size_t i = 0;
  while (g[i] < bar) ++i;
  return i;
}

// The greedy steps through the backend's own operations, on Python objects:
// the route of every backend but a plain Tamsel.
class ObjectSteps {
 public:
  ObjectSteps(py::handle backend, py::object H, py::handle occupied, py::handle n_orb,
              const std::vector<py::object>& members)
      : backend_(backend), H_(std::move(H)), occupied_(occupied), n_orb_(n_orb), members_(members) {}

  std::vector<double> gradients() {
    std::vector<double> grads;
    for (const auto& A : members_)
      grads.push_back(checked(PyNumber_Float(py_abs(backend_.attr("gradient")(H_, A, occupied_)).ptr())).cast<double>());
    return grads;
  }
  py::object optimal_theta(size_t j) { return backend_.attr("optimal_theta")(H_, members_[j], occupied_, n_orb_); }
  void rotate(size_t j, py::handle theta) {
    H_ = backend_.attr("rotate_single")(H_, members_[j], theta, py::arg("max_body") = py::none());
  }
  py::object current() { return H_; }
  void replace(py::handle op) { H_ = py::reinterpret_borrow<py::object>(op); }
  void l1_truncate(py::handle fn, py::handle, py::handle eps) { H_ = fn(H_, eps); }
  void budget_truncate(py::handle fn, py::handle, py::handle budget) { H_ = fn(H_, budget); }

 private:
  py::handle backend_;
  py::object H_;
  py::handle occupied_, n_orb_;
  const std::vector<py::object>& members_;
};

// What the steps need besides the operator.
struct StepContext {
  py::handle options, problem, backend;
  long long K;
  const std::string& mode;
  py::handle eps;        // the bliss_eps value
  py::handle shift_pair;  // mode "inloop" only
  const py::set& checkpoint_set;
  std::map<long long, py::object>& trajectory;
  std::map<long long, py::object>& lambda_trajectory;
  // set when the projection is the projector's own, a pure function of H:
  // the native steps may then run its passes in the core, and the
  // projection at step K stands for the final one
  bool shipped_projection;
  py::object last_projection;
};

py::object project_step(ObjectSteps& st, StepContext& c) { return g_mod.project(st.current(), c.problem); }

py::object project_step(DalmoNativeSteps& st, StepContext& c) {
  if (c.shipped_projection)
    if (std::optional<karvel::core::OpMap> eff = project_active(st.op(), c.problem)) return op_to_py(*eff);
  return g_mod.project(st.current(), c.problem);
}

// Steps 1 to K: gradients, selection, angle, rotation, in-loop shift,
// truncation, checkpoint.
template <class Steps>
void greedy_steps(Steps& st, StepContext& c) {
  py::object bliss = global("_bliss");
  constexpr bool native = std::is_same_v<Steps, DalmoNativeSteps>;
  if constexpr (native) g_last_steps.clear();
  for (long long s = 1; s <= c.K; ++s) {
    const auto start = std::chrono::steady_clock::now();
    size_t held = 0;
    if constexpr (native) held = st.op().size();
    try {
      const size_t j = first_largest(st.gradients());
      py::object theta = st.optimal_theta(j);
      st.rotate(j, theta);
    } catch (const std::bad_alloc&) {
      // Untruncated, the rotated operator grows with every step; say where it
      // stopped and what bounds it rather than the allocator's bare name.
      raise(PyExc_MemoryError,
            "DALMO: the rotated Hamiltonian outgrew the memory this process may use at step " + std::to_string(s) +
                " of " + std::to_string(c.K) +
                (native ? " (it held " + std::to_string(held) + " terms before the step)" : std::string()) +
                "; truncate it after every step (trunc_eps above 0, or trunc_criterion budget) or apply fewer "
                "generators (n_generators)");
    }

    if (c.mode == "inloop") {
      auto [first, second] = unpack2(c.shift_pair);
      py::object cols = c.backend.attr("majorana_real_cols")(st.current());
      st.replace(bliss.attr("bliss_reduce")(st.current(), first, second, py::arg("eps") = c.eps,
                                            py::arg("target_cols") = cols));
      c.lambda_trajectory[s] = lambda_of(c.backend.attr("majorana_real_cols")(st.current()));
    }

    py::object criterion = option_or(c.options, "trunc_criterion", py::str("l1"));
    if (criterion.equal(py::str("expval"))) {
      py::object expval_truncate = py::module_::import("karvel.core.expval_trunc").attr("expval_truncate");
      st.replace(expval_truncate(st.current(), c.problem,
                                 as_float(option_or(c.options, "trunc_budget", py::float_(0.0)))));
    } else if (criterion.equal(py::str("budget")) &&
               compare(option_or(c.options, "trunc_budget", py::float_(0.0)), py::int_(0), Py_GT)) {
      st.budget_truncate(global("_budget_truncate"), g_budget, as_float(option(c.options, "trunc_budget")));
    } else {
      py::object trunc_eps = option(c.options, "trunc_eps");
      if (truthy(trunc_eps)) st.l1_truncate(global("_l1_truncate"), g_l1, trunc_eps);
    }

    int hit = PySet_Contains(c.checkpoint_set.ptr(), py::int_(s).ptr());
    if (hit < 0) throw py::error_already_set();
    if (hit) {
      py::object projected = project_step(st, c);
      if (s == c.K && c.shipped_projection && PyDict_CheckExact(projected.ptr()))
        c.last_projection = checked(PyDict_Copy(projected.ptr()));
      c.trajectory[s] = g_mod.active_energy(projected, c.problem);
    }
    if constexpr (native)
      g_last_steps.emplace_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                                st.op().size());
  }
}

// n_generators as a step count: beyond 64 bits is a ValueError, not the
// binding's cast error.
long long step_count(const py::object& n) {
  int overflow = 0;
  const long long k = ll_with_overflow(n, overflow);
  if (overflow) raise(PyExc_ValueError, "DALMO: n_generators " + str_of(n) + " is beyond a 64-bit integer");
  return k;
}

py::object run(py::object self, py::handle problem, py::handle backend) {
  py::object options = self.attr("options");

  // Options, in their read order.
  const long long K = step_count(as_int(option(options, "n_generators")));
  py::object occupied = problem.attr("occupied");
  const std::string mode = as_str(option_or(options, "bliss", py::str("off"))).cast<std::string>();
  const std::string family = as_str(option_or(options, "bliss_generators", py::str("dressed"))).cast<std::string>();
  py::object cap = as_int(option_or(options, "bliss_cap", py::int_(0)));
  if (compare(cap, py::int_(0), Py_EQ)) cap = py::none();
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
  py::object n_orb = problem.attr("n_orb");

  py::object shift_pair;
  if (mode == "inloop")
    shift_pair = bliss.attr("build_generators")("dressed", H, n_orb, problem.attr("n_elec"), py::arg("m_dress") = dress_m,
                                                py::arg("k_poly") = poly_k, py::arg("cap") = cap,
                                                py::arg("spin") = spin);

  StepContext ctx{options, problem, backend, K, mode, eps, shift_pair, checkpoint_set, trajectory, lambda_trajectory,
                  false, py::object()};
  std::optional<DalmoNativeSteps> native;
  if (K >= 1) native = DalmoNativeSteps::make(backend, H, occupied, n_orb, members);
  if (native) {
    // the projection is a pure function of H when the projector's own passes
    // run it: the one at step K is the final one
    ctx.shipped_projection = g_mod.shipped_projection();
    greedy_steps(*native, ctx);
    H = native->current();
    g_peak_terms = std::max(g_peak_terms, native->peak_terms());
  } else {
    ObjectSteps steps(backend, H, occupied, n_orb, members);
    greedy_steps(steps, ctx);
    H = steps.current();
  }

  py::object eff = ctx.last_projection ? ctx.last_projection : g_mod.project(H, problem);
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

  g_l1 = py::object(m.attr("_l1_truncate")).release().ptr();
  g_budget = py::object(m.attr("_budget_truncate")).release().ptr();

  def(m, "_native_counters", Signature("_native_counters", {}), [](Args&) -> py::object {
    py::dict out;
    out["products"] = py::int_(karvel::core::products_formed());
    out["peak_terms"] = py::int_(g_peak_terms);
    py::list steps;
    for (const auto& [seconds, terms] : g_last_steps) steps.append(py::make_tuple(seconds, terms));
    out["steps"] = steps;
    return out;
  }, "_native_counters() -> dict: the term products the core has formed in this module and the largest "
     "operator its native steps have held, since the module loaded, and (seconds, terms) after each step "
     "of the last native run (for the benchmarks).");

  bind_method_class<DalmoObj>(m, "DALMO", "dalmo", "Closed-form unitary downfolding (DALMO).",
                              [](py::object self, py::handle problem, py::handle backend) {
                                return run(self, problem, backend);
                              });
}
