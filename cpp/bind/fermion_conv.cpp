#include "bind/fermion_conv.hpp"

#include <algorithm>
#include <climits>

#include "bind/mask_conv.hpp"

namespace karvel::bind {

namespace {

// (index, action) pair objects by packed operator value, created on first use
// and kept for the life of the process.
PyObject* pair_object(core::LadderOp o) {
  static std::vector<PyObject*> cache(size_t(core::kMaxIndex + 1) * 2, nullptr);
  PyObject*& slot = cache[o];
  if (!slot) {
    slot = Py_BuildValue("(ii)", core::op_index(o), core::op_creates(o) ? 1 : 0);
    if (!slot) throw py::error_already_set();
    PyObject_GC_UnTrack(slot);  // two ints: it can never be part of a cycle
  }
  return slot;
}

[[noreturn]] void bad_term(py::handle key, const std::string& why, PyObject* type = PyExc_ValueError) {
  std::string r;
  // repr runs the key's own code and may throw. The placeholder keeps the term's error as the one
  // that is raised.
  try {
    r = py::repr(key).cast<std::string>();
  } catch (...) {
    r = "<term>";
  }
  raise(type, "invalid term " + r + ": " + why);
}

// The kernel rule's refusals, kept out of line: the reading loop stays small
// enough to inline, and it runs for every factor of every operator passed.
enum class Refusal { NotInt, OutOfRange, NotPair, NotTuple, Negative, TooLarge, BadAction };

// `o` is read only for NotInt and must not be null there; `value` matters only to the refusals
// that quote a number.
[[noreturn, gnu::noinline, gnu::cold]] void refuse(py::handle key, Refusal why, const char* what = "",
                                                  PyObject* o = nullptr, long value = 0) {
  // The cases need no break because bad_term does not return. BadAction alone leaves the switch,
  // for the call that ends the function.
  switch (why) {
    case Refusal::NotInt:
      bad_term(key, std::string(what) + " must be an int, not " + Py_TYPE(o)->tp_name, PyExc_TypeError);
    case Refusal::OutOfRange:
      bad_term(key, std::string(what) + " out of range");
    case Refusal::NotPair:
      bad_term(key, "every factor must be an (index, action) pair", PyExc_TypeError);
    case Refusal::NotTuple:
      bad_term(key, std::string("a term must be a tuple, not ") + Py_TYPE(key.ptr())->tp_name, PyExc_TypeError);
    case Refusal::Negative:
      bad_term(key, "negative spin-orbital index " + std::to_string(value));
    case Refusal::TooLarge:
      bad_term(key, "spin-orbital index " + std::to_string(value) + " above " + std::to_string(core::kMaxIndex));
    case Refusal::BadAction:
      break;
  }
  bad_term(key, "action must be 0 or 1, not " + std::to_string(value));
}

// bool is a subclass of int, so True and False pass the type check and read as 1 and 0.
inline long small_int(PyObject* o, py::handle key, const char* what) {
  if (!PyLong_Check(o)) refuse(key, Refusal::NotInt, what, o);
  int overflow = 0;
  long v = PyLong_AsLongAndOverflow(o, &overflow);
  if (overflow) refuse(key, Refusal::OutOfRange, what);
  return v;
}

// The kernel's factor: an (index, action) pair of ints, action 0 or 1.
template <class Sink>
inline void kernel_factor(PyObject* f, py::handle key, Sink& sink) {
  // Both are borrowed from the factor, and the size tests must come before the unchecked item
  // macros.
  PyObject *pi, *pa;
  if (PyTuple_Check(f) && PyTuple_GET_SIZE(f) == 2) {
    pi = PyTuple_GET_ITEM(f, 0);
    pa = PyTuple_GET_ITEM(f, 1);
  } else if (PyList_Check(f) && PyList_GET_SIZE(f) == 2) {
    pi = PyList_GET_ITEM(f, 0);
    pa = PyList_GET_ITEM(f, 1);
  } else {
    refuse(key, Refusal::NotPair);
  }
  // Both numbers are converted before either is range-checked, so (-1, "x") raises the TypeError
  // about the action, not the error about the negative index.
  const long idx = small_int(pi, key, "an index");
  const long act = small_int(pa, key, "an action");
  if (idx < 0) refuse(key, Refusal::Negative, "", nullptr, idx);
  if (idx > core::kMaxIndex) refuse(key, Refusal::TooLarge, "", nullptr, idx);
  if (act != 0 && act != 1) refuse(key, Refusal::BadAction, "", nullptr, act);
  sink(uint32_t(idx), act == 1);
}

// The expansion's factor: `p, action = factor`, each converted as
// `_gamma_for_mode` converts its arguments (both before the shift).
template <class Sink>
void expansion_factor(py::handle f, Sink& sink) {
  py::object pi, pa;
  unpack2(f, pi, pa);
  py::int_ p = to_int(pi, "_gamma_for_mode", "p");
  const bool create = action_is_creation(pa, "_gamma_for_mode", "action");
  // The range test sits in spin_orbital_from_py, so a factor with a negative index and an
  // unreadable action fails on the action.
  sink(spin_orbital_from_py(p, "_gamma_for_mode", "p"), create);
}

template <class Sink>
void read_expansion_term(py::handle key, Sink& sink) {
  PyObject* k = key.ptr();
  // Only an exact tuple is indexed directly. A subclass may define its own __iter__, so it is
  // iterated like any other object.
  if (PyTuple_CheckExact(k)) {
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(k); i < n; ++i) expansion_factor(PyTuple_GET_ITEM(k, i), sink);
    return;
  }
  py::object iter = checked(PyObject_GetIter(k));
  while (PyObject* x = PyIter_Next(iter.ptr())) expansion_factor(py::reinterpret_steal<py::object>(x), sink);
  // PyIter_Next returns null both at the end and on an error; only the error indicator tells them
  // apart.
  if (PyErr_Occurred()) throw py::error_already_set();
}

// Passes every factor of the term `key` to sink(index, creates), read by `rule`.
template <class Sink>
inline void read_factors(py::handle key, TermRule rule, Sink& sink) {
  if (rule == TermRule::Expansion) return read_expansion_term(key, sink);
  PyObject* k = key.ptr();
  // Tuple subclasses pass this check. A list is refused as a term, although kernel_factor accepts
  // one as a factor.
  if (!PyTuple_Check(k)) refuse(key, Refusal::NotTuple);
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(k); i < n; ++i) kernel_factor(PyTuple_GET_ITEM(k, i), key, sink);
}

