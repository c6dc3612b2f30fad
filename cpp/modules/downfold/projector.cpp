// karvel.downfold.projector: the one backend-independent entry from a
// transformed full-space operator to the effective active-space Hamiltonian.
//
// With the majorana module's own three functions in place, the expansion is
// given only the terms whose core and virtual spin-orbitals each carry an
// even number of operators (core::maj::projectable_terms): the others expand
// into monomials that the projection drops, so the result is the same
// dictionary, in the same order, at a small part of the cost (a transformed
// Hamiltonian is mostly such terms).
#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/projection.hpp"
#include "core/majorana.hpp"

namespace py = pybind11;
using namespace karvel::bind;
namespace maj = karvel::core::maj;

namespace {

PyObject* g_module = nullptr;  // this module, alive as long as its functions

// The majorana module and its passes as imported at load.
ProjectionPasses g_passes;

bool shipped_passes(py::handle majorana) { return majorana.ptr() == g_passes.module() && g_passes.in_place(); }

// The projection of the terms through the core, or a null object when the
// problem's attributes are not as `downfold` takes them without error (the
// three passes then run as usual and raise what they raise).
py::object projected(const maj::LadderTerms& terms, py::handle problem, py::handle majorana) {
  long long n_core, n_act;
  py::object occupied;
  try {
    py::object core_count = problem.attr("n_core");
    py::object act_count = problem.attr("n_act");
    occupied = problem.attr("occupied");
    if (!PySet_CheckExact(occupied.ptr())) return py::object();
    n_core = saturated_count(to_int(core_count, "downfold", "n_core"));
    n_act = saturated_count(to_int(act_count, "downfold", "n_act"));
  } catch (py::error_already_set&) {
    return py::object();
  }
  if (n_core < 0 || n_act < 0) return py::object();  // refused by downfold
  std::optional<maj::MajMap> active;
  try {
    active = active_majorana(terms, n_core, n_act, occupied);
  } catch (const maj::TooLarge& e) {
    raise(PyExc_MemoryError, e.what());  // as guarded() reports it
  }
  if (!active) return py::object();  // the expansion refuses such a term
  return majorana.attr("majorana_to_fermion")(majmap_to_py(*active), problem.attr("n_act"));
}

}  // namespace

PYBIND11_MODULE(projector, m) {
  m.doc() = "Projection of a full-space FermionOp onto the active space, with the core held occupied and the "
            "virtual orbitals empty.";
  g_module = m.ptr();
  m.attr("FermionOp") = py::module_::import("karvel.backends.base").attr("FermionOp");
  g_passes.capture();
  m.attr("majorana") = py::handle(g_passes.module());

  def(m, "downfold_to_active", Signature("downfold_to_active", {arg("hamiltonian"), arg("problem")}),
      [](Args& a) -> py::object {
        // Looked up at every call, so a replaced module or function is used.
        py::object majorana = py::reinterpret_borrow<py::module_>(g_module).attr("majorana");
        py::handle problem = a[1];
        if (PyDict_CheckExact(a[0].ptr()) && shipped_passes(majorana)) {
          // the conversion of expand_to_majorana, with its errors
          maj::LadderTerms terms = ladder_terms_from_py(a[0], TermRule::Expansion, Operand{"expand_to_majorana", "fermion_op"});
          py::object eff = projected(terms, problem, majorana);
          if (eff) return eff;
        }
        py::object maj = majorana.attr("expand_to_majorana")(a[0]);
        py::object n_core = problem.attr("n_core");
        py::object n_act = problem.attr("n_act");
        py::object occupied = problem.attr("occupied");
        py::object active_maj = majorana.attr("downfold")(maj, n_core, n_act, occupied);
        return majorana.attr("majorana_to_fermion")(active_maj, problem.attr("n_act"));
      },
      "downfold_to_active(hamiltonian: FermionOp, problem) -> FermionOp: the effective Hamiltonian on the "
      "2*n_act active spin-orbitals, numbered from 0, with every core spin-orbital held occupied and every "
      "virtual one empty, as problem.occupied says.");
}
