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

}  // namespace karvel::bind
