// FermionOp <-> core operator conversion.
//
//   Python                                   core
//   ---------------------------------------  ------------------------------
//   {((p, a), (q, b), ...): coefficient}      OpMap of Term -> complex, or
//                                            LadderTerms (ladder strings)
//   coefficient: any number complex() takes
//
// One reader, two rules for the factors of a term:
//
//   rule       term            factor                 index        action
//   ---------  --------------  ---------------------  -----------  --------------------------
//   Kernel     a tuple         a tuple or list of     an int,      an int, 0 or 1
//                              two ints               0..32767
//   Expansion  any iterable    any two-element        int() of a   int() of a number: 1 is a
//              (coefficient    iterable, unpacked     number, 0 ..  creation, any other value
//              read first)     as `p, action = f`     2^25 - 1     an annihilation
//
// The kernel's rule is strict: anything else raises TypeError or ValueError
// naming the term. The expansion reads a term as the Majorana expansion
// specifies (each factor converted as `_gamma_for_mode` converts its
// arguments), with the interpreter's own errors. A coefficient that complex()
// refuses raises its error; a nan or infinite one is a ValueError naming the
// function, the argument (the Operand) and the term. Nothing is changed on
// failure. Result tuples reuse cached (index, action) pair objects.
#pragma once

#include <vector>

#include "bind/bind.hpp"
#include "core/majorana.hpp"
#include "core/opmap.hpp"

namespace karvel::bind {

enum class TermRule { Kernel, Expansion };

// One term by the kernel rule.
core::Term term_from_py(py::handle key);
py::object term_to_py(const core::Term& t);

// The operator of a mapping (a dict fast, any object with items() otherwise),
// by the kernel rule.
core::OpMap op_from_py(py::handle mapping, const Operand& where);

// The operator of a mapping, remembering the mapping's own key and value
// objects by position, so that results can hand them back unchanged.
struct PyOperator {
  core::OpMap op;
  std::vector<py::object> keys;
  std::vector<py::object> values;
};
PyOperator op_from_py_keep(py::handle mapping, const Operand& where);

// A new plain dict. With `origin`, entries that came from it keep its key
// objects, and entries no sum has touched keep its coefficient objects.
py::dict op_to_py(const core::OpMap& op, const PyOperator* origin = nullptr);

// The ladder strings of a mapping by `rule`, in order; with `keys` and
// `values`, the mapping's own key and value objects too, by position.
core::maj::LadderTerms ladder_terms_from_py(py::handle mapping, TermRule rule, const Operand& where,
                                            std::vector<py::object>* keys = nullptr,
                                            std::vector<py::object>* values = nullptr);

// The number of factors and the highest spin-orbital index of a term as the
// interpreter holds it, without the kernel's limits: false unless it is a
// tuple of (index, action) pairs whose indices are non-negative integers (an
// index beyond the machine range reads as LLONG_MAX). The empty term has
// highest index -1.
bool term_extent(py::handle key, size_t& n_factors, long long& highest);

// For the routes that keep the interpreter's objects:
// complex(value) for the coefficient of `term`, refused when not finite.
py::object coefficient_object(py::handle value, py::handle term, const Operand& where);
// Refuses a mapping (a dict directly, anything else through items()) that
// holds a non-finite coefficient; nothing else is tested or converted, and a
// value that complex() cannot read is left for the caller's route to report.
void require_finite_coefficients(py::handle mapping, const Operand& where);

}  // namespace karvel::bind
