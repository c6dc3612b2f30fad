// karvel.methods.base: the Method base class and the Result record.
#include "bind/bind.hpp"
#include "bind/classes.hpp"

namespace py = pybind11;
using namespace karvel::bind;

namespace {

constexpr int kNFields = 6;
// Order matters: the sized_field index below counts from 0 in this array, so 2 picks
// effective_hamiltonian; inserting a name before it means changing that index and kNFields.
const char* const kResultFields[kNFields] = {"method",           "backend", "effective_hamiltonian", "energy",
                                             "reference_energy", "observables"};

struct ResultObj : Fields<kNFields> {};

}  // namespace

PYBIND11_MODULE(base, m) {
  m.doc() = "Method base class and the Result record of one calculation.";

  // dynamic_attr gives instances a __dict__, so attributes not declared here can be set on them
  // from Python.
  py::class_<MethodObj> method(m, "Method", py::dynamic_attr(),
                               "Base of the downfolding methods: subclasses set `name` and define `run`.");
  def_options_init<MethodObj>(method, "Method", "Method(options=None): `options` is the calculation's rem dictionary.");
  // Both accessors look the record up again on each access, and the setter stores any Python
  // object without checking that it is a dictionary.
  method.def_property(
      "options", [](py::object self) { return record_of<MethodObj>(self, "Method").options; },
      [](py::object self, py::object v) { record_of<MethodObj>(self, "Method").options = std::move(v); });
  method.attr("name") = py::none();

  py::class_<ResultObj> result(m, "Result", py::dynamic_attr(), "The record of one calculation.");
  def_record<ResultObj>(result, "Result", kResultFields, kNFields,
                        "Result(method, backend, effective_hamiltonian, energy, reference_energy, observables)");
  // the effective Hamiltonian is shown by its size
  def_fields_eq_repr<ResultObj>(result, "Result", kResultFields, kNFields, /*sized_field=*/2);
  // With __hash__ set to None, hash(result) raises TypeError, so a Result cannot be a set member
  // or dictionary key.
  result.attr("__hash__") = py::none();
}
