// The projection of `downfold_to_active` on an operator held in the core.
//
// The projector runs three passes of the majorana module on dicts (expansion,
// projection, back-conversion). A caller that knows those passes are the
// module's own may run them here on its core operator instead: no dict is
// made or read between them, the same values come out in the same order, and
// terms whose core or virtual spin-orbitals carry an odd number of operators
// are not expanded at all (core::maj::projectable_terms: every monomial they
// give has a lone external mode, which the projection drops).
#pragma once

#include <optional>

#include "bind/bind.hpp"
#include "core/majorana.hpp"
#include "core/opmap.hpp"

namespace karvel::bind {

// The majorana module and the three passes of it that downfold_to_active
// runs (expand_to_majorana, downfold, majorana_to_fermion), as imported at
// load: while the module still holds these, the passes are its own, and a
// caller may run them in the core (project_active) instead.
class ProjectionPasses {
 public:
  // Imports the module and takes its passes (references held for the process).
  void capture();
  PyObject* module() const { return majorana_; }
  // True while each pass is still the module's attribute of its name.
  bool in_place() const;

 private:
  PyObject* majorana_ = nullptr;
  PyObject* passes_[3] = {};
};

// The expansion and projection passes on ladder strings: the Majorana
// operator on the active modes of `terms` for the orbital counts and the
// occupied set (read as `downfold` reads its `occupied`, with its errors),
// or nothing when a term is wider than the expansion takes. The core runs
// with the interpreter lock released; core::maj::TooLarge leaves as thrown.
std::optional<core::maj::MajMap> active_majorana(const core::maj::LadderTerms& terms, long long n_core,
                                                 long long n_act, py::handle occupied);

// The effective Hamiltonian of `op` for `problem`, or nothing when the
// problem's attributes are not as the passes take them without error, or a
// term is beyond what the expansion takes (the caller then calls the
// projector, which raises what it raises).
std::optional<core::OpMap> project_active(const core::OpMap& op, py::handle problem);

}  // namespace karvel::bind
