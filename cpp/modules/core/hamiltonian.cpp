// karvel.core.hamiltonian: the Problem record (the problem builder joins it).
#include "bind/bind.hpp"

namespace py = pybind11;
using namespace karvel::bind;

namespace {

constexpr int kNFields = 9;
const char* const kProblemFields[kNFields] = {"hamiltonian", "occupied", "n_orb", "n_elec", "n_core",
                                              "n_act",       "n_act_elec", "e_ref", "extras"};
struct ProblemObj {
  py::object fields[kNFields];
};

}  // namespace

PYBIND11_MODULE(hamiltonian, m) {
  m.doc() = "The molecular problem: full-space Hamiltonian, reference occupation, orbital counts, integrals.";
  py::class_<ProblemObj> problem(m, "Problem", py::dynamic_attr(),
                                 "One molecular problem, built once per calculation and only read afterwards.");
  std::vector<Param> params;
  for (const char* f : kProblemFields) params.push_back(arg(f));
  static Signature sig("Problem", params);
  problem.def(py::init([](py::args a, py::kwargs k) {
    Args bound = sig.bind(a, k);
    ProblemObj p;
    for (int i = 0; i < kNFields; ++i) p.fields[i] = bound.get(i);
    return p;
  }));
  for (int i = 0; i < kNFields; ++i)
    problem.def_property(
        kProblemFields[i], [i](const ProblemObj& p) { return p.fields[i]; },
        [i](ProblemObj& p, py::object v) { p.fields[i] = std::move(v); });
  problem.def("__repr__", [](const ProblemObj& p) {
    auto s = [&](int i) { return py::str(p.fields[i]).cast<std::string>(); };
    return "Problem(n_orb=" + s(2) + ", n_elec=" + s(3) + ", n_core=" + s(4) + ", n_act=" + s(5) +
           ", n_act_elec=" + s(6) + ", e_ref=" + s(7) + ")";
  });
}
