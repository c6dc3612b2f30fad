// karvel.backends.registry: the backend for a `backend` keyword value.
//
// Backend modules are imported when asked for, so that loading the registry
// loads no backend. A backend whose engine is missing (no native kernel, no
// GPU) gives way to the reference backend silently: the name of the object
// handed out is what the run reports.
#include "bind/bind.hpp"

#include <string>

namespace py = pybind11;
using namespace karvel::bind;

namespace {

std::string g_package;  // this module's package ("karvel.backends")

py::object backend_class(const char* leaf, const char* cls) {
  return py::module_::import((g_package + "." + leaf).c_str()).attr(cls);
}

py::object reference_backend() { return backend_class("lirvane", "Lirvane")(); }

bool answers_available(py::handle backend) { return truthy(backend.attr("available")()); }

bool is(py::handle name, const char* value) {
  return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), value) == 0;
}

}  // namespace

PYBIND11_MODULE(registry, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Backend registry: the compute backend for a backend keyword value.";
  g_package = package_of(m, 1, "karvel.backends");

  def(
      m, "get_backend", Signature("get_backend", {arg("name")}),
      [](Args& a) -> py::object {
        py::handle name = a[0];
        if (is(name, "openfermion")) return reference_backend();
        if (is(name, "cpu")) {
          py::object backend = backend_class("tamsel", "Tamsel")();
          return answers_available(backend) ? backend : reference_backend();
        }
        if (is(name, "gpu")) {
          py::object cls;
          try {
            cls = backend_class("brevik", "Brevik");
          } catch (py::error_already_set& e) {
            // The GPU backend may not be built at all: that is "unavailable".
            if (!e.matches(PyExc_ImportError)) throw;
            return reference_backend();
          }
          py::object backend = cls();
          return answers_available(backend) ? backend : reference_backend();
        }
        raise(PyExc_ValueError, "unknown backend " + py::repr(name).cast<std::string>() +
                                    "; choose from 'openfermion', 'cpu', 'gpu'");
      },
      "get_backend(name)\n\nThe backend object for a backend keyword value (\"openfermion\", \"cpu\" or \"gpu\"); "
      "\"cpu\" and \"gpu\" fall back to the reference backend when their engine is unavailable.");
}
