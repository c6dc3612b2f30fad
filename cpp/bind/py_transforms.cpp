/*
 * Runs the similarity transform and the two rotations either on Python objects or on converted
 * core operators. Each loop function wraps the backend instance in an ObjectOps and hands it to a
 * loop template of the core, which calls back for copies, commutators, caps and sums.
 * native_similarity instead converts both operands once, computes without the interpreter lock and
 * converts the result back. Both routes draw on the same inverse_factorial.
 */
#include "bind/py_transforms.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "bind/fermion_conv.hpp"

#include "core/transform_loops.hpp"

namespace karvel::bind {

namespace {

py::dict copy_of(py::handle op, CopyStyle copy) { return copy == CopyStyle::Items ? copy_items(op) : dict_of(op); }

}  // namespace

std::optional<long long> body_cap(py::handle max_body) {
  if (max_body.is_none()) return std::nullopt;
  int overflow = 0;
  const long long cap = ll_with_overflow(max_body, overflow);
  // An int beyond long long leaves only its sign to go by: positive becomes the top cap, negative
  // becomes -1.
  if (overflow) return overflow > 0 ? LLONG_MAX / 4 : -1;
  return std::clamp(cap, -1LL, LLONG_MAX / 4);
}

py::object truncate_body_objects(py::handle op, py::handle max_body) {
  const std::optional<long long> cap = body_cap(max_body);
  // The result is op itself here, so writing into it changes op as well.
  if (!cap) return py::reinterpret_borrow<py::object>(op);
  py::dict out;
  for_items(op, [&](py::handle t, py::handle c) {
    const long long len = static_cast<long long>(py::len(t));
    // With a cap of 2, a term of four operators stays and one of five goes. A cap of 0 keeps only
    // the empty term, and -1 drops even that.
    if (*cap >= 0 && len <= 2 * *cap) out[t] = c;
  });
  return out;
}

py::object inverse_factorial(long long n) {
  // kept for the life of the process (never released at interpreter exit)
  static PyObject* factorial = py::object(py::module_::import("math").attr("factorial")).release().ptr();
  // The factorial stays an exact Python int until the division: n = 3 gives 1.0 / 6.
  py::object f = py::reinterpret_borrow<py::object>(factorial)(n);
  return checked(PyNumber_TrueDivide(py::float_(1.0).ptr(), f.ptr()));
}

py::object native_similarity(py::handle h, const Operand& h_at, py::handle generator, const Operand& g_at,
                             long long n_comm, std::optional<long long> max_body, size_t max_terms,
                             const core::ProjectionWindow* window, std::vector<size_t>* kept) {
  std::vector<double> weights;
  // A negative n_comm would turn into a huge size_t, hence the max; the loop below then adds no
  // weight.
  weights.reserve(size_t(std::max(0LL, n_comm)));
  // weights[n - 1] holds 1/n!, so n_comm = 3 gives 1.0, 0.5, 0.1666…. They are computed here
  // because they call Python, which needs the lock.
  for (long long n = 1; n <= n_comm; ++n) weights.push_back(inverse_factorial(n).cast<double>());
  PyOperator hh = op_from_py_keep(h, h_at);
  core::OpMap g = op_from_py(generator, g_at);
  // The lambda may touch core values only, since the lock is released while it runs. Without a
  // window, `kept` is left untouched.
  const core::OpMap out = without_gil([&] {
    return window ? core::similarity_transform_visible(hh.op, g, weights, max_body, *window, max_terms, kept)
                  : core::similarity_transform(hh.op, g, weights, max_body, max_terms);
  });
  return op_to_py(out, &hh);
}

namespace {

// The transform loops' operations on Python objects: the backend's own
// `commutator` and `_truncate_body` reached through the instance, sums with
// the interpreter's arithmetic.
class ObjectOps {
 public:
  // self_ and generator_ are borrowed and a_ is a reference, so an ObjectOps must not outlive the
  // call whose arguments it reads.
  ObjectOps(py::handle self, const Args& a, py::object max_body, CopyStyle copy)
      : self_(self), a_(a), generator_(a[1]), max_body_(std::move(max_body)), copy_(copy) {}

