#include "core/cisd.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

namespace karvel::core::cisd {

namespace {

constexpr size_t kWidth = 2;


void check_modes(const maj::Limb* mask, size_t w) {
  for (size_t l = kWidth; l < w; ++l)
    if (mask[l]) throw std::out_of_range("a Majorana mode above 127 has no spin-orbital in a CISD space");
}

std::vector<unsigned> bit_list(Det d) {
  std::vector<unsigned> out;
  for (; d; d &= d - 1) out.push_back(unsigned(std::countr_zero(d)));
  return out;
}

// Determinants of one space differ in at most eight spin-orbitals, and always
// in an even number of them: only such flips can link two of them.
bool may_link(Det flipped) {
  const int n = std::popcount(flipped);
  return n <= 8 && !(n & 1);
}


}  // namespace

Space singles_doubles(Det reference, unsigned n_spinorb) {
  if (n_spinorb > kMaxSpinOrbitals) throw std::out_of_range("a CISD space holds at most 64 spin-orbitals");
  const Det all = n_spinorb == 64 ? ~Det(0) : ((Det(1) << n_spinorb) - 1);
  reference &= all;
  const std::vector<unsigned> occ = bit_list(reference), vir = bit_list(all & ~reference);
  Space s;
  auto push = [&](Det d) {
    if (s.index.emplace(d, uint32_t(s.dets.size())).second) s.dets.push_back(d);
  };
  push(reference);
  for (unsigned i : occ)
    for (unsigned a : vir) push(reference ^ (Det(1) << i) ^ (Det(1) << a));
  for (size_t x = 0; x < occ.size(); ++x)
    for (size_t y = x + 1; y < occ.size(); ++y)
      for (size_t u = 0; u < vir.size(); ++u)
        for (size_t v = u + 1; v < vir.size(); ++v) {
          const unsigned i = occ[x], j = occ[y], a = vir[u], b = vir[v];
          push(reference ^ (Det(1) << i) ^ (Det(1) << j) ^ (Det(1) << a) ^ (Det(1) << b));
        }
  return s;
}

int twice_sz(Det d) {
  return std::popcount(d & 0x5555555555555555ULL) - std::popcount(d & 0xAAAAAAAAAAAAAAAAULL);
}

Det flips(const maj::Limb* mask, size_t w) {
  check_modes(mask, w);
  Det out = 0;
  for (size_t l = 0; l < std::min(w, kWidth); ++l) {
    const maj::Limb x = mask[l];
    // spin-orbital 32·l + r owns bits 2r and 2r+1 of this limb
    const maj::Limb odd_count = (x ^ (x >> 1)) & 0x5555555555555555ULL;
    for (maj::Limb y = odd_count; y; y &= y - 1) out |= Det(1) << (32 * l + unsigned(std::countr_zero(y)) / 2);
  }
  return out;
}

Action apply(const maj::Limb* mask, size_t w, Det det) {
  check_modes(mask, w);
  unsigned power = 0;
  for (size_t l = std::min(w, kWidth); l-- > 0;) {
    for (maj::Limb x = mask[l]; x;) {
      const unsigned b = 63u - unsigned(std::countl_zero(x));
      x &= ~(maj::Limb(1) << b);
      const unsigned mode = 64u * unsigned(l) + b, q = mode / 2;
      const Det below = q == 0 ? 0 : (det & ((Det(1) << q) - 1));
      const unsigned parity = unsigned(std::popcount(below)) & 1u;
      power += 2 * parity;
      if (mode & 1u) power += 1 + 2 * unsigned((det >> q) & 1u);
      det ^= Det(1) << q;
    }
  }
  return {det, power & 3u};
}

Entries matrix(const maj::MajMap& op, const Space& space) {
  // Monomials with the same flips connect the same pairs of determinants, so
  // grouping them gives every (row, column) once.
  std::unordered_map<Det, std::vector<size_t>> groups;
  std::vector<Det> order;
  for (size_t i = 0; i < op.size(); ++i) {
    const Det f = flips(op.mask(i), op.width());
    if (!may_link(f)) continue;
    auto [it, fresh] = groups.try_emplace(f);
    if (fresh) order.push_back(f);
    it->second.push_back(i);
  }
  Entries out;
  for (Det f : order) {
    const auto& members = groups[f];
    for (size_t j = 0; j < space.dets.size(); ++j) {
      const long i = space.find(space.dets[j] ^ f);
      if (i < 0) continue;
      cplx v = 0.0;
      for (size_t k : members) {
        const Action a = apply(op.mask(k), op.width(), space.dets[j]);
        v += maj::times_i_power(op.coeff(k), a.power);
      }
      if (v == cplx(0.0, 0.0)) continue;
      out.row.push_back(i);
      out.col.push_back((long long)j);
      out.val.push_back(v);
    }
  }
  return out;
}

Expectation::Expectation(const Space& space, std::vector<cplx> psi) : space_(space), psi_(std::move(psi)) {
  if (psi_.size() != space_.dets.size()) throw std::invalid_argument("state and space differ in size");
}

double Expectation::restricted_norm(const maj::MajMap& op) {
  // (op ψ) restricted to the space, accumulated by target determinant
  std::unordered_map<Det, cplx> out;
  maj::Limb key[kWidth] = {0, 0};
  for (size_t k = 0; k < op.size(); ++k) {
    check_modes(op.mask(k), op.width());
    std::fill(key, key + kWidth, 0);
    std::copy(op.mask(k), op.mask(k) + std::min(op.width(), kWidth), key);
    const Det f = flips(key, kWidth);
    if (!may_link(f)) continue;
    for (size_t j = 0; j < space_.dets.size(); ++j) {
      if (psi_[j] == cplx(0.0, 0.0)) continue;
      const Det target = space_.dets[j] ^ f;
      if (space_.find(target) < 0) continue;
      const Action a = apply(key, kWidth, space_.dets[j]);
      out[target] += op.coeff(k) * maj::times_i_power(psi_[j], a.power);
    }
  }
  double sq = 0.0;
  for (const auto& [d, v] : out) sq += std::norm(v);
  return std::sqrt(sq);
}

}  // namespace karvel::core::cisd
