#include "bind/method_toolkit.hpp"

#include <vector>

#include "bind/module_helpers.hpp"
#include "bind/pyops.hpp"

namespace karvel::bind {

namespace {

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

}  // namespace

py::object option(py::handle options, const char* key) { return options[py::str(key)]; }

py::object option_or(py::handle options, const char* key, py::object fallback) {
  return options.attr("get")(key, std::move(fallback));
}

py::object as_int(py::handle v) { return builtin("int")(v); }
py::object as_float(py::handle v) { return builtin("float")(v); }
py::object as_str(py::handle v) { return builtin("str")(v); }
bool as_bool(py::handle v) { return truthy(v); }

void MethodModule::bind(py::module_& m, std::initializer_list<Global> globals) {
  module_ = m.ptr();
  Py_INCREF(module_);
  for (Global g : globals) {
    switch (g) {
      case Global::numpy:
        m.attr("np") = py::module_::import("numpy");
        break;
      case Global::method_base: {
        py::module_ base = py::module_::import("karvel.methods.base");
        m.attr("Method") = base.attr("Method");
        m.attr("Result") = base.attr("Result");
        break;
      }
      case Global::backend_base: {
        py::module_ base = py::module_::import("karvel.backends.base");
        m.attr("Backend") = base.attr("Backend");
        m.attr("FermionOp") = base.attr("FermionOp");
        break;
      }
      case Global::downfold_to_active:
        m.attr("downfold_to_active") = import_attr("karvel.downfold.projector", "downfold_to_active");
        break;
      case Global::bliss:
        m.attr("_bliss") = py::module_::import("karvel.downfold.bliss");
        break;
      case Global::fci_energy:
        m.attr("fci_energy") = import_attr("karvel.core.analysis", "fci_energy");
        break;
      case Global::compute_t2:
        m.attr("compute_t2") = import_attr("karvel.core.amplitudes", "compute_t2");
        break;
      case Global::screened_doubles_pool:
        m.attr("screened_doubles_pool") = import_attr("karvel.core.amplitudes", "screened_doubles_pool");
        break;
    }
  }
}

py::object MethodModule::global(const char* name) const {
  return py::reinterpret_borrow<py::object>(module_).attr(name);
}

py::object MethodModule::project(py::handle H, py::handle problem) const {
  return global("downfold_to_active")(H, problem);
}

py::object MethodModule::active_energy(py::handle eff, py::handle problem) const {
  py::object two_n_act = py_mul(py::int_(2), problem.attr("n_act"));
  return global("fci_energy")(eff, two_n_act, problem.attr("n_act_elec"));
}

py::object MethodModule::result(const char* method, py::handle backend, py::handle eff, py::handle energy,
                                py::handle problem, py::handle observables) const {
  return global("Result")(py::arg("method") = method, py::arg("backend") = backend.attr("name"),
                          py::arg("effective_hamiltonian") = eff, py::arg("energy") = energy,
                          py::arg("reference_energy") = problem.attr("e_ref"),
                          py::arg("observables") = observables);
}

py::dict hamiltonian_copy(py::handle problem) { return py::dict(problem.attr("hamiltonian").attr("terms")); }

py::object l1_truncate(py::handle op, double eps) {
  if (eps <= 0) return py::reinterpret_borrow<py::object>(op);
  py::dict out;
  py::float_ peps(eps);
  for_items(op, [&](py::handle t, py::handle c) {
    if (compare(py_abs(c), peps, Py_GE)) out[t] = c;
  });
  return out;
}

py::object budget_truncate(py::handle op, double budget) {
  if (budget <= 0) return py::reinterpret_borrow<py::object>(op);
  std::vector<py::object> terms, coeffs;
  std::vector<double> mags;
  for_items(op, [&](py::handle t, py::handle c) {
    terms.push_back(py::reinterpret_borrow<py::object>(t));
    coeffs.push_back(py::reinterpret_borrow<py::object>(c));
    mags.push_back(py_abs(c).cast<double>());
  });
  std::vector<size_t> order(mags.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const size_t cut = budget_cut(order, mags, budget);
  py::dict out;
  for (size_t i = cut; i < order.size(); ++i) out[terms[order[i]]] = coeffs[order[i]];
  return out;
}

}  // namespace karvel::bind
