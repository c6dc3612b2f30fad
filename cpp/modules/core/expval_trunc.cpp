// karvel.core.expval_trunc: truncation of a full-space operator by what its
// terms contribute to the energy of the active-space CISD ground state.
//
// Every term is projected onto the active space (core occupied, virtuals
// empty) on its own, as a ladder string (core/cisd.hpp: an active string and
// a sign, or nothing); the sum of the projections gives the CISD matrix on
// determinant bit masks, diagonalised block by block in Ŝz, and every term t
// is scored by the largest ‖P(t)ψ‖ over the blocks' lowest states ψ
// (restricted to the CISD space; a degenerate lowest level counts as a whole). The smallest scores
// are dropped while their sum B stays within the budget. The score bounds
// the term's first-order contribution |⟨ψ|P(t)|ψ⟩| and also its coupling of
// ψ to the rest of the space: with ΔV the dropped part, ψ keeps a residual of
// at most ‖ΔVψ‖ ≤ B in the truncated CISD matrix, which therefore holds an
// eigenvalue within 2B of the CISD energy. Scoring by the expectation value
// alone would drop large couplings that happen to average to zero in ψ, and
// move the ground energy far beyond the budget.
//
// Only terms that reach the active space are candidates. A term whose
// projection vanishes (a virtual orbital's energy, a coupling of the active
// space to the outside) contributes nothing now, but it is exactly what the
// later rotations of the method fold into the active space: dropping such
// terms "for free" lets the next rotations work on a damaged operator, whose
// energies then fall below the exact ones.
#include <pybind11/numpy.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/module_helpers.hpp"
#include "core/cisd.hpp"
#include "core/majorana.hpp"

namespace py = pybind11;
using namespace karvel;
using namespace karvel::bind;
namespace maj = karvel::core::maj;
namespace cisd = karvel::core::cisd;

namespace {

// Up to this many determinants the CISD matrix is diagonalised densely.
constexpr size_t kDenseLimit = 1500;

long long count_attr(py::handle problem, const char* name) {
  return to_ll(problem.attr(name), "expval_truncate", std::string("problem.") + name);
}

// An orthonormal basis of the lowest eigenspace of the Hermitian part of a
// CISD block (eigenvalues within 1e-8 of the lowest; at most 8 vectors): a
// degenerate ground level is taken whole, so that the scores do not depend
// on which of its vectors a solver happens to return.
std::vector<std::vector<core::cplx>> lowest_states(const cisd::Entries& m, size_t n) {
  py::module_ np = py::module_::import("numpy");
  const size_t nnz = m.val.size();
  bool real = true;
  for (const auto& v : m.val)
    if (v.imag() != 0.0) {
      real = false;
      break;
    }
  py::array_t<long long> rows(nnz), cols(nnz);
  py::array_t<std::complex<double>> vals(nnz);
  {
    auto r = rows.mutable_unchecked<1>();
    auto c = cols.mutable_unchecked<1>();
    auto v = vals.mutable_unchecked<1>();
    for (size_t k = 0; k < nnz; ++k) r(k) = m.row[k], c(k) = m.col[k], v(k) = m.val[k];
  }
  py::object data = real ? vals.attr("real").attr("copy")() : py::object(vals);
  py::object w, vecs;
  if (n <= kDenseLimit) {
    py::object mat = np.attr("zeros")(py::make_tuple(n, n), py::arg("dtype") = data.attr("dtype"));
    mat.attr("__setitem__")(py::make_tuple(rows, cols), data);  // entries are distinct
    py::object herm = (mat + mat.attr("conj")().attr("T")) * py::float_(0.5);
    py::tuple wv = np.attr("linalg").attr("eigh")(herm);
    w = wv[0];
    vecs = wv[1];
  } else {
    py::object sparse = py::module_::import("scipy.sparse");
    py::object eigsh = py::module_::import("scipy.sparse.linalg").attr("eigsh");
    py::object mat = sparse.attr("csr_matrix")(py::make_tuple(data, py::make_tuple(rows, cols)),
                                               py::arg("shape") = py::make_tuple(n, n));
    py::object herm = (mat + mat.attr("conj")().attr("T")) * py::float_(0.5);
    // A fixed start vector, weighted on the reference, keeps the solve
    // reproducible.
    py::object v0 = np.attr("linspace")(1.0, 2.0, n);
    v0.attr("__setitem__")(0, py::float_(double(n)));
    py::tuple wv = eigsh(herm, py::arg("k") = 8, py::arg("which") = "SA", py::arg("v0") = v0);
    py::object order = np.attr("argsort")(wv[0]);
    w = wv[0].attr("__getitem__")(order);
    vecs = wv[1].attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), order));
  }
  py::array_t<double> wa = np.attr("asarray")(w, py::arg("dtype") = "float64");
  py::array_t<std::complex<double>> va = np.attr("asarray")(vecs, py::arg("dtype") = "complex128");
  auto wr = wa.unchecked<1>();
  auto vr = va.unchecked<2>();
  const double w0 = wr(0), tol = 1e-8 * std::max(1.0, std::abs(w0));
  std::vector<std::vector<core::cplx>> out;
  for (py::ssize_t k = 0; k < wr.shape(0) && out.size() < 8 && wr(k) - w0 <= tol; ++k) {
    std::vector<core::cplx> psi(n);
    for (size_t i = 0; i < n; ++i) psi[i] = vr(i, k);
    out.push_back(std::move(psi));
  }
  return out;
}

