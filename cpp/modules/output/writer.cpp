// karvel.output.writer: the report of a completed Result.
//
// The readable report goes to standard output when the `output` keyword is
// empty, else into that file. A path ending ".json" receives the
// machine-readable results instead, and the readable report goes beside it
// with ".out" in place of ".json".
//
// JSON encoding (so that json.load reads every file back):
//   complex            {"re": x, "im": y}
//   NaN, +inf, -inf    "NaN", "Infinity", "-Infinity"
//   tuple              list
//   dict key           str (non-string keys by their JSON or str() form)
//   NumPy scalar/array .tolist() and then as above
//   anything else      the encoder's own TypeError: nothing is written
//
// Both texts are built in memory before any file is touched, and every file
// is written to a temporary file in its own directory and then moved into
// place with os.replace, so a failure leaves no half-written report.
#include "bind/bind.hpp"
#include "bind/module_helpers.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace py = pybind11;
using namespace karvel::bind;

namespace {

constexpr size_t kListHead = 4;       // items shown at the head of a long list
constexpr size_t kListMax = 10;       // lists longer than this are summarised
constexpr int kMaxDepth = 200;        // nesting refused beyond this (cyclic data)

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

bool is_numpy(py::handle o) {
  py::object mod = py::getattr(py::type::of(o), "__module__", py::none());
  return PyUnicode_Check(mod.ptr()) && PyUnicode_CompareWithASCIIString(mod.ptr(), "numpy") == 0 &&
         py::hasattr(o, "tolist");
}

// ---- readable text ------------------------------------------------------------

// Floats to ten significant digits, always recognisable as floats (20.0, not 20).
std::string number_text(py::handle v) {
  if (!PyFloat_Check(v.ptr())) return text_of(v);
  std::string s = text_of(py::str("{:.10g}").format(v));
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

std::string energy_text(py::handle e) {
  if (e.is_none()) return "not computed";
  if (PyFloat_Check(e.ptr()) || PyLong_Check(e.ptr())) return text_of(py::str("{:.8f} Ha").format(e));
  return text_of(e);
}

std::string scalar_text(py::handle v) {
  if (PyBool_Check(v.ptr()) || v.is_none()) return text_of(v);
  if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())) return number_text(v);
  if (PyUnicode_Check(v.ptr())) return text_of(v);
  return text_of(py::repr(v));
}

std::string inline_text(py::handle v, int depth);

// A list or tuple on one line; long ones as their head, an ellipsis, their
// last item and the item count.
std::string sequence_text(py::handle seq, int depth) {
  std::vector<py::object> items;
  for (py::handle x : seq) items.push_back(py::reinterpret_borrow<py::object>(x));
  std::string out = "[";
  if (items.size() <= kListMax) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += inline_text(items[i], depth + 1);
    }
    return out + "]";
  }
  for (size_t i = 0; i < kListHead; ++i) out += inline_text(items[i], depth + 1) + ", ";
  out += "..., " + inline_text(items.back(), depth + 1) + "] (" + std::to_string(items.size()) + " items)";
  return out;
}

std::string inline_text(py::handle v, int depth) {
  if (depth > kMaxDepth) raise(PyExc_ValueError, "observables nest too deeply to report");
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) return sequence_text(v, depth);
  if (PyDict_Check(v.ptr())) {
    std::string out = "{";
    bool first = true;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) {
      if (!first) out += ", ";
      out += scalar_text(kv.first);
      out += ": ";
      out += inline_text(kv.second, depth + 1);
      first = false;
    }
    return out + "}";
  }
  if (is_numpy(v) && py::hasattr(v, "shape") && py::len(v.attr("shape")) > 0) {
    if (py::cast<size_t>(v.attr("size")) > kListMax)
      return "array(shape=" + text_of(v.attr("shape")) + ", dtype=" + text_of(v.attr("dtype")) + ")";
    return sequence_text(v.attr("tolist")(), depth);
  }
  if (is_numpy(v)) return scalar_text(v.attr("item")());
  return scalar_text(v);
}

// Nested dictionaries one key a line, indented by their depth.
void mapping_lines(std::string& out, py::handle d, int indent, int depth) {
  if (depth > kMaxDepth) raise(PyExc_ValueError, "observables nest too deeply to report");
  for (auto kv : py::reinterpret_borrow<py::dict>(d)) {
    out += std::string(indent, ' ') + scalar_text(kv.first) + ":";
    if (PyDict_Check(kv.second.ptr()) && py::len(kv.second) > 0) {
      out += "\n";
      mapping_lines(out, kv.second, indent + 2, depth + 1);
    } else {
      out += " " + inline_text(kv.second, depth + 1) + "\n";
    }
  }
}

// Size of the effective Hamiltonian: terms, spin-orbitals touched (highest
// index + 1), highest body rank (half the ladder operators, rounded up).
struct Size {
  long long terms = 0, spin_orbitals = 0, max_body = 0;
};

