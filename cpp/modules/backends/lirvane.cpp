// karvel.backends.lirvane: the reference operator algebra, written on OpenFermion.
//
// Every operation lifts its FermionOp dictionaries to OpenFermion
// FermionOperators, does the algebra with OpenFermion's own routines and
// lowers the result back to a plain dict. This backend is the standard the
// others are held against, so it stays plain: no native algebra, no caching,
// and the transform loops work on Python objects with the interpreter's own
// arithmetic (d.get(t, 0.0) + w*c), so a coefficient that no commutator
// touched keeps its object and type.
//
//   ad(X)             [X, generator] = X·generator − generator·X, through the
//                     instance's `commutator`
//   primitives        normal_ordered, then |c| <= 1e-12 dropped, the rest complex
//   hf_expectation    the determinant value of each normal-ordered term that
//                     creates exactly the occupied spin-orbitals it annihilates:
//                     (−1)^{k(k−1)/2} times its coefficient for k creators
//   Fock index        spin-orbital p is bit nq − 1 − p (OpenFermion's order)
//
// OpenFermion, NumPy and SciPy are imported inside the operations at each
// call, so loading this module needs none of them.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "bind/angle_search.hpp"
#include "bind/bind.hpp"
#include "bind/classes.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/py_transforms.hpp"
#include "bind/pyops.hpp"
#include "core/fermion.hpp"

namespace py = pybind11;
using namespace pybind11::literals;
using namespace karvel::bind;

namespace {

struct LirvaneObj : karvel::bind::BackendObj {};

// ---- conversions ------------------------------------------------------------

py::object to_of(py::handle op, const Operand& where) {
  py::object fo = py::module_::import("openfermion").attr("FermionOperator")();
  py::dict terms;
  for_items(op, [&](py::handle t, py::handle c) { terms[t] = coefficient_object(c, t, where); });
  fo.attr("terms") = terms;
  return fo;
}

py::dict from_of(py::handle fo, double tol = 1e-12) {
  py::float_ bound(tol);
  py::dict out;
  for_items(fo.attr("terms"), [&](py::handle t, py::handle c) {
    if (abs_above(c, bound)) out[t] = as_complex(c);
  });
  return out;
}

py::object normal_ordered(py::handle fo) { return py::module_::import("openfermion").attr("normal_ordered")(fo); }

// ---- the Hartree-Fock value -------------------------------------------------

// The core's rule on the interpreter's objects: actions and indices compared
// by value, lists sorted by list.sort, membership by the set's own test.
bool diagonal_on(const py::tuple& term, const py::set& occ) {
  if (py::len(term) == 0) return true;
  py::int_ one(1), zero(0);
  py::list created, annihilated, created_sorted, annihilated_sorted;
  for (py::handle pair : term) {
    auto ia = unpack2(pair);
    if (compare(ia.second, one, Py_EQ)) created.append(ia.first);
  }
  for (py::handle pair : term) {
    auto ia = unpack2(pair);
    if (compare(ia.second, zero, Py_EQ)) annihilated.append(ia.first);
  }
  return karvel::core::counts_on_determinant(
      created, annihilated, created_sorted, annihilated_sorted,
      [](py::list& out, const py::list& in) {
        out = py::reinterpret_steal<py::list>(checked(PySequence_List(in.ptr())).release());
        if (PyList_Sort(out.ptr()) < 0) throw py::error_already_set();
      },
      [](py::handle x, py::handle y) { return compare(x, y, Py_EQ); },
      [&](py::handle i) {
        const int r = PySet_Contains(occ.ptr(), i.ptr());
        if (r < 0) throw py::error_already_set();
        return r != 0;
      });
}

}  // namespace