py::object expval_truncate(Args& a) {
  py::dict op = a.as_dict(0);
  const double budget = a.as_float(2);
  if (std::isnan(budget)) raise(PyExc_ValueError, "expval_truncate() budget must be a number, not nan");
  if (budget <= 0) return a.get(0);

  py::handle problem = a[1];
  const long long n_core = count_attr(problem, "n_core");
  const long long n_act = count_attr(problem, "n_act");
  const long long n_act_elec = count_attr(problem, "n_act_elec");
  py::object occupied = problem.attr("occupied");
  require_exact(occupied, &PySet_Type, "set", "expval_truncate", "problem.occupied");
  if (n_core < 0 || n_act < 0)
    raise(PyExc_ValueError, "expval_truncate() needs non-negative orbital counts, got n_core=" +
                                std::to_string(n_core) + ", n_act=" + std::to_string(n_act));
  if (n_act > (long long)cisd::kMaxSpinOrbitals / 2)
    raise(PyExc_ValueError, "expval_truncate() supports at most " + std::to_string(cisd::kMaxSpinOrbitals / 2) +
                                " active orbitals, got n_act=" + std::to_string(n_act));
  if (n_act_elec < 0 || n_act_elec > 2 * n_act)
    raise(PyExc_ValueError, "expval_truncate() cannot place n_act_elec=" + std::to_string(n_act_elec) +
                                " electrons in " + std::to_string(2 * n_act) + " active spin-orbitals");
  if (n_core > (1LL << 40))
    raise(PyExc_ValueError, "expval_truncate() n_core=" + std::to_string(n_core) + " is out of range");

  // The entries in order, each term on its own.
  std::vector<py::object> keys, values;
  const maj::LadderTerms all = ladder_terms_from_py(op, TermRule::Kernel, a.operand(0), &keys, &values);
  const size_t n = keys.size();

  // The occupation of every external spin-orbital the operator touches
  // (the projection reads no other entry).
  std::vector<uint8_t> external_occupied;
  {
    uint32_t top = 0;
    for (uint32_t p : all.index) top = std::max(top, p + 1);
    external_occupied.assign(top, 0);
    for (long long p : occupied_from_py(occupied, {"expval_truncate", "problem.occupied"}, std::nullopt, "", false)) {
      const bool active = p >= 2 * n_core && p < 2 * (n_core + n_act);
      if (p < top && !active) external_occupied[size_t(p)] = 1;
    }
  }

  // The active reference: the problem's occupation on the active window when
  // it holds n_act_elec electrons, else the lowest n_act_elec spin-orbitals.
  cisd::Det ref = 0;
  for (long long q = 0; q < 2 * n_act; ++q) {
    py::int_ key(2 * n_core + q);
    const int r = PySet_Contains(occupied.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    if (r) ref |= cisd::Det(1) << q;
  }
  if (std::popcount(ref) != n_act_elec)
    ref = n_act_elec == 64 ? ~cisd::Det(0) : ((cisd::Det(1) << n_act_elec) - 1);
  const cisd::Space space = cisd::singles_doubles(ref, unsigned(2 * n_act));

  // Every term projected on its own: an active string and its coefficient,
  // or nothing. A term reaches the active space when its projection keeps a
  // coefficient above the projection's cleanup.
  std::vector<core::Term> strings(n);
  std::vector<core::cplx> projected(n);
  std::vector<uint8_t> reaches(n, 0);
  without_gil([&] {
    core::parallel_ranges(n, 1 << 12, [&](size_t begin, size_t end) {
      std::vector<core::LadderOp> ops, active;
      for (size_t t = begin; t < end; ++t) {
        ops.clear();
        for (size_t k = all.start[t]; k < all.start[t + 1]; ++k)
          ops.push_back(core::make_op(int(all.index[k]), all.creates[k] ? 1 : 0));
        int sign;
        if (!cisd::project_string(ops.data(), uint32_t(ops.size()), n_core, n_act, external_occupied, active, sign))
          continue;
        projected[t] = sign > 0 ? all.coeff[t] : -all.coeff[t];
        if (!(std::abs(projected[t]) > maj::kSumTol)) continue;
        strings[t] = core::Term(active.data(), uint32_t(active.size()));
        reaches[t] = 1;
      }
    });
  });
  core::OpMap active;
  for (size_t t = 0; t < n; ++t)
    if (reaches[t]) active.add(strings[t], projected[t]);

  // The lowest level of every Ŝz block of the CISD matrix: per level, the
  // weight Σ|ψ_j|² of every determinant over the level's states (a term that
  // only one block feels is scored on that block).
  const cisd::Entries entries = without_gil([&] { return cisd::matrix(active, space); });
  std::vector<std::vector<double>> levels;
  {
    std::vector<int> block_of(space.dets.size());
    std::vector<int> blocks;
    for (size_t i = 0; i < space.dets.size(); ++i) {
      block_of[i] = cisd::twice_sz(space.dets[i]);
      if (std::find(blocks.begin(), blocks.end(), block_of[i]) == blocks.end()) blocks.push_back(block_of[i]);
    }
    for (int b : blocks) {
      std::vector<size_t> members, local(space.dets.size(), size_t(-1));
      for (size_t i = 0; i < space.dets.size(); ++i)
        if (block_of[i] == b) {
          local[i] = members.size();
          members.push_back(i);
        }
      cisd::Entries sub;
      for (size_t k = 0; k < entries.val.size(); ++k) {
        const size_t r = size_t(entries.row[k]), c = size_t(entries.col[k]);
        if (local[r] == size_t(-1) || local[c] == size_t(-1)) continue;
        sub.row.push_back((long long)local[r]);
        sub.col.push_back((long long)local[c]);
        sub.val.push_back(entries.val[k]);
      }
      std::vector<double> weight(space.dets.size(), 0.0);
      for (const auto& v : lowest_states(sub, members.size()))
        for (size_t k = 0; k < members.size(); ++k) weight[members[k]] += std::norm(v[k]);
      levels.push_back(std::move(weight));
    }
  }

  // The score of a term: the norm of its projection on the level that feels
  // it most, |c|·√(Σ of the weights its string reaches); terms with one
  // string share that sum.
  std::vector<double> score(n, 0.0);
  without_gil([&] {
    std::vector<double> reach(active.size(), 0.0);
    core::parallel_ranges(active.size(), 256, [&](size_t begin, size_t end) {
      for (size_t s = begin; s < end; ++s)
        for (const auto& w : levels)
          reach[s] = std::max(reach[s], cisd::reached_weight(active.entries()[s].term, space, w));
    });
    for (size_t t = 0; t < n; ++t)
      if (reaches[t]) score[t] = std::abs(projected[t]) * std::sqrt(reach[size_t(active.find(strings[t]))]);
  });

  // Smallest first, the operator's order among equals, while the budget lasts.
  std::vector<size_t> order;
  for (size_t t = 0; t < n; ++t)
    if (reaches[t]) order.push_back(t);
  const size_t cut = budget_cut(order, score, budget);
  std::vector<uint8_t> drop(n, 0);
  for (size_t i = 0; i < cut; ++i) drop[order[i]] = 1;
  py::dict out;
  for (size_t t = 0; t < n; ++t)
    if (!drop[t] && PyDict_SetItem(out.ptr(), keys[t].ptr(), values[t].ptr()) != 0) throw py::error_already_set();
  return out;
}

}  // namespace

PYBIND11_MODULE(expval_trunc, m) {
  m.doc() = "Truncation of an operator by the energy its terms contribute to the active-space CISD ground state.";
  def(m, "expval_truncate", Signature("expval_truncate", {arg("operator"), arg("problem"), arg("budget")}),
      expval_truncate,
      "expval_truncate(operator, problem, budget) -> FermionOp\n\n"
      "Drops the terms whose contributions to the energy of the active-space CISD ground state are smallest,\n"
      "while the contributions dropped sum to at most budget (hartree). Each term is projected onto the active\n"
      "space with the core occupied and the virtuals empty, as problem says, and scored by the norm of its\n"
      "action on that state; terms whose projection vanishes are always kept. The result is a new\n"
      "dict in the operator's order; a budget of 0 or less returns the operator itself.");
}
