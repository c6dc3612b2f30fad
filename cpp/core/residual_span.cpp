#include "core/residual_span.hpp"

#include <algorithm>

#include "core/determinants.hpp"

namespace karvel::core {

namespace {

bool below_64(const Term& t) {
  for (LadderOp o : t)
    if (op_index(o) >= 64) return false;
  return true;
}

size_t slot_of(uint64_t det, size_t mask) { return size_t(mix64(det)) & mask; }

}  // namespace

long ResidualSpan::find(uint64_t det) const {
  const size_t mask = index_.size() - 1;
  for (size_t s = slot_of(det, mask);; s = (s + 1) & mask) {
    const int32_t p = index_[s];
    if (p < 0) return -1;
    if (dets_[size_t(p)] == det) return p;
  }
}

std::unique_ptr<ResidualSpan> ResidualSpan::build(const OpMap& h, const std::vector<OpMap>& generators,
                                                  const std::vector<Term>& excitations,
                                                  const std::vector<int>& occupied_sorted, long long n_comm,
                                                  const Limits& limits) {
  auto span = std::unique_ptr<ResidualSpan>(new ResidualSpan());
  ResidualSpan& s = *span;
  s.n_comm_ = std::max(0LL, n_comm);

  uint64_t occ = 0;
  for (int p : occupied_sorted) {
    if (p < 0 || p >= 64) return nullptr;
    occ |= uint64_t(1) << p;
  }
  for (const auto& e : h)
    if (!below_64(e.term)) return nullptr;
  // the moves: every generator term and its adjoint, and every excitation
  OpMap moves;
  auto add_move = [&](const Term& t) {
    bool ins;
    moves.locate(t, ins);
    moves.locate(adjoint(t), ins);
  };
  for (const OpMap& g : generators)
    for (const auto& e : g) {
      if (!below_64(e.term)) return nullptr;
      add_move(e.term);
    }
  for (const Term& t : excitations) {
    if (!below_64(t)) return nullptr;
    add_move(t);
  }

  // Every residual reads the one vector H̄|HF>: τ_μ|HF> = ±|D_μ>, so
  // r_μ = <HF|τ_μ† H̄|HF> = ±<D_μ|H̄|HF>, and 0 when τ_μ annihilates HF.
  std::vector<uint64_t> ref_dets{occ};
  struct Pending {
    uint32_t ref;
    uint64_t target;
    double weight;
  };
  std::vector<Pending> pending;
  s.readout_start_.push_back(0);
  for (const Term& tau : excitations) {
    uint64_t seen = 0;
    for (LadderOp o : tau) {
      const uint64_t bit = uint64_t(1) << op_index(o);
      if (seen & bit) return nullptr;  // not one string of distinct spin-orbitals
      seen |= bit;
    }
    uint64_t target;
    int sign;
    if (apply_term(tau, occ, target, sign)) {
      if (pending.size() >= limits.max_readouts) return nullptr;
      pending.push_back({0, target, double(sign)});
    }
    s.readout_start_.push_back(pending.size());
  }

  // the spans: determinants reached from each reference by the moves
  auto grow_index = [&] {
    if (2 * (s.dets_.size() + 1) <= s.index_.size()) return;
    size_t cap = 64;
    while (cap < 2 * (s.dets_.size() + 1)) cap <<= 1;
    if (cap <= s.index_.size()) return;
    s.index_.assign(cap, -1);
    for (size_t i = 0; i < s.dets_.size(); ++i) {
      size_t slot = slot_of(s.dets_[i], cap - 1);
      while (s.index_[slot] >= 0) slot = (slot + 1) & (cap - 1);
      s.index_[slot] = int32_t(i);
    }
  };
  auto insert = [&](uint64_t det, uint32_t comp) -> long {
    grow_index();
    const size_t mask = s.index_.size() - 1;
    size_t slot = slot_of(det, mask);
    for (; s.index_[slot] >= 0; slot = (slot + 1) & mask)
      if (s.dets_[size_t(s.index_[slot])] == det) return s.index_[slot];
    if (s.dets_.size() >= limits.max_determinants) return -2;
    s.index_[slot] = int32_t(s.dets_.size());
    s.dets_.push_back(det);
    s.comp_of_.push_back(comp);
    s.local_of_.push_back(uint32_t(s.comps_[comp].size()));
    s.comps_[comp].push_back(uint32_t(s.dets_.size() - 1));
    return -1;
  };
  grow_index();
  for (uint64_t start : ref_dets) {
    if (s.find(start) >= 0) continue;
    const uint32_t comp = uint32_t(s.comps_.size());
    s.comps_.emplace_back();
    if (insert(start, comp) == -2) return nullptr;
    std::vector<uint32_t>& members = s.comps_[comp];
    for (size_t k = 0; k < members.size(); ++k) {
      const uint64_t det = s.dets_[members[k]];
      for (const auto& e : moves) {
        uint64_t out;
        int sign;
        if (apply_term(e.term, det, out, sign) && insert(out, comp) == -2) return nullptr;
      }
    }
  }
  for (uint64_t det : ref_dets) {
    const long g = s.find(det);
    s.refs_.push_back({uint32_t(g), s.comp_of_[size_t(g)]});
  }
  for (const Pending& p : pending) {
    const long g = s.find(p.target);  // τ is a move, so τD lies in D's span
    s.readouts_.push_back({p.ref, uint32_t(g), p.weight});
  }
  s.ref_reads_start_.assign(s.refs_.size() + 1, 0);
  for (const Readout& r : s.readouts_) ++s.ref_reads_start_[r.ref + 1];
  for (size_t i = 0; i < s.refs_.size(); ++i) s.ref_reads_start_[i + 1] += s.ref_reads_start_[i];
  s.ref_reads_.resize(s.readouts_.size());
  {
    std::vector<size_t> fill(s.ref_reads_start_.begin(), s.ref_reads_start_.end() - 1);
    for (size_t k = 0; k < s.readouts_.size(); ++k) s.ref_reads_[fill[s.readouts_[k].ref]++] = uint32_t(k);
  }

  // H inside the spans, column by column, sums in the order of h's terms
  const size_t nd = s.dets_.size();
  s.h_.start.assign(1, 0);
  std::vector<cplx> acc(nd, cplx(0.0, 0.0));
  std::vector<uint32_t> touched;
  std::vector<uint8_t> seen(nd, 0);
  for (size_t j = 0; j < nd; ++j) {
    touched.clear();
    for (const auto& e : h) {
      uint64_t out;
      int sign;
      if (!apply_term(e.term, s.dets_[j], out, sign)) continue;
      const long i = s.find(out);
      if (i < 0 || s.comp_of_[size_t(i)] != s.comp_of_[j]) continue;
      if (!seen[size_t(i)]) {
        seen[size_t(i)] = 1;
        touched.push_back(uint32_t(i));
      }
      acc[size_t(i)] += sign > 0 ? e.coeff : -e.coeff;
    }
    for (uint32_t i : touched) {
      s.h_.row.push_back(i);
      s.h_.val.push_back(acc[i]);
      acc[i] = cplx(0.0, 0.0);
      seen[i] = 0;
    }
    if (s.h_.row.size() > limits.max_h_entries) return nullptr;
    s.h_.start.push_back(s.h_.row.size());
  }
  return span;
}

void ResidualSpan::apply(const Columns& m, uint32_t comp, const std::vector<cplx>& x, std::vector<cplx>& y) const {
  const std::vector<uint32_t>& members = comps_[comp];
  for (size_t j = 0; j < members.size(); ++j) {
    const cplx xj = x[j];
    if (xj == cplx(0.0, 0.0)) continue;
    const uint32_t g = members[j];
    for (size_t k = m.start[g]; k < m.start[g + 1]; ++k) y[local_of_[m.row[k]]] += m.val[k] * xj;
  }
}

bool ResidualSpan::residuals(const OpMap& sigma, std::vector<cplx>& out) const {
  // σ on the determinants, by column
  const size_t nd = dets_.size();
  Columns S;
  S.start.assign(1, 0);
  for (size_t j = 0; j < nd; ++j) {
    for (const auto& e : sigma) {
      uint64_t target;
      int sign;
      if (!apply_term(e.term, dets_[j], target, sign)) continue;
      const long i = find(target);
      if (i < 0 || comp_of_[size_t(i)] != comp_of_[j]) return false;
      S.row.push_back(uint32_t(i));
      S.val.push_back(sign > 0 ? e.coeff : -e.coeff);
    }
    S.start.push_back(S.row.size());
  }

  // H̄|D> by the nested sum: with u_s = σ^s|D> and P_s = H Σ_{k≤s} u_k/k!,
  // z ← P_s − σ z / (N − s + 1) for s = 1..N, from z = P_0.
  const long long N = n_comm_;
  std::vector<cplx> values(readouts_.size(), cplx(0.0, 0.0));
  std::vector<cplx> u, next, P, z, tmp;
  for (size_t r = 0; r < refs_.size(); ++r) {
    const Reference& ref = refs_[r];
    const size_t m = comps_[ref.comp].size();
    u.assign(m, cplx(0.0, 0.0));
    u[local_of_[ref.det]] = 1.0;
    P.assign(m, cplx(0.0, 0.0));
    apply(h_, ref.comp, u, P);
    z = P;
    double inv_fact = 1.0;
    for (long long step = 1; step <= N; ++step) {
      next.assign(m, cplx(0.0, 0.0));
      apply(S, ref.comp, u, next);
      u.swap(next);
      inv_fact /= double(step);
      tmp.assign(m, cplx(0.0, 0.0));
      apply(h_, ref.comp, u, tmp);
      for (size_t i = 0; i < m; ++i) P[i] += tmp[i] * inv_fact;
      tmp.assign(m, cplx(0.0, 0.0));
      apply(S, ref.comp, z, tmp);
      const double w = 1.0 / double(N - step + 1);
      for (size_t i = 0; i < m; ++i) z[i] = P[i] - tmp[i] * w;
    }
    for (size_t k = ref_reads_start_[r]; k < ref_reads_start_[r + 1]; ++k) {
      const Readout& rd = readouts_[ref_reads_[k]];
      values[ref_reads_[k]] = z[local_of_[rd.target]] * rd.weight;
    }
  }
  out.assign(readout_start_.size() - 1, cplx(0.0, 0.0));
  for (size_t mu = 0; mu + 1 < readout_start_.size(); ++mu)
    for (size_t k = readout_start_[mu]; k < readout_start_[mu + 1]; ++k) out[mu] += values[k];
  return true;
}

}  // namespace karvel::core
