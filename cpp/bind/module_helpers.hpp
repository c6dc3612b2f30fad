// Small helpers that several extension modules share: text for reports and
// messages, the ImportError of `from M import X`, and the cut of a budget
// truncation.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "bind/bind.hpp"

namespace karvel::bind {

// str(o) as UTF-8 text, with anything UTF-8 cannot carry (lone surrogates of
// undecodable file names) escaped rather than failing.
std::string text_of(py::handle o);

// format(value, spec), as an f-string field formats it, as UTF-8 text.
std::string formatted(py::handle value, const char* spec);

// True while o.<name> is `expected` itself; an attribute that cannot be read
// is not (its error cleared).
bool attribute_is(py::handle o, const char* name, PyObject* expected);

// The ImportError of `from <module> import <name>` when the module lacks it.
[[noreturn]] void raise_cannot_import(const char* name, const std::string& module);

// A budget truncation's cut: sorts `order` (indices into `score`) by ascending
// score, equal scores keeping their given order, and returns how many of its
// first entries have a cumulative score within `budget` (the ones dropped).
inline size_t budget_cut(std::vector<size_t>& order, const std::vector<double>& score, double budget) {
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return score[x] < score[y]; });
  double spent = 0.0;
  size_t cut = 0;
  for (size_t i : order) {
    spent += score[i];
    if (spent > budget) break;
    ++cut;
  }
  return cut;
}

}  // namespace karvel::bind
