// NumPy arrays at the boundary: what a function that reads an array of real
// numbers accepts, checked before any of it is read.
#pragma once

#include <pybind11/numpy.h>

#include <vector>

#include "bind/bind.hpp"

namespace karvel::bind {

using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The argument as a C-contiguous float64 array, with every refusal naming the
// function and argument: TypeError for what holds no real numbers (objects,
// text, None), ValueError for a complex array with a nonzero imaginary part,
// a shape other than `shape` (a -1 entry takes any length; an empty `shape`
// takes any shape), or, when `finite`, a value that is not finite. NumPy's
// own conversion gives the array (its error for a ragged list stands).
RealArray real_array(py::handle o, const Operand& where, const std::vector<long long>& shape = {}, bool finite = true);

}  // namespace karvel::bind
