/*
 * Gives method modules their Python globals, runs operator transforms in the C++ core where that
 * is allowed, and truncates the operators that grow. bind() has to come first: it puts the imports
 * on the module and stores the pointers that global() and shipped_projection() read.
 * projection_window() and transform_for_projection() each ask plain_tamsel() for themselves; on a
 * no, the former yields no window and the latter calls the backend's own method. Both budget
 * truncations, on core maps and on Python mappings, take their cut from budget_cut(), so they drop
 * by the same rule.
 */
#include "bind/method_toolkit.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/module_helpers.hpp"
#include "bind/py_transforms.hpp"
#include "bind/pyops.hpp"

namespace karvel::bind {

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

}  // namespace

// The pybind11 accessor is lazy: converting it to the return type does the lookup, so a KeyError
// is thrown from here.
py::object option(py::handle options, const char* key) { return options[py::str(key)]; }

py::object option_or(py::handle options, const char* key, py::object fallback) {
  return options.attr("get")(key, std::move(fallback));
}

py::object as_int(py::handle v) { return builtin("int")(v); }
py::object as_float(py::handle v) { return builtin("float")(v); }
py::object as_str(py::handle v) { return builtin("str")(v); }
bool as_bool(py::handle v) { return truthy(v); }

void MethodModule::bind(py::module_& m, std::initializer_list<Global> globals) {
  // m.ptr() is borrowed, so the extra reference keeps the module alive for every later global()
  // call.
  module_ = m.ptr();
  Py_INCREF(module_);
  for (Global g : globals) {
    switch (g) {
      case Global::numpy:
        m.attr("np") = py::module_::import("numpy");
        break;
      case Global::method_base: {
        py::module_ base = py::module_::import("karvel.methods.base");
        m.attr("Method") = base.attr("Method");
        m.attr("Result") = base.attr("Result");
        break;
      }
      case Global::backend_base: {
        py::module_ base = py::module_::import("karvel.backends.base");
        m.attr("Backend") = base.attr("Backend");
        m.attr("FermionOp") = base.attr("FermionOp");
        break;
      }
      case Global::downfold_to_active: {
        py::module_ projector = py::module_::import("karvel.downfold.projector");
        m.attr("downfold_to_active") = projector.attr("downfold_to_active");
        // Both pointers own a reference that is not given back. The held objects cannot be freed,
        // so no new object can take their address and pass the identity test in
        // shipped_projection().
        projector_ = projector.inc_ref().ptr();
        downfold_to_active_ = py::object(projector.attr("downfold_to_active")).release().ptr();
        passes_.capture();
        break;
      }
      case Global::bliss:
        m.attr("_bliss") = py::module_::import("karvel.downfold.bliss");
        break;
      case Global::fci_energy:
        m.attr("fci_energy") = import_attr("karvel.core.analysis", "fci_energy");
        break;
      case Global::compute_t2:
        m.attr("compute_t2") = import_attr("karvel.core.amplitudes", "compute_t2");
        break;
      case Global::screened_doubles_pool:
        m.attr("screened_doubles_pool") = import_attr("karvel.core.amplitudes", "screened_doubles_pool");
        break;
      case Global::warnings:
        m.attr("warnings") = py::module_::import("warnings");
        break;
    }
  }
}

py::object MethodModule::global(const char* name) const {
  return py::reinterpret_borrow<py::object>(module_).attr(name);
}

void MethodModule::warn(const std::string& message) const {
  // Needs Global::warnings in the bind() list. When a warnings filter turns the warning into an
  // error, the call throws it to the caller.
  global("warnings").attr("warn")(py::str(message), py::handle(PyExc_RuntimeWarning));
}

py::object MethodModule::project(py::handle H, py::handle problem) const {
  return global("downfold_to_active")(H, problem);
}

bool MethodModule::shipped_projection() const {
  // The null test comes first, so a module bound without Global::downfold_to_active answers false
  // before the global or the passes are looked up.
  if (!downfold_to_active_ || global("downfold_to_active").ptr() != downfold_to_active_) return false;
  return attribute_is(projector_, "majorana", passes_.module()) && passes_.in_place();
}

