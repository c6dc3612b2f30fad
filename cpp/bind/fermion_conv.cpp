#include "bind/fermion_conv.hpp"

namespace karvel::bind {

namespace {

// (index, action) pair objects by packed operator value, created on first use
// and kept for the life of the process.
PyObject* pair_object(core::LadderOp o) {
  static std::vector<PyObject*> cache(size_t(core::kMaxIndex + 1) * 2, nullptr);
  PyObject*& slot = cache[o];
  if (!slot) {
    slot = Py_BuildValue("(ii)", core::op_index(o), core::op_creates(o) ? 1 : 0);
    if (!slot) throw py::error_already_set();
  }
  return slot;
}

[[noreturn]] void bad_term(py::handle key, const std::string& why, PyObject* type = PyExc_ValueError) {
  std::string r;
  try {
    r = py::repr(key).cast<std::string>();
  } catch (...) {
    r = "<term>";
  }
  raise(type, "invalid term " + r + ": " + why);
}

long small_int(PyObject* o, py::handle key, const char* what) {
  if (!PyLong_Check(o)) bad_term(key, std::string(what) + " must be an int, not " + Py_TYPE(o)->tp_name, PyExc_TypeError);
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(o, &overflow);
  if (overflow) bad_term(key, std::string(what) + " out of range");
  return v;
}

}  // namespace

core::Term term_from_py(py::handle key) {
  PyObject* k = key.ptr();
  if (!PyTuple_Check(k)) bad_term(key, std::string("a term must be a tuple, not ") + Py_TYPE(k)->tp_name, PyExc_TypeError);
  const Py_ssize_t n = PyTuple_GET_SIZE(k);
  core::LadderOp small[core::Term::kInline];
  std::vector<core::LadderOp> big;
  core::LadderOp* ops = small;
  if (n > Py_ssize_t(core::Term::kInline)) {
    big.resize(n);
    ops = big.data();
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* f = PyTuple_GET_ITEM(k, i);
    PyObject *pi, *pa;
    if (PyTuple_Check(f) && PyTuple_GET_SIZE(f) == 2) {
      pi = PyTuple_GET_ITEM(f, 0);
      pa = PyTuple_GET_ITEM(f, 1);
    } else if (PyList_Check(f) && PyList_GET_SIZE(f) == 2) {
      pi = PyList_GET_ITEM(f, 0);
      pa = PyList_GET_ITEM(f, 1);
    } else {
      bad_term(key, "every factor must be an (index, action) pair", PyExc_TypeError);
    }
    long idx = small_int(pi, key, "an index");
    long act = small_int(pa, key, "an action");
    if (idx < 0) bad_term(key, "negative spin-orbital index " + std::to_string(idx));
    if (idx > core::kMaxIndex)
      bad_term(key, "spin-orbital index " + std::to_string(idx) + " above " + std::to_string(core::kMaxIndex));
    if (act != 0 && act != 1) bad_term(key, "action must be 0 or 1, not " + std::to_string(act));
    ops[i] = core::make_op(int(idx), int(act));
  }
  return core::Term(ops, uint32_t(n));
}

py::object term_to_py(const core::Term& t) {
  const uint32_t n = t.size();
  PyObject* tup = PyTuple_New(n);
  if (!tup) throw py::error_already_set();
  const core::LadderOp* p = t.data();
  for (uint32_t i = 0; i < n; ++i) {
    PyObject* pair = pair_object(p[i]);
    Py_INCREF(pair);
    PyTuple_SET_ITEM(tup, i, pair);
  }
  return py::reinterpret_steal<py::object>(tup);
}

namespace {

// Visits every (key, value) of the mapping, in order. The visitor may run
// interpreter code (a coefficient's __complex__) that changes or empties the
// dict, so each pair is held for the length of its visit.
template <class Visit>
void for_each_item(py::handle mapping, Visit&& visit) {
  PyObject* m = mapping.ptr();
  if (PyDict_Check(m)) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(m, &pos, &k, &v)) {
      py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
      visit(key, value);
    }
  } else {
    for (py::handle item : mapping.attr("items")()) {
      py::object key, value;
      unpack2(item, key, value);
      visit(key, value);
    }
  }
}

size_t size_hint(py::handle mapping) {
  Py_ssize_t n = PyObject_Length(mapping.ptr());
  if (n < 0) {
    PyErr_Clear();
    return 0;
  }
  return size_t(n);
}

}  // namespace

core::OpMap op_from_py(py::handle mapping) {
  core::OpMap op(size_hint(mapping));
  for_each_item(mapping, [&](py::handle k, py::handle v) {
    core::Term t = term_from_py(k);
    core::cplx c = to_complex(v);
    // A dict has unique keys, but two keys may still pack to one term
    // ((0, True) and (0, 1)); a dict lookup would treat them as one as well.
    op.set(t, c);
  });
  return op;
}

PyOperator op_from_py_keep(py::handle mapping) {
  PyOperator out;
  const size_t n = size_hint(mapping);
  out.op.reserve(n);
  out.keys.reserve(n);
  out.values.reserve(n);
  for_each_item(mapping, [&](py::handle k, py::handle v) {
    core::Term t = term_from_py(k);
    core::cplx c = to_complex(v);
    bool ins;
    size_t p = out.op.locate(t, ins);
    auto& e = out.op.entries()[p];
    e.coeff = c;
    if (ins) {
      out.keys.push_back(py::reinterpret_borrow<py::object>(k));
      out.values.push_back(py::reinterpret_borrow<py::object>(v));
    } else {
      out.values[p] = py::reinterpret_borrow<py::object>(v);
    }
  });
  return out;
}

py::dict op_to_py(const core::OpMap& op, const PyOperator* origin) {
  py::dict d;
  for (const auto& e : op) {
    py::object key, value;
    if (origin && e.origin >= 0) {
      key = origin->keys[e.origin];
      value = e.touched ? make_complex(e.coeff) : origin->values[e.origin];
    } else {
      key = term_to_py(e.term);
      value = make_complex(e.coeff);
    }
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
  return d;
}

}  // namespace karvel::bind
