// C++ handles of the classes that are bound in one module and subclassed in
// others.
//
//   class      bound in                   subclassed in
//   ---------  -------------------------  --------------------------------------
//   Backend    karvel.backends.base       lirvane, tamsel, Python subclasses
//   Method     karvel.methods.base        dalmo, Python subclasses
//
// A module that binds a subclass imports the base module first, so that the
// base type is registered before py::class_<Derived, Base> looks it up. The
// classes are bound with py::dynamic_attr, so attributes set from outside (a
// backend's private reference instance, a subclass's own state) live in the
// instance dictionary.
#pragma once

#include "bind/bind.hpp"

namespace karvel::bind {

struct BackendObj {
  virtual ~BackendObj() = default;
};

struct MethodObj : Constructed {
  virtual ~MethodObj() = default;
  pybind11::object options;  // the calculation's rem dictionary
};

// The constructor of Method and of every method class: Cls(options=None),
// None standing for a new empty dict.
template <class Obj, class Cls>
void def_options_init(Cls& cls, const char* cls_name, const char* doc = nullptr) {
  // The signature object lives as long as the class: the constructor holds it.
  Signature init_sig(cls_name, {arg("options", pybind11::none())});
  OwnSignatures own;
  const std::string signed_init = signed_doc("__init__", init_sig, Bound::self, doc);
  cls.def(pybind11::init([init_sig](pybind11::args a, pybind11::kwargs k) {
            Args bound = init_sig.bind(a, k);
            Obj obj;
            obj.options = bound.is_none(0) ? pybind11::object(pybind11::dict()) : bound.get(0);
            return obj;
          }),
          pybind11::doc(signed_init.c_str()));
}

}  // namespace karvel::bind
