#include "bind/projection.hpp"

#include "bind/mask_conv.hpp"
#include "bind/module_helpers.hpp"
#include "core/majorana.hpp"

namespace karvel::bind {

namespace maj = core::maj;

namespace {

const char* const kPasses[] = {"expand_to_majorana", "downfold", "majorana_to_fermion"};

// An orbital count as the passes convert it (int(), saturated), from an int;
// a negative one is left to the passes to refuse.
bool exact_count(py::handle o, long long& n) {
  if (!PyLong_CheckExact(o.ptr())) return false;
  n = saturated_count(py::reinterpret_borrow<py::int_>(o));
  return n >= 0;
}

}  // namespace

void ProjectionPasses::capture() {
  py::module_ majorana = py::module_::import("karvel.downfold.majorana");
  for (int i = 0; i < 3; ++i) passes_[i] = py::object(majorana.attr(kPasses[i])).release().ptr();
  majorana_ = majorana.release().ptr();
}

bool ProjectionPasses::in_place() const {
  for (int i = 0; i < 3; ++i)
    if (!attribute_is(majorana_, kPasses[i], passes_[i])) return false;
  return true;
}

std::optional<maj::MajMap> active_majorana(const maj::LadderTerms& terms, long long n_core, long long n_act,
                                           py::handle occupied) {
  size_t widest = 0;
  std::optional<maj::MajMap> full;
  without_gil([&] {
    const maj::LadderTerms kept = maj::projectable_terms(terms, n_core, n_act, widest);
    if (widest <= 26) full = maj::expand(kept);  // beyond, the expansion refuses the term
  });
  if (!full) return std::nullopt;
  const std::vector<Limb> occ_modes =
      occupied_modes(occupied, Operand{"downfold", "occupied"}, maj::external_pairs(full->list(), n_core, n_act),
                     full->list().width());
  return without_gil([&] { return maj::downfold(full->list(), n_core, n_act, occ_modes); });
}

std::optional<core::OpMap> project_active(const core::OpMap& op, py::handle problem) {
  // the attributes in the projector's order of reading
  py::object core_count = problem.attr("n_core");
  py::object act_count = problem.attr("n_act");
  py::object occupied = problem.attr("occupied");
  long long n_core, n_act;
  if (!exact_count(core_count, n_core) || !exact_count(act_count, n_act) || !PySet_CheckExact(occupied.ptr()))
    return std::nullopt;
  // the back-conversion's own import
  py::module_ openfermion = py::module_::import("openfermion");
  if (!PyObject_HasAttrString(openfermion.ptr(), "FermionOperator") ||
      !PyObject_HasAttrString(openfermion.ptr(), "normal_ordered"))
    return std::nullopt;

  // a failure of the passes (an index or an expansion too large) is left to
  // the projector to raise as it does
  try {
    const maj::LadderTerms terms = without_gil([&] { return maj::ladder_terms(op); });
    const std::optional<maj::MajMap> active = active_majorana(terms, n_core, n_act, occupied);
    if (!active) return std::nullopt;
    return without_gil([&]() -> std::optional<core::OpMap> {
      // the back-conversion refuses modes at or above 4·n_act
      const uint64_t limit = n_act <= 0 ? 0 : n_act >= (1LL << 60) ? UINT64_MAX : 4 * uint64_t(n_act);
      for (size_t i = 0; i < active->size(); ++i) {
        const Limb* m = active->mask(i);
        const size_t w = maj::significant_limbs(m, active->width());
        if (m[w - 1] && 64 * uint64_t(w - 1) + 63 - uint64_t(__builtin_clzll(m[w - 1])) >= limit) return std::nullopt;
      }
      return maj::to_fermion(active->list());
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace karvel::bind
