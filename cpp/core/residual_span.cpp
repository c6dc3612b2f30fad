#include "core/residual_span.hpp"

#include <algorithm>
#include <atomic>
#include <bit>

#include "core/determinants.hpp"
#include "core/thread_pool.hpp"

namespace karvel::core {

namespace {

// Orbitals are bits of a uint64_t, and shifting by 64 or more is undefined, so build() tests its
// terms with this before making masks.
bool below_64(const Term& t) {
  for (LadderOp o : t)
    if (op_index(o) >= 64) return false;
  return true;
}

size_t slot_of(uint64_t det, size_t mask) { return size_t(mix64(det)) & mask; }

// Determinants per task of the column builds.
constexpr size_t kColumnChunk = 1 << 12;

}  // namespace

// Needs a non-empty index with a free slot, or the probe would not end; grow_index in build()
// provides both by keeping the table at most half full.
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
  s.n_comm_ = std::clamp(n_comm, 0LL, 250LL);
  const int reach = int(s.n_comm_) + 1;  // the depth that matters

  uint64_t occ = 0;
  for (int p : occupied_sorted) {
    if (p < 0 || p >= 64) return nullptr;
    occ |= uint64_t(1) << p;
  }
  for (const auto& e : h)
    if (!below_64(e.term)) return nullptr;
  // the moves: every generator term and its adjoint, and every excitation
  auto add_move = [&](const Term& t) {
    bool ins;
    s.moves_.locate(t, ins);
    s.moves_.locate(adjoint(t), ins);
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
  struct Pending {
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
      pending.push_back({target, double(sign)});
    }
    s.readout_start_.push_back(pending.size());
  }

  // the span: the determinants within depth N+1 of HF, by depth
  auto grow_index = [&] {
    if (2 * (s.dets_.size() + 1) <= s.index_.size()) return;
    size_t cap = 64;
    while (cap < 2 * (s.dets_.size() + 1)) cap <<= 1;
    s.index_.assign(cap, -1);
    for (size_t i = 0; i < s.dets_.size(); ++i) {
      size_t slot = slot_of(s.dets_[i], cap - 1);
      while (s.index_[slot] >= 0) slot = (slot + 1) & (cap - 1);
      s.index_[slot] = int32_t(i);
    }
  };
  // false when the span outgrows its limit
  auto insert = [&](uint64_t det, int depth) -> bool {
    grow_index();
    const size_t mask = s.index_.size() - 1;
    size_t slot = slot_of(det, mask);
    for (; s.index_[slot] >= 0; slot = (slot + 1) & mask)
      if (s.dets_[size_t(s.index_[slot])] == det) return true;
    if (s.dets_.size() >= limits.max_determinants) return false;
    s.index_[slot] = int32_t(s.dets_.size());
    s.dets_.push_back(det);
    s.depth_.push_back(uint8_t(depth));
    return true;
  };
  const ActingTerms moves(s.moves_);
  std::vector<uint64_t> scratch;
  bool fits = insert(occ, 0);
  for (size_t k = 0; fits && k < s.dets_.size() && s.depth_[k] < reach; ++k) {
    const int next = s.depth_[k] + 1;
    moves.for_each(s.dets_[k], scratch, [&](uint32_t, uint64_t out, int) { fits = fits && insert(out, next); });
  }
  if (!fits) return nullptr;
  for (const Pending& p : pending)  // τ is a move, so τ|HF> lies within depth 1
    s.readouts_.push_back({uint32_t(s.find(p.target)), p.weight});

  // H on the span, column by column, each sum in the order of h's terms;
  // the columns in ranges on the core's threads, joined in order. A move
  // changes the occupation of at most `move_width` spin-orbitals, so a
  // determinant within depth t differs from HF in at most move_width·t of
  // them, and H moves at most `h_width`: that rules out most columns and
  // rows before any look-up.
  const size_t nd = s.dets_.size();
  const ActingTerms acting(h);
  int move_width = 0, h_width = 0;
  for (const auto& e : s.moves_) move_width = std::max(move_width, int(e.term.size()));
  for (const auto& e : h) h_width = std::max(h_width, int(e.term.size()));
  auto distance = [&](uint64_t det) { return std::popcount(det ^ occ); };
  const size_t chunks = (nd + kColumnChunk - 1) / kColumnChunk;
  std::vector<Columns> part(chunks);
  // the entries of all ranges so far: the build stops once they pass the
  // limit, which happens exactly when the whole H has more, on any threads
  std::atomic<size_t> entries{0};
  std::atomic<bool> over{false};
  parallel_ranges(nd, kColumnChunk, [&](size_t begin, size_t end) {
    Columns& c = part[begin / kColumnChunk];
    std::vector<int64_t> where(nd, -1);  // row -> its entry in the current column
    std::vector<uint64_t> buf;
    for (size_t j = begin; j < end && !over.load(std::memory_order_relaxed); ++j) {
      const int limit = reach - s.depth_[j];
      const size_t first = c.row.size();
      if (distance(s.dets_[j]) > move_width * limit + h_width) {
        c.start.push_back(0);
        continue;
      }
      acting.for_each(s.dets_[j], buf, [&](uint32_t k, uint64_t out, int sign) {
        if (distance(out) > move_width * limit) return;
        const long i = s.find(out);
        if (i < 0 || s.depth_[size_t(i)] > limit) return;
        const cplx v = sign > 0 ? h.entries()[k].coeff : -h.entries()[k].coeff;
        int64_t& at = where[size_t(i)];
        if (at < 0) {
          at = int64_t(c.row.size());
          c.row.push_back(uint32_t(i));
          c.val.push_back(cplx(0.0, 0.0) + v);
        } else {
          c.val[size_t(at)] += v;
        }
      });
      for (size_t k = first; k < c.row.size(); ++k) where[c.row[k]] = -1;
      const size_t n = c.row.size() - first;
      c.start.push_back(n);
      if (n && entries.fetch_add(n, std::memory_order_relaxed) + n > limits.max_h_entries)
        over.store(true, std::memory_order_relaxed);
    }
  });
  if (over.load()) return nullptr;
  s.h_ = join(part);
  return span;
}