inline core::cplx finite_coefficient(py::handle key, py::handle value, const Operand& where) {
  const core::cplx c = to_complex(value);
  if (!is_finite(c)) raise_non_finite(where, key, value, "term");
  return c;
}

// One entry of a FermionOp: its factors to `sink`, its coefficient returned.
// The kernel reads the term first, the expansion the coefficient first.
template <class Sink>
inline core::cplx read_entry(py::handle key, py::handle value, TermRule rule, const Operand& where, Sink&& sink) {
  // The order decides which error appears when both halves are bad: for the term (("x", 0),) with
  // a nan coefficient, the kernel rule complains of the index and the expansion rule of the nan.
  if (rule == TermRule::Expansion) {
    const core::cplx c = finite_coefficient(key, value, where);
    read_factors(key, rule, sink);
    return c;
  }
  read_factors(key, rule, sink);
  return finite_coefficient(key, value, where);
}

// The packed operators of one term, inline up to Term::kInline.
class TermBuffer {
 public:
  inline void operator()(uint32_t index, bool creates) {
    const core::LadderOp o = core::make_op(int(index), creates ? 1 : 0);
    if (n_ < core::Term::kInline)
      small_[n_] = o;
    else {
      // The first operator past the inline capacity copies all earlier ones to the vector. From
      // then on small_ is stale and only big_ grows.
      if (n_ == core::Term::kInline) big_.assign(small_, small_ + n_);
      big_.push_back(o);
    }
    ++n_;
  }
  // The test must match the spill above: exactly kInline operators are still in small_, one more
  // and all are in big_.
  core::Term term() const { return core::Term(n_ <= core::Term::kInline ? small_ : big_.data(), n_); }

