/*
 * Turns a Python argument into a contiguous float64 array and refuses it in a fixed order: element
 * kind first, then shape, then finiteness. The first two are judged on the result of asarray, so
 * the float64 conversion meets only data it can convert. The refusals share one prefix with the
 * function and argument names.
 */
#include "bind/arrays.hpp"

#include <cmath>
#include <string>

namespace karvel::bind {

namespace {

// Written like a Python tuple, a negative length as any: {-1, 3} gives (any, 3) and {5} gives
// (5,).
std::string shape_text(const std::vector<long long>& dims) {
  std::string s = "(";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += dims[i] < 0 ? std::string("any") : std::to_string(dims[i]);
  }
  return s + (dims.size() == 1 ? ",)" : ")");
}

}  // namespace

RealArray real_array(py::handle o, const Operand& where, const std::vector<long long>& shape, bool finite) {
  const std::string name = std::string(where.function) + "() argument '" + where.argument + "'";
  py::module_ np = py::module_::import("numpy");
  // np.asarray, not pybind11's converting cast: that one clears the error of
  // a failed conversion, leaving nothing to raise.
  py::array arr = np.attr("asarray")(o);
  const char kind = arr.dtype().kind();
  if (kind == 'c') {
    // A nan imaginary part counts as nonzero, so it is refused even when `finite` is false.
    if (py::cast<bool>(np.attr("any")(arr.attr("imag"))))
      raise(PyExc_ValueError, name + " must be real; it has a nonzero imaginary part");
    arr = arr.attr("real");
  } else if (kind != 'f' && kind != 'i' && kind != 'u' && kind != 'b') {
    raise(PyExc_TypeError, name + " must be an array of real numbers, not of dtype " + str_of(arr.dtype()));
  }
  if (!shape.empty()) {
    // The rank is compared first, so arr.shape(i) is asked only for axes that exist.
    bool fits = arr.ndim() == py::ssize_t(shape.size());
    for (size_t i = 0; fits && i < shape.size(); ++i) fits = shape[i] < 0 || arr.shape(i) == shape[i];
    if (!fits) {
      std::vector<long long> got(arr.shape(), arr.shape() + arr.ndim());
      raise(PyExc_ValueError, name + " must have shape " + shape_text(shape) + ", not " + shape_text(got));
    }
  }
  // already of the right kind: no conversion here can fail
  RealArray out = np.attr("ascontiguousarray")(arr, py::arg("dtype") = "float64").cast<RealArray>();
  const double* v = out.data();
  for (py::ssize_t i = 0, n = finite ? out.size() : 0; i < n; ++i)
    if (!std::isfinite(v[i])) raise(PyExc_ValueError, name + " holds a value that is not finite: " + str_of(py::float_(v[i])));
  return out;
}

}  // namespace karvel::bind
