// karvel.core._hamiltonian: the native half of karvel.core.hamiltonian.
//
//   Problem              the record build_problem returns: hamiltonian,
//                        occupied, n_orb, n_elec, n_core, n_act, n_act_elec,
//                        e_ref, extras (set by keyword or position)
//   hamiltonian_terms    spatial-orbital integrals into the terms of the
//                        full-space Hamiltonian (core/hamiltonian_terms),
//                        a FermionOp dict in canonical normal order
//   _available_memory    what the process may still allocate (core/memory),
//                        for the builder's check before a CASSCF
//
// The problem builder's PySCF sequence is plain Python beside it; the loop
// over the n⁴ integrals is here.
#include <pybind11/numpy.h>

#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "bind/arrays.hpp"
#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "core/hamiltonian_terms.hpp"
#include "core/memory.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;

namespace {

constexpr int kNFields = 9;
const char* const kProblemFields[kNFields] = {"hamiltonian", "occupied", "n_orb", "n_elec", "n_core",
                                              "n_act",       "n_act_elec", "e_ref", "extras"};
struct ProblemObj : Fields<kNFields> {};

}  // namespace

PYBIND11_MODULE(_hamiltonian, m) {
  m.doc() = "The Problem record and the native integral-to-terms build of the problem builder.";
  py::class_<ProblemObj> problem(m, "Problem", py::dynamic_attr(),
                                 "One molecular problem, built once per calculation and only read afterwards.");
  def_record<ProblemObj>(problem, "Problem", kProblemFields, kNFields,
                         "Problem(hamiltonian, occupied, n_orb, n_elec, n_core, n_act, n_act_elec, e_ref, extras)");
  problem.def("__repr__", [](py::handle self) {
    const ProblemObj& p = record_of<ProblemObj>(self, "Problem");
    auto s = [&](int i) { return py::str(p.f[i]).cast<std::string>(); };
    return "Problem(n_orb=" + s(2) + ", n_elec=" + s(3) + ", n_core=" + s(4) + ", n_act=" + s(5) +
           ", n_act_elec=" + s(6) + ", e_ref=" + s(7) + ")";
  });

  def(
      m, "hamiltonian_terms", Signature("hamiltonian_terms", {arg("e_nuc"), arg("h1"), arg("eri"), arg("n_orb")}),
      [](Args& a) -> py::object {
        const double e_nuc = a.as_float(0);
        if (!std::isfinite(e_nuc))
          raise(PyExc_ValueError, "hamiltonian_terms() argument 'e_nuc' must be finite, not " + str_of(a[0]));
        const long long n_orb = a.as_ll(3);
        a.as_count(3);  // a negative count: ValueError
        RealArray h1 = real_array(a[1], a.operand(1), {n_orb, n_orb});
        RealArray eri = real_array(a[2], a.operand(2), {n_orb, n_orb, n_orb, n_orb});
        core::OpMap terms;
        {
          std::span<const double> hs(h1.data(), size_t(h1.size())), es(eri.data(), size_t(eri.size()));
          py::gil_scoped_release nogil;
          terms = core::molecular_hamiltonian(e_nuc, hs, es, n_orb);
        }
        return op_to_py(terms);
      },
      "hamiltonian_terms(e_nuc, h1, eri, n_orb)\n\n"
      "The full-space Hamiltonian of spatial-orbital integrals (h1 n×n, eri n×n×n×n in chemists' order) as a "
      "FermionOp dict on 2·n_orb spin-orbitals, in canonical normal order.");

  def(
      m, "_available_memory", Signature("_available_memory", {}),
      [](Args&) -> py::object {
        const size_t avail = core::available_memory();
        return avail == SIZE_MAX ? py::object(py::none()) : py::object(py::int_(avail));
      },
      "The bytes this process may still take (the least of the system's available memory, the address-space "
      "limit and the control group's limit), or None when none of them can be read.");
}
