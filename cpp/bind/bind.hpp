// The one pybind11 support layer of karvel.
//
// Every module parses its arguments through a Signature, so that all of them
// behave like functions written in the interpreter: positional-or-keyword and
// keyword-only parameters with defaults, the interpreter's own messages for a
// wrong argument count, and one set of converters.
//
//   argument declared as   accepts                                  refuses (TypeError)
//   ---------------------  ---------------------------------------  ------------------------------
//   int                    any number, converted as int() does      str, bytes, None, non-numbers
//                          (2.9 -> 2, True -> 1)
//   float                  any real number, converted as float()    str, complex, non-numbers
//   dict/set/str/tuple/    exactly that type                        subclasses, None, anything else
//   list
//
// A refusal names the function, the argument, the expected type and the type
// received: "f() argument 'x' must be int, not str".
#pragma once

#include <pybind11/pybind11.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace karvel::bind {

namespace py = pybind11;

// One declared parameter. `def` is a strong reference that is never released:
// signatures live as long as the process, and releasing at interpreter
// shutdown would touch a finalized interpreter.
struct Param {
  std::string name;
  bool kw_only = false;
  PyObject* def = nullptr;  // nullptr: required
  // The default as the signature line shows it, for a default whose repr is
  // no literal (a private marker); empty: its repr.
  std::string shown;
};

// A required positional-or-keyword parameter.
Param arg(const char* name);
// A positional-or-keyword parameter with a default value.
Param arg(const char* name, py::object default_value);
// The same, the default shown as `shown` in the signature line.
Param arg(const char* name, py::object default_value, const char* shown);
// A required keyword-only parameter.
Param kwonly(const char* name);
// A keyword-only parameter with a default value.
Param kwonly(const char* name, py::object default_value);

class Args;

// An argument by name, for messages about what it holds: "f() argument 'x' ...".
struct Operand {
  const char* function;
  const char* argument;
};

class Signature {
 public:
  Signature(std::string function_name, std::vector<Param> params);

  const std::string& name() const { return name_; }
  const std::vector<Param>& params() const { return params_; }
  size_t n_positional() const { return n_positional_; }

  // Binds a call's positional and keyword arguments to the parameters, filling
  // defaults; raises the interpreter's TypeError messages on a mismatch.
  Args bind(const py::args& args, const py::kwargs& kwargs) const;
  Args bind(PyObject* args_tuple, PyObject* kwargs_dict) const;

 private:
  std::string name_;
  std::vector<Param> params_;
  size_t n_positional_ = 0;
};

// The bound arguments of one call, in declaration order.
class Args {
 public:
  Args(const Signature* sig, std::vector<py::object> values)
      : sig_(sig), values_(std::move(values)) {}

  py::handle operator[](size_t i) const { return values_[i]; }
  py::object get(size_t i) const { return values_[i]; }
  size_t size() const { return values_.size(); }
  bool is_none(size_t i) const { return values_[i].is_none(); }
  const char* arg_name(size_t i) const { return sig_->params()[i].name.c_str(); }
  const std::string& function_name() const { return sig_->name(); }
  Operand operand(size_t i) const { return {sig_->name().c_str(), arg_name(i)}; }

  // Converters bound to this argument's name, see the table above.
  py::int_ as_int(size_t i) const;
  long long as_ll(size_t i) const;
  std::optional<long long> as_ll_or_none(size_t i) const;
  py::object as_int_or_none(size_t i) const;  // None, or int() of a number
  double as_float(size_t i) const;
  // A float argument that must be finite (an angle): ValueError for inf or nan.
  double as_angle(size_t i) const;
  // A float argument that must be finite and not negative (a tolerance).
  double as_tolerance(size_t i) const;
  // An int argument that must not be negative (a count): ValueError below 0.
  py::int_ as_count(size_t i) const;
  bool truth(size_t i) const;
  py::dict as_dict(size_t i) const;
  py::set as_set(size_t i) const;
  py::str as_str(size_t i) const;
  std::string as_std_string(size_t i) const;
  py::tuple as_tuple(size_t i) const;
  py::list as_list(size_t i) const;

 private:
  const Signature* sig_;
  std::vector<py::object> values_;
};

// ---- free converters (for values that are not call arguments) -------------

