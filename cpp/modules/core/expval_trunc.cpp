// karvel.core.expval_trunc: truncation of a full-space operator by what its
// terms contribute to the energy of the active-space CISD ground state.
//
// The operator is projected onto the active space (core occupied, virtuals
// empty) in Majorana form, its CISD matrix is built on determinant bit masks
// and diagonalised block by block in Ŝz; every term t is then projected on its
// own and scored by the largest ‖P(t)ψ‖ over the blocks' lowest states ψ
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

  // Both modes of every occupied external spin-orbital the operator touches.
  std::vector<uint64_t> external;
  {
    uint32_t top = 0;
    for (uint32_t p : all.index) top = std::max(top, p + 1);
    std::vector<uint8_t> seen(top, 0);
    for (uint32_t p : all.index) {
      const bool active = p >= 2 * n_core && p < 2 * (n_core + n_act);
      if (seen[p] || active) continue;
      seen[p] = 1;
      external.push_back(p);
    }
  }
  const std::vector<Limb> occ_modes = occupied_modes(occupied, {"expval_truncate", "problem.occupied"}, external, 1);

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

  const maj::MajMap active = guarded([&] { return maj::downfold(maj::expand(all).list(), n_core, n_act, occ_modes); });

  // The lowest level of every Ŝz block of the CISD matrix, as vectors on the
  // whole space: a term that only one block feels is scored on that block.
  const cisd::Entries entries = cisd::matrix(active, space);
  std::vector<std::vector<cisd::Expectation>> levels;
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
      std::vector<cisd::Expectation> level;
      for (const auto& v : lowest_states(sub, members.size())) {
        std::vector<core::cplx> psi(space.dets.size(), core::cplx(0.0, 0.0));
        for (size_t k = 0; k < members.size(); ++k) psi[members[k]] = v[k];
        level.emplace_back(space, std::move(psi));
      }
      levels.push_back(std::move(level));
    }
  }
  const size_t n = keys.size();
  std::vector<double> score(n);
  std::vector<uint8_t> reaches(n, 0);
  guarded([&] {
    maj::LadderTerms one;
    for (size_t t = 0; t < n; ++t) {
      one.index.assign(all.index.begin() + all.start[t], all.index.begin() + all.start[t + 1]);
      one.creates.assign(all.creates.begin() + all.start[t], all.creates.begin() + all.start[t + 1]);
      one.start = {0, one.index.size()};
      one.coeff = {all.coeff[t]};
      const maj::MajMap proj = maj::downfold(maj::expand(one).list(), n_core, n_act, occ_modes);
      reaches[t] = !proj.empty();
      // per level: the norm of P(t) on the whole level (invariant under the
      // choice of its basis); the score is the largest over the levels
      double worst = 0.0;
      for (auto& level : levels) {
        double sq = 0.0;
        for (auto& state : level) {
          const double r = state.restricted_norm(proj);
          sq += r * r;
        }
        worst = std::max(worst, std::sqrt(sq));
      }
      score[t] = worst;
    }
    return 0;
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
