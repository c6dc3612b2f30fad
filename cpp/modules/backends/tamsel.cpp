// karvel.backends.tamsel: the fast CPU backend.
//
// Products, commutators and normal ordering go through the native kernel
// module _fenwa_kernel_ext, bound when this module loads; Hartree-Fock values
// and optimal angles come from a private reference backend.
//
// The transforms and the cubic test are written once (core/transform_loops.hpp)
// and run on two routes, with the same result dictionary:
//   - on Python objects, reaching `commutator`, `_truncate_body` and the
//     rotation helpers through the instance, so that any override in a
//     subclass, or a kernel module assigned to `_kernel`, takes effect;
//   - wholly in the C++ core (one conversion in, one out),
//     taken only when the instance is exactly a Tamsel whose methods are all
//     its own and `_kernel` is still the shipped kernel. A dict round trip per
//     commutator costs about as much as the commutator itself, so this is
//     where the backend's speed comes from.
#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>

#include "bind/angle_search.hpp"
#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/py_transforms.hpp"
#include "bind/pyops.hpp"
#include "core/fermion.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;

namespace {

struct TamselObj : BackendObj {
  py::object ref;  // the private reference backend
};

// Process-wide state, set once at load and never released.
PyObject* g_module = nullptr;          // this module
PyObject* g_shipped_kernel = nullptr;  // the kernel module imported at load (or null)
PyObject* g_fast_comm = nullptr;
PyObject* g_fast_mul = nullptr;
PyObject* g_tamsel_type = nullptr;

// The class's own methods, as bound; the fast route is taken only while the
// class still holds exactly these.
const char* const kOwnMethods[] = {"commutator",           "_truncate_body", "_is_cubic_involution",
                                   "_rotate_closed_form",  "_rotate_substepped", "hf_expectation",
                                   "similarity_transform", "rotate_single",  "gradient",
                                   "optimal_theta"};
constexpr size_t kNOwn = sizeof(kOwnMethods) / sizeof(kOwnMethods[0]);
PyObject* g_own[kNOwn] = {};
// The operations that only the method modules' core loops also stand for.
const char* const kLoopMethods[] = {"multiply", "normal_order"};
PyObject* g_loop_own[2] = {};

// The reference backend's class and its hf_expectation, captured at the first
// gradient (the module must not import the reference backend at load).
PyObject* g_lirvane_type = nullptr;
PyObject* g_lirvane_own[2] = {};  // its hf_expectation and optimal_theta

py::object kernel_function(const char* name) {
  py::object kernel = py::reinterpret_borrow<py::module_>(g_module).attr("_kernel");
  return kernel.attr(name);
}

// The instance's own attribute dictionary (null when it has none).
py::object instance_dict(py::handle o) {
  PyObject* d = PyObject_GetAttrString(o.ptr(), "__dict__");
  if (!d || !PyDict_Check(d)) {
    Py_XDECREF(d);
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(d);
}

bool kernel_is_shipped() {
  if (!g_shipped_kernel) return false;
  PyObject* k = PyObject_GetAttrString(g_module, "_kernel");
  if (!k) {
    PyErr_Clear();
    return false;
  }
  bool same = (k == g_shipped_kernel);
  Py_DECREF(k);
  if (!same) return false;
  PyObject* c = PyObject_GetAttrString(g_shipped_kernel, "fast_comm");
  PyObject* mul = PyObject_GetAttrString(g_shipped_kernel, "fast_mul");
  bool ok = c == g_fast_comm && mul == g_fast_mul;
  Py_XDECREF(c);
  Py_XDECREF(mul);
  if (!ok) PyErr_Clear();
  return ok;
}

// True when the class `type` still holds `own` as its attribute `name` and the
// instance dictionary `idict` (null when there is none) does not shadow it.
bool holds_own(PyObject* type, py::handle idict, const char* name, PyObject* own) {
  if (!own || PyDict_GetItemString(reinterpret_cast<PyTypeObject*>(type)->tp_dict, name) != own) return false;
  return !(idict && PyDict_GetItemString(idict.ptr(), name));
}

// True when `self` is exactly a Tamsel running its own methods on the shipped
// kernel, so that the core route gives what the loops on objects would.
bool native_route(py::handle self) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) != g_tamsel_type) return false;
  if (!kernel_is_shipped()) return false;
  py::object idict = instance_dict(self);
  for (size_t i = 0; i < kNOwn; ++i)
    if (!holds_own(g_tamsel_type, idict, kOwnMethods[i], g_own[i])) return false;
  return true;
}

