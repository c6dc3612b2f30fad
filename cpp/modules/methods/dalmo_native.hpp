// The greedy steps of dalmo on a plain Tamsel, with the operator kept in the
// core from the first step to the last.
//
//   step            what the backend's calls would do, here
//   --------------  ----------------------------------------------------------
//   gradients       one pass over H, indexed once by the net index charge of
//                   its terms: each member reads only the terms that can link
//                   the reference to its double (the CPU backend's values,
//                   bit for bit), members in parallel
//   optimal angle   the CPU backend's line search in the span the member
//                   reaches from the reference (its reference fallback when
//                   that does not fit)
//   rotation        the closed form about the member's canonical form when
//                   that passes the cubic test (every doubles generator
//                   does), else the backend's sub-stepped series on the
//                   member as given
//   truncations     this module's own per-term and budget truncations on the
//                   core operator, when they are the module's own functions
//                   and their argument is a float
//   projection      the projector's passes on the core operator
//                   (bind/projection.hpp), when they are the majorana
//                   module's own
//   outside code    BLISS, the expectation-value truncation, a projection
//                   replaced from outside and the exact solve receive a dict
//                   of H (or of its projection); what they return becomes H
//                   again
//
// The pool members' two entries stand out of canonical order, so the
// backend's rotate_single takes the sub-stepped series for them: 16 sub-steps
// of up to 23 commutators each. The closed form about the same generator in
// canonical order is the same rotation, exact where the series stops at its
// 1e-14 test and cleans at 1e-13, in four commutators. The two differ in the
// last bits, which the selection's tie rule (dalmo.cpp) keeps from deciding
// between members whose gradients are equal in exact arithmetic.
#pragma once

#include <optional>
#include <vector>

#include "bind/method_toolkit.hpp"
#include "core/opmap.hpp"

namespace karvel::bind {

class DalmoNativeSteps {
 public:
  // The steps for H (a dict) and the pool, or nothing when `backend` is not a
  // plain Tamsel or `occupied` and `n_orb` are not as its native routes read
  // them (then the backend's own calls run the steps).
  static std::optional<DalmoNativeSteps> make(py::handle backend, py::handle H, py::handle occupied,
                                              py::handle n_orb, const std::vector<py::object>& members);

  // |gradient| of every member, as the backend's calls give them.
  std::vector<double> gradients();
  py::object optimal_theta(size_t j);
  // By the closed form where the member allows it, else by the backend's series.
  void rotate(size_t j, py::handle theta);
  // H as outside code receives it, and H replaced by what such code returned.
  py::object current() { return H_.dict(); }
  const core::OpMap& op() const { return H_.op(); }
  // (read as the backend's next call, a gradient, reads it)
  void replace(py::handle op) { H_.set_from_py(op, {"gradient", "h"}); }
  // `fn`(H, eps) and `fn`(H, budget), natively when `fn` is `own` and the
  // value a float.
  void l1_truncate(py::handle fn, py::handle own, py::handle eps);
  void budget_truncate(py::handle fn, py::handle own, py::handle budget);

  size_t peak_terms() const { return peak_; }

 private:
  DalmoNativeSteps() = default;

  py::object backend_, occupied_, n_orb_obj_;
  std::vector<py::object> member_objs_;
  CoreOperator H_;
  std::vector<core::OpMap> members_;
  std::vector<std::optional<core::OpMap>> closed_form_;  // canonical members that pass the cubic test
  std::vector<int> occupied_sorted_;
  std::vector<long long> occupied_list_;
  bool reference_fits_ = false;
  long long n_spin_ = 0;
  size_t peak_ = 0;
};

}  // namespace karvel::bind
