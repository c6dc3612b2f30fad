// karvel.downfold.bliss: symmetry shifts that lower the Majorana 1-norm λ of
// an operator while leaving every energy of its electron-number sector alone.
//
// H' = H − Σ cᵢSᵢ with Hermitian shifts Sᵢ that vanish on the Nₑ-electron
// states (core/bliss_shifts.hpp lists the two families) and real cᵢ chosen by
// a linear program on the Majorana columns. The shift families and the
// columns are built in the core; SciPy's HiGHS solves the program.
#include <pybind11/numpy.h>

#include <cmath>

#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "core/bliss_shifts.hpp"
#include "core/fermion.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;
namespace maj = karvel::core::maj;
namespace bliss = karvel::core::bliss;

namespace {

// A column mapping read back: masks as `_bits` reads them, values by float(),
// none of them nan or infinite.
maj::MajMap columns_from_py(py::handle cols, const char* argument) {
  // Each value is stored as a complex number with zero imaginary part, because the mask list
  // carries complex coefficients. A nan or infinity is rejected here, with its mask and value at
  // hand for the error, before it can reach the linear program or the 1-norm.
  const maj::MajList list = masks_from_py(cols, [&](py::handle k, py::handle v, std::vector<Limb>& m) {
    m = mask_from_py(k, "bliss_reduce", argument);
    const double x = to_float(v, "bliss_reduce", argument);
    if (!std::isfinite(x)) raise_non_finite({"bliss_reduce", argument}, k, v, "mask");
    return core::cplx(x, 0.0);
  });
  maj::MajMap out(list.width());
  for (size_t i = 0; i < list.size(); ++i) out.add(list.mask(i), list.coeff(i));
  return out;
}

// Takes any iterable, a generator included, and walks it once. The vector holds a reference to
// each item, so the caller can compare lengths and index the items afterwards.
std::vector<py::object> as_sequence(py::handle seq) {
  std::vector<py::object> out;
  for (py::handle x : py::reinterpret_borrow<py::iterable>(seq)) out.push_back(py::reinterpret_borrow<py::object>(x));
  return out;
}

// bliss_reduce and lcu_one_norm both measure λ through this function, so their figures are
// comparable. The operator is expanded as it stands, with no normal ordering here.
double lambda_of(const core::OpMap& op) {
  return guarded([&] { return bliss::one_norm(maj::real_columns(op)); });
}

// The coefficients that minimise λ, or an empty vector when the program
// has no usable solution.
std::vector<double> solve(const bliss::Program& lp) {
  // Imported at call time, so building generators or measuring λ works without SciPy; a missing
  // package raises only once a program has to be solved.
  py::module_ np = py::module_::import("numpy");
  py::object sparse = py::module_::import("scipy.sparse");
  py::object linprog = py::module_::import("scipy.optimize").attr("linprog");

  // The goal is to minimise Σ|b − Ac|. Absolute values are not linear, so each row k gets a helper
  // t_k held above both (Ac − b)_k and its negative. With b = 3 and a single entry A = 1, the rows
  // read c − t <= 3 and −c − t <= −3, and c = 3 allows t = 0.
  const size_t ns = lp.n_shifts, nr = lp.n_rows, nnz = lp.val.size();
  // variables (c, t); rows [A, −I] c,t <= b and [−A, −I] c,t <= −b
  const size_t n_entries = 2 * nnz + 2 * nr;
  // NumPy leaves these arrays uninitialised, so the two loops below must fill every slot: with nnz
  // = 5 and nr = 3 they write 10 + 6 = 16 triplets.
  py::array_t<long long> rows(n_entries), cols(n_entries);
  py::array_t<double> vals(n_entries), b_ub(2 * nr), cost(ns + nr);
  auto r = rows.mutable_unchecked<1>();
  auto c = cols.mutable_unchecked<1>();
  auto v = vals.mutable_unchecked<1>();
  size_t at = 0;
  // Each entry of A goes in twice, negated in the lower block. With nr = 3, the entry (1, 0, 0.5)
  // gives (1, 0, 0.5) and (4, 0, −0.5).
  for (size_t k = 0; k < nnz; ++k) {
    r(at) = lp.row[k], c(at) = lp.col[k], v(at) = lp.val[k], ++at;
    r(at) = (long long)nr + lp.row[k], c(at) = lp.col[k], v(at) = -lp.val[k], ++at;
  }
  // The t columns start after the ns shift columns. With ns = 2 and nr = 3, k = 1 puts −1 at (1,
  // 3) and (4, 3).
  for (size_t k = 0; k < nr; ++k) {
    r(at) = (long long)k, c(at) = (long long)(ns + k), v(at) = -1.0, ++at;
    r(at) = (long long)(nr + k), c(at) = (long long)(ns + k), v(at) = -1.0, ++at;
  }
  auto bu = b_ub.mutable_unchecked<1>();
  for (size_t k = 0; k < nr; ++k) bu(k) = lp.b[k], bu(nr + k) = -lp.b[k];
  auto co = cost.mutable_unchecked<1>();
  // Shift coefficients cost nothing, so their size is not penalised; the objective is Σt alone.
  for (size_t k = 0; k < ns; ++k) co(k) = 0.0;
  for (size_t k = 0; k < nr; ++k) co(ns + k) = 1.0;
  py::list bounds;
  // linprog defaults to variables >= 0, which would rule out negative shift coefficients, so the c
  // bounds must be opened explicitly.
  py::tuple free_var = py::make_tuple(py::none(), py::none()), slack = py::make_tuple(0, py::none());
  for (size_t k = 0; k < ns; ++k) bounds.append(free_var);
  for (size_t k = 0; k < nr; ++k) bounds.append(slack);

  // Triplets that share a row and column are summed by this constructor.
  py::object a_ub = sparse.attr("csr_matrix")(py::make_tuple(vals, py::make_tuple(rows, cols)),
                                              py::arg("shape") = py::make_tuple(2 * nr, ns + nr));
  py::object res = linprog(cost, py::arg("A_ub") = a_ub, py::arg("b_ub") = b_ub, py::arg("bounds") = bounds,
                           py::arg("method") = "highs");
  // Status 0 is linprog's code for an optimum; any other outcome gives the empty vector, which
  // bliss_reduce takes as "keep the operator". A Python exception still propagates.
  if (res.attr("status").cast<long long>() != 0) return {};
  py::object x = res.attr("x");
  if (x.is_none()) return {};
  py::array_t<double> xs = np.attr("asarray")(x, py::arg("dtype") = "float64");
  // The c values lead the solution vector; the t values after them are not needed.
  if (size_t(xs.size()) < ns) return {};
  std::vector<double> out(ns);
  auto xa = xs.unchecked<1>();
  for (size_t k = 0; k < ns; ++k) {
    if (!std::isfinite(xa(k))) return {};
    out[k] = xa(k);
  }
  return out;
}

py::object build_generators(Args& a) {
  const std::string family = a.as_std_string(0);
  if (family != "dressed" && family != "hterms")
    raise(PyExc_ValueError, "unknown BLISS generator family '" + family + "': expected 'dressed' or 'hterms'");
  core::OpMap op = op_from_py(a[1], a.operand(1));
  const long long n_orb = a.as_ll(2), n_elec = a.as_ll(3);
  const long long m_dress = a.as_ll(4), k_poly = a.as_ll(5);
  const std::optional<long long> cap = a.as_ll_or_none(6);
  const bool spin = a.truth(7);
  if (n_orb < 0) raise(PyExc_ValueError, "build_generators() needs a non-negative orbital count, got " +
                                             std::to_string(n_orb));
  // The highest spin-orbital is 2·n_orb − 1 and must not pass kMaxIndex. This check also keeps the
  // 2 * n_orb products below from overflowing, so it has to come first.
  if (n_orb > ((long long)core::kMaxIndex + 1) / 2)
    raise(PyExc_ValueError, "build_generators() orbital count " + std::to_string(n_orb) + " is above " +
                                std::to_string((core::kMaxIndex + 1) / 2));
  // Shifts built on fewer spin-orbitals than the operator uses would not
  // vanish on its electron-number sector.
  const long long top = bliss::max_index(op);
  // With n_orb = 4 the spin-orbitals are 0 to 7, so a top index of 7 passes and 8 raises.
  if (top >= 2 * n_orb)
    raise(PyExc_ValueError, "build_generators() operator acts on spin-orbital " + std::to_string(top) +
                                ", outside the " + std::to_string(2 * n_orb) + " spin-orbitals of n_orb=" +
                                std::to_string(n_orb));

  bliss::Family f = guarded([&] {
    std::vector<core::OpMap> shifts;
    // Only the dressed family uses m_dress, k_poly and spin. The Sz commutation test runs only
    // when spin is true.
    if (family == "dressed")
      shifts = bliss::dressed_shifts(n_orb, n_elec, m_dress, k_poly, spin && bliss::commutes_with_sz(op), cap);
    else
      shifts = bliss::hterms_shifts(op, n_orb, n_elec, cap);
    return bliss::finish(std::move(shifts), cap);
  });
  py::list ops, cols;
  // Both lists keep the same order, since bliss_reduce pairs shifts[i] with columns[i] by
  // position.
  for (size_t i = 0; i < f.shifts.size(); ++i) {
    ops.append(op_to_py(f.shifts[i]));
    cols.append(columns_to_py(f.columns[i]));
  }
  return py::make_tuple(ops, cols);
}

// Every way out except the last returns the normal-ordered input, so a caller gets canonical order
// whether or not a shift was applied.
py::object bliss_reduce(Args& a) {
  const core::OpMap canonical = core::normal_order(op_from_py(a[0], a.operand(0)));
  std::vector<py::object> shift_objs = as_sequence(a[1]), col_objs = as_sequence(a[2]);
  if (shift_objs.size() != col_objs.size())
    raise(PyExc_ValueError, "bliss_reduce() got " + std::to_string(shift_objs.size()) + " shifts but " +
                                std::to_string(col_objs.size()) + " column mappings");
  // Read before the empty-list exit, so a bad eps raises even when there are no shifts.
  const double eps = a.as_float(3);
  if (shift_objs.empty()) return op_to_py(canonical);

  std::vector<core::OpMap> shifts;
  std::vector<maj::MajMap> columns;
  for (size_t i = 0; i < shift_objs.size(); ++i) {
    shifts.push_back(core::normal_order(op_from_py(shift_objs[i], a.operand(1))));
    // The columns are taken as given, not recomputed from the shifts. They only steer the choice
    // of c; the final λ test expands the shifted operator itself.
    columns.push_back(columns_from_py(col_objs[i], "columns"));
  }
  const maj::MajMap target = a.is_none(4) ? guarded([&] { return maj::real_columns(canonical); })
                                          : columns_from_py(a[4], "target_cols");

  const bliss::Program lp = bliss::program(columns, target);
  // Without rows there is no 1-norm to lower, and the solver is not called.
  if (lp.n_rows == 0) return op_to_py(canonical);
  const std::vector<double> c = solve(lp);
  if (c.empty()) return op_to_py(canonical);

  core::OpMap shifted = bliss::apply_shifts(canonical, shifts, c);
  // Filtering comes before the λ test so that the test sees exactly what would be returned. A
  // coefficient of magnitude equal to eps stays.
  if (eps > 0) shifted.filter([&](const core::OpMap::Entry& e) { return std::abs(e.coeff) >= eps; });
  // Never hand back a larger λ than the operator had (the operator's own
  // columns are the target unless the caller gave others).
  const double lambda0 = a.is_none(4) ? bliss::one_norm(target) : lambda_of(canonical);
  // Written as a negated "less than" so that a tie, or a nan on either side, also falls back to
  // the unshifted operator.
  if (!(lambda_of(shifted) < lambda0)) return op_to_py(canonical);
  return op_to_py(shifted);
}

}  // namespace

