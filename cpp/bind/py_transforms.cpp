#include "bind/py_transforms.hpp"

#include <algorithm>
#include <climits>

namespace karvel::bind {

namespace {

py::dict copy_of(py::handle op, CopyStyle copy) { return copy == CopyStyle::Items ? copy_items(op) : dict_of(op); }

}  // namespace

std::optional<long long> body_cap(py::handle max_body) {
  if (max_body.is_none()) return std::nullopt;
  int overflow = 0;
  const long long cap = ll_with_overflow(max_body, overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX / 4 : -1;
  return std::clamp(cap, -1LL, LLONG_MAX / 4);
}

py::object truncate_body_objects(py::handle op, py::handle max_body) {
  const std::optional<long long> cap = body_cap(max_body);
  if (!cap) return py::reinterpret_borrow<py::object>(op);
  py::dict out;
  for_items(op, [&](py::handle t, py::handle c) {
    const long long len = static_cast<long long>(py::len(t));
    if (*cap >= 0 && len <= 2 * *cap) out[t] = c;
  });
  return out;
}

py::object inverse_factorial(long long n) {
  // kept for the life of the process (never released at interpreter exit)
  static PyObject* factorial = py::object(py::module_::import("math").attr("factorial")).release().ptr();
  py::object f = py::reinterpret_borrow<py::object>(factorial)(n);
  return checked(PyNumber_TrueDivide(py::float_(1.0).ptr(), f.ptr()));
}

py::object similarity_transform_loop(py::handle self, py::handle h, py::handle generator, const py::int_& n_comm,
                                     py::object max_body, CopyStyle copy) {
  const long long passes = loop_count(n_comm);
  py::dict hbar = copy_of(h, copy);
  py::object cur = checked(PyDict_Copy(hbar.ptr()));  // a second copy of h, read once
  for (long long n = 1; n <= passes; ++n) {
    cur = self.attr("_truncate_body")(self.attr("commutator")(cur, generator), max_body);
    py::object weight = inverse_factorial(n);
    for_items(cur, [&](py::handle t, py::handle c) { accumulate(hbar, t, py_mul(weight, c)); });
  }
  return self.attr("_truncate_body")(prune_mapping(hbar, 1e-12), max_body);
}

py::object rotate_substepped_loop(py::handle self, py::handle h, py::handle generator, double theta,
                                  const py::int_& substeps, py::object max_body, CopyStyle copy) {
  const double eps = checked(PyNumber_TrueDivide(py::float_(theta).ptr(), substeps.ptr())).cast<double>();
  const long long steps = loop_count(substeps);
  py::dict hbar = copy_of(h, copy);
  py::float_ stop(1e-14);
  for (long long step = 0; step < steps; ++step) {
    py::object cur = checked(PyDict_Copy(hbar.ptr()));
    double p = 1.0;
    for (int n = 1; n <= 23; ++n) {
      cur = self.attr("commutator")(cur, generator);
      if (!max_body.is_none()) cur = self.attr("_truncate_body")(cur, max_body);
      if (!truthy(cur)) break;
      p *= eps / n;
      py::float_ weight(p);
      py::object s = py::float_(0.0);
      for_items(cur, [&](py::handle t, py::handle c) {
        py::object v = py_mul(weight, c);
        accumulate(hbar, t, v);
        s = py_add(s, py_abs(v));
      });
      if (compare(s, stop, Py_LT)) break;
    }
    hbar = prune_mapping(hbar, 1e-13);
  }
  return self.attr("_truncate_body")(hbar, max_body);
}

}  // namespace karvel::bind