bool exact_dict(py::handle o) { return PyDict_CheckExact(o.ptr()); }

bool reference_is_plain(py::handle ref, const char* method);

// For the method modules (through the capsule `_plain_check`): 1 when
// `backend` is exactly a Tamsel whose every operation, `multiply` and
// `normal_order` included, is its own on the shipped kernel, with a plain
// reference, so that a method may run a whole loop of these operations in the
// core and get what its calls would give. Never raises.
int plain_backend(PyObject* backend) noexcept {
  try {
    py::handle self(backend);
    if (!native_route(self)) return 0;
    py::object idict = instance_dict(self);
    for (size_t i = 0; i < 2; ++i)
      if (!holds_own(g_tamsel_type, idict, kLoopMethods[i], g_loop_own[i])) return 0;
    py::object ref = self.attr("_ref");
    return reference_is_plain(ref, "hf_expectation") && reference_is_plain(ref, "optimal_theta") ? 1 : 0;
  } catch (...) {
    PyErr_Clear();
    return 0;
  }
}

// ---- routes on Python objects ---------------------------------------------------

// The cubic test on Python objects: the products on the module's kernel,
// look-ups and membership as the interpreter does them.
struct ObjectCubicOps {
  static py::object mul(py::handle a, py::handle b) { return kernel_function("fast_mul")(a, b); }
  template <class Pred>
  static bool all_keys(py::handle op, Pred pred) {
    for (py::handle t : op)
      if (!pred(t)) return false;
    return true;
  }
  static bool contains(py::handle op, py::handle t) {
    const int in = PySequence_Contains(op.ptr(), t.ptr());
    if (in < 0) throw py::error_already_set();
    return in != 0;
  }
  static bool deviates(py::handle a3, py::handle a, py::handle t, double tol) {
    py::float_ zero(0.0);
    return abs_above(py_add(a3.attr("get")(t, zero), a.attr("get")(t, zero)), py::float_(tol));
  }
};

// ---- native route ------------------------------------------------------------------

// The rotations take their operators converted: the callers convert h and
// the generator in the order in which their errors must surface.
py::object native_substepped(const Args& a, const PyOperator& hh, const core::OpMap& gg, double theta,
                             std::optional<long long> max_body, const py::int_& substeps) {
  const long long steps = loop_count(substeps);
  try {
    return op_to_py(without_gil([&] { return core::rotate_substepped(hh.op, gg, theta, max_body, steps); }), &hh);
  } catch (const core::DivergentSeries& e) {
    raise_divergent(a, theta, substeps, e);
  }
}

py::object native_closed_form(const PyOperator& hh, const core::OpMap& aa, double theta) {
  return op_to_py(without_gil([&] { return core::rotate_closed_form(hh.op, aa, theta); }), &hh);
}

// True when the private reference is exactly a Lirvane whose `method` is still
// the one the class was loaded with (captured at the first call, since this
// module must not import the reference backend at load).
bool reference_is_plain(py::handle ref, const char* method) {
  static const char* const kNames[] = {"hf_expectation", "optimal_theta"};
  if (!g_lirvane_type) {
    py::object cls = py::module_::import("karvel.backends.lirvane").attr("Lirvane");
    PyObject* tdict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    for (int i = 0; i < 2; ++i) {
      g_lirvane_own[i] = PyDict_GetItemString(tdict, kNames[i]);
      Py_XINCREF(g_lirvane_own[i]);
    }
    g_lirvane_type = cls.release().ptr();
  }
  if (reinterpret_cast<PyObject*>(Py_TYPE(ref.ptr())) != g_lirvane_type) return false;
  const int i = std::string(method) == kNames[0] ? 0 : 1;
  return holds_own(g_lirvane_type, instance_dict(ref), method, g_lirvane_own[i]);
}