PYBIND11_MODULE(bliss, m) {
  m.doc() = "BLISS: symmetry shifts that lower the Majorana 1-norm of an operator without changing the energies "
            "of its electron-number sector.";

  // The handlers read arguments by position in the signature, keyword-only ones included: here
  // n_orb is 2, cap is 6 and spin is 7. Reordering a signature means renumbering its handler.
  def(m, "build_generators",
      Signature("build_generators", {arg("family"), arg("operator"), arg("n_orb"), arg("n_elec"), kwonly("m_dress"),
                                     kwonly("k_poly"), kwonly("cap"), kwonly("spin")}),
      build_generators,
      "build_generators(family, operator, n_orb, n_elec, *, m_dress, k_poly, cap, spin) -> (shifts, columns)\n\n"
      "The shift operators of a family and their Majorana columns. 'dressed': (N-Ne)^m (E_pq + E_qp) for\n"
      "m = 1..m_dress and every spatial pair p <= q, the polynomials (N-Ne)^k for k = 1..k_poly, and, when spin\n"
      "is true and Sz commutes with the operator, Sz, Sz^2, (N-Ne) Sz and Sz (E^s_pq + E^s_qp). 'hterms':\n"
      "(N-Ne) times the Hermitian combinations of the operator's own number-conserving terms of body rank at\n"
      "most its highest rank minus one. Shifts above the body rank cap (None for none), repeated and empty\n"
      "shifts are left out. shifts is a list of FermionOps in canonical normal order; columns the list of their\n"
      "{mask: Re c + Im c} Majorana columns without the identity.");

  def(m, "bliss_reduce",
      Signature("bliss_reduce", {arg("operator"), arg("shifts"), arg("columns"), kwonly("eps"),
                                 kwonly("target_cols")}),
      bliss_reduce,
      "bliss_reduce(operator, shifts, columns, *, eps, target_cols) -> FermionOp\n\n"
      "operator - sum_i c_i shifts[i] with real c_i minimising the Majorana 1-norm (without the identity), by a\n"
      "linear program on the columns; target_cols are the operator's own columns (None: computed here). The\n"
      "result is a new dict in canonical normal order; with eps > 0 its terms below eps are dropped. When the\n"
      "program fails or would not lower the 1-norm, the operator comes back unchanged, normal-ordered.");

  def(m, "lcu_one_norm", Signature("lcu_one_norm", {arg("operator")}), [](Args& a) -> py::object {
    return py::float_(lambda_of(op_from_py(a[0], a.operand(0))));
  }, "lcu_one_norm(operator) -> float: the Majorana 1-norm of the operator without its identity part.");
}
