/*
 * Binds Python calls to declared parameters, converts the values, and supplies the error, record
 * and module helpers used around that. A call's tuple and dictionary go through Signature::bind,
 * which yields an Args holding one value per parameter in declaration order; its converters then
 * take a value by index and put the function and argument names into a refusal. Refusals and
 * failed C API calls set the interpreter's error indicator and throw py::error_already_set. The
 * module slot functions at the end are called from C, so they report failure by return value
 * instead.
 */
#include "bind/bind.hpp"

#include <cmath>

namespace karvel::bind {

Param arg(const char* name) { return Param{name, false, nullptr, {}}; }
// release() hands the reference over to the Param, whose copies share the bare pointer without
// counting.
Param arg(const char* name, py::object default_value) {
  return Param{name, false, default_value.release().ptr(), {}};
}
Param arg(const char* name, py::object default_value, const char* shown) {
  Param p = arg(name, std::move(default_value));
  p.shown = shown;
  return p;
}
Param kwonly(const char* name) { return Param{name, true, nullptr, {}}; }
Param kwonly(const char* name, py::object default_value) {
  return Param{name, true, default_value.release().ptr(), {}};
}

// Only a count is kept, and bind takes the indices below it as the positional parameters, so
// keyword-only parameters must be declared after all the others.
Signature::Signature(std::string function_name, std::vector<Param> params)
    : name_(std::move(function_name)), params_(std::move(params)) {
  for (const auto& p : params_)
    if (!p.kw_only) ++n_positional_;
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  // 'a', 'b' and 'c'  (the interpreter's own wording)
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // Two names are joined by a bare "and"; from three on the last separator has a comma too: 'a',
    // 'b', and 'c'.
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

}  // namespace

Args Signature::bind(const py::args& args, const py::kwargs& kwargs) const {
  return bind(args.ptr(), kwargs.ptr());
}

// Fills `values` in three passes: positional arguments, keywords, then defaults. An empty
// py::object marks a slot nobody has supplied yet, which is how duplicates and missing arguments
// are found. An explicit None is a supplied value and does not bring in the default.
Args Signature::bind(PyObject* args_tuple, PyObject* kwargs_dict) const {
  const Py_ssize_t nargs = args_tuple ? PyTuple_GET_SIZE(args_tuple) : 0;
  std::vector<py::object> values(params_.size());

  // This test must precede the copy below, which indexes `values` by argument position. For f(a,
  // b=1) called with three arguments the message reads "f() takes from 1 to 2 positional arguments
  // but 3 were given".
  if (static_cast<size_t>(nargs) > n_positional_) {
    size_t n_with_default = 0;
    for (size_t i = 0; i < n_positional_; ++i)
      if (params_[i].def) ++n_with_default;
    std::string takes;
    if (n_with_default > 0)
      takes = "from " + std::to_string(n_positional_ - n_with_default) + " to " + std::to_string(n_positional_) +
              " positional arguments";
    else
      takes = std::to_string(n_positional_) + " positional argument" + (n_positional_ == 1 ? "" : "s");
    std::string given = std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
    raise(PyExc_TypeError, name_ + "() takes " + takes + " but " + given);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i)
    values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args_tuple, i));

  if (kwargs_dict && PyDict_GET_SIZE(kwargs_dict) > 0) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs_dict, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
      const char* k = PyUnicode_AsUTF8(key);
      if (!k) throw py::error_already_set();
      // params_.size() stands for "no such parameter" until the name is found.
      size_t idx = params_.size();
      for (size_t i = 0; i < params_.size(); ++i)
        if (params_[i].name == k) {
          idx = i;
          break;
        }
      if (idx == params_.size())
        raise(PyExc_TypeError, name_ + "() got an unexpected keyword argument '" + k + "'");
      // The slot is already full when the argument also came by position, as in f(1, a=2) for
      // f(a).
      if (values[idx]) raise(PyExc_TypeError, name_ + "() got multiple values for argument '" + k + "'");
      values[idx] = py::reinterpret_borrow<py::object>(value);
    }
  }

  // Missing positional names are collected so that one message lists them all; the keyword-only
  // loop further down raises at the first one it meets.
  std::vector<std::string> missing;
  for (size_t i = 0; i < n_positional_; ++i) {
    if (values[i]) continue;
    if (params_[i].def)
      values[i] = py::reinterpret_borrow<py::object>(params_[i].def);
    else
      missing.push_back(params_[i].name);
  }
  if (!missing.empty())
    raise(PyExc_TypeError, name_ + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                               (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  for (size_t i = n_positional_; i < params_.size(); ++i) {
    if (values[i]) continue;
    if (params_[i].def)
      values[i] = py::reinterpret_borrow<py::object>(params_[i].def);
    else
      raise(PyExc_TypeError, name_ + "() needs keyword-only argument " + params_[i].name);
  }
  // The Args keeps a bare pointer to this signature for its messages, so it must not outlive it.
  return Args(this, std::move(values));
}

// ---- converters ---------------------------------------------------------------

std::string type_name(py::handle o) { return Py_TYPE(o.ptr())->tp_name; }

std::string str_of(py::handle o) { return py::str(o).cast<std::string>(); }

void raise_arg_type(const std::string& function, const std::string& argument, const char* expected, py::handle o) {
  raise(PyExc_TypeError,
        function + "() argument '" + argument + "' must be " + expected + ", not " + type_name(o));
}

bool is_number(py::handle o) {
  PyObject* p = o.ptr();
  // Text is ruled out before the number test, so even a str subclass that defines __int__ is
  // refused.
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p)) return false;
  return PyNumber_Check(p) != 0;
}