ResidualSpan::Columns ResidualSpan::join(const std::vector<Columns>& parts) {
  Columns m;
  size_t columns = 0, entries = 0;
  for (const Columns& c : parts) {
    columns += c.start.size();
    entries += c.row.size();
  }
  m.start.reserve(columns + 1);
  m.row.reserve(entries);
  m.val.reserve(entries);
  m.start.push_back(0);
  for (const Columns& c : parts) {
    for (size_t n : c.start) m.start.push_back(m.start.back() + n);
    m.row.insert(m.row.end(), c.row.begin(), c.row.end());
    m.val.insert(m.val.end(), c.val.begin(), c.val.end());
  }
  return m;
}

void ResidualSpan::apply(const Columns& m, const std::vector<cplx>& x, std::vector<cplx>& y) {
  for (size_t j = 0; j + 1 < m.start.size(); ++j) {
    const cplx xj = x[j];
    if (xj == cplx(0.0, 0.0)) continue;
    for (size_t k = m.start[j]; k < m.start[j + 1]; ++k) y[m.row[k]] += m.val[k] * xj;
  }
}

bool ResidualSpan::residuals(const OpMap& sigma, std::vector<cplx>& out) const {
  for (const auto& e : sigma)
    if (moves_.find(e.term, e.hash) < 0) return false;
  // σ on the span, by column, into the determinants within depth N
  const size_t nd = dets_.size();
  const ActingTerms acting(sigma);
  const size_t chunks = (nd + kColumnChunk - 1) / kColumnChunk;
  std::vector<Columns> part(chunks);
  parallel_ranges(nd, kColumnChunk, [&](size_t begin, size_t end) {
    Columns& c = part[begin / kColumnChunk];
    std::vector<uint64_t> buf;
    for (size_t j = begin; j < end; ++j) {
      const size_t first = c.row.size();
      acting.for_each(dets_[j], buf, [&](uint32_t k, uint64_t target, int sign) {
        const long i = find(target);
        if (i < 0 || depth_[size_t(i)] > n_comm_) return;
        c.row.push_back(uint32_t(i));
        c.val.push_back(sign > 0 ? sigma.entries()[k].coeff : -sigma.entries()[k].coeff);
      });
      c.start.push_back(c.row.size() - first);
    }
  });
  const Columns S = join(part);

  // H̄|HF> by the nested sum: with u_s = σ^s|HF> and P_s = H Σ_{k≤s} u_k/k!,
  // z ← P_s − σ z / (N − s + 1) for s = 1..N, from z = P_0.
  const long long N = n_comm_;
  std::vector<cplx> u(nd, cplx(0.0, 0.0)), next, P(nd, cplx(0.0, 0.0)), z, tmp;
  u[0] = 1.0;  // HF
  apply(h_, u, P);
  z = P;
  double inv_fact = 1.0;
  for (long long step = 1; step <= N; ++step) {
    next.assign(nd, cplx(0.0, 0.0));
    apply(S, u, next);
    u.swap(next);
    inv_fact /= double(step);
    tmp.assign(nd, cplx(0.0, 0.0));
    apply(h_, u, tmp);
    for (size_t i = 0; i < nd; ++i) P[i] += tmp[i] * inv_fact;
    tmp.assign(nd, cplx(0.0, 0.0));
    apply(S, z, tmp);
    const double w = 1.0 / double(N - step + 1);
    for (size_t i = 0; i < nd; ++i) z[i] = P[i] - tmp[i] * w;
  }
  out.assign(readout_start_.size() - 1, cplx(0.0, 0.0));
  for (size_t mu = 0; mu + 1 < readout_start_.size(); ++mu)
    for (size_t k = readout_start_[mu]; k < readout_start_[mu + 1]; ++k)
      out[mu] += z[readouts_[k].target] * readouts_[k].weight;
  return true;
}

}  // namespace karvel::core
