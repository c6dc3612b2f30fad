// karvel.input.parser: input files and text into a Calculation.
//
// An input is a sequence of blocks, each opened by a line `$name` and closed
// by a line `$end`:
//
//   $molecule            first line: charge and multiplicity (two integers),
//   0 1                  then one atom a line (symbol x y z, in Angstrom);
//   O 0.0 0.0 0.117      a line `units bohr` (or `units angstrom`) anywhere
//   ...                  in the block selects the units
//   $end
//   $rem                 one `keyword value` (or `keyword = value`) a line;
//   method dalmo         names are case-insensitive, values go through the
//   $end                 keyword registry's coerce_value
//   $other               any further block: `key value` lines, kept as a
//   key value            dictionary of raw value strings under its name
//   $end
//
// `!` and `#` start a comment anywhere; blank lines are ignored; block names
// are case-insensitive. Every error is a ValueError naming the line.
#include "bind/bind.hpp"
#include "bind/module_helpers.hpp"

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace karvel::bind;

namespace {

std::string g_package;  // this module's package ("karvel.input")

struct Line {
  long number;
  py::str text;  // comment removed, surrounding whitespace removed, never empty
};

struct Block {
  std::string name;  // lower case, without the '$'
  long opened;       // line number of the `$name` line
  std::vector<Line> lines;
};

std::string show(py::handle s) { return py::repr(s).cast<std::string>(); }

[[noreturn]] void fail(const std::string& where, long line, const std::string& what) {
  raise(PyExc_ValueError, where + "line " + std::to_string(line) + ": " + what);
}

py::str without_comment(const py::str& line) {
  Py_ssize_t cut = -1;
  for (const char* mark : {"!", "#"}) {
    Py_ssize_t at = py::cast<Py_ssize_t>(line.attr("find")(mark));
    if (at >= 0 && (cut < 0 || at < cut)) cut = at;
  }
  if (cut < 0) return line;
  return py::str(line.attr("__getitem__")(py::slice(0, cut, 1)));
}

py::list tokens(const py::str& s) { return s.attr("split")(); }

std::string lower(py::handle s) { return text_of(s.attr("lower")()); }

// `key value` or `key = value`: the key and the raw value text (empty when
// the line holds only a key); nullopt-like empty key when the line has none.
std::pair<py::str, py::str> key_value(const py::str& text) {
  // Compiled once and kept for the life of the process.
  static PyObject* pattern =
      py::module_::import("re").attr("compile")(R"(([^\s=]+)\s*(?:=\s*)?(.*)$)", py::module_::import("re").attr("S"))
          .release()
          .ptr();
  py::object match = py::handle(pattern).attr("match")(text);
  if (match.is_none()) return {py::str(""), py::str("")};
  return {py::str(match.attr("group")(1)), py::str(py::str(match.attr("group")(2)).attr("strip")())};
}

py::object int_of(const py::str& token) {
  PyObject* r = PyLong_FromUnicodeObject(token.ptr(), 10);
  if (!r) {
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(r);
}

py::object finite_float_of(const py::str& token) {
  PyObject* r = PyFloat_FromString(token.ptr());
  if (!r) {
    PyErr_Clear();
    return py::none();
  }
  py::object v = py::reinterpret_steal<py::object>(r);
  double d = PyFloat_AS_DOUBLE(v.ptr());
  if (!std::isfinite(d)) return py::none();
  return v;
}

py::dict molecule_of(const Block& b, const std::string& where) {
  py::object charge = py::none(), multiplicity = py::none();
  py::list atoms;
  std::string units = "angstrom";
  for (const Line& l : b.lines) {
    py::list t = tokens(l.text);
    if (lower(t[0]) == "units") {
      std::string u = py::len(t) == 2 ? lower(t[1]) : std::string();
      if (u != "angstrom" && u != "bohr")
        fail(where, l.number, "units must be 'angstrom' or 'bohr', got " + show(l.text));
      units = u;
      continue;
    }
    if (charge.is_none()) {
      if (py::len(t) == 2) {
        charge = int_of(py::str(t[0]));
        multiplicity = int_of(py::str(t[1]));
      }
      if (charge.is_none() || multiplicity.is_none())
        fail(where, l.number,
             "the $molecule block must begin with the charge and multiplicity (two integers), got " + show(l.text));
      if (PyObject_RichCompareBool(multiplicity.ptr(), py::int_(1).ptr(), Py_LT) == 1)
        fail(where, l.number, "multiplicity must be at least 1, got " + show(multiplicity));
      continue;
    }
    bool ok = py::len(t) == 4;
    py::list atom;
    if (ok) {
      py::str symbol(t[0]);
      ok = py::cast<bool>(symbol.attr("__getitem__")(0).attr("isalpha")());
      atom.append(symbol);
      for (int k = 1; ok && k < 4; ++k) {
        py::object x = finite_float_of(py::str(t[k]));
        if (x.is_none()) ok = false;
        atom.append(x);
      }
    }
    if (!ok)
      fail(where, l.number, "bad atom line " + show(l.text) + ": expected an element symbol and x y z coordinates");
    atoms.append(atom);
  }
  if (charge.is_none())
    fail(where, b.opened, "the $molecule block is empty: it needs a charge and multiplicity line and atoms");
  if (py::len(atoms) == 0) fail(where, b.opened, "the $molecule block lists no atoms");
  py::dict mol;
  mol["charge"] = charge;
  mol["multiplicity"] = multiplicity;
  mol["atoms"] = atoms;
  mol["units"] = py::str(units);
  return mol;
}

py::dict rem_of(const Block& b, const std::string& where) {
  py::module_ keywords = py::module_::import((g_package + ".keywords").c_str());
  py::dict registry = keywords.attr("KEYWORDS");
  py::object coerce_value = keywords.attr("coerce_value");
  py::dict rem;
  std::map<std::string, long> first;
  for (const Line& l : b.lines) {
    auto [raw_key, value] = key_value(l.text);
    if (py::len(raw_key) == 0) fail(where, l.number, "expected 'keyword value', got " + show(l.text));
    py::str key(raw_key.attr("lower")());
    std::string k = show(key);
    if (!registry.contains(key)) {
      py::list close = py::module_::import("difflib").attr("get_close_matches")(key, py::list(registry));
      std::string msg = "unknown keyword " + k + " in $rem";
      if (py::len(close) > 0) {
        msg += "; did you mean ";
        for (size_t i = 0; i < py::len(close); ++i) {
          if (i) msg += ", ";
          msg += show(close[i]);
        }
        msg += "?";
      }
      fail(where, l.number, msg);
    }
    if (auto it = first.find(k); it != first.end())
      fail(where, l.number, "keyword " + k + " given twice in $rem (first at line " + std::to_string(it->second) + ")");
    first[k] = l.number;
    try {
      rem[key] = coerce_value(key, value);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      std::string msg = where + "line " + std::to_string(l.number) + ": " + text_of(e.value());
      raise_from(e, PyExc_ValueError, msg);
    }
  }
  return rem;
}

py::dict extra_of(const Block& b, const std::string& where) {
  py::dict out;
  std::map<std::string, long> first;
  for (const Line& l : b.lines) {
    auto [key, value] = key_value(l.text);
    if (py::len(key) == 0) fail(where, l.number, "expected 'key value', got " + show(l.text));
    std::string k = show(key);
    if (auto it = first.find(k); it != first.end())
      fail(where, l.number,
           "key " + k + " given twice in $" + b.name + " (first at line " + std::to_string(it->second) + ")");
    first[k] = l.number;
    out[key] = value;
  }
  return out;
}

// `where` prefixes every message (the file name for parse_file).
py::object parse(const py::str& text, const std::string& where) {
  std::vector<Block> blocks;
  std::map<std::string, long> opened;  // block name -> line of its first opening
  Block* open = nullptr;
  long number = 0;
  for (py::handle raw : text.attr("splitlines")()) {
    ++number;
    py::str line(py::str(without_comment(py::str(raw))).attr("strip")());
    if (py::len(line) == 0) continue;
    if (py::cast<bool>(line.attr("startswith")("$"))) {
      py::list t = tokens(py::str(line.attr("__getitem__")(py::slice(1, PY_SSIZE_T_MAX, 1))));
      if (py::len(t) == 0) fail(where, number, "'$' without a block name");
      std::string name = lower(t[0]);
      if (py::len(t) > 1) fail(where, number, "unexpected text after $" + name + ": " + show(line));
      if (name == "end") {
        if (!open) fail(where, number, "$end without an open block");
        open = nullptr;
        continue;
      }
      if (open)
        fail(where, number,
             "$" + name + " begins before $" + open->name + " (line " + std::to_string(open->opened) +
                 ") is closed: missing $end");
      if (auto it = opened.find(name); it != opened.end())
        fail(where, number, "$" + name + " block given twice (first at line " + std::to_string(it->second) + ")");
      opened[name] = number;
      blocks.push_back(Block{name, number, {}});
      open = &blocks.back();
      continue;
    }
    if (!open) fail(where, number, "text outside a $block ... $end: " + show(line));
    open->lines.push_back(Line{number, line});
  }
  if (open) fail(where, open->opened, "$" + open->name + " has no $end");

  py::object molecule = py::none();
  py::dict rem, extra;
  for (const Block& b : blocks) {
    if (b.name == "molecule")
      molecule = molecule_of(b, where);
    else if (b.name == "rem")
      rem = rem_of(b, where);
    else
      extra[py::str(b.name)] = extra_of(b, where);
  }
  if (molecule.is_none()) raise(PyExc_ValueError, where + "the input has no $molecule block");
  py::object calculation = py::module_::import((g_package + ".keywords").c_str()).attr("Calculation");
  return calculation.attr("from_blocks")(molecule, rem, extra);
}

}  // namespace

PYBIND11_MODULE(parser, m) {
  py::options options;
  options.disable_function_signatures();
  m.doc() = "Input parser: $molecule, $rem and further blocks into a Calculation.";
  g_package = package_of(m, 1, "karvel.input");

  def(
      m, "parse_text", Signature("parse_text", {arg("text")}),
      [](Args& a) -> py::object { return parse(a.as_str(0), ""); },
      "parse_text(text)\n\nParse input text ($molecule, $rem and further blocks) into a Calculation.");

  def(
      m, "parse_file", Signature("parse_file", {arg("path")}),
      [](Args& a) -> py::object {
        // utf-8-sig: a byte-order mark that some editors write is not part of the input.
        py::object f = py::module_::import("builtins").attr("open")(a[0], "r", py::arg("encoding") = "utf-8-sig");
        py::str text;
        try {
          text = py::str(f.attr("read")());
        } catch (py::error_already_set&) {
          f.attr("close")();
          throw;
        }
        f.attr("close")();
        return parse(text, text_of(a[0]) + ": ");
      },
      "parse_file(path)\n\nParse an input file (a str or path object) into a Calculation.");
}