Size size_of(py::handle h) {
  Size s;
  py::object terms = py::hasattr(h, "terms") && !PyDict_Check(h.ptr()) ? h.attr("terms") : py::reinterpret_borrow<py::object>(h);
  s.terms = static_cast<long long>(py::len(terms));
  for (py::handle term : terms) {
    long long n = static_cast<long long>(py::len(term));
    s.max_body = std::max(s.max_body, (n + 1) / 2);
    for (py::handle op : term) {
      long long index = py::cast<long long>(py::reinterpret_borrow<py::object>(op)[py::int_(0)]);
      s.spin_orbitals = std::max(s.spin_orbitals, index + 1);
    }
  }
  return s;
}

// One write_result call walks the effective Hamiltonian once: the JSON results
// and the report share the size, taken where the first of them needs it.
const Size& size_once(py::handle h, std::optional<Size>& size) {
  if (!size) size = size_of(h);
  return *size;
}

std::string report_text(py::handle result, std::optional<Size>& size) {
  auto row = [](const char* label, const std::string& value) {
    std::string l = std::string("  ") + label;
    if (l.size() < 22) l.resize(22, ' ');
    return l + value + "\n";
  };
  py::object energy = result.attr("energy");
  py::object e_ref = result.attr("reference_energy");
  py::object obs = result.attr("observables");
  std::string out = "karvel result\n";
  out += row("method", text_of(result.attr("method")));
  out += row("backend", text_of(result.attr("backend")));
  out += row("energy", energy_text(energy));
  out += row("reference energy", energy_text(e_ref));
  std::string recovery = "n/a";
  auto real_number = [](py::handle x) { return PyFloat_Check(x.ptr()) || PyLong_Check(x.ptr()); };
  if (real_number(energy) && real_number(e_ref)) {
    py::object r = (e_ref - energy) * py::float_(1000.0);
    recovery = text_of(py::str("{:.6f} mHa").format(r));
  }
  out += row("recovery", recovery);

  py::object h = result.attr("effective_hamiltonian");
  out += "effective Hamiltonian\n";
  if (h.is_none()) {
    out += "  none\n";
  } else {
    const Size& s = size_once(h, size);
    out += row("terms", std::to_string(s.terms));
    out += row("spin-orbitals", std::to_string(s.spin_orbitals));
    out += row("max body rank", std::to_string(s.max_body));
  }
  out += "observables\n";
  if (PyDict_Check(obs.ptr()) && py::len(obs) > 0)
    mapping_lines(out, obs, 2, 0);
  else if (PyDict_Check(obs.ptr()))
    out += "  none\n";
  else
    out += "  " + inline_text(obs, 0) + "\n";
  return out;
}

// ---- JSON -----------------------------------------------------------------------

py::object jsonable(py::handle v, std::unordered_set<PyObject*>& active, int depth);

py::str json_key(py::handle k) {
  if (PyUnicode_Check(k.ptr())) return py::reinterpret_borrow<py::str>(k);
  if (PyBool_Check(k.ptr())) return py::str(k.ptr() == Py_True ? "true" : "false");
  if (k.is_none()) return py::str("null");
  if (PyFloat_Check(k.ptr())) return py::str(py::repr(k));
  return py::str(k);
}

py::object json_float(double d) {
  if (std::isnan(d)) return py::str("NaN");
  if (std::isinf(d)) return py::str(d > 0 ? "Infinity" : "-Infinity");
  return py::float_(d);
}

// Guards containers against holding themselves, as the json module does.
struct Enter {
  std::unordered_set<PyObject*>& active;
  PyObject* o;
  Enter(std::unordered_set<PyObject*>& a, py::handle h) : active(a), o(h.ptr()) {
    if (!active.insert(o).second) raise(PyExc_ValueError, "Circular reference detected");
  }
  ~Enter() { active.erase(o); }
};

py::object jsonable(py::handle v, std::unordered_set<PyObject*>& active, int depth) {
  if (depth > kMaxDepth) raise(PyExc_ValueError, "results nest too deeply to encode as JSON");
  PyObject* p = v.ptr();
  if (v.is_none() || PyBool_Check(p) || PyLong_Check(p) || PyUnicode_Check(p))
    return py::reinterpret_borrow<py::object>(v);
  if (PyFloat_Check(p)) return json_float(PyFloat_AS_DOUBLE(p));
  if (PyComplex_Check(p)) {
    py::dict c;
    c["re"] = json_float(PyComplex_RealAsDouble(p));
    c["im"] = json_float(PyComplex_ImagAsDouble(p));
    return c;
  }
  if (PyDict_Check(p)) {
    Enter guard(active, v);
    py::dict out;
    for (auto kv : py::reinterpret_borrow<py::dict>(v)) out[json_key(kv.first)] = jsonable(kv.second, active, depth + 1);
    return out;
  }
  if (PyList_Check(p) || PyTuple_Check(p)) {
    Enter guard(active, v);
    py::list out;
    for (py::handle x : v) out.append(jsonable(x, active, depth + 1));
    return out;
  }
  if (is_numpy(v)) return jsonable(v.attr("tolist")(), active, depth + 1);
  // Anything else goes to the encoder as it is; it raises its TypeError.
  return py::reinterpret_borrow<py::object>(v);
}

