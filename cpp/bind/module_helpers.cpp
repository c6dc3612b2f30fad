/*
 * Turns Python values into UTF-8 text, tests an attribute for identity and raises import errors,
 * for use by several extension modules.
 */
#include "bind/module_helpers.hpp"

namespace karvel::bind {

std::string text_of(py::handle o) {
  return py::str(o).attr("encode")("utf-8", "backslashreplace").cast<std::string>();
}

std::string formatted(py::handle value, const char* spec) {
  return text_of(checked(PyObject_Format(value.ptr(), py::str(spec).ptr())));
}

bool attribute_is(py::handle o, const char* name, PyObject* expected) {
  PyObject* v = PyObject_GetAttrString(o.ptr(), name);
  if (!v) {
    PyErr_Clear();
    return false;
  }
  // Compares addresses, not values: an equal but distinct object gives false.
  const bool same = v == expected;
  Py_DECREF(v);
  return same;
}

void raise_cannot_import(const char* name, const std::string& module) {
  raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
}

}  // namespace karvel::bind
