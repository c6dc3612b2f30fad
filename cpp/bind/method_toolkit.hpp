// What every downfolding method module shares: its module globals, the
// reading of options, the class binding, the truncations of a grown operator,
// the projection-and-solve checkpoint and the construction of the Result.
//
//   concern                 call
//   ----------------------  --------------------------------------------------
//   module globals          MethodModule::bind(m, {...}); mod.global("name")
//   warnings                MethodModule::warn(message), a RuntimeWarning
//   options                 option(o, key) (must be present),
//                           option_or(o, key, fallback) (o.get(key, fallback)),
//                           as_int / as_float / as_str / as_bool (the
//                           interpreter's int(), float(), str(), bool())
//   the class               bind_method_class<Obj>(m, "DALMO", "dalmo", doc, run)
//   Hamiltonian copy        hamiltonian_copy(problem)
//   doubles amplitudes      Amplitudes t2(array); t2.extent(k), t2.at(i, j, a, b),
//                           t2.for_each(f)
//   truncations             l1_truncate, budget_truncate
//   checkpoint              MethodModule::project, ::active_energy,
//                           ::shipped_projection, ::projection_window
//   Result                  MethodModule::result(...)
//   native loops            plain_tamsel(backend), available_memory(),
//                           CoreOperator, l1_truncate / budget_truncate on
//                           core operators
//
// Globals are read from the module object at every use, as a function written
// in the interpreter reads its module's globals: a test that replaces
// `downfold_to_active` on the module sees its replacement called.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/projection.hpp"
#include "core/fermion.hpp"
#include "core/memory.hpp"
#include "core/opmap.hpp"
#include "core/projection_window.hpp"

namespace karvel::bind {

// ---- options ----------------------------------------------------------------

// options[key]: a missing key raises the mapping's own KeyError.
py::object option(py::handle options, const char* key);
// options.get(key, fallback)
py::object option_or(py::handle options, const char* key, py::object fallback);

// The interpreter's own conversions, applied to option values as stored
// (int("5") works there, and so it does here).
py::object as_int(py::handle v);
py::object as_float(py::handle v);
py::object as_str(py::handle v);
bool as_bool(py::handle v);

// ---- module globals ---------------------------------------------------------

// The globals a method module imports at load, in the order it imports them.
enum class Global {
  numpy,                  // np
  method_base,            // Method, Result
  backend_base,           // Backend, FermionOp
  downfold_to_active,     // from karvel.downfold.projector
  bliss,                  // the BLISS module, as _bliss
  fci_energy,             // from karvel.core.analysis
  compute_t2,             // from karvel.core.amplitudes
  screened_doubles_pool,  // from karvel.core.amplitudes
  warnings,               // the standard module, as warnings
};

class MethodModule {
 public:
  // Imports the listed globals onto `m`, in the order given.
  void bind(py::module_& m, std::initializer_list<Global> globals);

  py::object global(const char* name) const;

  // warnings.warn(message, RuntimeWarning) through the module's own
  // `warnings` global (bound with Global::warnings).
  void warn(const std::string& message) const;

  // downfold_to_active(H, problem)
  py::object project(py::handle H, py::handle problem) const;
  // True while the module's `downfold_to_active` is the projector's own,
  // running the majorana module's own passes (as bound with
  // Global::downfold_to_active): a pure function of its operator, which sees
  // nothing of the terms that core::ProjectionWindow calls hidden.
  bool shipped_projection() const;
  // The window that project(H, problem) projects onto, for a transform on
  // `backend` in the core (a plain Tamsel, see transform_for_projection),
  // when the projection is shipped and the problem's n_core, n_act and
  // occupied are as it takes them without error; else nothing (a transform
  // then keeps every term).
  std::optional<core::ProjectionWindow> projection_window(py::handle problem, py::handle backend) const;
  // fci_energy(eff, 2 * n_act, n_act_elec): every active-space solve is given
  // the problem's active spin-orbitals and active electrons.
  py::object active_energy(py::handle eff, py::handle problem) const;

  // Result(method=..., backend=backend.name, effective_hamiltonian=eff,
  //        energy=energy, reference_energy=problem.e_ref, observables=...)
  py::object result(const char* method, py::handle backend, py::handle eff, py::handle energy,
                    py::handle problem, py::handle observables) const;