 private:
  core::LadderOp small_[core::Term::kInline];
  std::vector<core::LadderOp> big_;
  uint32_t n_ = 0;
};

}  // namespace

// The factors go into the buffer in key order, neither sorted nor merged.
core::Term term_from_py(py::handle key) {
  TermBuffer buf;
  read_factors(key, TermRule::Kernel, buf);
  return buf.term();
}

py::object term_to_py(const core::Term& t) {
  const uint32_t n = t.size();
  PyObject* tup = PyTuple_New(n);
  if (!tup) throw py::error_already_set();
  const core::LadderOp* p = t.data();
  for (uint32_t i = 0; i < n; ++i) {
    PyObject* pair = pair_object(p[i]);
    Py_INCREF(pair);
    PyTuple_SET_ITEM(tup, i, pair);
  }
  // A tuple of untracked pairs can never be part of a cycle; the collector
  // would find that out itself, but only after walking every new term of a
  // large operator (and the dict holding them) in its passes, which on
  // millions of terms costs more than building them.
  PyObject_GC_UnTrack(tup);
  return py::reinterpret_steal<py::object>(tup);
}

namespace {

// The result only sizes containers in advance, so an object without a length counts as 0 instead
// of failing.
size_t size_hint(py::handle mapping) {
  Py_ssize_t n = PyObject_Length(mapping.ptr());
  if (n < 0) {
    // A pending exception left here would surface in some later, unrelated interpreter call.
    PyErr_Clear();
    return 0;
  }
  return size_t(n);
}

}  // namespace

core::OpMap op_from_py(py::handle mapping, const Operand& where) {
  core::OpMap op(size_hint(mapping));
  for_each_item(mapping, [&](py::handle k, py::handle v) {
    TermBuffer buf;
    const core::cplx c = read_entry(k, v, TermRule::Kernel, where, buf);
    // A dict has unique keys, but two keys may still pack to one term
    // ((0, True) and (0, 1)); a dict lookup would treat them as one as well.
    op.set(buf.term(), c);
  });
  return op;
}

PyOperator op_from_py_keep(py::handle mapping, const Operand& where) {
  PyOperator out;
  const size_t n = size_hint(mapping);
  out.op.reserve(n);
  out.keys.reserve(n);
  out.values.reserve(n);
  for_each_item(mapping, [&](py::handle k, py::handle v) {
    TermBuffer buf;
    const core::cplx c = read_entry(k, v, TermRule::Kernel, where, buf);
    bool ins;
    // keys[i] and values[i] must describe entry i of the operator. A new term therefore appends to
    // both vectors, and a repeated one appends to neither.
    size_t p = out.op.locate(buf.term(), ins);
    auto& e = out.op.entries()[p];
    e.coeff = c;
    if (ins) {
      out.keys.push_back(py::reinterpret_borrow<py::object>(k));
      out.values.push_back(py::reinterpret_borrow<py::object>(v));
    } else {
      // The later value wins and the first key stays, as in a dict: items ((0, True),): 1 and then
      // ((0, 1),): 2 leave the first key with the value 2.
      out.values[p] = py::reinterpret_borrow<py::object>(v);
    }
  });
  return out;
}

