#include "core/majorana.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <type_traits>

#include "core/hash.hpp"

namespace karvel::core::maj {

namespace {

constexpr Limb kEven = 0x5555555555555555ULL;  // bit 2p of every spin-orbital p

// Runs f with the mask width as a compile-time constant for one and two limbs
// (the fast paths) and 0 for the multiword path.
template <class F>
decltype(auto) with_width(size_t w, F&& f) {
  if (w == 1) return f(std::integral_constant<size_t, 1>{});
  if (w == 2) return f(std::integral_constant<size_t, 2>{});
  return f(std::integral_constant<size_t, 0>{});
}


// 4·n, saturated well inside int64 (modes never come near 2^62).
long long four_times(__int128 n) {
  constexpr __int128 kLimit = __int128(1) << 62;
  __int128 v = 4 * std::clamp<__int128>(n, -kLimit, kLimit);
  return (long long)std::clamp<__int128>(v, -kLimit, kLimit);
}

}  // namespace

// ---- containers -----------------------------------------------------------------

void MajList::push_back(const Limb* m, size_t n, cplx c) {
  const size_t at = limbs_.size();
  limbs_.resize(at + width_, 0);
  if (n > width_) n = width_;
  if (n) std::memcpy(limbs_.data() + at, m, n * sizeof(Limb));
  coeffs_.push_back(c);
}

uint64_t MajMap::hash(const Limb* m) const {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (size_t l = 0, w = width(); l < w; ++l) h = mix64(h ^ m[l]) + l;
  return h;
}

long MajMap::find(const Limb* m) const { return index_.find(hash(m), same_as(m)); }

void MajMap::add(const Limb* m, cplx v) {
  const uint64_t h = hash(m);
  size_t slot;
  const long pos = index_.probe(h, same_as(m), size(), hash_of(), slot);
  if (pos >= 0) {
    list_.coeffs_[pos] += v;
    return;
  }
  if (size() >= size_t(INT32_MAX)) throw TooLarge("Majorana operator too large");
  index_.insert(slot, size(), h);
  hashes_.push_back(h);
  list_.push_back(m, width(), cplx(0.0, 0.0) + v);
}

void MajMap::prune(double tol) {
  const size_t w = width(), n = size();
  size_t keep = 0;
  for (size_t r = 0; r < n; ++r) {
    if (!(std::abs(list_.coeffs_[r]) > tol)) continue;
    if (keep != r) {
      std::memmove(list_.mask(keep), list_.mask(r), w * sizeof(Limb));
      list_.coeffs_[keep] = list_.coeffs_[r];
      hashes_[keep] = hashes_[r];
    }
    ++keep;
  }
  if (keep == n) return;
  list_.truncate(keep);
  hashes_.resize(keep);
  index_.reindex(keep, hash_of());
}

// ---- monomials --------------------------------------------------------------------

std::vector<uint64_t> bits(const Limb* m, size_t w) {
  std::vector<uint64_t> out;
  size_t n = 0;
  for (size_t l = 0; l < w; ++l) n += std::popcount(m[l]);
  out.reserve(n);
  for (size_t l = 0; l < w; ++l)
    for (Limb x = m[l]; x; x &= x - 1) out.push_back(64 * uint64_t(l) + std::countr_zero(x));
  return out;
}

size_t significant_limbs(const Limb* m, size_t w) {
  while (w > 1 && m[w - 1] == 0) --w;
  return w ? w : 1;
}

int product_sign(const Limb* a, const Limb* b, size_t w) {
  // For every mode y of b, the parity of the modes of a above y. Per limb,
  // bit t of suffix(x) >> 1 is the parity of the bits of x above t; the modes
  // of a in higher limbs flip all of them at once.
  unsigned parity = 0, above = 0;
  for (size_t l = w; l-- > 0;) {
    Limb x = a[l];
    Limb s = x;
    s ^= s >> 1;
    s ^= s >> 2;
    s ^= s >> 4;
    s ^= s >> 8;
    s ^= s >> 16;
    s ^= s >> 32;
    s >>= 1;
    if (above) s = ~s;
    parity ^= unsigned(std::popcount(b[l] & s)) & 1u;
    above ^= unsigned(std::popcount(x)) & 1u;
  }
  return parity ? -1 : 1;
}

// ---- expansion ----------------------------------------------------------------------

LadderTerms ladder_terms(const OpMap& op) {
  LadderTerms out;
  out.coeff.reserve(op.size());
  out.start.reserve(op.size() + 1);
  for (const auto& e : op) {
    out.begin_term(e.coeff);
    for (LadderOp o : e.term) out.push_op(uint32_t(op_index(o)), op_creates(o));
  }
  return out;
}

LadderTerms projectable_terms(const LadderTerms& op, long long n_core, long long n_act, size_t& widest) {
  // spin-orbital p is core below 2·n_core and virtual from 2·(n_core + n_act)
  const __int128 core_hi = __int128(2) * n_core, act_hi = __int128(2) * (__int128(n_core) + n_act);
  LadderTerms out;
  std::vector<uint32_t> idx;
  widest = 0;
  for (size_t t = 0; t < op.size(); ++t) {
    const size_t b = op.start[t], e = op.start[t + 1];
    idx.assign(op.index.begin() + b, op.index.begin() + e);
    std::sort(idx.begin(), idx.end());
    size_t distinct = 0;
    bool keep = true;
    for (size_t i = 0; i < idx.size();) {
      size_t j = i;
      while (j < idx.size() && idx[j] == idx[i]) ++j;
      ++distinct;
      const bool external = idx[i] < core_hi || idx[i] >= act_hi;
      if (external && ((j - i) & 1)) keep = false;
      i = j;
    }
    widest = std::max(widest, distinct);
    if (!keep) continue;
    out.begin_term(op.coeff[t]);
    for (size_t i = b; i < e; ++i) out.push_op(op.index[i], op.creates[i] != 0);
  }
  return out;
}

namespace {

// One term's partial product, in local coordinates: the term's d distinct
// spin-orbitals, ascending, are local spin-orbitals 0..d-1 (local modes 2r and
// 2r+1), which keeps the mode order and so the product signs. Every entry of
// one partial has the same mode-count parity per spin-orbital, so its odd-mode
// bits (d of them) identify it: they index a dense table of positions.
struct Partial {
  std::vector<uint32_t> key;
  std::vector<uint64_t> mask;
  std::vector<cplx> c;
  void clear() {
    key.clear();
    mask.clear();
    c.clear();
  }
  void push(uint32_t k, uint64_t m, cplx v) {
    key.push_back(k);
    mask.push_back(m);
    c.push_back(v);
  }
};

template <size_t W>
void expand_into(const LadderTerms& op, MajMap& acc) {
  const size_t w = W ? W : acc.width();
  std::vector<uint32_t> orbitals, ranks;
  std::vector<uint32_t> stamp, pos;
  uint32_t gen = 0;
  Partial cur, next;
  std::vector<Limb> dyn(W ? 0 : w);
  Limb fixed[W ? W : 1];
  Limb* g = W ? fixed : dyn.data();

  for (size_t t = 0; t < op.size(); ++t) {
    const size_t b = op.start[t], e = op.start[t + 1];
    orbitals.assign(op.index.begin() + b, op.index.begin() + e);
    std::sort(orbitals.begin(), orbitals.end());
    orbitals.erase(std::unique(orbitals.begin(), orbitals.end()), orbitals.end());
    const size_t d = orbitals.size();
    if (d > 26)
      throw TooLarge("a term on " + std::to_string(d) + " distinct spin-orbitals expands into more than 2**26 "
                     "Majorana monomials");
    ranks.resize(e - b);
    for (size_t i = b; i < e; ++i)
      ranks[i - b] = uint32_t(std::lower_bound(orbitals.begin(), orbitals.end(), op.index[i]) - orbitals.begin());
    const size_t table = size_t(1) << d;
    if (stamp.size() < table) {
      stamp.assign(table, 0);
      pos.resize(table);
      gen = 0;
    }

    cur.clear();
    cur.push(0, 0, op.coeff[t]);
    for (size_t i = b; i < e; ++i) {
      const uint32_t r = ranks[i - b];
      const bool create = op.creates[i] != 0;
      if (++gen == 0) {
        std::fill(stamp.begin(), stamp.end(), 0);
        gen = 1;
      }
      next.clear();
      const uint64_t even = uint64_t(1) << (2 * r), odd = even << 1;
      const size_t n = cur.c.size();
      // γ_even with coefficient 0.5: distinct products, appended in order.
      for (size_t j = 0; j < n; ++j) {
        const uint64_t m = cur.mask[j];
        cplx v = (std::popcount(m >> (2 * r + 1)) & 1) ? -cur.c[j] : cur.c[j];
        v = {0.5 * v.real(), 0.5 * v.imag()};
        stamp[cur.key[j]] = gen;
        pos[cur.key[j]] = uint32_t(next.c.size());
        next.push(cur.key[j], m ^ even, v);
      }
      // γ_odd with coefficient −0.5i (creation) or +0.5i (annihilation).
      for (size_t j = 0; j < n; ++j) {
        const uint64_t m = cur.mask[j];
        cplx v = (std::popcount(m >> (2 * r + 2)) & 1) ? -cur.c[j] : cur.c[j];
        v = create ? cplx(0.5 * v.imag(), -0.5 * v.real()) : cplx(-0.5 * v.imag(), 0.5 * v.real());
        const uint32_t k = cur.key[j] ^ (uint32_t(1) << r);
        if (stamp[k] == gen) {
          next.c[pos[k]] += v;
        } else {
          stamp[k] = gen;
          pos[k] = uint32_t(next.c.size());
          next.push(k, m ^ odd, cplx(0.0, 0.0) + v);
        }
      }
      std::swap(cur, next);
    }

    for (size_t j = 0; j < cur.c.size(); ++j) {
      if (!(std::abs(cur.c[j]) > kPieceTol)) continue;
      std::fill(g, g + w, Limb(0));
      const uint64_t m = cur.mask[j];
      for (size_t r = 0; r < d; ++r) {
        const Limb field = (m >> (2 * r)) & 3u;
        if (!field) continue;
        const uint64_t mode = 2 * uint64_t(orbitals[r]);
        g[mode >> 6] |= field << (mode & 63);
      }
      acc.add(g, cur.c[j]);
    }
  }
}

}  // namespace

MajMap expand(const LadderTerms& op) {
  uint64_t top = 0;
  for (uint32_t p : op.index) {
    if (uint64_t(p) >= kMaxModes / 2)
      throw std::overflow_error("spin-orbital index " + std::to_string(p) + " is too large for a Majorana mask");
    top = std::max<uint64_t>(top, 2 * uint64_t(p) + 2);
  }
  MajMap acc(limbs_for_bits(top));
  with_width(acc.width(), [&](auto tag) { expand_into<decltype(tag)::value>(op, acc); });
  acc.prune(kSumTol);
  return acc;
}

// ---- projection -------------------------------------------------------------------------

namespace {

// The three mode windows of a mask of `w` limbs: core [0, lo), active
// [lo, hi), virtual [hi, 64·w). core_hi may be negative (no core window);
// active mode m becomes m − core_hi.
struct Windows {
  long long core_hi;
  uint64_t lo, hi;
  std::vector<Limb> active;  // per limb, the bits of [lo, hi)

