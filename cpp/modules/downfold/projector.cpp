// karvel.downfold.projector: the one backend-independent entry from a
// transformed full-space operator to the effective active-space Hamiltonian.
#include "bind/bind.hpp"

namespace py = pybind11;
using namespace karvel::bind;

namespace {

PyObject* g_module = nullptr;  // this module, alive as long as its functions

}  // namespace

PYBIND11_MODULE(projector, m) {
  m.doc() = "Projection of a full-space FermionOp onto the active space, with the core held occupied and the "
            "virtual orbitals empty.";
  g_module = m.ptr();
  m.attr("FermionOp") = py::module_::import("karvel.backends.base").attr("FermionOp");
  m.attr("majorana") = py::module_::import("karvel.downfold.majorana");

  def(m, "downfold_to_active", Signature("downfold_to_active", {arg("hamiltonian"), arg("problem")}),
      [](Args& a) -> py::object {
        // Looked up at every call, so a replaced module or function is used.
        py::object majorana = py::reinterpret_borrow<py::module_>(g_module).attr("majorana");
        py::object maj = majorana.attr("expand_to_majorana")(a[0]);
        py::handle problem = a[1];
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