// The reference's line search in the span of the determinants that the
// generator reaches (bind/angle_search.hpp), or None when the case does not
// fit; the arguments are read in the order in which their errors surface.
py::object native_optimal_theta(const Args& a, long long n_orb) {
  if (n_orb < 1) return py::none();
  const long long n_spin = n_orb > LLONG_MAX / 2 ? LLONG_MAX : 2 * n_orb;
  const std::optional<std::vector<long long>> occ = rereadable_occupied(a[2], a.operand(2), n_spin, "2*n_orb", /*distinct=*/true);
  if (!occ) return py::none();
  core::OpMap hh = op_from_py(a[0], a.operand(0)), gg = op_from_py(a[1], a.operand(1));
  return restricted_optimal_theta(hh, gg, *occ, n_spin);
}

}  // namespace

KARVEL_MODULE(tamsel, m) {
  m.doc() = "Fast CPU backend: operator algebra on the native fermionic kernel.";
  g_module = m.ptr();
  Py_INCREF(g_module);

  py::module_ os = py::module_::import("os");
  py::module_ sys = py::module_::import("sys");
  m.attr("math") = py::module_::import("math");
  m.attr("os") = os;
  m.attr("sys") = sys;
  m.attr("Iterable") = import_attr("typing", "Iterable");
  py::module_ base = py::module_::import("karvel.backends.base");
  m.attr("Backend") = base.attr("Backend");
  m.attr("FermionOp") = base.attr("FermionOp");

  // The kernel directory: _vendor directly under the package directory.
  py::object here = m.attr("__file__");
  py::object path = os.attr("path");
  py::object vendor = path.attr("join")(path.attr("dirname")(path.attr("dirname")(here)), "_vendor");
  m.attr("_VENDOR_DIR") = vendor;
  py::list sys_path = sys.attr("path");
  bool present = false;
  for (py::handle entry : sys_path)
    if (entry.equal(vendor)) {
      present = true;
      break;
    }
  if (!present) sys_path.insert(0, vendor);

  // A kernel that fails to import leaves the backend unavailable; interrupts
  // and exit requests still propagate.
  try {
    py::object kernel = py::module_::import("_fenwa_kernel_ext");
    m.attr("_kernel") = kernel;
    g_shipped_kernel = kernel.ptr();
    Py_INCREF(g_shipped_kernel);
    g_fast_comm = py::object(kernel.attr("fast_comm")).release().ptr();
    g_fast_mul = py::object(kernel.attr("fast_mul")).release().ptr();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    m.attr("_kernel") = py::none();
  }

  def(m, "_prune", Signature("_prune", {arg("op"), arg("tol", py::float_(1e-12))}),
      [](Args& a) -> py::object { return prune_mapping(a[0], a.as_float(1)); },
      "A new dict of the entries of op whose coefficient has magnitude strictly greater than tol.");

  py::class_<TamselObj, BackendObj> cls(m, "Tamsel", py::dynamic_attr(),
                                        "The fast CPU operator algebra on the native fermionic kernel.");
  g_tamsel_type = cls.ptr();
  Py_INCREF(g_tamsel_type);
  cls.attr("name") = "cpu";
  def_init(cls, py::init([]() {
    TamselObj t;
    t.ref = py::module_::import("karvel.backends.lirvane").attr("Lirvane")();
    return t;
  }));

  def_method(cls, "commutator", Signature("commutator", {arg("a"), arg("b")}),
             [](py::object self, Args& a) -> py::object { return kernel_function("fast_comm")(a[0], a[1]); });

  def_method(cls, "multiply", Signature("multiply", {arg("a"), arg("b")}),
             [](py::object self, Args& a) -> py::object { return kernel_function("fast_mul")(a[0], a[1]); });

  def_method(cls, "normal_order", Signature("normal_order", {arg("a")}), [](py::object self, Args& a) -> py::object {
    py::dict out;
    for_items(a[0], [&](py::handle term, py::handle coeff) {
      py::object c = coefficient_object(coeff, term, a.operand(0));
      py::object expansion = kernel_function("fast_normal_order")(term);
      for_items(expansion, [&](py::handle t, py::handle v) { accumulate(out, t, py_mul(c, v)); });
    });
    return prune_mapping(out, 1e-12);
  });

  def_method(cls, "_truncate_body", Signature("_truncate_body", {arg("op"), arg("max_body")}),
             [](py::object self, Args& a) -> py::object { return truncate_body_objects(a[0], a.as_int_or_none(1)); });

  def_method(cls, "similarity_transform",
             Signature("similarity_transform", {arg("h"), arg("generator"), kwonly("n_comm"), kwonly("max_body")}),
             [](py::object self, Args& a) -> py::object {
               py::int_ n_comm = a.as_int(2);
               py::object max_body = a.as_int_or_none(3);
               const long long passes = loop_count(n_comm);
               if (passes >= 1 && passes <= 170 && exact_dict(a[0]) && exact_dict(a[1]) && native_route(self))
                 return native_similarity(a[0], a.operand(0), a[1], a.operand(1), passes, body_cap(max_body));
               return similarity_transform_loop(self, a, n_comm, max_body, CopyStyle::Dict);
             });

  def_method(cls, "rotate_single",
             Signature("rotate_single", {arg("h"), arg("generator"), arg("theta"), kwonly("max_body"),
                                         kwonly("substeps", py::int_(16))}),
             [](py::object self, Args& a) -> py::object {
               const double theta = a.as_angle(2);
               py::object max_body = a.as_int_or_none(3);
               // a negative count would run no sub-step and return h unrotated
               py::int_ substeps = a.as_count(4);
               const long long nsub = loop_count(substeps);
               const bool nonempty = truthy(a[1]);
               if (exact_dict(a[0]) && exact_dict(a[1]) && native_route(self)) {
                 // The cubic test reads the generator before h is read; without
                 // it, h comes first. Either way each is converted once.
                 std::optional<core::OpMap> g;
                 if (nonempty && max_body.is_none()) {
                   g = op_from_py(a[1], a.operand(1));
                   if (core::is_cubic_involution(*g))
                     return native_closed_form(op_from_py_keep(a[0], a.operand(0)), *g, theta);
                 }
                 if (nsub >= 1) {
                   PyOperator hh = op_from_py_keep(a[0], a.operand(0));
                   if (!g) g = op_from_py(a[1], a.operand(1));
                   return native_substepped(a, hh, *g, theta, body_cap(max_body), substeps);
                 }
               }
               py::float_ th(theta);
               if (nonempty && max_body.is_none()) {
                 py::object cubic = self.attr("_is_cubic_involution")(a[1]);
                 if (truthy(cubic)) return self.attr("_rotate_closed_form")(a[0], a[1], th);
               }
               return self.attr("_rotate_substepped")(a[0], a[1], th, max_body, substeps);
             });

  def_static(cls, "_is_cubic_involution", Signature("_is_cubic_involution", {arg("a"), arg("tol", py::float_(1e-12))}),
             [](Args& a) -> py::object {
               // a NaN or infinite tolerance passes every generator (no deviation exceeds it)
               const double tol = a.as_tolerance(1);
               if (exact_dict(a[0]) && kernel_is_shipped())
                 return py::bool_(core::is_cubic_involution(op_from_py(a[0], a.operand(0)), tol));
               ObjectCubicOps ops;
               return py::bool_(core::cubic_involution_test(ops, py::reinterpret_borrow<py::object>(a[0]), tol));
             });

  def_method(cls, "_rotate_closed_form", Signature("_rotate_closed_form", {arg("h"), arg("a"), arg("theta")}),
             [](py::object self, Args& a) -> py::object {
               const double theta = a.as_angle(2);
               if (exact_dict(a[0]) && exact_dict(a[1]) && native_route(self)) {
                 PyOperator hh = op_from_py_keep(a[0], a.operand(0));
                 return native_closed_form(hh, op_from_py(a[1], a.operand(1)), theta);
               }
               return rotate_closed_form_loop(self, a, theta);
             });

  def_method(cls, "_rotate_substepped",
             Signature("_rotate_substepped",
                       {arg("h"), arg("generator"), arg("theta"), arg("max_body"), arg("substeps")}),
             [](py::object self, Args& a) -> py::object {
               const double theta = a.as_angle(2);
               py::object max_body = a.as_int_or_none(3);
               py::int_ substeps = a.as_int(4);
               const long long nsub = loop_count(substeps);
               if (nsub >= 1 && exact_dict(a[0]) && exact_dict(a[1]) && native_route(self)) {
                 PyOperator hh = op_from_py_keep(a[0], a.operand(0));
                 return native_substepped(a, hh, op_from_py(a[1], a.operand(1)), theta, body_cap(max_body), substeps);
               }
               return rotate_substepped_loop(self, a, theta, substeps, max_body, CopyStyle::Dict);
             });

  def_method(cls, "hf_expectation", Signature("hf_expectation", {arg("h"), arg("occupied")}),
             [](py::object self, Args& a) -> py::object {
               return self.attr("_ref").attr("hf_expectation")(a[0], a[1]);
             });

  def_method(cls, "gradient", Signature("gradient", {arg("h"), arg("generator"), arg("occupied")}),
             [](py::object self, Args& a) -> py::object {
               py::object ref = self.attr("_ref");
               std::optional<std::vector<long long>> entries;
               if (exact_dict(a[0]) && exact_dict(a[1]) && native_route(self) && reference_is_plain(ref, "hf_expectation") &&
                   (entries = rereadable_occupied(a[2], a.operand(2), std::nullopt, "", /*distinct=*/false))) {
                 // no term reaches a spin-orbital above the kernel's highest index
                 std::vector<int> occ;
                 for (long long p : *entries)
                   if (p <= core::kMaxIndex) occ.push_back(int(p));
                 std::sort(occ.begin(), occ.end());
                 occ.erase(std::unique(occ.begin(), occ.end()), occ.end());
                 // Only the terms the reference Hartree-Fock rule counts: the
                 // kernel's commutator is canonical with unique keys, so the
                 // reference's normal ordering keeps each term as it is and
                 // drops those below OpenFermion's 1e-8 tolerance.
                 core::OpMap diag =
                     core::commutator_diagonal(op_from_py(a[0], a.operand(0)), op_from_py(a[1], a.operand(1)), occ);
                 return py::float_(core::hf_diagonal_sum(diag, occ, 1e-8).real());
               }
               py::object comm = self.attr("commutator")(a[0], a[1]);
               py::object value = ref.attr("hf_expectation")(comm, a[2]);
               return py::float_(value.attr("real"));
             });

  def_method(cls, "optimal_theta",
             Signature("optimal_theta", {arg("h"), arg("generator"), arg("occupied"), arg("n_orb")}),
             [](py::object self, Args& a) -> py::object {
               py::int_ n_orb = a.as_int(3);
               py::object ref = self.attr("_ref");
               if (exact_dict(a[0]) && exact_dict(a[1]) && native_route(self) && reference_is_plain(ref, "optimal_theta")) {
                 py::object theta = native_optimal_theta(a, loop_count(n_orb));
                 if (!theta.is_none()) return theta;
               }
               return ref.attr("optimal_theta")(a[0], a[1], a[2], n_orb);
             });

  def_method(cls, "available", Signature("available", {}), [](py::object self, Args& a) -> py::object {
    return py::bool_(!py::reinterpret_borrow<py::module_>(g_module).attr("_kernel").is_none());
  });

  cls.def_readwrite("_ref", &TamselObj::ref);

  PyObject* tdict = reinterpret_cast<PyTypeObject*>(g_tamsel_type)->tp_dict;
  for (size_t i = 0; i < kNOwn; ++i) {
    g_own[i] = PyDict_GetItemString(tdict, kOwnMethods[i]);
    Py_XINCREF(g_own[i]);
  }
  for (size_t i = 0; i < 2; ++i) {
    g_loop_own[i] = PyDict_GetItemString(tdict, kLoopMethods[i]);
    Py_XINCREF(g_loop_own[i]);
  }
  m.attr("_plain_check") = py::capsule(reinterpret_cast<void*>(&plain_backend), "karvel.backends.tamsel._plain_check");
}
