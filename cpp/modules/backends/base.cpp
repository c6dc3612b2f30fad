// karvel.backends.base: the Backend base class and the FermionOp type.
#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "core/majorana.hpp"

namespace py = pybind11;
using namespace karvel::bind;

PYBIND11_MODULE(base, m) {
  m.doc() = "Backend base class and the FermionOp operator type.";
  // FermionOp is the plain dict type itself: operators travel between modules
  // as ordinary dictionaries {term: coefficient}.
  m.attr("FermionOp") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));

  py::class_<BackendObj> backend(m, "Backend", py::dynamic_attr(),
                                 "Operator-algebra contract shared by every compute backend.");
  def_init(backend, py::init<>());
  backend.attr("name") = py::none();

  // The Majorana columns of an operator: every non-identity monomial of its
  // expansion (the expansion's own 1e-14 / 1e-12 cleanups), mapped to
  // Re c + Im c; a value of magnitude at most 1e-10 is left out. The test is
  // on that collapsed value, as the GPU backend's override makes it.
  def_method(backend, "majorana_real_cols", Signature("majorana_real_cols", {arg("op")}),
             [](py::object, Args& a) -> py::object {
               const karvel::core::OpMap op = op_from_py(a[0], a.operand(0));
               return columns_to_py(guarded([&] { return karvel::core::maj::real_columns(op); }));
             },
             "majorana_real_cols(op) -> dict: every non-identity Majorana monomial of op, as an int bit mask, "
             "mapped to the real part plus the imaginary part of its coefficient; entries of magnitude at most "
             "1e-10 are left out.");
}
