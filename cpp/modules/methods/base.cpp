// karvel.methods.base: the Method base class and the Result record.
#include "bind/bind.hpp"
#include "bind/classes.hpp"

namespace py = pybind11;
using namespace karvel::bind;

namespace {

constexpr int kNFields = 6;
const char* const kResultFields[kNFields] = {"method",           "backend", "effective_hamiltonian", "energy",
                                             "reference_energy", "observables"};

struct ResultObj {
  py::object f[kNFields];
};

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "Method base class and the Result record of one calculation.";

  py::class_<MethodObj> method(m, "Method", py::dynamic_attr(),
                               "Base of the downfolding methods: subclasses set `name` and define `run`.");
  static Signature method_sig("Method", {arg("options", py::none())});
  method.def(py::init([](py::args a, py::kwargs k) {
               Args bound = method_sig.bind(a, k);
               MethodObj obj;
               obj.options = bound.is_none(0) ? py::object(py::dict()) : bound.get(0);
               return obj;
             }),
             "Method(options=None): `options` is the calculation's rem dictionary.");
  method.def_property(
      "options", [](py::object self) { return record_of<MethodObj>(self, "Method").options; },
      [](py::object self, py::object v) { record_of<MethodObj>(self, "Method").options = std::move(v); });
  method.attr("name") = py::none();

  py::class_<ResultObj> result(m, "Result", py::dynamic_attr(), "The record of one calculation.");
  std::vector<Param> params;
  for (const char* f : kResultFields) params.push_back(arg(f));
  static Signature result_sig("Result", params);
  def_fields_init<ResultObj>(result, result_sig, kNFields,
                             "Result(method, backend, effective_hamiltonian, energy, reference_energy, observables)");
  def_fields<ResultObj>(result, "Result", kResultFields, kNFields);
  result.def("__repr__", [](py::object self) {
    const ResultObj& r = record_of<ResultObj>(self, "Result");
    std::string out = "Result(";
    for (int i = 0; i < kNFields; ++i) {
      if (i) out += ", ";
      out += kResultFields[i];
      out += "=";
      if (i == 2 && PyDict_Check(r.f[i].ptr()))
        out += "<" + std::to_string(py::len(r.f[i])) + " terms>";
      else
        out += py::repr(r.f[i]).cast<std::string>();
    }
    return out + ")";
  });
  result.def("__eq__", [](py::object self, py::object other) -> py::object {
    if (!py::isinstance(other, py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const auto& a = record_of<ResultObj>(self, "Result");
    const auto& b = record_of<ResultObj>(other, "Result");
    for (int i = 0; i < kNFields; ++i)
      if (!a.f[i].equal(b.f[i])) return py::bool_(false);
    return py::bool_(true);
  });
  result.attr("__hash__") = py::none();
}
