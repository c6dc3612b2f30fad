// _fenwa_kernel_ext: the native operator kernel of the CPU backend.
//
// fast_mul(a, b)          a·b in canonical normal order
// fast_comm(a, b)         a·b − b·a in canonical normal order
// fast_normal_order(t)    the canonical expansion of one ladder string
//
// Operators are plain dicts {term: coefficient}; results are new dicts with
// complex coefficients, |c| <= 1e-12 dropped; arguments are never changed. A
// nan or infinite coefficient is a ValueError; a string that would expand
// into more terms than fit is a MemoryError. Products and commutators run on
// the core's threads, with the interpreter lock released.
#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "core/fermion.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;

PYBIND11_MODULE(_fenwa_kernel_ext, m) {
  m.doc() = "Native fermionic operator kernel: products, commutators and normal ordering.";

  def(m, "fast_mul", Signature("fast_mul", {arg("a"), arg("b")}), [](Args& a) -> py::object {
    core::OpMap x = op_from_py(a[0], a.operand(0));
    core::OpMap y = op_from_py(a[1], a.operand(1));
    return op_to_py(guarded([&] { return core::multiply(x, y); }));
  }, "fast_mul(a, b) -> a·b in canonical normal order.");

  def(m, "fast_comm", Signature("fast_comm", {arg("a"), arg("b")}), [](Args& a) -> py::object {
    core::OpMap x = op_from_py(a[0], a.operand(0));
    core::OpMap y = op_from_py(a[1], a.operand(1));
    return op_to_py(guarded([&] { return core::commutator(x, y); }));
  }, "fast_comm(a, b) -> a·b − b·a in canonical normal order.");

  def(m, "_products_formed", Signature("_products_formed", {}), [](Args&) -> py::object {
    return py::int_(core::products_formed());
  }, "_products_formed() -> int: the term products this kernel has formed since it loaded (for the benchmarks).");

  def(m, "fast_normal_order", Signature("fast_normal_order", {arg("term")}), [](Args& a) -> py::object {
    core::Term t = term_from_py(a[0]);
    return op_to_py(guarded([&] { return core::normal_order_term(t); }));
  }, "fast_normal_order(term) -> the canonical expansion of one ladder string, coefficient 1.");
}
