#include "modules/methods/dalmo_native.hpp"

#include <algorithm>
#include <cmath>

#include "bind/angle_search.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/pyops.hpp"
#include "core/fermion.hpp"

namespace karvel::bind {

std::optional<DalmoNativeSteps> DalmoNativeSteps::make(py::handle backend, py::handle H, py::handle occupied,
                                                       py::handle n_orb, const std::vector<py::object>& members) {
  if (!plain_tamsel(backend) || !PyLong_CheckExact(n_orb.ptr())) return std::nullopt;
  std::vector<int> occ;
  if (!occupied_ints(occupied, core::kMaxIndex, occ)) return std::nullopt;

  DalmoNativeSteps st;
  st.backend_ = py::reinterpret_borrow<py::object>(backend);
  st.occupied_ = py::reinterpret_borrow<py::object>(occupied);
  st.n_orb_obj_ = py::reinterpret_borrow<py::object>(n_orb);
  st.n_orb_ = loop_count(py::reinterpret_borrow<py::int_>(n_orb));
  // the span of the line search needs every occupied spin-orbital among the
  // 2·n_orb of the problem, each once
  st.reference_fits_ = st.n_orb_ >= 1 && st.n_orb_ <= 32 &&
                       std::all_of(occ.begin(), occ.end(), [&](int v) { return v < 2 * st.n_orb_; }) &&
                       determinant_of(occ, st.reference_);
  st.occupied_sorted_ = occ;
  std::sort(st.occupied_sorted_.begin(), st.occupied_sorted_.end());
  st.occupied_sorted_.erase(std::unique(st.occupied_sorted_.begin(), st.occupied_sorted_.end()),
                            st.occupied_sorted_.end());

  // H first, then the members: the order in which the backend reads them
  st.H_.set(op_from_py(H));
  st.peak_ = st.H_.op().size();
  st.member_objs_ = members;
  for (const auto& m : members) st.members_.push_back(op_from_py(m));
  without_gil([&] {
    for (const auto& m : st.members_) {
      st.canonical_.push_back(core::normal_order(m));
      st.cubic_.push_back(!m.empty() && core::is_cubic_involution(st.canonical_.back()));
    }
  });
  return st;
}

py::list DalmoNativeSteps::gradients() {
  const std::vector<core::cplx> values =
      without_gil([&] { return core::hf_commutator_values(H_.op(), members_, occupied_sorted_); });
  py::list out;
  for (const core::cplx& v : values) out.append(py::float_(std::fabs(v.real())));
  return out;
}

py::object DalmoNativeSteps::optimal_theta(size_t j) {
  if (reference_fits_) {
    py::object theta = restricted_optimal_theta(H_.op(), members_[j], reference_, n_orb_);
    if (!theta.is_none()) return theta;
  }
  return backend_.attr("optimal_theta")(current(), member_objs_[j], occupied_, n_orb_obj_);
}

void DalmoNativeSteps::rotate(size_t j, py::handle theta, bool closed_form) {
  const double t = checked(PyNumber_Float(theta.ptr())).cast<double>();
  core::OpMap out = without_gil([&] {
    return closed_form && cubic_[j] ? core::rotate_closed_form(H_.op(), canonical_[j], t)
                     : core::rotate_substepped(H_.op(), members_[j], t, std::nullopt, 16);
  });
  peak_ = std::max(peak_, out.size());
  H_.set(std::move(out));
}

void DalmoNativeSteps::l1_truncate(py::handle fn, py::handle own, py::handle eps) {
  if (fn.ptr() == own.ptr() && PyFloat_CheckExact(eps.ptr())) {
    const double e = PyFloat_AS_DOUBLE(eps.ptr());
    if (!(e <= 0)) {
      core::OpMap& op = H_.edit();  // drops the dict made before: with the lock held
      without_gil([&] { bind::l1_truncate(op, e); });
    }
    return;
  }
  replace(fn(current(), eps));
}

void DalmoNativeSteps::budget_truncate(py::handle fn, py::handle own, py::handle budget) {
  if (fn.ptr() == own.ptr() && PyFloat_CheckExact(budget.ptr())) {
    const double b = PyFloat_AS_DOUBLE(budget.ptr());
    if (!(b <= 0)) H_.set(without_gil([&] { return bind::budget_truncate(H_.op(), b); }));
    return;
  }
  replace(fn(current(), budget));
}

}  // namespace karvel::bind
