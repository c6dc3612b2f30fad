/*
 * Supplies the dict copies, pruning, sums and adjoint terms used by loops over Python operators.
 * Keys and coefficients stay Python objects throughout, and an error raised by the interpreter
 * leaves as a C++ exception. The copying and pruning functions build new dicts, while accumulate
 * changes the dict it is given.
 */
#include "bind/pyops.hpp"

namespace karvel::bind {

std::pair<py::object, py::object> unpack2(py::handle item) {
  std::pair<py::object, py::object> out;
  unpack2(item, out.first, out.second, NonIterable::IterError);
  return out;
}

py::dict copy_items(py::handle op) {
  py::dict out;
  for_items(op, [&](py::handle t, py::handle c) { out[t] = c; });
  return out;
}

py::dict dict_of(py::handle op) {
  PyObject* d = PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), op.ptr());
  if (!d) throw py::error_already_set();
  return py::reinterpret_steal<py::dict>(d);
}

py::dict prune_mapping(py::handle op, double tol) {
  py::float_ bound(tol);
  py::dict out;
  for_items(op, [&](py::handle t, py::handle c) {
    if (abs_above(c, bound)) out[t] = c;
  });
  return out;
}

void accumulate(py::handle d, py::handle t, py::handle v) {
  PyObject* found = PyDict_GetItemWithError(d.ptr(), t.ptr());  // borrowed
  if (!found && PyErr_Occurred()) throw py::error_already_set();
  // The sum may run interpreter code (a coefficient's __add__): hold the old
  // value meanwhile, whatever that code does to d.
  py::object old = py::reinterpret_borrow<py::object>(found);
  // A missing key starts from 0.0 rather than from v itself, so an int 1 is stored as 1.0.
  py::object sum = old ? py_add(old, v) : py_add(py::float_(0.0), v);
  if (PyDict_SetItem(d.ptr(), t.ptr(), sum.ptr()) < 0) throw py::error_already_set();
}

// The term ((3, 1), (5, 0)) gives ((5, 1), (3, 0)).
py::tuple adjoint_pairs(py::handle term) {
  // the factors last to first
  py::object rev = py::reinterpret_borrow<py::object>(term);
  const bool backwards = PyTuple_CheckExact(term.ptr());
  if (!backwards) rev = checked(PySequence_Tuple(py::module_::import("builtins").attr("reversed")(term).ptr()));
  const Py_ssize_t n = PyTuple_GET_SIZE(rev.ptr());
  const py::int_ one(1);
  py::tuple out(n);
  for (Py_ssize_t k = 0; k < n; ++k) {
    py::object index, action;
    unpack2(PyTuple_GET_ITEM(rev.ptr(), backwards ? n - 1 - k : k), index, action);
    out[size_t(k)] = py::make_tuple(index, py_sub(one, action));
  }
  return out;
}

long long loop_count(const py::int_& n) {
  int overflow = 0;
  long long v = ll_with_overflow(n, overflow);
  // An in-range negative count is returned unchanged, so a caller's loop must treat it as no
  // passes.
  if (overflow > 0) return LLONG_MAX;
  if (overflow < 0) return 0;
  return v;
}

}  // namespace karvel::bind