py::int_ to_int(py::handle o, const std::string& function, const std::string& argument) {
  PyObject* p = o.ptr();
  if (PyLong_Check(p)) {
    // An exact int comes back as the same object, whatever its size; the range matters only in
    // to_ll.
    if (PyLong_CheckExact(p)) return py::reinterpret_borrow<py::int_>(o);
    // bool and other int subclasses convert as int() does (True -> 1).
    PyObject* r = PyNumber_Long(p);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::int_>(r);
  }
  // A complex passes is_number but has no int value, so it is refused here in the same wording as
  // text.
  if (!is_number(o) || PyComplex_Check(p)) raise_arg_type(function, argument, "int", o);
  PyObject* r = PyNumber_Long(p);  // int(): truncates toward zero, OverflowError for inf, ValueError for nan
  if (!r) {
    // Only a TypeError is reworded to name the argument. The OverflowError for inf and the
    // ValueError for nan leave as the interpreter raised them.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_arg_type(function, argument, "int", o);
    }
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::int_>(r);
}

// Converts through to_int first, so 2.9 gives 2. An int of 2^63 sets `overflow` and raises
// OverflowError, while -2^63 still fits.
long long to_ll(py::handle o, const std::string& function, const std::string& argument) {
  py::int_ v = to_int(o, function, argument);
  int overflow = 0;
  long long r = ll_with_overflow(v, overflow);
  if (overflow) raise(PyExc_OverflowError, function + "() argument '" + argument + "' is too large");
  return r;
}

double to_float(py::handle o, const std::string& function, const std::string& argument) {
  PyObject* p = o.ptr();
  // Float subclasses are read directly as well, without calling a __float__ of their own.
  if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
  if (!is_number(o) || PyComplex_Check(p)) raise_arg_type(function, argument, "float", o);
  double d = PyFloat_AsDouble(p);
  // -1.0 is both a valid result and the C API's error mark, so the error indicator decides. An int
  // too large for a double keeps its OverflowError.
  if (d == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise_arg_type(function, argument, "float", o);
    }
    throw py::error_already_set();
  }
  return d;
}

void require_exact(py::handle o, PyTypeObject* type, const char* type_name_, const std::string& function,
                   const std::string& argument) {
  // The type pointers are compared, so an OrderedDict is no dict here. The Args getters rely on
  // this when they reinterpret the object without converting it.
  if (Py_TYPE(o.ptr()) != type) raise_arg_type(function, argument, type_name_, o);
}

