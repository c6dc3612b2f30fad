// karvel._cli: the command-line front end.
//
//   karvel INPUT       run the calculation described by an input file
//   karvel keywords    print the keyword reference, rendered from the registry
//   karvel -h|--help   print the usage
//
// main() returns the exit status (0 success, 1 failed run, 2 usage error), so
// that both the console script and `python -m karvel` exit with it.
#include "bind/bind.hpp"

#include <string>
#include <vector>

namespace py = pybind11;
using namespace karvel::bind;

namespace {

constexpr int kWidth = 79;  // lines of the reference stay within a terminal
constexpr int kIndent = 4;

const char* const kUsage =
    "usage: karvel INPUT           run the calculation described by the input file INPUT\n"
    "       karvel keywords        print the reference of every input keyword\n"
    "       karvel -h | --help     show this help\n";

void write(const char* stream, const py::str& text) {
  py::object out = py::module_::import("sys").attr(stream);
  out.attr("write")(text);
  out.attr("flush")();
}
void write(const char* stream, const std::string& text) { write(stream, py::str(text)); }
void write(const char* stream, const char* text) { write(stream, py::str(text)); }

// Arguments stay Python strings: sys.argv may carry undecodable bytes as
// surrogates, which a path must keep.
bool is(py::handle s, const char* text) { return PyUnicode_CompareWithASCIIString(s.ptr(), text) == 0; }
bool is_option(py::handle s) {
  return PyUnicode_GET_LENGTH(s.ptr()) > 1 && PyUnicode_READ_CHAR(s.ptr(), 0) == '-';
}

// Columns a UTF-8 string takes: one per code point, none for combining marks
// (the help texts write N̂ with a combining circumflex).
int display_width(const std::string& s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    char32_t cp = 0;
    if (len == 1)
      cp = c;
    else if (i + len <= s.size()) {
      cp = c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    bool combining = (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                     (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                     (cp >= 0xFE20 && cp <= 0xFE2F);
    if (!combining) ++w;
    i += len;
  }
  return w;
}

// Greedy word wrap at blanks; a word longer than a line stands alone.
std::string wrap(const std::string& text, int indent, int width) {
  std::string pad(indent, ' '), out, line;
  int line_w = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    int w = display_width(word);
    if (line_w > 0 && indent + line_w + 1 + w > width) {
      out += pad + line + "\n";
      line.clear();
      line_w = 0;
    }
    if (line_w > 0) {
      line += " ";
      ++line_w;
    }
    line += word;
    line_w += w;
  }
  if (line_w > 0) out += pad + line + "\n";
  return out;
}

// A value as it is written in the $rem block: strings bare, booleans
// true/false, lists comma-separated; an empty value reads "(empty)".
std::string input_form(py::handle v) {
  if (PyBool_Check(v.ptr())) return v.ptr() == Py_True ? "true" : "false";
  if (PyUnicode_Check(v.ptr())) {
    std::string s = v.cast<std::string>();
    return s.empty() ? "(empty)" : s;
  }
  if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
    if (py::len(v) == 0) return "(empty)";
    std::string out;
    for (py::handle x : v) {
      if (!out.empty()) out += ",";
      out += input_form(x);
    }
    return out;
  }
  return str_of(v);
}

std::string keyword_reference() {
  py::dict keywords = import_attr("karvel.input.keywords", "KEYWORDS");
  // Groups in order of first use, each with its keywords in registry order.
  std::vector<std::string> groups;
  std::vector<std::vector<py::object>> members;
  for (auto kv : keywords) {
    py::object rec = py::reinterpret_borrow<py::object>(kv.second);
    std::string g = str_of(rec.attr("group"));
    size_t i = 0;
    while (i < groups.size() && groups[i] != g) ++i;
    if (i == groups.size()) {
      groups.push_back(g);
      members.emplace_back();
    }
    members[i].push_back(rec);
  }

  std::string out = "karvel keyword reference: " + std::to_string(py::len(keywords)) +
                    " keywords of the $rem block, by group.\n"
                    "Each entry gives the keyword, its type and default, the allowed values where\n"
                    "they are restricted, and what it does.\n";
  for (size_t i = 0; i < groups.size(); ++i) {
    std::string title = groups[i] + " (" + std::to_string(members[i].size()) + ")";
    out += "\n" + title + "\n" + std::string(title.size(), '=') + "\n";
    for (const py::object& rec : members[i]) {
      out += "\n" + str_of(rec.attr("name")) + "  (" + str_of(rec.attr("dtype")) +
             ", default: " + input_form(rec.attr("default")) + ")\n";
      py::object allowed = rec.attr("allowed");
      if (!allowed.is_none()) {
        std::string values;
        for (py::handle v : allowed) values += (values.empty() ? "" : " | ") + input_form(v);
        out += wrap("allowed: " + values, kIndent, kWidth);
      }
      out += wrap(str_of(rec.attr("help")), kIndent, kWidth);
    }
  }
  return out;
}

// The calculation entry; it becomes a call of the driver's run_calculation
// with the path.
// Runs the calculation; a failure (bad input, a missing file, a solver that
// gives up) is one line on standard error and exit status 1, not a traceback.
int run_input(const py::object& path) {
  py::object run_calculation = py::module_::import("karvel").attr("run_calculation");
  try {
    run_calculation(path);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) {
      write("stderr", "karvel: interrupted\n");
      return 130;
    }
    if (!e.matches(PyExc_Exception)) throw;
    py::object value = e.value();
    std::string message = py::str(value).cast<std::string>();
    if (e.matches(PyExc_KeyError) && PyTuple_Size(value.attr("args").ptr()) == 1)
      message = "missing key " + py::repr(value.attr("args")[py::int_(0)]).cast<std::string>();
    // only the first line: messages of the registry or parser are one line already
    if (auto nl = message.find('\n'); nl != std::string::npos) message.resize(nl);
    write("stderr", "karvel: error: " + message + "\n");
    return 1;
  }
  return 0;
}