PYBIND11_MODULE(lirvane, m) {
  m.doc() = "The reference backend: the operator algebra written directly on OpenFermion.";

  m.attr("math") = py::module_::import("math");
  m.attr("Iterable") = py::module_::import("typing").attr("Iterable");
  py::module_ base = py::module_::import("karvel.backends.base");
  m.attr("Backend") = base.attr("Backend");
  m.attr("FermionOp") = base.attr("FermionOp");

  def(m, "_to_of", Signature("_to_of", {arg("op")}), [](Args& a) -> py::object { return to_of(a[0], a.operand(0)); });

  def(m, "_from_of", Signature("_from_of", {arg("fo"), arg("tol", py::float_(1e-12))}),
      [](Args& a) -> py::object { return from_of(a[0], a.as_float(1)); });

  py::class_<LirvaneObj, BackendObj> cls(m, "Lirvane", py::dynamic_attr(),
                                         "The reference operator algebra, implemented directly on OpenFermion.");
  def_init(cls, py::init<>());
  cls.attr("name") = "openfermion";

  def_method(cls, "commutator", Signature("commutator", {arg("a"), arg("b")}),
             [](py::object, Args& a) -> py::object {
               py::object comm = py::module_::import("openfermion.utils").attr("commutator");
               return from_of(normal_ordered(comm(to_of(a[0], a.operand(0)), to_of(a[1], a.operand(1)))));
             });

  def_method(cls, "multiply", Signature("multiply", {arg("a"), arg("b")}), [](py::object, Args& a) -> py::object {
    return from_of(normal_ordered(py_mul(to_of(a[0], a.operand(0)), to_of(a[1], a.operand(1)))));
  });

  def_method(cls, "normal_order", Signature("normal_order", {arg("a")}),
             [](py::object, Args& a) -> py::object { return from_of(normal_ordered(to_of(a[0], a.operand(0)))); });

  def_method(cls, "_truncate_body", Signature("_truncate_body", {arg("op"), arg("max_body")}),
             [](py::object, Args& a) -> py::object { return truncate_body_objects(a[0], a.as_int_or_none(1)); });

  // H + Σ_{n=1..n_comm} (1/n!) adⁿ(H), every nested commutator capped.
  def_method(cls, "similarity_transform",
             Signature("similarity_transform", {arg("h"), arg("generator"), kwonly("n_comm"), kwonly("max_body")}),
             [](py::object self, Args& a) -> py::object {
               return similarity_transform_loop(self, a, a.as_int(2), a.as_int_or_none(3), CopyStyle::Items);
             });

  // e^{−θA} H e^{θA} as `substeps` rotations by θ/substeps, each a short series
  // on the operator as it stood when the sub-step began.
  def_method(cls, "rotate_single",
             Signature("rotate_single", {arg("h"), arg("generator"), arg("theta"), kwonly("max_body"),
                                         kwonly("substeps", py::int_(16))}),
             [](py::object self, Args& a) -> py::object {
               const double theta = a.as_angle(2);
               py::int_ substeps = a.as_int(4);
               // ε = θ / substeps first: substeps 0 fails before anything else
               checked(PyNumber_TrueDivide(py::float_(theta).ptr(), substeps.ptr()));
               a.as_count(4);  // a negative count would run no sub-step and return h unrotated
               return rotate_substepped_loop(self, a, theta, substeps, a.as_int_or_none(3), CopyStyle::Items);
             });

  // Exact line search: E(θ) = <ψ|H|ψ>, ψ = e^{θA}|HF>, on the Fock space of the
  // operators' own spin-orbitals; a 21-point grid on [−π/2, π/2], then 30
  // golden-section steps around the lowest grid point.
  def_method(cls, "optimal_theta",
             Signature("optimal_theta", {arg("h"), arg("generator"), arg("occupied"), arg("n_orb")}),
             [](py::object, Args& a) -> py::object {
               py::handle h = a[0], generator = a[1];
               py::int_ n_orb = a.as_int(3);
               py::module_ np = py::module_::import("numpy");
               py::object get_sparse_operator = py::module_::import("openfermion.linalg").attr("get_sparse_operator");
               py::object expm_multiply = py::module_::import("scipy.sparse.linalg").attr("expm_multiply");

               py::object nq = py_mul(py::int_(2), n_orb);
               int overflow = 0;
               const long long n_spin = ll_with_overflow(nq, overflow);
               const std::optional<long long> limit =
                   overflow > 0 ? std::nullopt : std::optional<long long>(overflow < 0 ? 0 : n_spin);
               const std::vector<long long> occupied =
                   occupied_from_py(a[2], a.operand(2), limit, "2*n_orb", /*distinct=*/true);
               // Spin-orbitals above every one the operators touch are spectators:
               // E(θ) is the same without them, and n_orb alone may ask for a
               // space that cannot exist. (A term that is no tuple of pairs
               // leaves the space as it is, for OpenFermion to refuse.)
               long long top = -1;
               bool readable = true;
               for (py::handle op : {h, generator})
                 for_items(op, [&](py::handle t, py::handle) {
                   size_t n_factors;
                   long long highest;
                   if (term_extent(t, n_factors, highest))
                     top = std::max(top, highest);
                   else
                     readable = false;
                 });
               if (readable && (overflow > 0 || top < n_spin)) nq = py::int_(std::max(top + 1, 1LL));
               py::object h_mat = get_sparse_operator(to_of(h, a.operand(0)), "n_qubits"_a = nq);
               py::object a_mat = get_sparse_operator(to_of(generator, a.operand(1)), "n_qubits"_a = nq);

               // spin-orbital p is bit nq − 1 − p; spectators have no bit
               py::object index = py::int_(0);
               py::object top_bit = py_sub(nq, py::int_(1));
               for (long long p : occupied) {
                 py::int_ bit(p);
                 if (!compare(bit, nq, Py_LT)) continue;
                 index = py_add(index, checked(PyNumber_Lshift(py::int_(1).ptr(), py_sub(top_bit, bit).ptr())));
               }
               py::object dim = h_mat.attr("shape")[py::int_(0)];
               py::object psi0 = np.attr("zeros")(dim, "dtype"_a = py::reinterpret_borrow<py::object>(
                                                          reinterpret_cast<PyObject*>(&PyComplex_Type)));
               psi0[index] = py::float_(1.0);

               return golden_theta(np, h_mat, [&](double t) -> py::object {
                 return expm_multiply(py_mul(py::float_(t), a_mat), psi0);
               });
             });

  def_method(cls, "hf_expectation", Signature("hf_expectation", {arg("h"), arg("occupied")}),
             [](py::object, Args& a) -> py::object {
               py::set occ;
               for (long long p : occupied_from_py(a[1], a.operand(1), std::nullopt, "", /*distinct=*/false))
                 occ.add(py::int_(p));
               py::dict op = from_of(normal_ordered(to_of(a[0], a.operand(0))));
               py::object total = make_complex({0.0, 0.0});
               for (auto kv : op) {
                 require_exact(kv.first, &PyTuple_Type, "tuple", "_diagonal_on", "term");
                 py::tuple term = py::reinterpret_borrow<py::tuple>(kv.first);
                 if (!diagonal_on(term, occ)) continue;
                 // a normal-ordered term holds as many creators as annihilators
                 const bool flip = karvel::core::determinant_sign(uint32_t(py::len(term) / 2)) < 0;
                 total = flip ? py_sub(total, kv.second) : py_add(total, kv.second);
               }
               return total;
             });

  // <HF|[H, A]|HF>, the real part
  def_method(cls, "gradient", Signature("gradient", {arg("h"), arg("generator"), arg("occupied")}),
             [](py::object self, Args& a) -> py::object {
               py::object comm = self.attr("commutator")(a[0], a[1]);
               py::object value = self.attr("hf_expectation")(comm, a[2]);
               return checked(PyNumber_Float(value.attr("real").ptr()));
             });

  def(m, "_diagonal_on", Signature("_diagonal_on", {arg("term"), arg("occ")}), [](Args& a) -> py::object {
    py::tuple term = a.as_tuple(0);
    py::set occ = a.as_set(1);
    return py::bool_(diagonal_on(term, occ));
  });
}