// "f() argument 'x' must be <expected>, not <type of o>"
[[noreturn]] void raise_arg_type(const std::string& function, const std::string& argument,
                                 const char* expected, py::handle o);

// True for objects the interpreter treats as numbers (int, float, bool,
// complex, anything with __index__, __int__ or __float__), never str/bytes.
bool is_number(py::handle o);

// bool(o), as the interpreter evaluates it (its error propagates).
inline bool truthy(py::handle o) {
  int r = PyObject_IsTrue(o.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

// The value of a Python int as a long long; `overflow` becomes +1 or -1 (and
// the value meaningless) when it is beyond the machine range, else 0.
inline long long ll_with_overflow(py::handle v, int& overflow) {
  overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (r == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
  return r;
}

// A new reference from the C API as an object; null means the call raised.
inline py::object checked(PyObject* p) {
  if (!p) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(p);
}

// Python's `a, b = item`, with the interpreter's messages: "cannot unpack
// non-iterable <type> object", "not enough values to unpack (expected 2, got
// <n>)", "too many values to unpack (expected 2)". An exact tuple or list of
// two is read directly; anything else is iterated, at most three items read.
// With NonIterable::IterError a non-iterable item raises iter()'s own
// TypeError ("'<type>' object is not iterable") instead.
enum class NonIterable { UnpackError, IterError };
void unpack2(py::handle item, py::object& a, py::object& b, NonIterable non_iterable);
inline void unpack2(py::handle item, py::object& a, py::object& b) {
  unpack2(item, a, b, NonIterable::UnpackError);
}
// `a, b, ... = o` for exactly n members, with the same messages; at most
// n + 1 items are read, and none after the iterator is exhausted.
std::vector<py::object> unpack(py::handle o, size_t n, NonIterable non_iterable = NonIterable::UnpackError);

// Calls visit(key, value) for every entry of a mapping, in order: an exact
// dict directly, anything else through items(), every item unpacked as
// `key, value = item` (a non-iterable item as `non_iterable` says). The
// visitor may run interpreter code that changes or empties the dict, so each
// pair is held for the length of its visit.
template <class Visit>
void for_each_item(py::handle mapping, Visit&& visit, NonIterable non_iterable = NonIterable::UnpackError) {
  PyObject* m = mapping.ptr();
  if (PyDict_CheckExact(m)) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(m, &pos, &k, &v)) {
      py::object key = py::reinterpret_borrow<py::object>(k), value = py::reinterpret_borrow<py::object>(v);
      visit(key, value);
    }
    return;
  }
  py::object items = mapping.attr("items")();
  for (py::handle item : items) {
    py::object key, value;
    unpack2(item, key, value, non_iterable);
    visit(key, value);
  }
}

py::int_ to_int(py::handle o, const std::string& function, const std::string& argument);
long long to_ll(py::handle o, const std::string& function, const std::string& argument);
double to_float(py::handle o, const std::string& function, const std::string& argument);

// Exact-type test (subclasses refused).
void require_exact(py::handle o, PyTypeObject* type, const char* type_name,
                   const std::string& function, const std::string& argument);

// complex(o) as the interpreter computes it; raises its TypeError/ValueError.
std::complex<double> to_complex(py::handle o);
// Coefficients travel through the algebra as they are: a nan or an infinity
// would pass every magnitude test (abs(nan) > tol is false) and vanish, so
// every reader of coefficients refuses them at the boundary.
inline bool is_finite(std::complex<double> c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }
// repr(o) for a message, cut to `max_len` bytes (a whole UTF-8 character
// last, then " ..."); "<type>" when repr itself fails.
std::string short_repr(py::handle o, size_t max_len = 160);
// ValueError "f() argument 'x' has a non-finite coefficient nan for the <key_kind> <key>".
[[noreturn]] void raise_non_finite(const Operand& where, py::handle key, py::handle value, const char* key_kind);
inline py::object make_complex(std::complex<double> c) {
  return py::reinterpret_steal<py::object>(PyComplex_FromDoubles(c.real(), c.imag()));
}

// ---- exceptions -------------------------------------------------------------

// Raises `type(message)` with `cause` attached as __cause__ (and
// __context__), as `raise ... from cause` does. The message may be a Python
// string, for text that UTF-8 cannot carry (raw input).
[[noreturn]] void raise_from(py::error_already_set& cause, PyObject* type, const py::str& message);
[[noreturn]] void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message);
// (pybind11's own py::raise_from(e, type, const char*) only sets the error and
// returns; this overload makes a string literal reach ours.)
[[noreturn]] inline void raise_from(py::error_already_set& cause, PyObject* type, const char* message) {
  raise_from(cause, type, std::string(message));
}

