// FermionOp <-> core operator conversion.
//
//   Python                                   core
//   ---------------------------------------  ------------------------------
//   {((p, a), (q, b), ...): coefficient}      OpMap of Term -> complex
//   term: tuple of (index, action) pairs      index 0..32767, action 0 or 1
//   coefficient: any number complex() takes
//
// Bad terms (not a tuple of pairs, a negative or too large index, an action
// other than 0 and 1) raise ValueError or TypeError naming the term; a
// coefficient that complex() refuses raises its error. Nothing is changed on
// failure. Result tuples reuse cached (index, action) pair objects.
#pragma once

#include <vector>

#include "bind/bind.hpp"
#include "core/opmap.hpp"

namespace karvel::bind {

core::Term term_from_py(py::handle key);
py::object term_to_py(const core::Term& t);

// The operator of a mapping (a dict fast, any object with items() otherwise).
core::OpMap op_from_py(py::handle mapping);

// The operator of a mapping, remembering the mapping's own key and value
// objects by position, so that results can hand them back unchanged.
struct PyOperator {
  core::OpMap op;
  std::vector<py::object> keys;
  std::vector<py::object> values;
};
PyOperator op_from_py_keep(py::handle mapping);

// A new plain dict. With `origin`, entries that came from it keep its key
// objects, and entries no sum has touched keep its coefficient objects.
py::dict op_to_py(const core::OpMap& op, const PyOperator* origin = nullptr);

}  // namespace karvel::bind