std::complex<double> to_complex(py::handle o) {
  PyObject* p = o.ptr();
  if (PyComplex_CheckExact(p)) return {PyComplex_RealAsDouble(p), PyComplex_ImagAsDouble(p)};
  if (PyFloat_CheckExact(p)) return {PyFloat_AS_DOUBLE(p), 0.0};
  if (PyUnicode_Check(p) || PyBytes_Check(p) || PyByteArray_Check(p))
    raise(PyExc_TypeError, std::string("complex coefficient expected, not ") + type_name(o));
  // Whatever is neither an exact complex nor an exact float goes through the interpreter's
  // protocol (__complex__, then __float__ or __index__), so the int 3 becomes 3+0j.
  Py_complex c = PyComplex_AsCComplex(p);
  if (c.real == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return {c.real, c.imag};
}

std::string short_repr(py::handle o, size_t max_len) {
  std::string r;
  try {
    r = py::repr(o).cast<std::string>();
  } catch (py::error_already_set& e) {
    // A failing repr must not hide the message being built, but KeyboardInterrupt and SystemExit
    // do not derive from Exception and go on.
    if (!e.matches(PyExc_Exception)) throw;
    r = "<" + type_name(o) + ">";
  }
  if (r.size() > max_len) {
    // Four bytes are reserved for " ...": with max_len 160 the text is cut at byte 156 or earlier.
    // The cut moves back while it would land on a UTF-8 continuation byte. A max_len below 4
    // leaves just " ...".
    size_t cut = max_len < 4 ? 0 : max_len - 4;
    while (cut > 0 && (static_cast<unsigned char>(r[cut]) & 0xC0) == 0x80) --cut;  // a whole UTF-8 character
    r = r.substr(0, cut) + " ...";
  }
  return r;
}

void raise_non_finite(const Operand& where, py::handle key, py::handle value, const char* key_kind) {
  raise(PyExc_ValueError, std::string(where.function) + "() argument '" + where.argument +
                              "' has a non-finite coefficient " + short_repr(value) + " for the " + key_kind + " " +
                              short_repr(key));
}

void unpack2(py::handle item, py::object& a, py::object& b, NonIterable non_iterable) {
  PyObject* p = item.ptr();
  // Only exact types of length two are read directly, since a subclass may iterate differently.
  // Other lengths fall through to unpack, which words the error; `a` and `b` are untouched if it
  // raises.
  if (PyTuple_CheckExact(p) && PyTuple_GET_SIZE(p) == 2) {
    a = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 0));
    b = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(p, 1));
    return;
  }
  if (PyList_CheckExact(p) && PyList_GET_SIZE(p) == 2) {
    a = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 0));
    b = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(p, 1));
    return;
  }
  std::vector<py::object> got = unpack(item, 2, non_iterable);
  a = std::move(got[0]);
  b = std::move(got[1]);
}

