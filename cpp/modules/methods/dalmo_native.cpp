#include "modules/methods/dalmo_native.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "bind/angle_search.hpp"
#include "bind/fermion_conv.hpp"
#include "bind/mask_conv.hpp"
#include "bind/pyops.hpp"
#include "core/fermion.hpp"

namespace karvel::bind {

std::optional<DalmoNativeSteps> DalmoNativeSteps::make(py::handle backend, py::handle H, py::handle occupied,
                                                       py::handle n_orb, const std::vector<py::object>& members) {
  if (!plain_tamsel(backend) || !PyLong_CheckExact(n_orb.ptr())) return std::nullopt;
  DalmoNativeSteps st;
  st.backend_ = py::reinterpret_borrow<py::object>(backend);
  st.occupied_ = py::reinterpret_borrow<py::object>(occupied);
  st.n_orb_obj_ = py::reinterpret_borrow<py::object>(n_orb);
  const long long n_orb_v = loop_count(py::reinterpret_borrow<py::int_>(n_orb));
  st.n_spin_ = n_orb_v > LLONG_MAX / 2 ? LLONG_MAX : 2 * n_orb_v;
  // Anything the kernel or the occupied reader refuses goes to the backend's
  // own calls, which report it as themselves.
  try {
    const auto entries = rereadable_occupied(occupied, {"gradient", "occupied"}, std::nullopt, "", /*distinct=*/false);
    if (!entries) return std::nullopt;
    for (long long p : *entries) {
      if (p > core::kMaxIndex) return std::nullopt;
      st.occupied_sorted_.push_back(int(p));
    }
    st.occupied_list_ = *entries;
    std::sort(st.occupied_sorted_.begin(), st.occupied_sorted_.end());
    // the line search reads every occupied spin-orbital among the 2·n_orb of
    // the problem, each once (else the backend's own call reports it)
    st.reference_fits_ = n_orb_v >= 1 &&
                         std::adjacent_find(st.occupied_sorted_.begin(), st.occupied_sorted_.end()) ==
                             st.occupied_sorted_.end() &&
                         (st.occupied_sorted_.empty() || st.occupied_sorted_.back() < st.n_spin_);
    st.occupied_sorted_.erase(std::unique(st.occupied_sorted_.begin(), st.occupied_sorted_.end()),
                              st.occupied_sorted_.end());
    // H first, then the members: the order in which the backend reads them
    st.H_.set(op_from_py(H, {"gradient", "h"}));
    st.member_objs_ = members;
    for (const auto& m : members) st.members_.push_back(op_from_py(m, {"gradient", "generator"}));
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  // Each member's canonical form, where it passes the cubic test: the
  // rotation about it is then the closed form.
  st.closed_form_.resize(st.members_.size());
  for (size_t j = 0; j < st.members_.size(); ++j) {
    core::OpMap canonical = core::normal_order(st.members_[j]);
    if (!canonical.empty() && core::is_cubic_involution(canonical)) st.closed_form_[j] = std::move(canonical);
  }
  st.peak_ = st.H_.op().size();
  return st;
}

std::vector<double> DalmoNativeSteps::gradients() {
  const std::vector<core::cplx> values =
      without_gil([&] { return core::hf_commutator_values(H_.op(), members_, occupied_sorted_); });
  std::vector<double> out;
  for (const core::cplx& v : values) out.push_back(std::fabs(v.real()));
  return out;
}

py::object DalmoNativeSteps::optimal_theta(size_t j) {
  if (reference_fits_) {
    py::object theta = restricted_optimal_theta(H_.op(), members_[j], occupied_list_, n_spin_);
    if (!theta.is_none()) return theta;
  }
  return backend_.attr("optimal_theta")(current(), member_objs_[j], occupied_, n_orb_obj_);
}

void DalmoNativeSteps::rotate(size_t j, py::handle theta) {
  const double t = checked(PyNumber_Float(theta.ptr())).cast<double>();
  core::OpMap out;
  try {
    out = without_gil([&] {
      return closed_form_[j] ? core::rotate_closed_form(H_.op(), *closed_form_[j], t)
                             : core::rotate_substepped(H_.op(), members_[j], t, std::nullopt, 16);
    });
  } catch (const core::DivergentSeries&) {
    // the backend's own call, which reports the series as itself
    replace(backend_.attr("rotate_single")(current(), member_objs_[j], theta, py::arg("max_body") = py::none()));
    peak_ = std::max(peak_, H_.op().size());
    return;
  }
  peak_ = std::max(peak_, out.size());
  H_.set(std::move(out));
}

void DalmoNativeSteps::l1_truncate(py::handle fn, py::handle own, py::handle eps) {
  if (fn.ptr() == own.ptr() && PyFloat_CheckExact(eps.ptr())) {
    const double e = PyFloat_AS_DOUBLE(eps.ptr());
    // Zero or a negative threshold leaves H as it is, while a NaN fails the comparison and reaches
    // the kernel.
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
    // Unlike the per-term cut, this builds a new operator from H_ and stores it with the lock
    // held.
    if (!(b <= 0)) H_.set(without_gil([&] { return bind::budget_truncate(H_.op(), b); }));
    return;
  }
  replace(fn(current(), budget));
}

}  // namespace karvel::bind