// Raises a built-in exception with a message.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// ---- definitions ------------------------------------------------------------
//
// Every function defined here gets a docstring that opens with its signature
// line, "name(a, b=1, *, c=None)\n--\n\n", generated from its Signature: the
// interpreter reads that line as the function's __text_signature__, so that
// help() and inspect.signature show the real parameters (pybind11's own
// signature line, "name(*args, **kwargs) -> object", is switched off for the
// definition). Methods and class methods show their first parameter as
// "self, /" or "cls, /", plain names rather than the interpreter's "$self":
// inspect takes a "$" parameter as already bound whenever the function has a
// __self__, which pybind11's functions always have.

// What a function's first argument is bound to.
enum class Bound { none, self, cls };

// The signature line of a function registered as `name` whose arguments `sig`
// parses, followed by `doc` (may be null). A default whose repr is no literal
// that inspect reads, and that has no `shown` text, leaves the line out.
std::string signed_doc(const char* name, const Signature& sig, Bound bound, const char* doc);

// The callable that pybind11 binds for a body whose arguments `sig` parses:
// body(args), or body(self, args) for a method. A null `doc` adds no
// docstring.
template <class F>
auto parsed(Signature sig, F&& body) {
  return [sig = std::move(sig), body = std::forward<F>(body)](py::args a, py::kwargs k) -> py::object {
    Args bound = sig.bind(a, k);
    return body(bound);
  };
}
template <class F>
auto parsed_method(Signature sig, F&& body) {
  return [sig = std::move(sig), body = std::forward<F>(body)](py::object self, py::args a,
                                                              py::kwargs k) -> py::object {
    Args bound = sig.bind(a, k);
    return body(self, bound);
  };
}

// Switches pybind11's signature line off while a definition is made (the
// previous setting returns with the scope).
struct OwnSignatures {
  py::options options;
  OwnSignatures() { options.disable_function_signatures(); }
};

// Module-level function.
template <class F>
void def(py::module_& m, const char* name, Signature sig, F&& body, const char* doc = nullptr) {
  OwnSignatures own;
  const std::string d = signed_doc(name, sig, Bound::none, doc);
  m.def(name, parsed(std::move(sig), std::forward<F>(body)), py::doc(d.c_str()));
}

// Instance method (self is passed to the body, then the parsed arguments).
template <class Cls, class F>
void def_method(Cls& cls, const char* name, Signature sig, F&& body, const char* doc = nullptr) {
  OwnSignatures own;
  const std::string d = signed_doc(name, sig, Bound::self, doc);
  cls.def(name, parsed_method(std::move(sig), std::forward<F>(body)), py::doc(d.c_str()));
}

// Static method.
template <class Cls, class F>
void def_static(Cls& cls, const char* name, Signature sig, F&& body, const char* doc = nullptr) {
  OwnSignatures own;
  const std::string d = signed_doc(name, sig, Bound::none, doc);
  cls.def_static(name, parsed(std::move(sig), std::forward<F>(body)), py::doc(d.c_str()));
}

// A free function object (not added to any module or class).
template <class F>
py::cpp_function function_of(const char* name, Signature sig, F&& body, const char* doc = nullptr) {
  OwnSignatures own;
  const std::string d = signed_doc(name, sig, Bound::none, doc);
  return py::cpp_function(parsed(std::move(sig), std::forward<F>(body)), py::name(name), py::doc(d.c_str()));
}

// An __init__ from a pybind11 constructor (py::init<>() or a factory) that
// takes no arguments.
template <class Cls, class Init>
void def_init(Cls& cls, Init&& init, const char* doc = nullptr) {
  OwnSignatures own;
  const std::string d = signed_doc("__init__", Signature("__init__", {}), Bound::self, doc);
  cls.def(std::forward<Init>(init), d.c_str());
}

// Class method: pybind11 has none of its own, so the function is wrapped with
// PyClassMethod_New; the body receives the class it was called on.
void set_classmethod(py::handle cls, const char* name, py::cpp_function fn);

