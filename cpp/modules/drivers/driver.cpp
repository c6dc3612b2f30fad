// karvel.drivers.driver: the calculation driver.
//
// run_calculation runs the stages of one calculation in a fixed order
// (input, problem, backend, method, run, post-analysis, output) and only hands
// each stage's product to the next. The stages are looked up in the module's
// namespace at every call, as the interpreter looks up a module's globals, so
// that replacing one of them on the module takes effect. Nothing is caught:
// every failure reaches the caller unchanged.
#include "bind/bind.hpp"
#include "bind/module_helpers.hpp"
#include "bind/pyops.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace karvel::bind;

namespace {

PyObject* g_module = nullptr;  // this module, kept for the life of the process
std::string g_package;         // the package two levels up ("karvel")

py::object global(const char* name) {
  PyObject* r = PyObject_GetAttrString(g_module, name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// `from <package><relative> import <name>`, with the interpreter's message
// when the module lacks the name.
py::object import_from(const std::string& relative, const char* name) {
  const std::string dotted = g_package + relative;
  py::module_ mod = py::module_::import(dotted.c_str());
  PyObject* r = PyObject_GetAttrString(mod.ptr(), name);
  if (!r) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    raise_cannot_import(name, dotted);
  }
  return py::reinterpret_steal<py::object>(r);
}

py::object attr(py::handle o, const char* name) {
  PyObject* r = PyObject_GetAttrString(o.ptr(), name);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

py::object subscript(py::handle container, const char* key) {
  py::str k(key);
  PyObject* r = PyObject_GetItem(container.ptr(), k.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// dict.get(key, fallback) on an exact dictionary.
py::object get_or(const py::dict& d, const char* key, py::object fallback) {
  py::str k(key);
  PyObject* r = PyDict_GetItemWithError(d.ptr(), k.ptr());
  if (r) return py::reinterpret_borrow<py::object>(r);
  if (PyErr_Occurred()) throw py::error_already_set();
  return fallback;
}

void set_item(py::handle container, const char* key, py::handle value) {
  py::str k(key);
  if (PyObject_SetItem(container.ptr(), k.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

// format(value, spec): an exact str comes back as itself, anything else in
// the form that an f-string replacement field gives.
py::object fmt(py::handle value, const char* spec = "") {
  py::str s(spec);
  PyObject* r = PyObject_Format(value.ptr(), s.ptr());
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Concatenation of pieces without separators (each already a str).
py::str join(std::initializer_list<py::object> pieces) {
  py::list parts;
  for (const auto& p : pieces) parts.append(p);
  return py::str("").attr("join")(parts);
}

py::object call(py::handle fn, std::initializer_list<py::handle> args, const py::dict* kwargs = nullptr) {
  py::tuple t(args.size());
  size_t i = 0;
  for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
  PyObject* r = PyObject_Call(fn.ptr(), t.ptr(), kwargs ? kwargs->ptr() : nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// The bond dimensions of the DMRG steps: the keyword value, or [250] when it
// is missing or false.
py::object bond_dims_of(const py::dict& rem) {
  py::object bds = get_or(rem, "dmrg_bond_dims", py::none());
  if (truthy(bds)) return bds;
  py::list fallback;
  fallback.append(py::int_(250));
  return fallback;
}

// The keyword arguments shared by both DMRG solves.
py::dict dmrg_kwargs(const py::dict& rem, py::handle bds) {
  py::dict kw;
  kw["bond_dims"] = bds;
  kw["n_sweeps"] = get_or(rem, "dmrg_n_sweeps", py::int_(16));
  kw["extrapolate"] = get_or(rem, "dmrg_extrapolate", py::bool_(false));
  kw["return_info"] = py::bool_(true);
  return kw;
}

py::object post_analysis(py::handle result, py::handle problem, const py::dict& rem, py::handle log) {
  py::object H = attr(result, "effective_hamiltonian");
  if (H.is_none()) return py::none();

  py::object n_so = py_mul(py::int_(2), attr(problem, "n_act"));

  // Solve of the effective Hamiltonian, when the method left the energy empty.
  bool dmrg_branch = false;
  if (attr(result, "energy").is_none()) {
    PyObject* solver = get_or(rem, "downfold_solver", py::str("fci")).ptr();
    py::str dmrg("dmrg");
    int eq = PyObject_RichCompareBool(solver, dmrg.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    dmrg_branch = eq != 0;
  }
  if (dmrg_branch) {
    py::object bds = bond_dims_of(rem);
    py::object dmrg_energy = import_from(".core.analysis", "dmrg_energy");
    py::dict kw = dmrg_kwargs(rem, bds);
    auto solved = unpack(call(dmrg_energy, {H, n_so, attr(problem, "n_act_elec")}, &kw), 2);
    const py::object &energy = solved[0], &info = solved[1];
    if (PyObject_SetAttrString(result.ptr(), "energy", energy.ptr()) != 0) throw py::error_already_set();
    py::object tag;
    if (truthy(get_or(rem, "dmrg_extrapolate", py::none())) && py::len(bds) > 1)
      tag = py::str("extrapolated");
    else
      tag = join({py::str("D="), fmt(py::module_::import("builtins").attr("max")(bds))});
    call(log, {join({py::str("  downfolded DMRG energy ("), tag, py::str(") = "),
                     fmt(attr(result, "energy"), ".8f")})});
    py::dict entry;
    entry["bond_dims"] = py::module_::import("builtins").attr("list")(bds);
    entry["extrapolated"] = get_or(rem, "dmrg_extrapolate", py::bool_(false));
    entry["ci95_mHa"] = py_mul(subscript(info, "ci95_halfwidth"), py::float_(1000.0));
    entry["lowest_computed"] = subscript(info, "lowest_computed");
    entry["points"] = subscript(info, "points");
    set_item(attr(result, "observables"), "dmrg", entry);
  } else if (truthy(subscript(rem, "solve_fci")) && attr(result, "energy").is_none()) {
    py::object fci_energy = import_from(".core.analysis", "fci_energy");
    py::object energy = call(fci_energy, {H, n_so, attr(problem, "n_act_elec")});
    if (PyObject_SetAttrString(result.ptr(), "energy", energy.ptr()) != 0) throw py::error_already_set();
    call(log, {join({py::str("  downfolded FCI energy = "), fmt(attr(result, "energy"), ".8f")})});
  }

  // Full-space DMRG reference: never touches the result's energy.
  if (truthy(get_or(rem, "solve_full_dmrg", py::none()))) {
    py::object bds = bond_dims_of(rem);
    py::object dmrg_energy = import_from(".core.analysis", "dmrg_energy");
    py::dict kw = dmrg_kwargs(rem, bds);
    py::object n_so_full = py_mul(py::int_(2), attr(problem, "n_orb"));
    auto solved = unpack(call(dmrg_energy, {attr(problem, "hamiltonian"), n_so_full, attr(problem, "n_elec")}, &kw), 2);
    const py::object &e_full = solved[0], &info = solved[1];
    py::object obs = attr(result, "observables");
    set_item(obs, "full_dmrg_energy", e_full);
    py::dict entry;
    entry["ci95_mHa"] = py_mul(subscript(info, "ci95_halfwidth"), py::float_(1000.0));
    entry["points"] = subscript(info, "points");
    set_item(obs, "full_dmrg", entry);
    call(log, {join({py::str("  full-space DMRG reference = "), fmt(e_full, ".8f")})});
  }

  // Recovery against the reference energy, in millihartree.
  py::object energy = attr(result, "energy");
  if (!energy.is_none()) {
    py::object e_ref = attr(result, "reference_energy");
    if (!e_ref.is_none())
      set_item(attr(result, "observables"), "recovery_mHa",
               py_mul(py_sub(e_ref, energy), py::float_(1000.0)));
  }

  if (truthy(subscript(rem, "lcu_norm"))) {
    py::object lcu_one_norm = import_from(".core.analysis", "lcu_one_norm");
    set_item(attr(result, "observables"), "lambda", call(lcu_one_norm, {H}));
    call(log, {join({py::str("  LCU 1-norm lambda = "), fmt(subscript(attr(result, "observables"), "lambda"), ".4f")})});
  }

  if (truthy(subscript(rem, "save_hamiltonian"))) {
    py::module_ pickle = py::module_::import("pickle");
    // Pickled in memory first: an object that cannot be pickled then fails
    // before the file is opened, instead of leaving it emptied or truncated.
    py::object data = pickle.attr("dumps")(attr(result, "effective_hamiltonian"));
    // Written as the writer writes its reports: whole, to a temporary file beside
    // the target that replaces it only once complete (a device or FIFO is written
    // directly). Within run_calculation the writer holds it and writes it with the
    // report, so that a failing write leaves every earlier file as it was; the
    // line follows once the file is in place.
    py::object line = join({py::str("  saved effective Hamiltonian -> "), fmt(subscript(rem, "save_hamiltonian"))});
    py::object log_fn = py::reinterpret_borrow<py::object>(log);
    py::cpp_function done([log_fn, line]() { call(log_fn, {line}); });
    call(import_from(".output.writer", "_save_with_results"), {rem, subscript(rem, "save_hamiltonian"), data, done});
  }
  return py::none();
}

// The print function: writes a line and flushes at verbosity 1 or more.
py::object make_logger(py::handle verbose) {
  py::int_ level = to_int(verbose, "_logger", "verbose");
  auto body = [level](Args& bound) -> py::object {
    py::str msg = bound.as_str(0);
    int loud = PyObject_RichCompareBool(level.ptr(), py::int_(1).ptr(), Py_GE);
    if (loud < 0) throw py::error_already_set();
    if (loud) {
      py::module_::import("builtins").attr("print")(msg);
      py::module_::import("sys").attr("stdout").attr("flush")();
    }
    return py::none();
  };
  return function_of("log", Signature("log", {arg("msg")}), std::move(body),
                     "Print one progress line (and flush) when the verbosity is 1 or more.");
}

// Runs one stage of run_calculation. An exception that carries no text (a
// MemoryError of a failed allocation, above all) gets a note naming the
// stage, so that no report of it is an empty line; the exception itself
// passes on unchanged, as every exception does.
template <class F>
py::object stage(const char* what, F&& run) {
  try {
    return run();
  } catch (py::error_already_set& e) {
    PyObject* text = PyObject_Str(e.value().ptr());
    const bool silent = text && PyUnicode_GetLength(text) == 0;
    Py_XDECREF(text);
    if (!text) PyErr_Clear();  // an exception without a str() of its own keeps what it had
    if (silent && PyObject_HasAttrString(e.value().ptr(), "add_note")) {
      PyObject* r = PyObject_CallMethod(e.value().ptr(), "add_note", "s", what);
      Py_XDECREF(r);
      if (!r) PyErr_Clear();
    }
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(driver, m) {
  // The documentation strings are the functions' own, without a generated signature line.
  py::options options;
  options.disable_function_signatures();
  m.doc() = "The calculation driver: input, problem, backend, method, post-analysis and output in one fixed order.";
  g_module = m.ptr();
  Py_INCREF(g_module);
  // the package two levels up from this module (karvel.drivers.driver -> karvel)
  g_package = package_of(m, 2, "karvel");

  m.attr("Path") = import_attr("pathlib", "Path");
  m.attr("Any") = import_attr("typing", "Any");
  m.attr("Calculation") = import_from(".input.keywords", "Calculation");
  m.attr("parse_file") = import_from(".input.parser", "parse_file");
  m.attr("parse_text") = import_from(".input.parser", "parse_text");
  m.attr("build_problem") = import_from(".core.hamiltonian", "build_problem");
  m.attr("get_backend") = import_from(".backends.registry", "get_backend");
  m.attr("get_method") = import_from(".methods", "get_method");
  m.attr("Result") = import_from(".methods.base", "Result");
  m.attr("write_result") = import_from(".output.writer", "write_result");

  def(
      m, "run_calculation", Signature("run_calculation", {arg("source"), kwonly("text", py::bool_(false))}),
      [](Args& a) -> py::object {
        py::object source = a.get(0);
        py::object calc = stage("while reading the input", [&]() -> py::object {
          int is_calc = PyObject_IsInstance(source.ptr(), global("Calculation").ptr());
          if (is_calc < 0) throw py::error_already_set();
          if (is_calc) return source;
          if (a.truth(1)) {
            PyObject* s = PyObject_Str(source.ptr());
            if (!s) throw py::error_already_set();
            return call(global("parse_text"), {py::reinterpret_steal<py::object>(s)});
          }
          // open() would take an integer for a file descriptor, read it and close it
          if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
              !PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(source.ptr())), "__fspath__"))
            raise(PyExc_TypeError, std::string("run_calculation() takes an input file path (str, bytes or "
                                               "os.PathLike), input text with text=True, or a Calculation, not ") +
                                       Py_TYPE(source.ptr())->tp_name);
          return call(global("parse_file"), {source});
        });

        py::object log = call(global("_logger"), {subscript(attr(calc, "rem"), "verbose")});
        call(log, {join({py::str("karvel: method="), fmt(attr(calc, "method")), py::str("  backend="),
                         fmt(attr(calc, "backend")), py::str("  basis="),
                         fmt(subscript(attr(calc, "rem"), "basis"))})});
        call(log, {py::str("building problem (SCF / active space / orbital optimization) ...")});
        py::object problem =
            stage("while building the problem", [&] { return call(global("build_problem"), {calc}); });
        call(log, {join({py::str("  n_orb="), fmt(attr(problem, "n_orb")), py::str("  CAS("),
                         fmt(attr(problem, "n_act_elec")), py::str(","), fmt(attr(problem, "n_act")),
                         py::str(")  e_ref="), fmt(attr(problem, "e_ref"), ".8f")})});

        py::object backend = call(global("get_backend"), {attr(calc, "backend")});
        py::object method = call(global("get_method"), {attr(calc, "method"), attr(calc, "rem")});
        call(log, {join({py::str("running "), fmt(attr(method, "name")), py::str(" on backend '"),
                         fmt(attr(backend, "name")), py::str("' ...")})});

        py::object result =
            stage("in the method's run", [&] { return call(attr(method, "run"), {problem, backend}); });
        // The files of the post-analysis wait for the writer's, so that all of
        // them are written together or none.
        py::object rem = attr(calc, "rem");
        py::object writer = py::module_::import((g_package + ".output.writer").c_str());
        call(attr(writer, "_hold_files"), {rem});
        try {
          stage("in the post-analysis", [&] { return call(global("_post_analysis"), {result, problem, rem, log}); });
          stage("while writing the results", [&] {
            call(global("write_result"), {result, rem});
            return call(attr(writer, "_write_held"), {rem});  // what a replaced write_result left
          });
        } catch (...) {
          call(attr(writer, "_drop_held"), {rem});
          throw;
        }
        return result;
      },
      "Run one calculation from an input file path, raw input text (text=True) or a ready Calculation, "
      "and return its Result.");

  def(
      m, "_post_analysis", Signature("_post_analysis", {arg("result"), arg("problem"), arg("rem"), arg("log")}),
      [](Args& a) -> py::object { return post_analysis(a[0], a[1], a.as_dict(2), a[3]); },
      "Optional FCI of the downfolded H and LCU 1-norm, controlled by keywords.");

  def(
      m, "_logger", Signature("_logger", {arg("verbose")}),
      [](Args& a) -> py::object { return make_logger(a[0]); },
      "Return the progress print function for a verbosity level.");
}
