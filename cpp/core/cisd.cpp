#include "core/cisd.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "core/determinants.hpp"

namespace karvel::core::cisd {

namespace {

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

// The spin-orbitals a string changes: those with an odd number of its
// operators (all below 64, else none of the space is reached).
bool flips(const Term& t, Det& out) {
  out = 0;
  for (LadderOp o : t) {
    if (op_index(o) >= 64) return false;
    out ^= Det(1) << op_index(o);
  }
  return true;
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

bool project_string(const LadderOp* ops, uint32_t n, long long n_core, long long n_act,
                    const std::vector<uint8_t>& external_occupied, std::vector<LadderOp>& active, int& sign) {
  const long long lo = 2 * n_core, hi = 2 * (n_core + n_act);
  auto external = [&](int p) { return p < lo || p >= hi; };
  // inversions of the arrangement [active operators][external ones, by
  // spin-orbital]: an external operator passes every active operator after
  // it, and every operator of a lower external spin-orbital after it
  unsigned inversions = 0;
  for (uint32_t x = 0; x < n; ++x) {
    const int p = op_index(ops[x]);
    if (!external(p)) continue;
    for (uint32_t y = x + 1; y < n; ++y) {
      const int q = op_index(ops[y]);
      if (q == p) continue;
      if (!external(q) || q < p) ++inversions;
    }
  }
  // each external spin-orbital's operators, right to left, on its occupation
  for (uint32_t x = 0; x < n; ++x) {
    const int p = op_index(ops[x]);
    if (!external(p)) continue;
    bool first = true;  // the rightmost operator of p handles all of them
    for (uint32_t y = x + 1; y < n && first; ++y) first = op_index(ops[y]) != p;
    if (!first) continue;
    const bool occupied = size_t(p) < external_occupied.size() && external_occupied[size_t(p)];
    bool state = occupied;
    for (uint32_t y = x + 1; y-- > 0;) {
      if (op_index(ops[y]) != p) continue;
      if (op_creates(ops[y]) == state) return false;  // a† on occupied, a on empty
      state = !state;
    }
    if (state != occupied) return false;
  }
  active.clear();
  for (uint32_t x = 0; x < n; ++x) {
    const int p = op_index(ops[x]);
    if (!external(p)) active.push_back(make_op(int(p - lo), op_creates(ops[x]) ? 1 : 0));
  }
  sign = (inversions & 1) ? -1 : 1;
  return true;
}

Entries matrix(const OpMap& op, const Space& space) {
  // Strings with the same flips connect the same pairs of determinants, so
  // grouping them gives every (row, column) once.
  std::unordered_map<Det, std::vector<size_t>> groups;
  std::vector<Det> order;
  for (size_t i = 0; i < op.size(); ++i) {
    Det f;
    if (!flips(op.entries()[i].term, f) || !may_link(f)) continue;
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
        const auto& e = op.entries()[k];
        uint64_t target;
        int sign;
        if (apply_term(e.term, space.dets[j], target, sign)) v += sign > 0 ? e.coeff : -e.coeff;
      }
      if (v == cplx(0.0, 0.0)) continue;
      out.row.push_back(i);
      out.col.push_back((long long)j);
      out.val.push_back(v);
    }
  }
  return out;
}

double reached_weight(const Term& string, const Space& space, const std::vector<double>& w) {
  Det f;
  if (!flips(string, f) || !may_link(f)) return 0.0;
  double sum = 0.0;
  for (size_t j = 0; j < space.dets.size(); ++j) {
    if (w[j] == 0.0 || space.find(space.dets[j] ^ f) < 0) continue;
    uint64_t target;
    int sign;
    if (apply_term(string, space.dets[j], target, sign)) sum += w[j];
  }
  return sum;
}

}  // namespace karvel::core::cisd