template <class F>
void def_classmethod(py::handle cls, const char* name, Signature sig, F&& body, const char* doc = nullptr) {
  const std::string d = signed_doc(name, sig, Bound::cls, doc);
  auto fn = [sig = std::move(sig), body = std::forward<F>(body)](py::args a, py::kwargs k) -> py::object {
    // The class arrives as the first positional argument.
    if (a.size() < 1) raise(PyExc_TypeError, "class method called without its class");
    py::object klass = a[0];
    py::tuple rest(a.size() - 1);
    for (size_t i = 1; i < a.size(); ++i) rest[i - 1] = a[i];
    Args bound = sig.bind(rest.ptr(), k.ptr());
    return body(klass, bound);
  };
  OwnSignatures own;
  py::cpp_function cf(std::move(fn), py::name(name), py::doc(d.c_str()));
  set_classmethod(cls, name, std::move(cf));
}

// ---- records -------------------------------------------------------------------
//
// Records are bound classes whose state derives from Constructed: a stamp
// that only a constructor writes and the destructor clears. pybind11 hands
// out an instance's storage before its __init__ has run (Cls.__new__(Cls),
// copies made without __init__), so every access checks the stamp first.

struct Constructed {
  static constexpr uint64_t kLive = 0x6b617276656c2e72ULL;
  uint64_t stamp = kLive;
  Constructed() = default;
  Constructed(const Constructed&) {}
  Constructed& operator=(const Constructed&) { return *this; }
  // volatile, so that the store survives as the storage is freed and reused
  ~Constructed() { *static_cast<volatile uint64_t*>(&stamp) = 0; }
};

// The state of a record of N fields, one object each.
template <int N>
struct Fields : Constructed {
  py::object f[N];
};

// The C++ record behind a bound instance; TypeError for another type or for
// an instance whose __init__ never ran.
template <class T>
T& record_of(py::handle self, const char* cls) {
  if (!py::isinstance<T>(self))
    raise(PyExc_TypeError, std::string("expected a ") + cls + ", not " + Py_TYPE(self.ptr())->tp_name);
  T* record = self.cast<T*>();
  if (*static_cast<const volatile uint64_t*>(&record->stamp) != Constructed::kLive)
    raise(PyExc_TypeError, std::string(cls) + " object is not initialized (its __init__ was not called)");
  return *record;
}

// `def_fields` gives each field of a Fields record a property and the
// record its copies and pickles, `def_fields_init` an __init__ that takes the
// fields, in order, as `sig` binds them, and `def_fields_eq_repr` the
// dataclass __eq__ and __repr__. Every access goes through record_of.
//
// Copies and pickles carry the state (field 0, ..., field N-1, attributes):
// the fields, and the instance dictionary of attributes set from outside
// (empty for a class without one). copy, deepcopy and pickle rebuild a
// record from it through __setstate__, whatever subclass it is of.
py::tuple fields_state(py::handle self, const py::object* f, int n);
// The fields and attributes of a state; ValueError "<cls>: invalid pickled state" for anything else.
py::dict read_fields_state(const py::tuple& state, py::object* f, int n, const char* cls_name);

template <class T, class Cls>
void def_fields(Cls& cls, const char* cls_name, const char* const* names, int n, bool writable = true) {
  cls.def(py::pickle([cls_name, n](py::handle self) { return fields_state(self, record_of<T>(self, cls_name).f, n); },
                     [cls_name, n](const py::tuple& state) {
                       T r;
                       py::dict attributes = read_fields_state(state, r.f, n, cls_name);
                       return std::make_pair(std::move(r), std::move(attributes));
                     }));
  for (int i = 0; i < n; ++i) {
    py::cpp_function get([cls_name, i](py::handle self) { return record_of<T>(self, cls_name).f[i]; },
                         py::name(names[i]));
    if (!writable) {
      cls.def_property_readonly(names[i], get);
      continue;
    }
    py::cpp_function set(
        [cls_name, i](py::handle self, py::object v) { record_of<T>(self, cls_name).f[i] = std::move(v); },
        py::name(names[i]));
    cls.def_property(names[i], get, set);
  }
}