std::optional<core::ProjectionWindow> MethodModule::projection_window(py::handle problem, py::handle backend) const {
  if (!plain_tamsel(backend) || !shipped_projection()) return std::nullopt;
  try {
    const long long n_core = saturated_count(to_int(problem.attr("n_core"), "downfold", "n_core"));
    const long long n_act = saturated_count(to_int(problem.attr("n_act"), "downfold", "n_act"));
    py::object occupied = problem.attr("occupied");
    // Iterating an exact set runs no user code and does not use it up, so the projection can read
    // it again later.
    if (!PySet_CheckExact(occupied.ptr())) return std::nullopt;
    std::vector<int> occ;
    for (py::handle p : occupied) {
      if (!PyLong_CheckExact(p.ptr())) return std::nullopt;
      int overflow = 0;
      // An int too wide for long long sets overflow instead of raising, and the test below then
      // skips it like any other index out of range.
      const long long v = PyLong_AsLongLongAndOverflow(p.ptr(), &overflow);
      // an index no term can hold changes nothing the window decides
      if (!overflow && 0 <= v && v <= core::kMaxIndex) occ.push_back(int(v));
    }
    // spin-orbital bounds beyond every index a term can hold stand for any
    // farther ones
    auto near = [](long long count) { return std::clamp(count, -1LL - core::kMaxIndex, 1LL + core::kMaxIndex); };
    // Spatial counts become spin-orbital bounds by doubling: n_core = 2 and n_act = 3 give 4 and
    // 10. Each count is clamped before the addition, because two counts saturated at 2^62 would
    // sum to 2^63, past long long.
    auto bound = [&](long long spatial) { return int(near(spatial) * 2); };
    return core::ProjectionWindow(bound(n_core), bound(near(n_core) + near(n_act)), occ);
  } catch (py::error_already_set&) {
    // A count or attribute that cannot be read gives no window rather than an error, and the
    // transform then keeps every term.
    return std::nullopt;
  }
}

py::object MethodModule::active_energy(py::handle eff, py::handle problem) const {
  py::object n_spinorb = active_spin_orbitals(problem);
  return global("fci_energy")(eff, n_spinorb, problem.attr("n_act_elec"));
}

py::object active_spin_orbitals(py::handle problem) { return py_mul(py::int_(2), problem.attr("n_act")); }

py::object MethodModule::result(const char* method, py::handle backend, py::handle eff, py::handle energy,
                                py::handle problem, py::handle observables) const {
  return global("Result")(py::arg("method") = method, py::arg("backend") = backend.attr("name"),
                          py::arg("effective_hamiltonian") = eff, py::arg("energy") = energy,
                          py::arg("reference_energy") = problem.attr("e_ref"),
                          py::arg("observables") = observables);
}

Amplitudes::Amplitudes(py::handle t2) : t2_(py::reinterpret_borrow<py::object>(t2)) {
  std::vector<py::object> shape = unpack(t2.attr("shape"), 4);
  for (int k = 0; k < 4; ++k) {
    // range() of an extent: anything with __index__
    const Py_ssize_t n = PyNumber_AsSsize_t(checked(PyNumber_Index(shape[k].ptr())).ptr(), PyExc_OverflowError);
    // -1 is also a legal result, so only a pending Python error marks failure. A negative extent
    // just leaves the loops of for_each() empty.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    shape_[k] = n;
  }
  static PyObject* ndarray = py::object(py::module_::import("numpy").attr("ndarray")).release().ptr();
  // The type must match exactly, since a subclass may define its own indexing, which a read from
  // memory would bypass.
  if (reinterpret_cast<PyObject*>(Py_TYPE(t2.ptr())) != ndarray) return;
  auto arr = py::reinterpret_borrow<py::array>(t2);
  if (arr.ndim() != 4 || !arr.dtype().equal(py::dtype::of<double>())) return;
  // for_each() runs j up to extent 0 and b up to extent 2. With shape (3, 2, 4, 4), j = 2 would
  // lie outside axis 1, so such an array goes through its own indexing.
  if (shape_[1] < shape_[0] || shape_[3] < shape_[2]) return;  // numpy's IndexError, element by element
  for (int k = 0; k < 4; ++k) {
    if (arr.shape(k) != shape_[k]) return;
    strides_[k] = arr.strides(k);
  }
  // Set last, so every early return above leaves data_ null and at() on the indexing path. t2_
  // holds the reference that keeps this memory alive.
  data_ = static_cast<const char*>(arr.data());
}

double Amplitudes::at(Py_ssize_t i, Py_ssize_t j, Py_ssize_t a, Py_ssize_t b) const {
  if (data_) {
    double v;
    // Strides count bytes, so views and transposed arrays work too. A contiguous (2, 2, 3, 3)
    // array has strides 144, 72, 24, 8, which puts [1, 0, 2, 1] at byte 200. memcpy asks for no
    // alignment; the indices must lie within the extents, as those of for_each() do.
    std::memcpy(&v, data_ + i * strides_[0] + j * strides_[1] + a * strides_[2] + b * strides_[3], sizeof v);
    return v;
  }
  py::object key = py::make_tuple(i, j, a, b);
  py::object element = checked(PyObject_GetItem(t2_.ptr(), key.ptr()));
  return checked(PyNumber_Float(element.ptr())).cast<double>();
}

