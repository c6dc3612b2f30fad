// karvel.backends.base: the Backend base class and the FermionOp type.
#include <cmath>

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
  backend.def(py::init<>());
  backend.attr("name") = py::none();

  // The Majorana columns of an operator: every non-identity monomial of its
  // expansion (the expansion's own 1e-14 / 1e-12 cleanups), mapped to
  // Re c + Im c; a value of magnitude at most 1e-10 is left out. The test is
  // on that collapsed value, as the GPU backend's override makes it.
  def_method(backend, "majorana_real_cols", Signature("majorana_real_cols", {arg("op")}),
             [](py::object, Args& a) -> py::object {
               namespace maj = karvel::core::maj;
               maj::LadderTerms terms = maj::ladder_terms(op_from_py(a[0]));
               maj::MajMap cols = guarded([&] { return maj::expand(terms); });
               py::dict out = presized_dict(cols.size());
               for (size_t i = 0; i < cols.size(); ++i) {
                 const maj::Limb* m = cols.mask(i);
                 if (maj::significant_limbs(m, cols.width()) == 1 && m[0] == 0) continue;  // identity
                 const double r = cols.coeff(i).real() + cols.coeff(i).imag();
                 if (!(std::abs(r) > 1e-10)) continue;
                 py::object key = mask_to_py(m, cols.width());
                 py::object value = py::float_(r);
                 if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
               }
               return out;
             },
             "majorana_real_cols(op) -> dict: every non-identity Majorana monomial of op, as an int bit mask, "
             "mapped to the real part plus the imaginary part of its coefficient; entries of magnitude at most "
             "1e-10 are left out.");
}