int usage_error(const py::str& line) {
  write("stderr", py::str("karvel: {} (see 'karvel --help')\n").format(line));
  return 2;
}

}  // namespace

PYBIND11_MODULE(_cli, m) {
  m.doc() = "Command-line front end of karvel.";
  def(
      m, "main", Signature("main", {arg("argv", py::none())}),
      [](Args& a) -> py::object {
        py::object source = a.is_none(0) ? py::module_::import("sys").attr("argv")[py::slice(1, {}, {})] : a.get(0);
        if (PyUnicode_Check(source.ptr()) || PyBytes_Check(source.ptr()))
          raise_arg_type("main", "argv", "a list of str", source);
        std::vector<py::object> args;
        for (py::handle x : source) {
          if (!PyUnicode_Check(x.ptr())) raise_arg_type("main", "argv", "a list of str", source);
          args.push_back(py::reinterpret_borrow<py::object>(x));
        }

        if (args.empty()) {
          write("stderr", kUsage);
          return py::int_(2);
        }
        std::vector<py::object> positional;
        for (const py::object& x : args) {
          if (is(x, "-h") || is(x, "--help")) {
            write("stdout", kUsage);
            return py::int_(0);
          }
          if (is_option(x)) return py::int_(usage_error(py::str("unknown option '{}'").format(x)));
          positional.push_back(x);
        }
        if (is(positional[0], "keywords")) {
          if (positional.size() > 1) return py::int_(usage_error("'keywords' takes no arguments"));
          write("stdout", keyword_reference());
          return py::int_(0);
        }
        if (positional.size() > 1) return py::int_(usage_error("expected one input file"));
        return py::int_(run_input(positional[0]));
      },
      "Command-line entry: `karvel INPUT` runs a calculation, `karvel keywords` prints the keyword\n"
      "reference. `argv` defaults to sys.argv[1:]; returns the exit status.");
}