  py::object copy(py::handle h) const {
    py::dict out = copy_of(h, copy_);
    // The check reads the copy, so the coefficients checked are those the loop goes on to use.
    require_finite_coefficients(out, a_.operand(0));
    return out;
  }
  py::object ad(py::handle x) const {
    // The flag is mutable because ad() is const. It is set only after the check passes, and a loop
    // that takes no commutator never checks the generator.
    if (!generator_checked_) {
      require_finite_coefficients(generator_, a_.operand(1));
      generator_checked_ = true;
    }
    return self_.attr("commutator")(x, generator_);
  }
  // the commutator of a backend may be any code: it gets a dict of its own
  py::object ad_of_copy(py::handle x) const { return ad(checked(PyDict_Copy(x.ptr()))); }
  bool capped() const { return !max_body_.is_none(); }
  py::object cap(py::handle x) const { return self_.attr("_truncate_body")(x, max_body_); }
  static bool empty(py::handle x) { return !truthy(x); }
  static py::object inverse_factorial(long long n) { return bind::inverse_factorial(n); }
  static py::object weight(double w) { return py::float_(w); }
  static py::object zero_norm() { return py::float_(0.0); }
  static bool below(py::handle s, double bound) { return compare(s, py::float_(bound), Py_LT); }
  static double norm_value(py::handle s) {
    const double v = PyFloat_AsDouble(s.ptr());
    // -1.0 is both a valid value and the error mark of PyFloat_AsDouble; only the pending
    // exception tells them apart.
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
  }
  static void add_scaled(py::handle into, py::handle x, py::handle w) {
    for_items(x, [&](py::handle t, py::handle c) { accumulate(into, t, py_mul(w, c)); });
  }
  // The norm sums the magnitudes of the added products, not of the merged entries: w = 0.5 with
  // coefficients 2 and -4 raises s by 3.0, whatever `into` held before.
  static py::object add_scaled_norm(py::handle into, py::handle x, py::handle w, py::object s) {
    for_items(x, [&](py::handle t, py::handle c) {
      py::object v = py_mul(w, c);
      accumulate(into, t, v);
      s = py_add(s, py_abs(v));
    });
    return s;
  }
  static py::object prune(py::handle x, double tol) { return prune_mapping(x, tol); }

 private:
  py::handle self_;
  const Args& a_;
  py::handle generator_;
  py::object max_body_;
  CopyStyle copy_;
  mutable bool generator_checked_ = false;
};

}  // namespace

py::object similarity_transform_loop(py::handle self, const Args& a, const py::int_& n_comm, py::object max_body,
                                     CopyStyle copy) {
  const long long passes = loop_count(n_comm);
  ObjectOps ops(self, a, std::move(max_body), copy);
  return core::similarity_transform_loop(ops, a.get(0), passes);
}

py::object rotate_substepped_loop(py::handle self, const Args& a, double theta, const py::int_& substeps,
                                  py::object max_body, CopyStyle copy) {
  // Divides by the Python int itself, not by `steps`, which loop_count may have replaced for a
  // count beyond the machine range.
  const double eps = checked(PyNumber_TrueDivide(py::float_(theta).ptr(), substeps.ptr())).cast<double>();
  const long long steps = loop_count(substeps);
  ObjectOps ops(self, a, std::move(max_body), copy);
  try {
    return core::rotate_substepped_loop(ops, a.get(0), eps, steps);
  } catch (const core::DivergentSeries& e) {
    raise_divergent(a, theta, substeps, e);
  }
}

py::object rotate_closed_form_loop(py::handle self, const Args& a, double theta) {
  // h meets its first commutator before it is copied
  require_finite_coefficients(a[0], a.operand(0));
  // None as max_body makes capped() false.
  ObjectOps ops(self, a, py::none(), CopyStyle::Dict);
  return core::rotate_closed_form_loop(ops, a.get(0), theta);
}

void raise_divergent(const Args& a, double theta, py::handle substeps, const core::DivergentSeries& e) {
  char norms[96];
  std::snprintf(norms, sizeof norms, "its last order still adds %.3g in 1-norm, its largest %.3g", e.last,
                e.largest);
  // e.step counts from 0, so a failure in the first sub-step is reported as sub-step 1.
  raise(PyExc_ValueError, a.function_name() + "(): theta = " + str_of(py::float_(theta)) +
                              " is too large a turn for substeps = " + str_of(substeps) +
                              ": the series of sub-step " + std::to_string(e.step + 1) +
                              " does not converge (" + norms + "); use more substeps");
}

}  // namespace karvel::bind
