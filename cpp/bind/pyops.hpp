// Python-object arithmetic for the loops that must follow the interpreter's
// own semantics (coefficients keep their type until a sum touches them, abs
// and comparisons as the interpreter evaluates them).
#pragma once

#include <climits>
#include <utility>

#include "bind/bind.hpp"

namespace karvel::bind {

inline py::object py_add(py::handle x, py::handle y) { return checked(PyNumber_Add(x.ptr(), y.ptr())); }
inline py::object py_mul(py::handle x, py::handle y) { return checked(PyNumber_Multiply(x.ptr(), y.ptr())); }
inline py::object py_sub(py::handle x, py::handle y) { return checked(PyNumber_Subtract(x.ptr(), y.ptr())); }
inline py::object py_abs(py::handle x) { return checked(PyNumber_Absolute(x.ptr())); }

inline bool compare(py::handle x, py::handle y, int op) {
  int r = PyObject_RichCompareBool(x.ptr(), y.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// abs(c) > tol, as the interpreter evaluates it.
inline bool abs_above(py::handle c, py::handle tol) { return compare(py_abs(c), tol, Py_GT); }

// complex(c)
inline py::object as_complex(py::handle c) {
  return checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), c.ptr()));
}

// `x, y = item`, with the interpreter's messages for a wrong length; a
// non-iterable item raises iter()'s TypeError ("'int' object is not
// iterable"), where bind.hpp's unpack2 raises the unpacking one.
std::pair<py::object, py::object> unpack2(py::handle item);

// for_each_item with iter()'s TypeError for a non-iterable item, the error
// these loops have always raised.
template <class F>
void for_items(py::handle op, F&& f) {
  for_each_item(op, std::forward<F>(f), NonIterable::IterError);
}

// A new dict of op's entries (read through items()), objects unchanged.
py::dict copy_items(py::handle op);

// dict(op), with the interpreter's own errors.
py::dict dict_of(py::handle op);

// A new dict of the entries of op (any mapping) with abs(c) > tol, in order.
py::dict prune_mapping(py::handle op, double tol);

// d[t] = d.get(t, 0.0) + v
void accumulate(py::handle d, py::handle t, py::handle v);

// The adjoint monomial of a term as the interpreter holds it: its (index,
// action) pairs from last to first, each as (index, 1 - action), with no
// normal ordering. An exact tuple is read directly, anything else as
// tuple(reversed(term)); a pair that does not unpack into two values raises
// the unpacking error.
py::tuple adjoint_pairs(py::handle term);

// A loop count from a Python int: counts beyond the machine range stand for
// "more passes than could ever run" (or none, when negative).
long long loop_count(const py::int_& n);

}  // namespace karvel::bind