core::maj::LadderTerms ladder_terms_from_py(py::handle mapping, TermRule rule, const Operand& where,
                                            std::vector<py::object>* keys, std::vector<py::object>* values) {
  core::maj::LadderTerms out;
  for_each_item(mapping, [&](py::handle k, py::handle v) {
    // The term is opened before it is read because push_op names no term and adds to the current
    // one. The 0.0 holds the place until read_entry returns the coefficient.
    out.begin_term(0.0);
    out.coeff.back() = read_entry(k, v, rule, where, [&](uint32_t p, bool create) { out.push_op(p, create); });
    // Keys and values are added only after the entry was read, so position i matches term i if the
    // caller's vectors start empty.
    if (keys) keys->push_back(py::reinterpret_borrow<py::object>(k));
    if (values) values->push_back(py::reinterpret_borrow<py::object>(v));
  });
  return out;
}

// For ((3, 1), (7, 0)) this gives 2 factors and highest index 7. The action is not looked at, and
// after a false result the two outputs may be partly written.
bool term_extent(py::handle key, size_t& n_factors, long long& highest) {
  PyObject* k = key.ptr();
  if (!PyTuple_Check(k)) return false;
  n_factors = size_t(PyTuple_GET_SIZE(k));
  highest = -1;
  for (size_t i = 0; i < n_factors; ++i) {
    PyObject* f = PyTuple_GET_ITEM(k, Py_ssize_t(i));
    if (!PyTuple_Check(f) || PyTuple_GET_SIZE(f) != 2 || !PyLong_Check(PyTuple_GET_ITEM(f, 0))) return false;
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(PyTuple_GET_ITEM(f, 0), &overflow);
    // On overflow the call returns -1, so p has to be replaced before the sign test, or a huge
    // positive index would be taken for a negative one.
    if (overflow > 0) p = LLONG_MAX;
    if (overflow < 0 || p < 0) return false;
    highest = std::max(highest, p);
  }
  return true;
}

py::object coefficient_object(py::handle value, py::handle term, const Operand& where) {
  // Calling the type accepts what complex(value) accepts in Python, a string such as "1+2j"
  // included.
  py::object c = checked(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyComplex_Type), value.ptr()));
  if (!is_finite({PyComplex_RealAsDouble(c.ptr()), PyComplex_ImagAsDouble(c.ptr())}))
    raise_non_finite(where, term, value, "term");
  return c;
}

void require_finite_coefficients(py::handle mapping, const Operand& where) {
  for_each_item(mapping, [&](py::handle k, py::handle v) {
    PyObject* p = v.ptr();
    core::cplx c;
    if (PyFloat_Check(p)) {
      c = PyFloat_AS_DOUBLE(p);
    } else if (PyComplex_Check(p)) {
      c = {PyComplex_RealAsDouble(p), PyComplex_ImagAsDouble(p)};
    } else if (PyLong_Check(p)) {
      // An int is always finite, and converting a very large one to a double would raise an
      // overflow error.
      return;
    } else {
      const Py_complex z = PyComplex_AsCComplex(p);
      // -1.0 is both the error return and a possible real part, so the error indicator has to
      // confirm a failure.
      if (z.real == -1.0 && PyErr_Occurred()) {
        // Exceptions outside Exception, such as KeyboardInterrupt, are passed on and not
        // swallowed.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
        PyErr_Clear();
        return;
      }
      c = {z.real, z.imag};
    }
    if (!is_finite(c)) raise_non_finite(where, k, v, "term");
  });
}

py::dict op_to_py(const core::OpMap& op, const PyOperator* origin) {
  py::dict d;
  for (const auto& e : op) {
    py::object key, value;
    // A negative origin marks an entry without a source object. `origin` must be the PyOperator
    // whose positions the entries carry, since they index its vectors directly.
    if (origin && e.origin >= 0) {
      key = origin->keys[e.origin];
      // An untouched coefficient given as the int 1 comes back as that same int, not as 1+0j.
      value = e.touched ? make_complex(e.coeff) : origin->values[e.origin];
    } else {
      key = term_to_py(e.term);
      value = make_complex(e.coeff);
    }
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) != 0) throw py::error_already_set();
  }
  return d;
}

}  // namespace karvel::bind
