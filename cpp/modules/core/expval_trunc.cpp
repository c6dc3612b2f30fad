// karvel.core.expval_trunc: truncation of a full-space operator by what its
// terms contribute to the energy of the active-space CISD ground state.
//
// The operator is projected onto the active space (core occupied, virtuals
// empty) in Majorana form, its CISD matrix is built on determinant bit masks
// and diagonalised; every term is then projected on its own and scored by the
// magnitude of its expectation value in that state. The smallest
// contributions are dropped while their sum stays within the budget, so the
// state's energy moves by at most the budget.
#include <pybind11/numpy.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "bind/bind.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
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

// The lowest eigenvector of the Hermitian part of the CISD matrix.
std::vector<core::cplx> ground_state(const cisd::Entries& m, size_t n) {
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
  py::object psi;
  if (n <= kDenseLimit) {
    py::object mat = np.attr("zeros")(py::make_tuple(n, n), py::arg("dtype") = data.attr("dtype"));
    mat.attr("__setitem__")(py::make_tuple(rows, cols), data);  // entries are distinct
    py::object herm = (mat + mat.attr("conj")().attr("T")) * py::float_(0.5);
    py::tuple wv = np.attr("linalg").attr("eigh")(herm);
    psi = wv[1].attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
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
    py::tuple wv = eigsh(herm, py::arg("k") = 1, py::arg("which") = "SA", py::arg("v0") = v0);
    psi = wv[1].attr("__getitem__")(py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0));
  }
  py::array_t<std::complex<double>> p = np.attr("asarray")(psi, py::arg("dtype") = "complex128");
  auto pa = p.unchecked<1>();
  std::vector<core::cplx> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = pa(k);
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
  if (2 * n_act > (long long)cisd::kMaxSpinOrbitals)
    raise(PyExc_ValueError, "expval_truncate() supports at most " + std::to_string(cisd::kMaxSpinOrbitals / 2) +
                                " active orbitals, got n_act=" + std::to_string(n_act));
  if (n_act_elec < 0 || n_act_elec > 2 * n_act)
    raise(PyExc_ValueError, "expval_truncate() cannot place n_act_elec=" + std::to_string(n_act_elec) +
                                " electrons in " + std::to_string(2 * n_act) + " active spin-orbitals");
  if (n_core > (1LL << 40))
    raise(PyExc_ValueError, "expval_truncate() n_core=" + std::to_string(n_core) + " is out of range");

  // The entries in order, each term on its own.
  std::vector<py::object> keys, values;
  maj::LadderTerms all;
  for (auto kv : op) {
    keys.push_back(py::reinterpret_borrow<py::object>(kv.first));
    values.push_back(py::reinterpret_borrow<py::object>(kv.second));
    const core::Term t = term_from_py(kv.first);
    all.begin_term(to_complex(kv.second));
    for (core::LadderOp o : t) all.push_op(uint32_t(core::op_index(o)), core::op_creates(o));
  }

  // Both modes of every occupied external spin-orbital the operator touches.
  uint32_t top = 0;
  for (uint32_t p : all.index) top = std::max(top, p + 1);
  std::vector<Limb> occ_modes(maj::limbs_for_bits(2 * uint64_t(top)), 0);
  {
    std::vector<uint8_t> seen(top, 0);
    for (uint32_t p : all.index) {
      if (seen[p]) continue;
      seen[p] = 1;
      const bool active = p >= 2 * n_core && p < 2 * (n_core + n_act);
      if (active) continue;
      py::int_ key(p);
      const int r = PySet_Contains(occupied.ptr(), key.ptr());
      if (r < 0) throw py::error_already_set();
      if (r) occ_modes[(2 * uint64_t(p)) / 64] |= Limb(3) << ((2 * uint64_t(p)) % 64);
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

  const maj::MajMap active = guarded([&] { return maj::downfold(maj::expand(all).list(), n_core, n_act, occ_modes); });
  const std::vector<core::cplx> psi = ground_state(cisd::matrix(active, space), space.dets.size());

  // Contribution of every term to ⟨ψ|H|ψ⟩.
  cisd::Expectation expect(space, psi);
  const size_t n = keys.size();
  std::vector<double> score(n);
  guarded([&] {
    maj::LadderTerms one;
    for (size_t t = 0; t < n; ++t) {
      one.index.assign(all.index.begin() + all.start[t], all.index.begin() + all.start[t + 1]);
      one.creates.assign(all.creates.begin() + all.start[t], all.creates.begin() + all.start[t + 1]);
      one.start = {0, one.index.size()};
      one.coeff = {all.coeff[t]};
      const maj::MajMap proj = maj::downfold(maj::expand(one).list(), n_core, n_act, occ_modes);
      score[t] = std::abs(expect.of(proj));
    }
    return 0;
  });

  // Smallest first, the operator's order among equals, while the budget lasts.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return score[x] < score[y]; });
  std::vector<uint8_t> drop(n, 0);
  double spent = 0.0;
  for (size_t i : order) {
    spent += score[i];
    if (spent > budget) break;
    drop[i] = 1;
  }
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
      "space with the core occupied and the virtuals empty, as problem says, and scored by the magnitude of its\n"
      "expectation value in that state. The result is a new dict in the operator's order; a budget of 0 or\n"
      "less returns the operator itself.");
}