 private:
  PyObject* module_ = nullptr;  // a strong reference held for the process
  // the projection and its passes as imported at load (held for the process)
  PyObject* projector_ = nullptr;
  PyObject* downfold_to_active_ = nullptr;
  ProjectionPasses passes_;
};

// A method class: base Method, class attribute `name`, the inherited
// constructor's signature (options=None) and one operation `run(problem,
// backend)` whose body receives the instance and both arguments.
template <class Obj, class Run>
py::class_<Obj, MethodObj> bind_method_class(py::module_& m, const char* cls_name, const char* name,
                                             const char* doc, Run run) {
  py::class_<Obj, MethodObj> cls(m, cls_name, py::dynamic_attr(), doc);
  def_options_init<Obj>(cls, cls_name);
  cls.attr("name") = name;
  def_method(cls, "run", Signature("run", {arg("problem"), arg("backend")}),
             [run](py::object self, Args& a) -> py::object { return run(self, a[0], a[1]); });
  return cls;
}

// ---- operators ----------------------------------------------------------------

// A new dict of the entries of the problem's Hamiltonian, coefficients as
// stored: what a method transforms, never the problem's own operator.
py::dict hamiltonian_copy(py::handle problem);

// 2 * problem.n_act: the spin-orbitals of every active-space solve.
py::object active_spin_orbitals(py::handle problem);

// Doubles amplitudes t2[i, j, a, b], read one element at a time as float()
// reads t2[i, j, a, b]. A float64 NumPy array (exactly an ndarray, large
// enough along axes 1 and 3 for the loops over axes 0 and 2) is read from its
// memory, with the same values; anything else through its own indexing, so
// that its errors surface where the element is read.
class Amplitudes {
 public:
  // Unpacks t2.shape into exactly four extents, with the interpreter's error.
  explicit Amplitudes(py::handle t2);
  Py_ssize_t extent(int axis) const { return shape_[axis]; }
  double at(Py_ssize_t i, Py_ssize_t j, Py_ssize_t a, Py_ssize_t b) const;

  // The double of element [i, j, a, b]: it moves the alpha electron of
  // spatial orbital i to n_occ + a and the beta electron of j to n_occ + b,
  // creating spin-orbitals p, q and annihilating r, s (n_occ = extent(0)).
  struct Double {
    Py_ssize_t i, j, a, b;
    long long p, q, r, s;
  };
  // f(double, t2[i, j, a, b]) for every element, i outermost and b innermost:
  // the one loop order of every reader of the amplitudes.
  template <class F>
  void for_each(F&& f) const {
    const Py_ssize_t n_occ = shape_[0], n_vir = shape_[2];
    for (Py_ssize_t i = 0; i < n_occ; ++i)
      for (Py_ssize_t j = 0; j < n_occ; ++j)
        for (Py_ssize_t a = 0; a < n_vir; ++a)
          for (Py_ssize_t b = 0; b < n_vir; ++b)
            f(Double{i, j, a, b, 2 * (n_occ + a), 2 * (n_occ + b) + 1, 2 * i, 2 * j + 1}, at(i, j, a, b));
  }

 private:
  py::object t2_;
  Py_ssize_t shape_[4] = {};
  const char* data_ = nullptr;  // the fast path's memory, or null
  Py_ssize_t strides_[4] = {};
};

// ---- native loops -------------------------------------------------------------

// True when `backend` is exactly a Tamsel running its own operations on the
// shipped kernel (as the CPU backend itself decides for its native routes):
// a method may then run a whole loop of backend operations in the core, with
// the values that the calls would give.
bool plain_tamsel(py::handle backend);

// backend.similarity_transform(H, generator, n_comm=n_comm, max_body=max_body)
// for an operator that only the projection will read. On a plain Tamsel
// (1 <= n_comm <= 170, both operators exact dicts) it runs in the core, its
// operators bounded by `max_terms` (core::TermLimit beyond); with the
// projection's `window` (MethodModule::projection_window) it forms and keeps
// only what the projection can see, which projects to the same operator up
// to rounding, and records in `kept` (when given) the terms it kept of every
// nested commutator.
py::object transform_for_projection(py::handle backend, py::handle H, py::handle generator, py::handle n_comm,
                                    py::handle max_body, const std::optional<core::ProjectionWindow>& window,
                                    size_t max_terms = core::kNoTermLimit, std::vector<size_t>* kept = nullptr);

// An operator kept in the core across a method's loop: it becomes a dict only
// when outside code is to receive it (made once per change of the operator),
// and comes back from what that code returns.
class CoreOperator {
 public:
  explicit CoreOperator(core::OpMap op = {}) : op_(std::move(op)) {}

  const core::OpMap& op() const { return op_; }
  // The operator for a change in place (the dict made before is dropped).
  core::OpMap& edit() {
    dict_ = py::object();
    return op_;
  }
  void set(core::OpMap op) {
    op_ = std::move(op);
    dict_ = py::object();
  }
  // A new plain dict of the operator (the same one until the next change).
  py::object dict();
  // The operator becomes `mapping`, read by the kernel's rule (its errors
  // name `where`).
  void set_from_py(py::handle mapping, const Operand& where);

 private:
  core::OpMap op_;
  py::object dict_;
};

// The per-term threshold and the budget truncation of a core operator: what
// l1_truncate and budget_truncate (below) keep of the dict of it, in the
// same order, for eps and budget above 0.
void l1_truncate(core::OpMap& op, double eps);
core::OpMap budget_truncate(const core::OpMap& op, double budget);
// The memory this process may still take (core/memory.hpp).
using core::available_memory;

// Every term of `op` with |c| >= eps, in op's order; `op` itself when eps <= 0.
py::object l1_truncate(py::handle op, double eps);
// Drops the smallest terms while their magnitudes sum to at most `budget`;
// the kept terms come smallest first; `op` itself when budget <= 0.
py::object budget_truncate(py::handle op, double budget);

}  // namespace karvel::bind
