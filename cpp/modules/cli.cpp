// karvel._cli: the command-line front end.
#include "bind/bind.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_cli, m) {
  m.doc() = "Command-line front end of karvel.";
  m.def("main", [](py::object argv) -> int { return 0; }, py::arg("argv") = py::none());
}