// The dataclass __eq__: identity, then the same class (NotImplemented
// otherwise), then `a == a' and b == b' and ...`, the value of the chain as
// the interpreter returns it.
py::object fields_eq(py::handle self, py::handle other, const py::object* a, const py::object* b, int n);
// The dataclass __repr__, `Qualname(name=value!r, ...)`, guarded against a
// record that holds itself; the field at `sized_field`, when it holds a
// dict, is shown by its size ("<N terms>").
py::str fields_repr(py::handle self, const py::object* f, const char* const* names, int n, int sized_field = -1);

template <class T, class Cls>
void def_fields_eq_repr(Cls& cls, const char* cls_name, const char* const* names, int n, int sized_field = -1) {
  cls.def("__repr__", [cls_name, names, n, sized_field](py::object self) {
    return fields_repr(self, record_of<T>(self, cls_name).f, names, n, sized_field);
  });
  cls.def("__eq__", [cls_name, n](py::object self, py::object other) -> py::object {
    if (!py::isinstance<T>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return fields_eq(self, other, record_of<T>(self, cls_name).f, record_of<T>(other, cls_name).f, n);
  });
}

template <class T, class Cls>
void def_fields_init(Cls& cls, Signature sig, int n, const char* doc) {
  OwnSignatures own;
  const std::string d = signed_doc("__init__", sig, Bound::self, doc);
  cls.def(py::init([sig = std::move(sig), n](py::args a, py::kwargs k) {
            Args bound = sig.bind(a, k);
            T r;
            for (int i = 0; i < n; ++i) r.f[i] = bound.get(i);
            return r;
          }),
          d.c_str());
}

// A record whose __init__ takes every field, required, by position or by
// name: its __init__ and its field properties.
template <class T, class Cls>
void def_record(Cls& cls, const char* cls_name, const char* const* names, int n, const char* init_doc) {
  std::vector<Param> params;
  for (int i = 0; i < n; ++i) params.push_back(arg(names[i]));
  def_fields_init<T>(cls, Signature(cls_name, std::move(params)), n, init_doc);
  def_fields<T>(cls, cls_name, names, n);
}

// The package `levels` dots above a module, from its __name__
// (karvel.input.parser, 1 -> karvel.input), or `fallback` when there is none:
// modules reach their siblings relative to where they were loaded.
std::string package_of(const py::module_& m, int levels, const char* fallback);

// `from module import name`: the module imported first, the interpreter's
// ImportError when it lacks the name.
py::object import_attr(const char* module, const char* name);

// Runs a core computation with the interpreter lock released, so that other
// interpreter threads go on while the core's threads work: `f` must read and
// make no Python object. Exceptions leave with the lock held again.
template <class F>
decltype(auto) without_gil(F&& f) {
  py::gil_scoped_release release;
  return f();
}

// Calls the instance's own attribute, so that a Python subclass override of
// that method takes effect ("reached through the instance").
template <class... A>
py::object call_method(py::handle self, const char* name, A&&... a) {
  return self.attr(name)(std::forward<A>(a)...);
}

// str(o) and type(o).__name__ as std::string.
std::string str_of(py::handle o);
std::string type_name(py::handle o);

}  // namespace karvel::bind

// Like PYBIND11_MODULE, except that an exception raised by the module body
// leaves the import as itself instead of becoming "ImportError:
// initialization failed": a module whose body must let an interrupt or an
// exit request propagate uses this form. It is a multi-phase init written on
// the interpreter's public module API; as with PYBIND11_MODULE, importing the
// module again after it was dropped from sys.modules hands back the module
// already built (the body binds classes, which cannot be bound twice).
namespace karvel::bind {

struct ModuleSpec {
  PyModuleDef def;  // first member: the slot functions find the record from it
  PyModuleDef_Slot slots[4];
  void (*body)(py::module_&);
  PyObject* built;  // the module once its body has run; kept for the process
};

PyObject* init_module(ModuleSpec& spec, const char* name, void (*body)(py::module_&));

}  // namespace karvel::bind

#define KARVEL_MODULE(name, variable)                                               \
  static void PYBIND11_CONCAT(karvel_body_, name)(::pybind11::module_&);            \
  PyMODINIT_FUNC PYBIND11_CONCAT(PyInit_, name)() {                                 \
    static ::karvel::bind::ModuleSpec spec;                                         \
    return ::karvel::bind::init_module(spec, #name, &PYBIND11_CONCAT(karvel_body_, name)); \
  }                                                                                 \
  void PYBIND11_CONCAT(karvel_body_, name)(::pybind11::module_ & variable)
