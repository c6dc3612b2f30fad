/*
 * Applies ladder strings to determinants held as 64-bit masks, with apply_term as the single step
 * the rest builds on. The reachability search and the matrix try every term on a determinant,
 * while ActingTerms sorts the terms beforehand so that its for_each can pass over groups that
 * cannot act.
 */
#include "core/determinants.hpp"

#include <bit>
#include <unordered_map>

#include "core/fermion.hpp"

namespace karvel::core {

bool apply_term(const Term& t, uint64_t det, uint64_t& out, int& sign) {
  int s = 1;
  const LadderOp* p = t.data();
  // For a†_2 a_0 on 0b011, a_0 gives 0b010 with sign +1, then a†_2 passes the electron in 1 and
  // gives 0b110 with sign -1.
  for (uint32_t k = t.size(); k-- > 0;) {
    const int i = op_index(p[k]);
    // A shift by 64 or more is undefined, so such a string counts as vanishing.
    if (i >= 64) return false;
    const uint64_t bit = uint64_t(1) << i;
    if (op_creates(p[k]) == ((det & bit) != 0)) return false;  // a† on occupied, a on empty
    if (std::popcount(det & (bit - 1)) & 1) s = -s;
    det ^= bit;
  }
  out = det;
  sign = s;
  return true;
}

ActingTerms::ActingTerms(const OpMap& op) : op_(op), create_(op.size(), 0) {
  std::unordered_map<uint64_t, size_t> group_of;
  for (size_t k = 0; k < op.size(); ++k) {
    const Term& t = op.entries()[k].term;
    // a string of distinct spin-orbitals acts, whatever its order, exactly
    // when a canonical term would
    uint64_t ann = 0, all = 0;
    bool distinct = true;
    for (LadderOp o : t) {
      const uint64_t bit = uint64_t(1) << op_index(o);
      distinct = distinct && !(all & bit);
      all |= bit;
      (op_creates(o) ? create_[k] : ann) |= bit;
    }
    // The masks would misjudge a_1 a†_1: it acts when 1 is empty, yet its annihilated set asks for
    // 1 to be occupied.
    if (!distinct && !is_canonical(t)) {
      general_.push_back(uint32_t(k));
      continue;
    }
    auto [it, fresh] = group_of.emplace(ann, groups_.size());
    if (fresh) groups_.push_back(Group{ann, {}});
    groups_[it->second].terms.push_back(uint32_t(k));
  }
}

bool reachable_determinants(const OpMap& op, uint64_t start, size_t max_dets, std::vector<uint64_t>& dets) {
  std::unordered_map<uint64_t, size_t> seen;
  dets.assign(1, start);
  seen.emplace(start, 0);
  for (size_t k = 0; k < dets.size(); ++k) {
    // Copied, not referenced, because the push_back below may reallocate dets, which serves as the
    // queue of this breadth-first search.
    const uint64_t d = dets[k];
    for (const auto& e : op) {
      uint64_t out;
      int sign;
      if (!apply_term(e.term, d, out, sign)) continue;
      if (seen.emplace(out, dets.size()).second) {
        if (dets.size() >= max_dets) return false;
        dets.push_back(out);
      }
    }
  }
  return true;
}

std::vector<cplx> restricted_matrix(const OpMap& op, const std::vector<uint64_t>& dets) {
  const size_t n = dets.size();
  std::unordered_map<uint64_t, size_t> where;
  for (size_t i = 0; i < n; ++i) where.emplace(dets[i], i);
  std::vector<cplx> m(n * n, cplx(0.0, 0.0));
  for (size_t j = 0; j < n; ++j)
    for (const auto& e : op) {
      uint64_t out;
      int sign;
      if (!apply_term(e.term, dets[j], out, sign)) continue;
      auto it = where.find(out);
      if (it == where.end()) continue;
      // Column j is the source and the row its image; several terms may reach the same entry, so
      // they add up.
      m[it->second * n + j] += sign > 0 ? e.coeff : -e.coeff;
    }
  return m;
}

}  // namespace karvel::core