  Windows(long long n_core, long long n_act, size_t w) : active(w, 0) {
    core_hi = four_times(n_core);
    const long long act_hi = four_times(__int128(n_core) + n_act);
    const long long total = 64 * (long long)w;
    lo = uint64_t(std::clamp<long long>(core_hi, 0, total));
    hi = uint64_t(std::clamp<long long>(act_hi, (long long)lo, total));
    for (size_t l = 0; l < w; ++l) {
      const uint64_t a = 64 * uint64_t(l), b = a + 64;
      const uint64_t from = std::max(a, lo), to = std::min(b, hi);
      if (from >= to) continue;
      const unsigned n = unsigned(to - from), s = unsigned(from - a);
      active[l] = (n == 64 ? ~Limb(0) : ((Limb(1) << n) - 1)) << s;
    }
  }
};

// out bit j = in bit (j + offset), for the w_out limbs of out.
void shift_bits(const Limb* in, size_t w_in, long long offset, Limb* out, size_t w_out) {
  auto at = [&](long long l) -> Limb { return (l >= 0 && l < (long long)w_in) ? in[l] : 0; };
  const bool down = offset >= 0;
  const unsigned long long s = down ? (unsigned long long)offset : (unsigned long long)(-offset);
  const long long q = (long long)(s / 64);
  const unsigned r = unsigned(s % 64);
  for (size_t j = 0; j < w_out; ++j) {
    const long long jj = (long long)j;
    if (down)
      out[j] = r ? (at(jj + q) >> r) | (at(jj + q + 1) << (64 - r)) : at(jj + q);
    else
      out[j] = r ? (at(jj - q) << r) | (at(jj - q - 1) >> (64 - r)) : at(jj - q);
  }
}

template <size_t W>
void downfold_into(const MajList& maj, const Windows& win, const std::vector<Limb>& occ, MajMap& acc) {
  const size_t w = W ? W : maj.width();
  const size_t w_out = acc.width();
  std::vector<Limb> act(w), out(w_out);
  for (size_t i = 0; i < maj.size(); ++i) {
    const Limb* m = maj.mask(i);
    unsigned ext_bits = 0, occ_bits = 0;
    bool lone = false;
    for (size_t l = 0; l < w; ++l) {
      const Limb ext = m[l] & ~win.active[l];
      // both modes 2p, 2p+1 of every external spin-orbital, or neither
      if (((ext >> 1) ^ ext) & kEven) {
        lone = true;
        break;
      }
      ext_bits += unsigned(std::popcount(ext));
      if (l < occ.size()) occ_bits += unsigned(std::popcount(ext & occ[l]));
      act[l] = m[l] & win.active[l];
    }
    if (lone) continue;
    // i per complete pair, −1 more per occupied one: i^(pairs + 2·occupied)
    const unsigned k = ext_bits / 2 + occ_bits;
    if (W == 1 && w_out == 1 && win.core_hi >= 0 && win.core_hi < 64) {
      out[0] = act[0] >> win.core_hi;
    } else {
      shift_bits(act.data(), w, win.core_hi, out.data(), w_out);
    }
    acc.add(out.data(), times_i_power(maj.coeff(i), k));
  }
}

}  // namespace

std::vector<uint64_t> external_pairs(const MajList& maj, long long n_core, long long n_act) {
  const size_t w = maj.width();
  Windows win(n_core, n_act, w);
  std::vector<Limb> pairs(w, 0);
  for (size_t i = 0; i < maj.size(); ++i) {
    const Limb* m = maj.mask(i);
    for (size_t l = 0; l < w; ++l) {
      const Limb ext = m[l] & ~win.active[l];
      pairs[l] |= ext & (ext >> 1) & kEven;
    }
  }
  std::vector<uint64_t> out;
  for (uint64_t mode : bits(pairs.data(), w)) out.push_back(mode / 2);
  return out;
}

MajMap downfold(const MajList& maj, long long n_core, long long n_act, const std::vector<Limb>& occupied_modes) {
  const size_t w = maj.width();
  Windows win(n_core, n_act, w);
  size_t w_out = 1;
  if (win.hi > win.lo) {
    const long long top = (long long)win.hi - win.core_hi;  // highest active mode + 1, renumbered
    if (win.core_hi < 0 && uint64_t(top) > std::max<uint64_t>(kMaxModes, 64 * uint64_t(w)))
      throw std::overflow_error("active window too wide for a Majorana mask");
    w_out = limbs_for_bits(uint64_t(top));
  }
  MajMap acc(w_out);
  with_width(w, [&](auto tag) { downfold_into<decltype(tag)::value>(maj, win, occupied_modes, acc); });
  acc.prune(kSumTol);
  return acc;
}

// ---- back to fermions -------------------------------------------------------------------

namespace {

// C(n, k), or kMaxExpansion + 1 once it passes that.
uint64_t binomial_capped(unsigned n, unsigned k) {
  uint64_t c = 1;
  for (unsigned i = 1; i <= k; ++i) {
    c = c * (n - k + i) / i;  // exact: c·(n−k+i) is divisible by i
    if (c > kMaxExpansion) return kMaxExpansion + 1;
  }
  return c;
}

}  // namespace

OpMap to_fermion(const MajList& active) {
  // With the modes ascending, a monomial factorises over its spin-orbitals in
  // ascending order into γ₂ₚ = aₚ† + aₚ, γ₂ₚ₊₁ = i(aₚ† − aₚ) and
  // γ₂ₚγ₂ₚ₊₁ = i(1 − 2nₚ). Operators on distinct spin-orbitals only
  // anticommute, so each choice of one ladder part per factor is a canonical
  // term up to the sign of the permutation; only the choices with as many
  // creation as annihilation operators are kept.
  enum Kind : uint8_t { kEvenMode, kOddMode, kPair };
  struct Slot {
    uint32_t p;
    Kind kind;
  };
  const size_t w = active.width();
  OpMap out;
  std::vector<Slot> slots;
  std::vector<LadderOp> ops, cre, ann;
  for (size_t i = 0; i < active.size(); ++i) {
    const Limb* m = active.mask(i);
    slots.clear();
    unsigned n_single = 0, n_odd = 0, n_pair = 0;
    for (size_t l = 0; l < w; ++l) {
      const Limb x = m[l];
      if (!x) continue;
      const Limb both = x & (x >> 1) & kEven;
      const Limb even = x & kEven & ~both;
      const Limb odd = (x >> 1) & kEven & ~both;
      for (Limb y = both | even | odd; y; y &= y - 1) {
        const unsigned b = unsigned(std::countr_zero(y));
        const uint64_t p = (64 * uint64_t(l) + b) / 2;
        if (p > uint64_t(kMaxIndex))
          throw std::overflow_error("spin-orbital index " + std::to_string(p) + " above " +
                                    std::to_string(kMaxIndex));
        const Limb bit = Limb(1) << b;
        const Kind kind = (both & bit) ? kPair : (even & bit) ? kEvenMode : kOddMode;
        slots.push_back({uint32_t(p), kind});
        if (kind == kPair)
          ++n_pair;
        else {
          ++n_single;
          n_odd += kind == kOddMode;
        }
      }
    }
    if (n_single % 2) continue;  // never number-conserving
    const uint64_t n_choices = binomial_capped(n_single, n_single / 2);
    if (n_pair > 26 || n_choices > (kMaxExpansion >> n_pair))
      throw TooLarge("a Majorana monomial of " + std::to_string(n_single + 2 * n_pair) +
                     " modes expands into more than 2**26 fermionic terms");
    // Every odd mode and every pair brings a factor i.
    const cplx base = times_i_power(active.coeff(i), (n_odd + n_pair) & 3u);
    const unsigned half = n_single / 2;

    // Creation subsets of the single modes with `half` members (Gosper's
    // order), times every subset of pairs taken as −2i·nₚ instead of i.
    uint32_t comb = half ? (uint32_t(1) << half) - 1 : 0;
    const uint32_t comb_end = n_single ? (uint32_t(1) << n_single) : 1;
    while (comb < comb_end) {
      for (uint32_t pairs = 0; pairs < (uint32_t(1) << n_pair); ++pairs) {
        ops.clear();
        unsigned neg = 0, js = 0, jp = 0;
        for (const Slot& s : slots) {
          if (s.kind == kPair) {
            if ((pairs >> jp++) & 1u) {
              ops.push_back(make_op(int(s.p), 1));
              ops.push_back(make_op(int(s.p), 0));
              ++neg;  // −2i
            }
          } else {
            const bool create = (comb >> js++) & 1u;
            ops.push_back(make_op(int(s.p), create ? 1 : 0));
            if (s.kind == kOddMode && !create) ++neg;  // −i
          }
        }
        // Permutation sign to canonical order: every pair of operators is
        // inverted except a creation standing left of an annihilation.
        const size_t n = ops.size();
        uint64_t created = 0, in_order = 0;
        cre.clear();
        ann.clear();
        for (LadderOp o : ops) {
          if (op_creates(o)) {
            ++created;
            cre.push_back(o);
          } else {
            in_order += created;
            ann.push_back(o);
          }
        }
        neg += unsigned((uint64_t(n) * (n - 1) / 2 - in_order) & 1u);
        ops.clear();
        ops.insert(ops.end(), cre.rbegin(), cre.rend());
        ops.insert(ops.end(), ann.rbegin(), ann.rend());
        const double scale = std::ldexp(neg & 1u ? -1.0 : 1.0, std::popcount(pairs));
        out.add_ops(ops.data(), uint32_t(ops.size()), cplx(base.real() * scale, base.imag() * scale));
      }
      if (comb == 0) break;
      const uint32_t low = comb & (~comb + 1), ripple = comb + low;
      comb = (((ripple ^ comb) >> 2) / low) | ripple;
    }
  }
  out.prune(kSumTol);
  return out;
}

MajMap real_columns(const OpMap& op) {
  const MajMap full = expand(ladder_terms(op));
  const size_t w = full.width();
  MajMap out(w);
  for (size_t i = 0; i < full.size(); ++i) {
    const Limb* m = full.mask(i);
    if (significant_limbs(m, w) == 1 && m[0] == 0) continue;  // the identity
    const double r = full.coeff(i).real() + full.coeff(i).imag();
    if (!(std::abs(r) > kColumnTol)) continue;
    out.add(m, cplx(r, 0.0));
  }
  return out;
}

}  // namespace karvel::core::maj