std::string json_text(py::handle result, std::optional<Size>& size) {
  std::unordered_set<PyObject*> active;
  py::dict doc;
  doc["method"] = jsonable(result.attr("method"), active, 0);
  doc["backend"] = jsonable(result.attr("backend"), active, 0);
  doc["energy"] = jsonable(result.attr("energy"), active, 0);
  doc["reference_energy"] = jsonable(result.attr("reference_energy"), active, 0);
  py::object h = result.attr("effective_hamiltonian");
  if (h.is_none()) {
    doc["effective_hamiltonian"] = py::none();
  } else {
    const Size& s = size_once(h, size);
    py::dict counts;
    counts["n_terms"] = s.terms;
    counts["n_spin_orbitals"] = s.spin_orbitals;
    counts["max_body_rank"] = s.max_body;
    doc["effective_hamiltonian"] = counts;
  }
  doc["observables"] = jsonable(result.attr("observables"), active, 0);
  py::object dumps = py::module_::import("json").attr("dumps");
  py::str text = dumps(doc, py::arg("indent") = 2, py::arg("allow_nan") = false, py::arg("ensure_ascii") = true);
  return text.cast<std::string>() + "\n";
}

// ---- files ----------------------------------------------------------------------

// Writes `text` to `path` whole: a new temporary file beside it (created with
// the usual permissions), then os.replace; the temporary file is removed on
// any failure.
void write_whole(py::handle path, const std::string& text) {
  py::module_ os = py::module_::import("os");
  py::object target = os.attr("fspath")(path);
  py::object dir = os.attr("path").attr("dirname")(target);
  if (!py::cast<bool>(py::bool_(dir))) dir = py::str(".");
  py::object base = os.attr("path").attr("basename")(target);
  py::object open = builtin("open");
  py::object tmp, f;
  for (int attempt = 0;; ++attempt) {
    py::str name = py::str(".{}.{}.tmp").format(base, os.attr("urandom")(6).attr("hex")());
    tmp = os.attr("path").attr("join")(dir, name);
    try {
      f = open(tmp, "x", py::arg("encoding") = "utf-8");
      break;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_FileExistsError) || attempt >= 16) throw;
    }
  }
  try {
    try {
      f.attr("write")(py::str(text));
      f.attr("flush")();
      os.attr("fsync")(f.attr("fileno")());
    } catch (py::error_already_set&) {
      f.attr("close")();
      throw;
    }
    f.attr("close")();
    os.attr("replace")(tmp, target);
  } catch (py::error_already_set&) {
    try {
      os.attr("unlink")(tmp);
    } catch (py::error_already_set&) {
      // already gone; the original error is the one to report
    }
    throw;
  }
}

}  // namespace

PYBIND11_MODULE(writer, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Result writer: the readable report, and machine-readable JSON results for a .json output path.";

  def(
      m, "write_result", Signature("write_result", {arg("result"), arg("rem")}),
      [](Args& a) -> py::object {
        py::handle result = a[0];
        py::object output = a[1][py::str("output")];
        std::optional<Size> size;
        if (!py::cast<bool>(py::bool_(output))) {
          std::string report = report_text(result, size);
          py::object out = py::module_::import("sys").attr("stdout");
          out.attr("write")(py::str(report));
          out.attr("flush")();
          return py::none();
        }
        py::object target = py::module_::import("os").attr("fspath")(output);
        if (!PyUnicode_Check(target.ptr()))
          raise(PyExc_TypeError, "write_result(): the output path must be text, not " + type_name(target));
        py::str path = py::reinterpret_borrow<py::str>(target);
        if (py::cast<bool>(path.attr("endswith")(".json"))) {
          // Both texts first: an object that cannot be encoded leaves no file at all.
          std::string json = json_text(result, size);
          std::string report = report_text(result, size);
          py::object stem = path.attr("__getitem__")(py::slice(0, py::len(path) - 5, 1));
          write_whole(path, json);
          write_whole(py::str(stem) + py::str(".out"), report);
        } else {
          write_whole(path, report_text(result, size));
        }
        return py::none();
      },
      "write_result(result, rem)\n\nReport a completed Result where the output keyword says: standard output when "
      "it is empty, else that file; a .json path receives the machine-readable results and the readable report "
      "goes beside it as .out.");
}
