// karvel.methods._registry: the method object for a `method` keyword value.
//
// Method modules are imported when asked for, not when the package loads, so
// that `import karvel.methods` stays light and a method that is not built in
// this release fails only when it is selected.
#include "bind/bind.hpp"

#include <string>

namespace py = pybind11;
using namespace karvel::bind;

namespace {

std::string g_package;  // the methods package ("karvel.methods")

struct Entry {
  const char* name;
  const char* module;
  const char* cls;
};

const Entry kMethods[] = {
    {"dalmo", "dalmo", "DALMO"},
    {"fenwa", "fenwa", "FENWA"},
    {"gristo", "gristo", "GRISTO"},
    {"vethra", "vethra", "Vethra"},
};

// True when the exception is the import of exactly `dotted` failing because
// that module does not exist (a broken method module is not hidden).
bool module_missing(py::error_already_set& e, const std::string& dotted) {
  if (!e.matches(PyExc_ModuleNotFoundError)) return false;
  py::object missing = py::getattr(e.value(), "name", py::none());
  if (missing.is_none()) return false;
  std::string m = py::str(missing).cast<std::string>();
  return m == dotted || dotted.rfind(m + ".", 0) == 0;
}

}  // namespace

PYBIND11_MODULE(_registry, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Method registry: the downfolding method object for a method keyword value.";
  g_package = package_of(m, 1, "karvel.methods");

  def(
      m, "get_method", Signature("get_method", {arg("name"), arg("rem")}),
      [](Args& a) -> py::object {
        py::handle name = a[0];
        const bool is_str = PyUnicode_Check(name.ptr());
        for (const Entry& e : kMethods) {
          if (!is_str || PyUnicode_CompareWithASCIIString(name.ptr(), e.name) != 0) continue;
          const std::string dotted = g_package + "." + e.module;
          const std::string not_built = std::string("method '") + e.name + "' is not available in this build of karvel";
          py::module_ mod;
          try {
            mod = py::module_::import(dotted.c_str());
          } catch (py::error_already_set& err) {
            if (!module_missing(err, dotted)) throw;
            raise(PyExc_NotImplementedError, not_built);
          }
          // A module that is still a placeholder holds no method class yet.
          if (!py::hasattr(mod, e.cls)) raise(PyExc_NotImplementedError, not_built);
          py::object method = mod.attr(e.cls)();
          method.attr("options") = a[1];
          return method;
        }
        if (is_str && PyUnicode_CompareWithASCIIString(name.ptr(), "pqe") == 0)
          raise(PyExc_NotImplementedError, "method 'pqe' is not implemented in karvel");
        raise(PyExc_ValueError, "unknown method " + py::repr(name).cast<std::string>() +
                                    "; choose from 'dalmo', 'fenwa', 'gristo', 'vethra'");
      },
      "get_method(name, rem)\n\nA new instance of the method class for a method keyword value, with rem as its "
      "options.");
}
