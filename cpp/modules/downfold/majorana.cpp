// karvel.downfold.majorana: Majorana monomials as bit masks, the expansion of
// a FermionOp into them, the exact projection of the core and virtual
// spin-orbitals onto the reference, and the way back to canonical terms.
//
// The work is done by the core (core/majorana.hpp, whose header states the
// conventions); this module converts at the boundary. Masks are unbounded
// Python ints.
#include <algorithm>
#include <bit>

#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/module_helpers.hpp"
#include "core/majorana.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;
namespace maj = karvel::core::maj;

namespace {

// `from openfermion import FermionOperator, normal_ordered`, with the
// interpreter's ImportError for a missing name.
void import_openfermion() {
  py::object mod = py::module_::import("openfermion");
  for (const char* name : {"FermionOperator", "normal_ordered"}) {
    if (!PyObject_HasAttrString(mod.ptr(), name))
      raise_cannot_import(name, "openfermion");
  }
}

// The lowest set mode at or above `limit`, or -1.
long long lowest_mode_from(const Limb* m, size_t w, unsigned long long limit) {
  for (size_t l = size_t(std::min<unsigned long long>(limit / 64, w)); l < w; ++l) {
    Limb x = m[l];
    const unsigned long long base = 64ULL * l;
    if (limit > base) x &= ~Limb(0) << (limit - base);
    if (x) return (long long)(base + std::countr_zero(x));
  }
  return -1;
}

// int() of an orbital count, saturated; a negative count has no orbitals to
// number and would shift the mode windows below mode 0, so it is refused.
long long orbital_count(Args& a, size_t i) { return saturated_count(a.as_count(i)); }

}  // namespace

PYBIND11_MODULE(majorana, m) {
  m.doc() = "Majorana monomials as bit masks, the expansion of a FermionOp into them, the projection of the "
            "core and virtual spin-orbitals onto the reference, and the way back to a FermionOp.";

  m.attr("Counter") = py::module_::import("collections").attr("Counter");
  // A Majorana operator is a plain dict {mask: complex}.
  m.attr("MajOp") = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));

  def(m, "_bits", Signature("_bits", {arg("mask")}), [](Args& a) -> py::object {
    std::vector<Limb> mask = mask_from_py(a[0], "_bits", "mask");
    py::list out;
    for (uint64_t b : maj::bits(mask.data(), mask.size()))
      out.append(py::int_(b));
    return out;
  }, "_bits(mask) -> list: the positions of the set bits of mask, ascending.");

  def(m, "_gamma_for_mode", Signature("_gamma_for_mode", {arg("p"), arg("action")}), [](Args& a) -> py::object {
    py::int_ p = a.as_int(0);
    const bool create = action_is_creation(a[1], "_gamma_for_mode", "action");
    const uint64_t so = spin_orbital_from_py(p, "_gamma_for_mode", "p");
    // a† = ½(γ₂ₚ − iγ₂ₚ₊₁), a = ½(γ₂ₚ + iγ₂ₚ₊₁); the even mode first.
    py::list out;
    out.append(py::make_tuple(mode_mask_to_py(2 * so), py::float_(0.5)));
    out.append(py::make_tuple(mode_mask_to_py(2 * so + 1), make_complex(create ? core::cplx(-0.0, -0.5)
                                                                              : core::cplx(0.0, 0.5))));
    return out;
  }, "_gamma_for_mode(p, action) -> list: the (single-mode mask, coefficient) pairs of the ladder operator "
     "(p, action), even mode first; action 1 is creation, any other value annihilation.");

  def(m, "_mono_product", Signature("_mono_product", {arg("mask_a"), arg("mask_b")}), [](Args& a) -> py::object {
    std::vector<Limb> ma = mask_from_py(a[0], "_mono_product", "mask_a");
    std::vector<Limb> mb = mask_from_py(a[1], "_mono_product", "mask_b");
    const size_t w = std::max(ma.size(), mb.size());
    ma.resize(w, 0);
    mb.resize(w, 0);
    const int sign = maj::product_sign(ma.data(), mb.data(), w);
    for (size_t l = 0; l < w; ++l) ma[l] ^= mb[l];
    return py::make_tuple(mask_to_py(ma.data(), w), py::int_(sign));
  }, "_mono_product(mask_a, mask_b) -> (mask, sign): gamma_a * gamma_b = sign * gamma_mask.");

  def(m, "expand_to_majorana", Signature("expand_to_majorana", {arg("fermion_op")}), [](Args& a) -> py::object {
    py::dict op = a.as_dict(0);
    maj::LadderTerms terms = ladder_terms_from_py(op, TermRule::Expansion, a.operand(0));
    return majmap_to_py(guarded([&] { return maj::expand(terms); }));
  }, "expand_to_majorana(fermion_op) -> MajOp: the Majorana operator equal to fermion_op.");

  def(m, "downfold", Signature("downfold", {arg("maj"), arg("n_core"), arg("n_act"), arg("occupied")}),
      [](Args& a) -> py::object {
        const long long n_core = orbital_count(a, 1);
        const long long n_act = orbital_count(a, 2);
        py::set occupied = a.as_set(3);
        maj::MajList in = majlist_from_py(a[0], a.operand(0), /*coeff_first=*/false);
        // Only the external spin-orbitals that stand as complete pairs are
        // looked up, each once, with the set's own membership test.
        const std::vector<Limb> occ_modes = occupied_modes(occupied, a.operand(3), maj::external_pairs(in, n_core, n_act), in.width());
        return majmap_to_py(guarded([&] { return maj::downfold(in, n_core, n_act, occ_modes); }));
      },
      "downfold(maj, n_core, n_act, occupied) -> MajOp: the Majorana operator on the active modes, renumbered "
      "from 0, with every core and virtual spin-orbital frozen at its occupation in occupied.");

  def(m, "majorana_to_fermion", Signature("majorana_to_fermion", {arg("active_maj"), arg("n_act")}),
      [](Args& a) -> py::object {
        const long long n_act = orbital_count(a, 1);
        import_openfermion();
        // Modes at or above 4·n_act have no gamma operator: KeyError(mode).
        const unsigned long long limit = 4ULL * (unsigned long long)std::min(n_act, 1LL << 60);
        maj::MajList in = majlist_from_py(a[0], a.operand(0), /*coeff_first=*/true, [&](const Limb* mask, size_t w) {
          const long long bad = lowest_mode_from(mask, w, limit);
          if (bad >= 0) {
            py::int_ key(bad);
            PyErr_SetObject(PyExc_KeyError, key.ptr());
            throw py::error_already_set();
          }
        });
        return op_to_py(guarded([&] { return maj::to_fermion(in); }));
      },
      "majorana_to_fermion(active_maj, n_act) -> FermionOp: the number-conserving part of the active Majorana "
      "operator in canonical normal order, coefficients of magnitude above 1e-12.");
}