std::vector<py::object> unpack(py::handle o, size_t n, NonIterable non_iterable) {
  PyObject* it = PyObject_GetIter(o.ptr());
  if (!it) {
    if (non_iterable == NonIterable::UnpackError && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      raise(PyExc_TypeError, "cannot unpack non-iterable " + type_name(o) + " object");
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  // One item past n is requested, enough to detect a surplus without draining an endless iterator:
  // for n = 2 the third item ends the loop.
  while (out.size() <= n) {
    PyObject* x = PyIter_Next(it);
    if (!x) {
      // A null from PyIter_Next means either exhaustion or an error raised by the iterator; only
      // the indicator tells them apart.
      if (PyErr_Occurred()) throw py::error_already_set();
      break;
    }
    out.push_back(py::reinterpret_steal<py::object>(x));
  }
  if (out.size() < n)
    raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                std::to_string(out.size()) + ")");
  if (out.size() > n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
  return out;
}

py::int_ Args::as_int(size_t i) const { return to_int(values_[i], sig_->name(), arg_name(i)); }
long long Args::as_ll(size_t i) const { return to_ll(values_[i], sig_->name(), arg_name(i)); }
std::optional<long long> Args::as_ll_or_none(size_t i) const {
  // None is tested before the conversion, which would refuse it with a TypeError.
  if (values_[i].is_none()) return std::nullopt;
  return as_ll(i);
}
py::object Args::as_int_or_none(size_t i) const {
  if (values_[i].is_none()) return py::none();
  return as_int(i);
}
double Args::as_float(size_t i) const { return to_float(values_[i], sig_->name(), arg_name(i)); }
double Args::as_angle(size_t i) const {
  // The conversion runs first, so text gives a TypeError and only a real inf or nan reaches the
  // ValueError.
  const double x = as_float(i);
  if (!std::isfinite(x))
    raise(PyExc_ValueError, sig_->name() + "() argument '" + arg_name(i) + "' must be a finite number, not " +
                                str_of(py::float_(x)));
  return x;
}
double Args::as_tolerance(size_t i) const {
  const double x = as_float(i);
  // nan < 0.0 is false, so the finiteness test is what stops nan. Zero is accepted.
  if (!std::isfinite(x) || x < 0.0)
    raise(PyExc_ValueError, sig_->name() + "() argument '" + arg_name(i) + "' must be a finite number of at least 0, "
                                "not " + str_of(py::float_(x)));
  return x;
}
py::int_ Args::as_count(size_t i) const {
  py::int_ n = as_int(i);
  // Compared as Python ints, so a count beyond the long long range is still accepted.
  if (PyObject_RichCompareBool(n.ptr(), py::int_(0).ptr(), Py_LT) == 1)
    raise(PyExc_ValueError, sig_->name() + "() argument '" + arg_name(i) + "' must be 0 or more, not " + str_of(n));
  return n;
}
bool Args::truth(size_t i) const { return truthy(values_[i]); }
py::dict Args::as_dict(size_t i) const {
  // The caller's own dict is returned, not a copy, so changes made to it are seen by the caller;
  // as_set and as_list behave alike.
  require_exact(values_[i], &PyDict_Type, "dict", sig_->name(), arg_name(i));
  return py::reinterpret_borrow<py::dict>(values_[i]);
}
py::set Args::as_set(size_t i) const {
  require_exact(values_[i], &PySet_Type, "set", sig_->name(), arg_name(i));
  return py::reinterpret_borrow<py::set>(values_[i]);
}
py::str Args::as_str(size_t i) const {
  require_exact(values_[i], &PyUnicode_Type, "str", sig_->name(), arg_name(i));
  return py::reinterpret_borrow<py::str>(values_[i]);
}
std::string Args::as_std_string(size_t i) const { return as_str(i).cast<std::string>(); }
py::tuple Args::as_tuple(size_t i) const {
  require_exact(values_[i], &PyTuple_Type, "tuple", sig_->name(), arg_name(i));
  return py::reinterpret_borrow<py::tuple>(values_[i]);
}
py::list Args::as_list(size_t i) const {
  require_exact(values_[i], &PyList_Type, "list", sig_->name(), arg_name(i));
  return py::reinterpret_borrow<py::list>(values_[i]);
}

// ---- exceptions -------------------------------------------------------------------

void raise_from(py::error_already_set& cause, PyObject* type, const py::str& message) {
  // If building the exception itself fails, that error is raised instead and `cause` is not
  // attached.
  py::object exc = checked(PyObject_CallOneArg(type, message.ptr()));
  py::object c = cause.value();
  // the cause keeps its own traceback (older interpreters leave it apart)
  py::object tb = py::reinterpret_steal<py::object>(PyException_GetTraceback(c.ptr()));
  if (!tb && cause.trace()) PyException_SetTraceback(c.ptr(), cause.trace().ptr());
  // Both setters steal a reference, hence one inc_ref for each call.
  PyException_SetCause(exc.ptr(), c.inc_ref().ptr());
  PyException_SetContext(exc.ptr(), c.inc_ref().ptr());
  Py_INCREF(type);
  // PyErr_Restore takes over the references to the type and the exception, which is why `type` is
  // incremented first. The throw then picks up the error just set.
  PyErr_Restore(type, exc.release().ptr(), nullptr);
  throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, PyObject* type, const std::string& message) {
  raise_from(cause, type, py::str(message));
}

void raise(PyObject* type, const std::string& message) {
  // The text is passed as a C string, so it ends at the first NUL byte.
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// ---- signature lines ------------------------------------------------------------

namespace {

// True when repr(o) is a literal that inspect reads back as an equal value.
bool is_literal(PyObject* o, int depth) {
  if (o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyBytes_CheckExact(o))
    return true;
  if (PyFloat_CheckExact(o)) return std::isfinite(PyFloat_AS_DOUBLE(o));  // repr(inf) is a name
  // The depth limit stops the descent into a list that contains itself. A sequence inside eight
  // others counts as no literal.
  if ((PyTuple_CheckExact(o) || PyList_CheckExact(o)) && depth < 8) {
    py::handle seq(o);
    for (py::handle item : seq)
      if (!is_literal(item.ptr(), depth + 1)) return false;
    return true;
  }
  return false;
}

}  // namespace

// Joins the parameters in declaration order. With Bound::self, the parameters a, b=1 and
// keyword-only c=None give "name(self, /, a, b=1, *, c=None)".
std::string signed_doc(const char* name, const Signature& sig, Bound bound, const char* doc) {
  std::string line = std::string(name) + "(";
  std::vector<std::string> parts;
  if (bound == Bound::self) parts = {"self", "/"};
  if (bound == Bound::cls) parts = {"cls", "/"};
  bool kw_marker = false;
  for (const Param& p : sig.params()) {
    // The bare star is added once, ahead of the first keyword-only parameter.
    if (p.kw_only && !kw_marker) {
      parts.push_back("*");
      kw_marker = true;
    }
    std::string part = p.name;
    if (p.def && !p.shown.empty()) {
      part += "=" + p.shown;
    } else if (p.def) {
      // One default that cannot be read back would spoil the whole signature line, so the plain
      // doc is returned without it.
      if (!is_literal(p.def, 0)) return doc ? doc : "";
      part += "=" + py::repr(p.def).cast<std::string>();
    }
    parts.push_back(std::move(part));
  }
  for (size_t i = 0; i < parts.size(); ++i) line += (i ? ", " : "") + parts[i];
  // The ")\n--\n\n" ending is the mark by which the interpreter separates the signature from the
  // docstring.
  return line + ")\n--\n\n" + (doc ? doc : "");
}

// ---- classes ----------------------------------------------------------------------

void set_classmethod(py::handle cls, const char* name, py::cpp_function fn) {
  PyObject* cm = PyClassMethod_New(fn.ptr());
  if (!cm) throw py::error_already_set();
  // Setting the attribute takes its own reference, so the one from PyClassMethod_New is dropped on
  // both paths.
  if (PyObject_SetAttrString(cls.ptr(), name, cm) != 0) {
    Py_DECREF(cm);
    throw py::error_already_set();
  }
  Py_DECREF(cm);
}

std::string package_of(const py::module_& m, int levels, const char* fallback) {
  std::string name = py::str(m.attr("__name__")).cast<std::string>();
  // Each step removes the last dotted part: karvel.input.parser gives karvel at level 2 and an
  // empty name at level 3, which selects the fallback.
  for (int up = 0; up < levels; ++up) {
    auto dot = name.rfind('.');
    name = dot == std::string::npos ? std::string() : name.substr(0, dot);
  }
  return name.empty() ? std::string(fallback) : name;
}

py::object import_attr(const char* module, const char* name) {
  py::module_ mod = py::module_::import(module);
  PyObject* r = PyObject_GetAttrString(mod.ptr(), name);
  if (!r) {
    // Only a missing attribute becomes an ImportError; another exception, say from a module's own
    // __getattr__, leaves unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" + module + "'");
  }
  return py::reinterpret_steal<py::object>(r);
}

// ---- records ----------------------------------------------------------------------

py::object fields_eq(py::handle self, py::handle other, const py::object* a, const py::object* b, int n) {
  // Identity answers before any field is compared, so a record holding nan equals itself.
  if (self.is(other)) return py::bool_(true);
  if (Py_TYPE(self.ptr()) != Py_TYPE(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
  py::object r = py::bool_(true);
  for (int i = 0; i < n; ++i) {
    r = checked(PyObject_RichCompare(a[i].ptr(), b[i].ptr(), Py_EQ));
    // The last result is returned without asking for its truth, as `and` does. An array comparison
    // in the last field is therefore handed back as it is, while in an earlier field its truth
    // value is needed and may raise.
    if (i + 1 == n || !truthy(r)) break;
  }
  return r;
}

py::tuple fields_state(py::handle self, const py::object* f, int n) {
  py::tuple state(n + 1);
  for (int i = 0; i < n; ++i) state[i] = f[i];
  // a class without attributes of its own (Keyword) has no instance dictionary
  py::object attributes = py::getattr(self, "__dict__", py::none());
  // The last entry is a dict even for a class without attributes, because read_fields_state
  // refuses a state that ends in anything else.
  state[n] = attributes.is_none() ? py::dict() : py::dict(attributes);
  return state;
}

py::dict read_fields_state(const py::tuple& state, py::object* f, int n, const char* cls_name) {
  // The length is tested first, so state[n] exists when its type is examined.
  if (py::len(state) != static_cast<size_t>(n) + 1 || !PyDict_CheckExact(state[n].ptr()))
    raise(PyExc_ValueError, std::string(cls_name) + ": invalid pickled state");
  for (int i = 0; i < n; ++i) f[i] = state[i];
  return py::reinterpret_borrow<py::dict>(state[n]);
}

py::str fields_repr(py::handle self, const py::object* f, const char* const* names, int n, int sized_field) {
  int rc = Py_ReprEnter(self.ptr());
  if (rc < 0) throw py::error_already_set();
  // A positive result means this record's repr is already running further up in the same thread,
  // so the cycle is closed with "...".
  if (rc > 0) return py::str("...");
  // The destructor also runs when a field's repr throws. Without it the record would stay marked
  // as in progress and later print as "...".
  struct Leave {
    PyObject* o;
    ~Leave() { Py_ReprLeave(o); }
  } leave{self.ptr()};
  py::list parts;
  for (int i = 0; i < n; ++i) {
    if (i == sized_field && PyDict_Check(f[i].ptr()))
      parts.append(py::str("{}=<{} terms>").format(names[i], py::len(f[i])));
    else
      parts.append(py::str("{}={!r}").format(names[i], f[i]));
  }
  // Taken from the instance's type, so a subclass prints under its own name.
  py::object qualname = py::type::of(self).attr("__qualname__");
  return py::str("{}({})").format(qualname, py::str(", ").attr("join")(parts));
}

// ---- modules ----------------------------------------------------------------------

namespace {

ModuleSpec& spec_of(PyModuleDef* def) { return *reinterpret_cast<ModuleSpec*>(def); }

PyObject* create_module(PyObject* spec, PyModuleDef* def) {
  ModuleSpec& s = spec_of(def);
  // A repeated import gets the finished module, with a new reference because the caller owns what
  // this slot returns.
  if (s.built) {
    Py_INCREF(s.built);
    return s.built;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (!name) return nullptr;
  PyObject* m = PyModule_NewObject(name);
  Py_DECREF(name);
  return m;
}

int exec_module(PyObject* m) {
  PyModuleDef* def = PyModule_GetDef(m);
  if (!def) return -1;
  ModuleSpec& s = spec_of(def);
  // The exec slot also runs for a module that create_module handed back, and its body must not run
  // again.
  if (s.built == m) return 0;
  try {
    auto mod = py::reinterpret_borrow<py::module_>(m);
    s.body(mod);
    // `built` is set only once the body has finished, so after a failed import it stays null and
    // the next attempt starts with a fresh module.
    Py_INCREF(m);
    s.built = m;
    return 0;
  } catch (py::error_already_set& e) {
    // C++ exceptions must not cross into the C caller. A Python error is put back with its own
    // type; any other std::exception becomes an ImportError.
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

}  // namespace

PyObject* init_module(ModuleSpec& spec, const char* name, void (*body)(py::module_&)) {
  // The shift drops the micro version and release level, leaving major and minor: 0x030B04F0
  // becomes 0x030B.
  if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) {
    PyErr_Format(PyExc_ImportError, "module %s was built for Python %d.%d", name, PY_MAJOR_VERSION, PY_MINOR_VERSION);
    return nullptr;
  }
  // `body` is null only on the first call, the record being static and zeroed. Later calls reuse
  // the definition, which points into spec.slots, so the record must stay where it is.
  if (!spec.body) {
    spec.body = body;
    size_t k = 0;
    spec.slots[k++] = {Py_mod_create, reinterpret_cast<void*>(&create_module)};
    spec.slots[k++] = {Py_mod_exec, reinterpret_cast<void*>(&exec_module)};
#ifdef Py_mod_multiple_interpreters
    spec.slots[k++] = {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED};
#endif
    // The zero entry ends the slot list; with the optional slot present, all four entries are in
    // use.
    spec.slots[k] = {0, nullptr};
    spec.def = PyModuleDef{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, spec.slots, nullptr, nullptr, nullptr};
  }
  // Returns the definition rather than a module: the interpreter then runs the create and exec
  // slots itself.
  return PyModuleDef_Init(&spec.def);
}

}  // namespace karvel::bind