bool plain_tamsel(py::handle backend) {
  // a Tamsel exists only once its module is loaded, so nothing is imported here
  PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), "karvel.backends.tamsel");  // borrowed
  if (!mod) return false;
  PyObject* cap = PyObject_GetAttrString(mod, "_plain_check");
  if (!cap) {
    PyErr_Clear();
    return false;
  }
  // The pointer comes back only if the capsule carries exactly this name; otherwise an error is
  // set, which is cleared below and counts as a no.
  void* fn = PyCapsule_GetPointer(cap, "karvel.backends.tamsel._plain_check");
  Py_DECREF(cap);
  if (!fn) {
    PyErr_Clear();
    return false;
  }
  return reinterpret_cast<int (*)(PyObject*)>(fn)(backend.ptr()) == 1;
}

py::object transform_for_projection(py::handle backend, py::handle H, py::handle generator, py::handle n_comm,
                                    py::handle max_body, const std::optional<core::ProjectionWindow>& window,
                                    size_t max_terms, std::vector<size_t>* kept) {
  // The borrow converts nothing, so n_comm must already be a Python int.
  const long long passes = loop_count(py::reinterpret_borrow<py::int_>(n_comm));
  if (passes >= 1 && passes <= 170 && PyDict_CheckExact(H.ptr()) && PyDict_CheckExact(generator.ptr()) &&
      plain_tamsel(backend))
    return native_similarity(H, {"similarity_transform", "h"}, generator, {"similarity_transform", "generator"},
                             passes, body_cap(max_body), max_terms, window ? &*window : nullptr, kept);
  // On this route window and max_terms have no effect and kept is not written, so a caller must
  // not expect counts in it.
  return backend.attr("similarity_transform")(H, generator, py::arg("n_comm") = n_comm,
                                              py::arg("max_body") = max_body);
}

py::object CoreOperator::dict() {
  // Repeated calls return the same object. What a receiver changes in it reaches op_ only through
  // set_from_py().
  if (!dict_) dict_ = op_to_py(op_);
  return dict_;
}

void CoreOperator::set_from_py(py::handle mapping, const Operand& where) {
  // Read before dict_ is dropped: if the conversion throws, the operator and its dict both stay as
  // they were.
  op_ = op_from_py(mapping, where);
  dict_ = py::object();  // outside code may still hold and change `mapping`
}

void l1_truncate(core::OpMap& op, double eps) {
  // A coefficient of magnitude exactly eps stays; a NaN compares false and goes.
  op.filter([eps](const core::OpMap::Entry& e) { return std::abs(e.coeff) >= eps; });
}

core::OpMap budget_truncate(const core::OpMap& op, double budget) {
  std::vector<double> mags(op.size());
  std::vector<size_t> order(op.size());
  for (size_t i = 0; i < op.size(); ++i) {
    mags[i] = std::abs(op.entries()[i].coeff);
    order[i] = i;
  }
  // For magnitudes 0.5, 0.1, 0.3 and budget 0.2, order becomes 1, 2, 0. The running sum 0.1 fits
  // and 0.4 does not, so cut is 1 and the output holds 0.3, then 0.5.
  const size_t cut = budget_cut(order, mags, budget);
  core::OpMap out(op.size() - cut);
  for (size_t i = cut; i < order.size(); ++i) {
    const auto& e = op.entries()[order[i]];
    out.push_unique(e.term, e.coeff);
  }
  // Dropping and reordering entries leaves each term itself unchanged, so the mark carries over.
  if (op.known_canonical()) out.mark_canonical();
  return out;
}

py::dict hamiltonian_copy(py::handle problem) { return py::dict(problem.attr("hamiltonian").attr("terms")); }

py::object l1_truncate(py::handle op, double eps) {
  // The result is then the caller's own object, not a copy, so changing it changes op.
  if (eps <= 0) return py::reinterpret_borrow<py::object>(op);
  py::dict out;
  py::float_ peps(eps);
  for_items(op, [&](py::handle t, py::handle c) {
    if (compare(py_abs(c), peps, Py_GE)) out[t] = c;
  });
  return out;
}

py::object budget_truncate(py::handle op, double budget) {
  if (budget <= 0) return py::reinterpret_borrow<py::object>(op);
  // terms, coeffs and mags share one index, which order permutes. The kept coefficients go out as
  // the original Python objects; the doubles only decide the cut.
  std::vector<py::object> terms, coeffs;
  std::vector<double> mags;
  for_items(op, [&](py::handle t, py::handle c) {
    terms.push_back(py::reinterpret_borrow<py::object>(t));
    coeffs.push_back(py::reinterpret_borrow<py::object>(c));
    mags.push_back(py_abs(c).cast<double>());
  });
  std::vector<size_t> order(mags.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t cut = budget_cut(order, mags, budget);
  py::dict out;
  for (size_t i = cut; i < order.size(); ++i) out[terms[order[i]]] = coeffs[order[i]];
  return out;
}

}  // namespace karvel::bind
