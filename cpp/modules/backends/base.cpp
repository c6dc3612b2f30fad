// karvel.backends.base: the Backend base class and the FermionOp type.
#include "bind/bind.hpp"
#include "bind/classes.hpp"

namespace py = pybind11;
using namespace karvel::bind;

PYBIND11_MODULE(base, m) {
  m.doc() = "Backend base class and the FermionOp operator type.";
  // FermionOp is the plain dict type itself: operators travel between modules
  // as ordinary dictionaries {term: coefficient}.
  m.attr("FermionOp") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));

  py::class_<BackendObj> backend(m, "Backend", py::dynamic_attr(),
                                 "Operator-algebra contract shared by every compute backend.");
  backend.def(py::init<>());
  backend.attr("name") = py::none();
}
