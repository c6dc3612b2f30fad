#include "core/fermion.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "core/majorana.hpp"
#include "core/ordered_sum.hpp"
#include "core/thread_pool.hpp"

namespace karvel::core {

namespace {
std::atomic<uint64_t> g_products_formed{0};
}  // namespace

uint64_t products_formed() { return g_products_formed.load(std::memory_order_relaxed); }

bool is_canonical(const Term& t) {
  const uint32_t n = t.size();
  const LadderOp* p = t.data();
  uint32_t i = 0;
  // creation block, strictly descending index
  while (i < n && op_creates(p[i])) {
    if (i > 0 && op_index(p[i]) >= op_index(p[i - 1])) return false;
    ++i;
  }
  uint32_t first_ann = i;
  while (i < n) {
    if (op_creates(p[i])) return false;
    if (i > first_ann && op_index(p[i]) >= op_index(p[i - 1])) return false;
    ++i;
  }
  return true;
}

namespace {

// Normal ordering factorizes by spin-orbital: operators on different
// spin-orbitals anticommute and never contract, so a string is, up to the sign
// of a stable regrouping, the product over its spin-orbitals (descending) of
// each one's own operators in their order. One spin-orbital's product reduces
// in the basis {1, a, a†, a†a} of its mode, one operator at a time:
//
//   ·a    1 → a,    a → 0,          a† → a†a,   a†a → 0
//   ·a†   1 → a†,   a → 1 − a†a,    a† → 0,     a†a → a†
//
// so every coefficient stays −1, 0 or 1: an even product is α + β·a†a, an
// odd one γ·a† or δ·a. The canonical terms are the choices of one basis
// element per spin-orbital, each term reached by exactly one choice, at the
// sign of the regrouping, of the choice and of moving every creator left of
// the annihilators. The cost is linear in the string and in the terms it
// produces; an expansion over contraction patterns grows with the number of
// patterns, exponentially in repeated operators.
struct ModeFactor {
  int index;
  int one, ann, cre, num;  // coefficients of 1, a, a†, a†a
  uint32_t first_ann;      // position of the first annihilator in the string
  int split_rank;          // for a splitting spin-orbital, its place in the choices

  void times(bool creates) {
    if (creates) {
      const int o = ann, c = one + num, n = -ann;
      one = o;
      ann = 0;
      cre = c;
      num = n;
    } else {
      const int a = one, n = cre;
      one = 0;
      ann = a;
      cre = 0;
      num = n;
    }
  }
  bool vanishes() const { return one == 0 && ann == 0 && cre == 0 && num == 0; }
  // Both 1 and a†a: the spin-orbital's operators may or may not contract.
  bool splits() const { return one != 0 && num != 0; }
};

// Every splitting spin-orbital doubles the terms of a string.
constexpr uint32_t kMaxSplits = 26;

// Sorts positions stably by descending index of their operator; returns the
// parity of that permutation (of the pairs i < j with index_i < index_j).
// `tmp` holds n entries; short lists are sorted in place without it.
unsigned group_by_index(uint32_t* pos, uint32_t* tmp, size_t n, const LadderOp* ops) {
  unsigned inv = 0;
  if (n <= 16) {
    for (size_t i = 1; i < n; ++i) {
      const uint32_t v = pos[i];
      const int key = op_index(ops[v]);
      size_t j = i;
      while (j > 0 && op_index(ops[pos[j - 1]]) < key) {
        pos[j] = pos[j - 1];
        --j;
        ++inv;
      }
      pos[j] = v;
    }
    return inv & 1;
  }
  // bottom-up merge sort: an element taken from the right run jumps over the
  // rest of the left run
  uint32_t* from = pos;
  uint32_t* to = tmp;
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, w = lo;
      while (i < mid && j < hi) {
        if (op_index(ops[from[j]]) > op_index(ops[from[i]])) {
          inv += unsigned((mid - i) & 1);
          to[w++] = from[j++];
        } else {
          to[w++] = from[i++];
        }
      }
      while (i < mid) to[w++] = from[i++];
      while (j < hi) to[w++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != pos) std::copy(from, from + n, pos);
  return inv & 1;
}

// The expansion on caller-owned buffers of n entries each (`out_ops` 2n).
void expand_on(const LadderOp* ops, uint32_t n, cplx coeff, OpMap& out, uint32_t* pos, uint32_t* tmp,
               ModeFactor* modes, LadderOp* out_ops) {
  for (uint32_t i = 0; i < n; ++i) pos[i] = i;
  const bool regroup_odd = group_by_index(pos, tmp, n, ops) != 0;

  uint32_t n_modes = 0, n_split = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const uint32_t p = pos[k];
    const int idx = op_index(ops[p]);
    if (n_modes == 0 || modes[n_modes - 1].index != idx) {
      if (n_modes && modes[n_modes - 1].vanishes()) return;
      modes[n_modes++] = ModeFactor{idx, 1, 0, 0, 0, UINT32_MAX, -1};
    }
    ModeFactor& m = modes[n_modes - 1];
    const bool creates = op_creates(ops[p]);
    if (!creates && m.first_ann == UINT32_MAX) m.first_ann = p;
    m.times(creates);
  }
  if (n_modes && modes[n_modes - 1].vanishes()) return;

  // The uncontracted term first; the splitting spin-orbital whose first
  // annihilator stands first in the string varies slowest.
  uint32_t split[kMaxSplits];
  for (uint32_t i = 0; i < n_modes; ++i) {
    if (!modes[i].splits()) continue;
    if (n_split == kMaxSplits)
      throw maj::TooLarge("a ladder string with more than " + std::to_string(kMaxSplits) +
                          " independent contractions normal-orders into more than 2**" + std::to_string(kMaxSplits) +
                          " terms");
    uint32_t j = n_split++;
    while (j > 0 && modes[split[j - 1]].first_ann > modes[i].first_ann) {
      split[j] = split[j - 1];
      --j;
    }
    split[j] = i;
  }
  for (uint32_t k = 0; k < n_split; ++k) modes[split[k]].split_rank = int(n_split - 1 - k);

  for (uint32_t choice = 0; choice < (uint32_t(1) << n_split); ++choice) {
    bool negative = regroup_odd;
    uint32_t n_cre = 0, n_ann = 0;
    LadderOp* anns = out_ops + n;  // annihilators, copied after the creators
    for (uint32_t i = 0; i < n_modes; ++i) {
      const ModeFactor& m = modes[i];
      // The element this spin-orbital gives: a†, a, 1 or a†a, with its sign.
      const bool one = m.split_rank >= 0 ? ((choice >> m.split_rank) & 1) != 0 : m.one != 0;
      const int c = m.cre ? m.cre : m.ann ? m.ann : one ? m.one : m.num;
      if (c < 0) negative = !negative;
      const bool even = !m.cre && !m.ann;
      if (m.cre || (even && !one)) {
        // a creator moves left over every annihilator of a higher spin-orbital
        if (n_ann & 1) negative = !negative;
        out_ops[n_cre++] = make_op(m.index, 1);
      }
      if (m.ann || (even && !one)) anns[n_ann++] = make_op(m.index, 0);
    }
    std::copy(anns, anns + n_ann, out_ops + n_cre);
    out.add_ops(out_ops, n_cre + n_ann, negative ? -coeff : coeff);
  }
}

// Buffers of long strings; reused across calls on the same thread.
struct OrderScratch {
  std::vector<uint32_t> pos, tmp;
  std::vector<ModeFactor> modes;
  std::vector<LadderOp> out_ops;
};

thread_local OrderScratch g_scratch;

}  // namespace

void expand_string(const LadderOp* ops, uint32_t n, cplx coeff, OpMap& out) {
  constexpr uint32_t kShort = 16;
  if (n <= kShort) {
    uint32_t pos[kShort];
    ModeFactor modes[kShort];
    LadderOp out_ops[2 * kShort];
    expand_on(ops, n, coeff, out, pos, nullptr, modes, out_ops);
    return;
  }
  OrderScratch& s = g_scratch;
  s.pos.resize(n);
  s.tmp.resize(n);
  s.modes.resize(n);
  s.out_ops.resize(2 * size_t(n));
  expand_on(ops, n, coeff, out, s.pos.data(), s.tmp.data(), s.modes.data(), s.out_ops.data());
}

OpMap normal_order_term(const Term& t) {
  OpMap out;
  expand_string(t.data(), t.size(), cplx(1.0, 0.0), out);
  return out;
}

OpMap normal_order(const OpMap& a, double tol) {
  OpMap out(a.size());
  for (const auto& e : a) {
    if (is_canonical(e.term))
      out.add(e.term, e.hash, e.coeff);
    else
      expand_string(e.term.data(), e.term.size(), e.coeff, out);
  }
  out.prune(tol);
  out.mark_canonical();
  return out;
}

namespace {

// Per-entry scans of large operators run in ranges of this many entries.
constexpr size_t kScanChunk = 1 << 14;

bool all_canonical(const OpMap& a) {
  if (a.known_canonical()) return true;
  std::atomic<bool> all{true};
  parallel_ranges(a.size(), kScanChunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end && all.load(std::memory_order_relaxed); ++i)
      if (!is_canonical(a.entries()[i].term)) all.store(false, std::memory_order_relaxed);
  });
  return all.load();
}

// Canonical view of an operator: the operator itself when every term is
// canonical already, else its normal-ordered copy (no cleanup, so that the
// product sees the exact linear combination).
const OpMap& canonical_view(const OpMap& a, OpMap& storage) {
  if (all_canonical(a)) return a;
  storage = OpMap(a.size());
  for (const auto& e : a) expand_string(e.term.data(), e.term.size(), e.coeff, storage);
  storage.mark_canonical();
  return storage;
}

// Merges two descending runs of distinct indices into `out`, counting the
// inversions (each element of the right run jumps over the remaining, smaller
// elements of the left run); false on a repeated index.
inline bool merge_desc(const LadderOp* l, uint32_t nl, const LadderOp* r, uint32_t nr, LadderOp* out, uint32_t& w,
                       unsigned& inv) {
  uint32_t i = 0, j = 0;
  while (i < nl || j < nr) {
    if (j == nr || (i < nl && op_index(l[i]) > op_index(r[j]))) {
      out[w++] = l[i++];
    } else if (i == nl || op_index(r[j]) > op_index(l[i])) {
      inv += nl - i;
      out[w++] = r[j++];
    } else {
      return false;
    }
  }
  return true;
}

// Adds c·(ta·tb) for canonical ta = C_A N_A and tb = C_B N_B, in canonical
// terms. Only the annihilators N_A and the creators C_B can contract (pairs of
// one index; both runs descend, so the pairs are found by one merge). For a
// set S of contracted pairs, k = |S|, the middle N_A C_B becomes
// Π(pairs)·C'·N' with C' = C_B∖S and N' = N_A∖S in their order, at the sign of
//   k(k−1)/2 + Σ_pairs (#C' before its creator) + Σ_pairs (#N' before its
//   annihilator) + k·|N'| + |C'|·|N'|
// (the inversions of that permutation); C_A C' and N' N_B then merge into
// descending runs, a sign per inversion, a repeated index making zero.
// Scratch buffers of the products, owned by the caller so that the inner loop
// touches no thread-local storage; `formed` counts the term products, added
// to the process's count when the scratch goes.
struct ProductScratch {
  std::vector<LadderOp> buf;
  uint64_t formed = 0;
  ~ProductScratch() { g_products_formed.fetch_add(formed, std::memory_order_relaxed); }
};

// With `contracted_only`, the term without contraction is left out: in a
// commutator of two terms of which one has even length, that term is the same
// canonical term at the same sign in t·u and in u·t, so it cancels exactly.
// `out` is an OpMap or a recorder of an OrderedSum; the general route for
// terms beyond any physical one adds to an OpMap only (the parallel products
// never meet such terms, see kLongestRecordedTerm).
template <class Sink>
inline void product_canonical(const Term& ta, const Term& tb, cplx c, Sink& out, ProductScratch& sc,
                              bool contracted_only = false) {
  ++sc.formed;
  std::vector<LadderOp>& buf = sc.buf;
  const LadderOp* pa = ta.data();
  const LadderOp* pb = tb.data();
  const uint32_t na = ta.size(), nb = tb.size();
  const uint32_t ca = ta.n_create(), cb = tb.n_create();
  const LadderOp* ann_a = pa + ca;
  const uint32_t n_ann_a = na - ca;
  const LadderOp* cre_b = pb;

  // matching pairs (i in N_A, j in C_B), ascending in both
  uint32_t mi[32], mj[32];
  uint32_t n_match = 0;
  for (uint32_t i = 0, j = 0; i < n_ann_a && j < cb;) {
    const int x = op_index(ann_a[i]), y = op_index(cre_b[j]);
    if (x == y) {
      if (n_match < 32) {
        mi[n_match] = i;
        mj[n_match] = j;
      }
      ++n_match;
      ++i;
      ++j;
    } else if (x > y) {
      ++i;
    } else {
      ++j;
    }
  }
  if (contracted_only && n_match == 0) return;
  if (n_match > 20 || na > 32 || nb > 32) {
    // beyond any physical term; keep the general route for it
    if constexpr (std::is_same_v<Sink, OpMap>) {
      buf.assign(pa, pa + na);
      buf.insert(buf.end(), pb, pb + nb);
      expand_string(buf.data(), uint32_t(buf.size()), c, out);
      return;
    } else {
      throw std::logic_error("a parallel product met a term beyond its length limit");
    }
  }
  // terms of at most 32 operators: the buffers live on the stack
  LadderOp merged[64], cprime[32], nprime[32];
  const uint32_t n_subsets = 1u << n_match;
  for (uint32_t mask = contracted_only ? 1 : 0; mask < n_subsets; ++mask) {
    // flags of contracted positions
    uint32_t contracted_i = 0, contracted_j = 0;  // bit masks over positions (< 32)
    unsigned k = 0;
    for (uint32_t t = 0; t < n_match; ++t)
      if (mask >> t & 1) {
        contracted_i |= 1u << mi[t];
        contracted_j |= 1u << mj[t];
        ++k;
      }
    uint32_t nc = 0, nn = 0;
    unsigned inv = k * (k - 1) / 2;
    // C' in order, and for every contracted creator the number of C' before it
    for (uint32_t j = 0; j < cb; ++j) {
      if (contracted_j >> j & 1)
        inv += nc;
      else
        cprime[nc++] = cre_b[j];
    }
    for (uint32_t i = 0; i < n_ann_a; ++i) {
      if (contracted_i >> i & 1)
        inv += nn;
      else
        nprime[nn++] = ann_a[i];
    }
    inv += k * nn + nc * nn;
    uint32_t w = 0;
    if (!merge_desc(pa, ca, cprime, nc, merged, w, inv)) continue;
    if (!merge_desc(nprime, nn, pb + cb, nb - cb, merged, w, inv)) continue;
    out.add_ops(merged, w, (inv & 1) ? -c : c);
  }
}

// ---- products on several threads ------------------------------------------------
//
// A product or commutator is a stream of term products in a fixed order (x's
// terms outer, y's inner, for each half); on large operands the stream is cut
// into tasks and summed by an OrderedSum, which gives the one-thread sums bit
// for bit. Below kParallelPairs pairs one thread runs the stream straight into
// the result.

constexpr size_t kParallelPairs = 1 << 17;
constexpr size_t kPairGrain = 1 << 13;
// Terms of at most this many operators never take the general route of
// product_canonical, which adds to an OpMap only.
constexpr uint32_t kLongestRecordedTerm = 20;

// Pairs x[i]·y[j], i in [i0, i1), j in [j0, j1), of one half of a stream.
struct PairBlock {
  int half;
  size_t i0, i1, j0, j1;
};

// Cuts the pairs of one half (nx × ny, x outer) into blocks of about `grain`
// pairs, in stream order.
void cut_pairs(int half, size_t nx, size_t ny, size_t grain, std::vector<PairBlock>& out) {
  if (nx == 0 || ny == 0) return;
  if (ny >= grain) {
    for (size_t i = 0; i < nx; ++i)
      for (size_t j = 0; j < ny; j += grain) out.push_back({half, i, i + 1, j, std::min(ny, j + grain)});
  } else {
    const size_t rows = std::max<size_t>(1, grain / ny);
    for (size_t i = 0; i < nx; i += rows) out.push_back({half, i, std::min(nx, i + rows), 0, ny});
  }
}

size_t longest_term(const OpMap& op) {
  size_t n = 0;
  for (const auto& e : op) n = std::max<size_t>(n, e.term.size());
  return n;
}

// The blocks of a stream of `halves` halves over |x|·|y| pairs each, or none
// when one thread should run it. `longest`, the longest term of x and y, is
// found here when the caller does not know it (kNoTermLimit).
std::vector<PairBlock> parallel_blocks(const OpMap& x, const OpMap& y, int halves, size_t longest) {
  const size_t pairs = halves * x.size() * y.size();
  const size_t tasks = task_count(pairs, kPairGrain, kParallelPairs);
  std::vector<PairBlock> blocks;
  if (tasks <= 1) return blocks;
  if (longest == kNoTermLimit) longest = std::max(longest_term(x), longest_term(y));
  if (longest > kLongestRecordedTerm) return blocks;
  const size_t grain = (pairs + tasks - 1) / tasks;
  cut_pairs(0, x.size(), y.size(), grain, blocks);
  if (halves == 2) cut_pairs(1, y.size(), x.size(), grain, blocks);
  return blocks;
}

template <class Sink>
void accumulate_product(const OpMap& a, const OpMap& b, Sink& out, size_t i0, size_t i1, size_t j0, size_t j1) {
  ProductScratch sc;
  for (size_t i = i0; i < i1; ++i) {
    const auto& ea = a.entries()[i];
    for (size_t j = j0; j < j1; ++j) {
      const auto& eb = b.entries()[j];
      product_canonical(ea.term, eb.term, ea.coeff * eb.coeff, out, sc);
    }
  }
}

// The sum of a stream of products of x and y (one half, x·y, or two, with
// y·x after), on one thread or several: stream(out, half, i0, i1, j0, j1)
// adds the products of a block (PairBlock) to out, an OpMap or a recorder.
// `expected` sizes the sums; the result is canonical, |c| <= tol dropped.
// A stream that checks a term budget on its OpMap runs again on one thread
// when the threads' sum holds more than `max_terms` keys, so that it stops
// where one thread stops, whatever the thread count.
template <class Stream>
OpMap sum_products(const OpMap& x, const OpMap& y, int halves, Stream&& stream, size_t expected, double tol,
                   size_t max_terms = kNoTermLimit, size_t longest = kNoTermLimit) {
  const std::vector<PairBlock> blocks = parallel_blocks(x, y, halves, longest);
  OpMap out;
  bool serial = blocks.empty();
  if (!serial) {
    try {
      out = OrderedSum::run(
          blocks.size(),
          [&](size_t k, OrderedSum::Recorder& r) {
            const PairBlock& p = blocks[k];
            stream(r, p.half, p.i0, p.i1, p.j0, p.j1);
          },
          tol, expected, /*copies=*/false, max_terms);
    } catch (const OrderedSum::Outgrown&) {
      serial = true;
    }
  }
  if (serial) {
    out = OpMap();
    out.reserve(expected);
    stream(out, 0, 0, x.size(), 0, y.size());
    if (halves == 2) stream(out, 1, 0, y.size(), 0, x.size());
    out.prune(tol);
  }
  out.mark_canonical();
  return out;
}

}  // namespace

OpMap multiply(const OpMap& a, const OpMap& b, double tol) {
  OpMap sa, sb;
  const OpMap& ca = canonical_view(a, sa);
  const OpMap& cb = canonical_view(b, sb);
  return sum_products(
      ca, cb, 1,
      [&](auto& out, int, size_t i0, size_t i1, size_t j0, size_t j1) { accumulate_product(ca, cb, out, i0, i1, j0, j1); },
      ca.size() * cb.size() / 2 + 1, tol);
}

namespace {

// Creation and annihilation index sets of every term as 64-bit masks, when
// every index is below 64 (else `ok` is false).
struct IndexMasks {
  std::vector<uint64_t> cre, ann;
  bool ok = true;
};

// What a commutator reads of an operand before it forms products, taken in
// one pass over the operand's entries (the products of a large operator with
// a small generator skip most of its terms, so these scans are a good part of
// the commutator's cost):
//   support   the spin-orbitals it touches, as a bit set
//   even      whether every term has even length
//   longest   its longest term
//   masks     every term's index masks (IndexMasks)
//   skip      per entry, whether it commutes with all of the other operand
//             term by term: a term sharing no spin-orbital with it gives
//             t·u = (−1)^{|t||u|} u·t for every u, the same canonical term
//             with the same sign when one of the lengths is even, so its two
//             products cancel exactly (c_t·c_u − c_u·c_t is 0 bit for bit)
struct OperandScan {
  std::vector<uint64_t> support;
  bool even = true;
  size_t longest = 0;
  IndexMasks masks;
  std::vector<uint8_t> skip;
};

bool touches(const Term& t, const std::vector<uint64_t>& bits) {
  for (LadderOp o : t) {
    const size_t i = size_t(op_index(o));
    if (i / 64 < bits.size() && (bits[i / 64] >> (i % 64) & 1)) return true;
  }
  return false;
}

bool all_even(const OpMap& op) {
  std::atomic<bool> even{true};
  parallel_ranges(op.size(), kScanChunk, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end && even.load(std::memory_order_relaxed); ++k)
      if (op.entries()[k].term.size() & 1) even.store(false, std::memory_order_relaxed);
  });
  return even.load();
}

// Whether term t, with its index masks (`low`: they hold all of its indices),
// commutes with all of the operand scanned in `other`.
inline bool commutes_with(const Term& t, uint64_t cre, uint64_t ann, bool low, const OperandScan& other) {
  const bool apart = low ? ((cre | ann) & other.support[0]) == 0 : !touches(t, other.support);
  return apart && (other.even || !(t.size() & 1));
}

// The scan of `x`; with `other`, its skip flags against that operand too.
OperandScan scan_operand(const OpMap& x, const OperandScan* other) {
  OperandScan s;
  s.masks.cre.assign(x.size(), 0);
  s.masks.ann.assign(x.size(), 0);
  if (other) s.skip.assign(x.size(), 0);
  struct Part {
    std::vector<uint64_t> bits = std::vector<uint64_t>(1, 0);
    bool even = true, low = true;
    size_t longest = 0;
  };
  std::vector<Part> parts(std::max<size_t>(1, (x.size() + kScanChunk - 1) / kScanChunk));
  parallel_ranges(x.size(), kScanChunk, [&](size_t begin, size_t end) {
    Part& p = parts[begin / kScanChunk];
    for (size_t i = begin; i < end; ++i) {
      const Term& t = x.entries()[i].term;
      uint64_t cre = 0, ann = 0;
      bool low = true;
      for (LadderOp o : t) {
        const size_t idx = size_t(op_index(o));
        if (idx < 64) {
          (op_creates(o) ? cre : ann) |= uint64_t(1) << idx;
        } else {
          low = false;
          if (p.bits.size() <= idx / 64) p.bits.resize(idx / 64 + 1, 0);
          p.bits[idx / 64] |= uint64_t(1) << (idx % 64);
        }
      }
      p.bits[0] |= cre | ann;
      p.low = p.low && low;
      p.even = p.even && !(t.size() & 1);
      p.longest = std::max<size_t>(p.longest, t.size());
      s.masks.cre[i] = cre;
      s.masks.ann[i] = ann;
      if (other) s.skip[i] = commutes_with(t, cre, ann, low, *other);
    }
  });
  s.support.assign(1, 0);
  for (const Part& p : parts) {
    if (s.support.size() < p.bits.size()) s.support.resize(p.bits.size(), 0);
    for (size_t w = 0; w < p.bits.size(); ++w) s.support[w] |= p.bits[w];
    s.even = s.even && p.even;
    s.masks.ok = s.masks.ok && p.low;
    s.longest = std::max(s.longest, p.longest);
  }
  return s;
}

// The skip flags of a scanned operand against the other one.
void fill_skip(const OpMap& x, OperandScan& xs, const OperandScan& other) {
  xs.skip.assign(x.size(), 0);
  parallel_ranges(x.size(), kScanChunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i)
      xs.skip[i] = commutes_with(x.entries()[i].term, xs.masks.cre[i], xs.masks.ann[i], xs.masks.ok, other);
  });
}

// Both operands' scans; the larger is read once: the smaller is scanned
// first, so that the larger's skip flags come with its own scan.
std::pair<OperandScan, OperandScan> scan_operands(const OpMap& a, const OpMap& b) {
  std::pair<OperandScan, OperandScan> s;
  if (a.size() <= b.size()) {
    s.first = scan_operand(a, nullptr);
    s.second = scan_operand(b, &s.first);
    fill_skip(a, s.first, s.second);
  } else {
    s.second = scan_operand(b, nullptr);
    s.first = scan_operand(a, &s.second);
    fill_skip(b, s.second, s.first);
  }
  return s;
}

// Whether a commutator may leave out the uncontracted products of t and u:
// one of them of even length, and both short enough for the subset route in
// both orders (longer strings take the general route, which forms them).
inline bool even_pair(const Term& t, const Term& u) {
  return ((t.size() * u.size()) & 1) == 0 && t.size() <= 16 && u.size() <= 16;
}

}  // namespace


namespace {

// A commutator that keeps only the terms with at most `bound` operators
// hidden from `window`.
struct Screen {
  const ProjectionWindow& window;
  uint32_t bound;
};

// The hidden creators and annihilators of every term (ProjectionWindow), as
// masks, for operators whose index masks exist.
struct HiddenMasks {
  std::vector<uint64_t> cre, ann;
  std::vector<uint32_t> count;
};

HiddenMasks hidden_masks(const OpMap& op, const ProjectionWindow& window) {
  HiddenMasks m;
  m.cre.resize(op.size());
  m.ann.resize(op.size());
  m.count.resize(op.size());
  parallel_ranges(op.size(), kScanChunk, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      window.hidden_masks(op.entries()[i].term, m.cre[i], m.ann[i]);
      m.count[i] = uint32_t(std::popcount(m.cre[i]) + std::popcount(m.ann[i]));
    }
  });
  return m;
}

// The set bits of a mask that holds only a few (a loop per bit: without a
// target that has the instruction, std::popcount is a library call).
inline uint32_t few_bits(uint64_t x) {
  uint32_t n = 0;
  for (; x; x &= x - 1) ++n;
  return n;
}

// A sink that passes on only the terms within the screen's bound.
template <class Sink>
struct Within {
  Sink& out;
  const Screen& screen;
  void add_ops(const LadderOp* ops, uint32_t n, cplx v) {
    if (screen.window.hidden(ops, n) <= screen.bound) out.add_ops(ops, n, v);
  }
};

// Whether a product of term i of x and term j of y can keep at most `bound`
// hidden operators (ProjectionWindow: reach).
inline bool may_keep(const HiddenMasks& hx, const IndexMasks& mx, size_t i, const HiddenMasks& hy,
                     const IndexMasks& my, size_t j, uint32_t bound) {
  // the hidden operators of each side that the other side matches
  const uint64_t xa = hx.cre[i] & my.ann[j], xc = hx.ann[i] & my.cre[j];
  const uint64_t ya = hy.cre[j] & mx.ann[i], yc = hy.ann[j] & mx.cre[i];
  // a side with more hidden operators than the bound needs a match (a test
  // without counting, which fails for most pairs)
  if ((hx.count[i] > bound && !(xa | xc)) || (hy.count[j] > bound && !(ya | yc))) return false;
  return hx.count[i] - few_bits(xa) - few_bits(xc) + hy.count[j] - few_bits(ya) - few_bits(yc) <= bound;
}

// For a screen that keeps only visible terms: for every term of x, the terms
// of y it may pair with (may_keep, bound 0), ascending. A term of x with a
// hidden operator pairs only with terms holding that operator's flip, so one
// list of y's terms per operator stands in for a pass over y.
struct PairLists {
  std::vector<size_t> start;  // per term of x, into `with`
  std::vector<uint32_t> with;

  // the partners of term i within [j0, j1)
  std::pair<const uint32_t*, const uint32_t*> of(size_t i, size_t j0, size_t j1) const {
    const uint32_t* b = with.data() + start[i];
    const uint32_t* e = with.data() + start[i + 1];
    return {std::lower_bound(b, e, uint32_t(j0)), std::lower_bound(b, e, uint32_t(j1))};
  }
  // the same lists read the other way: for every term of y, its partners in x
  PairLists transposed(size_t ny) const {
    PairLists t;
    t.start.assign(ny + 1, 0);
    for (uint32_t j : with) ++t.start[j + 1];
    for (size_t j = 0; j < ny; ++j) t.start[j + 1] += t.start[j];
    t.with.resize(with.size());
    std::vector<size_t> fill(t.start.begin(), t.start.end() - 1);
    for (size_t i = 0; i + 1 < start.size(); ++i)
      for (size_t k = start[i]; k < start[i + 1]; ++k) t.with[fill[with[k]]++] = uint32_t(i);
    return t;
  }
};

PairLists visible_pairs(const HiddenMasks& hx, const IndexMasks& mx, size_t nx, const HiddenMasks& hy,
                        const IndexMasks& my, size_t ny) {
  // the terms of y holding each operator: creators of spin-orbital p, then annihilators
  std::vector<std::vector<uint32_t>> holding(128);
  for (size_t j = 0; j < ny; ++j)
    for (int act = 0; act < 2; ++act)
      for (uint64_t bits = act ? my.cre[j] : my.ann[j]; bits; bits &= bits - 1)
        holding[size_t(act) * 64 + size_t(std::countr_zero(bits))].push_back(uint32_t(j));
  const size_t ranges = std::max<size_t>(1, (nx + kScanChunk - 1) / kScanChunk);
  std::vector<std::vector<uint32_t>> counts(ranges), partners(ranges);
  parallel_ranges(nx, kScanChunk, [&](size_t begin, size_t end) {
    auto& n = counts[begin / kScanChunk];
    auto& w = partners[begin / kScanChunk];
    for (size_t i = begin; i < end; ++i) {
      const size_t before = w.size();
      auto test = [&](size_t j) {
        if (may_keep(hx, mx, i, hy, my, j, 0)) w.push_back(uint32_t(j));
      };
      if (hx.count[i] == 0) {
        for (size_t j = 0; j < ny; ++j) test(j);
      } else {
        // every hidden operator must meet its flip: the shortest list of them
        const std::vector<uint32_t>* shortest = nullptr;
        for (int act = 0; act < 2; ++act)
          for (uint64_t bits = act ? hx.cre[i] : hx.ann[i]; bits; bits &= bits - 1) {
            // a hidden creator needs an annihilator of its spin-orbital, and the reverse
            const auto& l = holding[size_t(1 - act) * 64 + size_t(std::countr_zero(bits))];
            if (!shortest || l.size() < shortest->size()) shortest = &l;
          }
        for (uint32_t j : *shortest) test(j);
      }
      n.push_back(uint32_t(w.size() - before));
    }
  });
  PairLists lists;
  lists.start.assign(1, 0);
  for (size_t r = 0; r < ranges; ++r) {
    for (uint32_t c : counts[r]) lists.start.push_back(lists.start.back() + c);
    lists.with.insert(lists.with.end(), partners[r].begin(), partners[r].end());
  }
  return lists;
}

OpMap commutator_screened(const OpMap& a, const OpMap& b, double tol, size_t max_terms, const Screen* screen) {
  OpMap sa, sb;
  const OpMap& ca = canonical_view(a, sa);
  const OpMap& cb = canonical_view(b, sb);
  // Products that cancel exactly are not formed: they would only add zeros
  // that the cleanup removes. Of the rest, a pair whose product has no
  // contraction cancels too (see product_canonical), which the index masks
  // tell before any work.
  const std::pair<OperandScan, OperandScan> scans = scan_operands(ca, cb);
  const OperandScan& scan_a = scans.first;
  const OperandScan& scan_b = scans.second;
  if (screen && std::max(scan_a.longest, scan_b.longest) > kLongestRecordedTerm) {
    // beyond any physical term the products take the general route, which
    // adds to an OpMap only: the whole commutator, then the screen
    OpMap out = commutator_screened(ca, cb, tol, kNoTermLimit, nullptr);
    out.filter([&](const OpMap::Entry& e) { return screen->window.hidden(e.term) <= screen->bound; });
    if (out.size() > max_terms) throw TermLimit(out.size(), 0);
    return out;
  }
  const std::vector<uint8_t>& skip_a = scan_a.skip;
  const std::vector<uint8_t>& skip_b = scan_b.skip;
  const IndexMasks& ma = scan_a.masks;
  const IndexMasks& mb = scan_b.masks;
  const bool masks = ma.ok && mb.ok;
  // with a screen, the hidden operators a product must keep at least
  // (ProjectionWindow: reach) rule out the pairs that lead only beyond it
  const bool reach = screen && masks;
  const HiddenMasks ha = reach ? hidden_masks(ca, screen->window) : HiddenMasks{};
  const HiddenMasks hb = reach ? hidden_masks(cb, screen->window) : HiddenMasks{};
  // keeping only visible terms, the pairs that may reach one are found from
  // lists rather than by a test of every pair (the same pairs, in the same order)
  const bool listed = reach && screen->bound == 0;
  const PairLists pa = listed ? visible_pairs(ha, ma, ca.size(), hb, mb, cb.size()) : PairLists{};
  const PairLists pb = listed ? pa.transposed(cb.size()) : PairLists{};
  // x·y with the given sign, every product in the order of x then y; the
  // first half is ca·cb, the second −cb·ca
  auto products = [&](auto& out, int half, size_t i0, size_t i1, size_t j0, size_t j1) {
    const OpMap& x = half == 0 ? ca : cb;
    const OpMap& y = half == 0 ? cb : ca;
    const std::vector<uint8_t>& skip_x = half == 0 ? skip_a : skip_b;
    const std::vector<uint8_t>& skip_y = half == 0 ? skip_b : skip_a;
    const IndexMasks& mx = half == 0 ? ma : mb;
    const IndexMasks& my = half == 0 ? mb : ma;
    const HiddenMasks& hx = half == 0 ? ha : hb;
    const HiddenMasks& hy = half == 0 ? hb : ha;
    const PairLists& px = half == 0 ? pa : pb;
    using Out = std::decay_t<decltype(out)>;
    std::optional<Within<Out>> within;
    if (screen) within.emplace(Within<Out>{out, *screen});
    ProductScratch sc;
    auto pair = [&](size_t i, const OpMap::Entry& ex, size_t j) {
      if (skip_y[j]) return;
      const auto& ey = y.entries()[j];
      const bool only = even_pair(ex.term, ey.term);
      if (only && masks && !(mx.ann[i] & my.cre[j])) return;
      const cplx c = half == 0 ? ex.coeff * ey.coeff : -(ex.coeff * ey.coeff);
      if (!screen) {
        product_canonical(ex.term, ey.term, c, out, sc, only);
        return;
      }
      if (reach && !listed && !may_keep(hx, mx, i, hy, my, j, screen->bound)) return;
      product_canonical(ex.term, ey.term, c, *within, sc, only);
    };
    for (size_t i = i0; i < i1; ++i) {
      if (skip_x[i]) continue;
      const auto& ex = x.entries()[i];
      if (listed) {
        const auto [first, last] = px.of(i, j0, j1);
        for (const uint32_t* j = first; j != last; ++j) pair(i, ex, *j);
      } else {
        for (size_t j = j0; j < j1; ++j) pair(i, ex, j);
      }
      // the budget as one thread meets it, row by row (sum_products runs
      // the stream on one thread when the threads' sum outgrows it)
      if constexpr (std::is_same_v<Out, OpMap>)
        if (out.size() > max_terms) throw TermLimit(out.size(), 0);
    }
  };
  // room for a few terms per operand term, not for every product: the
  // result is usually far smaller, and an index sized for |a|·|b| costs more
  // memory than the result itself
  return sum_products(ca, cb, 2, products, std::min({ca.size() * cb.size(), 4 * (ca.size() + cb.size()), max_terms}) + 1,
                      tol, max_terms, std::max(scan_a.longest, scan_b.longest));
}

}  // namespace

OpMap commutator(const OpMap& a, const OpMap& b, double tol, size_t max_terms) {
  return commutator_screened(a, b, tol, max_terms, nullptr);
}

OpMap commutator_within(const OpMap& a, const OpMap& b, const ProjectionWindow& window, uint32_t bound, double tol,
                        size_t max_terms) {
  const Screen screen{window, bound};
  return commutator_screened(a, b, tol, max_terms, &screen);
}

OpMap truncate_body(OpMap op, long long max_body) {
  const long long limit = 2 * max_body;
  op.filter([limit](const OpMap::Entry& e) { return static_cast<long long>(e.term.size()) <= limit; });
  return op;
}

namespace {

// The indices of a term's creators or annihilators, on the stack for every
// physical term (the rule runs for every term of the large operators).
struct IndexList {
  int v[32];
  uint32_t n = 0;
  uint32_t size() const { return n; }
  int operator[](size_t i) const { return v[i]; }
  const int* data() const { return v; }
  const int* begin() const { return v; }
  const int* end() const { return v + n; }
  int* begin() { return v; }
  int* end() { return v + n; }
  void assign(const int* first, const int* last) {
    n = uint32_t(last - first);
    std::copy(first, last, v);
  }
};

template <class List>
bool diagonal_on_lists(const Term& t, const std::vector<int>& occupied_sorted, List& cre, List& ann) {
  List cre_sorted, ann_sorted;
  return counts_on_determinant(
      cre, ann, cre_sorted, ann_sorted,
      [](List& out, const List& in) {
        out.assign(in.data(), in.data() + in.size());
        std::sort(std::begin(out), std::end(out));
      },
      [](int x, int y) { return x == y; },
      [&](int i) { return std::binary_search(occupied_sorted.begin(), occupied_sorted.end(), i); });
}

}  // namespace

bool diagonal_on(const Term& t, const std::vector<int>& occupied_sorted) {
  if (t.size() <= 32) {
    IndexList cre, ann;
    for (LadderOp o : t) {
      IndexList& l = op_creates(o) ? cre : ann;
      l.v[l.n++] = op_index(o);
    }
    return diagonal_on_lists(t, occupied_sorted, cre, ann);
  }
  std::vector<int> cre, ann;
  for (LadderOp o : t) (op_creates(o) ? cre : ann).push_back(op_index(o));
  return diagonal_on_lists(t, occupied_sorted, cre, ann);
}

cplx hf_diagonal_sum(const OpMap& canonical, const std::vector<int>& occupied_sorted, double skip_below) {
  cplx sum(0.0, 0.0);
  for (const auto& e : canonical) {
    if (std::abs(e.coeff) < skip_below) continue;
    if (diagonal_on(e.term, occupied_sorted)) sum += determinant_sign(e.term.n_create()) * e.coeff;
  }
  return sum;
}

namespace {

// Additive signature of a canonical term's net index charge: every creation
// adds the index's key, every annihilation subtracts it. A product whose two
// factors' signatures cancel is the only kind that can contribute to a term
// that creates exactly what it annihilates (contractions remove one creation
// and one annihilation of the same index, so they keep the charge).
inline uint64_t index_key(int idx) {
  return mix64(uint64_t(idx) + 0x9e3779b97f4a7c15ULL);
}

uint64_t charge_signature(const Term& t) {
  uint64_t s = 0;
  for (LadderOp o : t) s += op_creates(o) ? index_key(op_index(o)) : uint64_t(0) - index_key(op_index(o));
  return s;
}

}  // namespace

namespace {

// The entries of a·b (with `commute`, of a·b − b·a) that can be diagonal,
// with the full computation's order and sums: products that cannot reach a
// diagonal term are skipped, every other product runs in the full
// computation's order, and the filter runs once all sums are complete.
OpMap diagonal_products(const OpMap& a, const OpMap& b, bool commute, const std::vector<int>& occupied_sorted,
                        double tol) {
  OpMap sa, sb;
  const OpMap& ca = canonical_view(a, sa);
  const OpMap& cb = canonical_view(b, sb);
  std::vector<uint64_t> siga(ca.size()), sigb(cb.size());
  for (size_t i = 0; i < ca.size(); ++i) siga[i] = charge_signature(ca.entries()[i].term);
  for (size_t j = 0; j < cb.size(); ++j) sigb[j] = charge_signature(cb.entries()[j].term);
  ProductScratch sc;
  OpMap out;
  for (size_t i = 0; i < ca.size(); ++i)
    for (size_t j = 0; j < cb.size(); ++j)
      if (siga[i] + sigb[j] == 0)
        product_canonical(ca.entries()[i].term, cb.entries()[j].term, ca.entries()[i].coeff * cb.entries()[j].coeff,
                          out, sc);
  if (commute)
    for (size_t j = 0; j < cb.size(); ++j)
      for (size_t i = 0; i < ca.size(); ++i)
        if (siga[i] + sigb[j] == 0)
          product_canonical(cb.entries()[j].term, ca.entries()[i].term,
                            -(cb.entries()[j].coeff * ca.entries()[i].coeff), out, sc);
  out.prune(tol);
  out.filter([&](const OpMap::Entry& e) { return diagonal_on(e.term, occupied_sorted); });
  return out;
}

}  // namespace

OpMap commutator_diagonal(const OpMap& a, const OpMap& b, const std::vector<int>& occupied_sorted, double tol) {
  return diagonal_products(a, b, true, occupied_sorted, tol);
}

OpMap multiply_diagonal(const OpMap& a, const OpMap& b, const std::vector<int>& occupied_sorted, double tol) {
  return diagonal_products(a, b, false, occupied_sorted, tol);
}

std::vector<cplx> hf_commutator_values(const OpMap& h, const std::vector<OpMap>& generators,
                                       const std::vector<int>& occupied_sorted) {
  OpMap sh;
  const OpMap& ch = canonical_view(h, sh);
  // The signatures a term of h must have to pair with a generator term into
  // a diagonal one, and the terms of h that carry each, in h's order.
  std::vector<OpMap> canonical;
  canonical.reserve(generators.size());
  std::unordered_map<uint64_t, size_t> wanted;  // signature -> bucket
  for (const OpMap& g : generators) {
    OpMap sg;
    canonical.push_back(canonical_view(g, sg));
    for (const auto& e : canonical.back()) wanted.emplace(uint64_t(0) - charge_signature(e.term), wanted.size());
  }
  const size_t ranges = std::max<size_t>(1, (ch.size() + kScanChunk - 1) / kScanChunk);
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(ranges);  // (bucket, term)
  parallel_ranges(ch.size(), kScanChunk, [&](size_t begin, size_t end) {
    auto& out = found[begin / kScanChunk];
    for (size_t i = begin; i < end; ++i) {
      auto it = wanted.find(charge_signature(ch.entries()[i].term));
      if (it != wanted.end()) out.push_back({uint32_t(it->second), uint32_t(i)});
    }
  });
  std::vector<std::vector<uint32_t>> buckets(wanted.size());
  for (const auto& part : found)
    for (const auto& [b, i] : part) buckets[b].push_back(i);

  std::vector<cplx> values(generators.size());
  parallel_for(generators.size(), [&](size_t k) {
    // the terms of h that pair with some term of this generator, in h's order
    std::vector<uint32_t> rows;
    for (const auto& e : canonical[k]) {
      const auto& b = buckets[wanted.at(uint64_t(0) - charge_signature(e.term))];
      std::vector<uint32_t> merged;
      std::merge(rows.begin(), rows.end(), b.begin(), b.end(), std::back_inserter(merged));
      merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
      rows.swap(merged);
    }
    OpMap part(rows.size());
    for (uint32_t i : rows) {
      const auto& e = ch.entries()[i];
      part.push_unique(e.term, e.coeff);
    }
    part.mark_canonical();
    // the products that commutator_diagonal(h, g) forms are exactly those of
    // these terms, in the same order: the others fail its signature test
    values[k] = hf_diagonal_sum(commutator_diagonal(part, canonical[k], occupied_sorted), occupied_sorted, 1e-8);
  });
  return values;
}

// ---- transforms ----------------------------------------------------------------

namespace {

// The transform loops' operations on the core's operators: commutators with
// the generator's canonical view, sums that mark what they change (so that
// the binding can hand back h's own objects for the rest).
// Sums into an operator run in parallel from this many terms on.
constexpr size_t kParallelSum = 1 << 16;

class NativeOps {
 public:
  NativeOps(const OpMap& generator, std::optional<long long> max_body, const std::vector<double>* weights = nullptr,
            size_t max_terms = kNoTermLimit)
      : g_(canonical_view(generator, storage_)), max_body_(max_body), weights_(weights), max_terms_(max_terms) {}

  // Entries copied from h keep `origin`, their position in h.
  OpMap copy(const OpMap& h) {
    held_ = h.size();
    std::vector<OpMap::Entry> entries(h.size());
    parallel_ranges(h.size(), kScanChunk, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const auto& e = h.entries()[i];
        entries[i] = OpMap::Entry{e.term, e.coeff, e.hash, int32_t(i), false};
      }
    });
    // the same keys at the same positions: h's index serves the copy as it is
    OpMap out;
    out.assign_like(std::move(entries), h);
    return out;
  }
  // Entries of h that `keep` accepts, copied as copy() copies them.
  template <class Keep>
  OpMap copy_if(const OpMap& h, Keep keep) {
    std::vector<OpMap::Entry> entries;
    for (size_t i = 0; i < h.size(); ++i) {
      const auto& e = h.entries()[i];
      if (keep(e)) entries.push_back(OpMap::Entry{e.term, e.coeff, e.hash, int32_t(i), false});
    }
    held_ = entries.size();
    OpMap out;
    out.assign_entries(std::move(entries));
    return out;
  }
  // the sum keeps its terms while a commutator of it, or of the last one, is formed
  OpMap ad(const OpMap& x) { return bounded(x, held_ + x.size()); }
  OpMap ad_of_copy(const OpMap& x) { return bounded(x, held_); }
  // ad(x) within a screen: the terms with at most `bound` hidden operators
  OpMap ad_within(const OpMap& x, const ProjectionWindow& window, uint32_t bound) {
    return bounded(x, held_ + x.size(), &window, bound);
  }
  const OpMap& generator() const { return g_; }
  // The hidden operators one commutator can take away, for the estimates of
  // a screened transform (see foresee).
  void set_reach(uint32_t reach) { reach_ = reach; }
  bool capped() const { return max_body_.has_value(); }
  OpMap cap(OpMap x) const { return max_body_ ? truncate_body(std::move(x), *max_body_) : x; }
  static bool empty(const OpMap& x) { return x.empty(); }
  double inverse_factorial(long long n) const { return (*weights_)[size_t(n - 1)]; }
  static double weight(double w) { return w; }
  static double zero_norm() { return 0.0; }
  static bool below(double s, double bound) { return s < bound; }
  static double norm_value(double s) { return s; }
  void add_scaled(OpMap& into, const OpMap& x, double w) {
    add_scaled_entries(into, x, w, nullptr);
    held_ = into.size();
  }
  double add_scaled_norm(OpMap& into, const OpMap& x, double w, double s) {
    std::vector<double> norms;
    add_scaled_entries(into, x, w, &norms);
    for (double v : norms) s += v;
    held_ = into.size();
    return s;
  }
  static OpMap prune(OpMap x, double tol) {
    x.prune(tol);
    return x;
  }
 private:
  OpMap bounded(const OpMap& x, size_t held, const ProjectionWindow* window = nullptr, uint32_t bound = 0) {
    ++order_;
    if (held > max_terms_) throw TermLimit(held, order_);
    size_t expected = 0;
    if (max_terms_ != kNoTermLimit) expected = foresee(x, held, window != nullptr);
    operand_sizes_.push_back(x.size());
    try {
      return window ? commutator_within(x, g_, *window, bound, kKernelTol, max_terms_ - held)
                    : commutator(x, g_, kKernelTol, max_terms_ - held);
    } catch (const TermLimit& e) {
      throw TermLimit(held + e.reached, order_, expected);
    }
  }
  // Estimates the terms of the commutator of x and of the later ones, each
  // the one before times the growth of the last commutator formed (its size
  // over its operand's), as far as no cap or screen can cut them, which the
  // growth would not foresee. The growth of the series falls off with the
  // order (slowly while the terms spread over new spin-orbitals, fast once
  // they fill the few there are), so each estimate errs high, by up to about
  // 2 a commutator in the transforms measured: the transform stops (TermLimit,
  // early) when the estimate j commutators ahead exceeds 2^j times what the
  // budget has left, and closer cases run until they meet the budget itself.
  // Returns the estimate of the commutator of x, the held terms included (0
  // without one).
  size_t foresee(const OpMap& x, size_t held, bool screened) const {
    if (operand_sizes_.empty() || operand_sizes_.back() == 0) return 0;
    const double growth = double(x.size()) / double(operand_sizes_.back());
    const size_t last = weights_ ? std::max(weights_->size(), order_) : order_;
    const double left = double(max_terms_ - held);
    // the operators a commutator adds to a term at most: the generator's,
    // less the pair it must contract when its terms have even length (the
    // products without a contraction then cancel)
    const size_t g_width = longest_term(g_);
    const size_t widening = g_width >= 2 && all_even(g_) ? g_width - 2 : g_width;
    size_t widest = longest_term(x), expected = 0;
    double estimate = double(x.size()), margin = 1.0;
    for (size_t order = order_; order <= last; ++order) {
      widest += widening;
      if (max_body_ && 2 * *max_body_ < (long long)widest) break;
      if (screened && uint64_t(reach_) * (last - order) < widest) break;
      estimate *= growth;
      margin *= 2.0;
      const size_t terms = held + size_t(std::min(estimate, 1e18));
      if (order == order_) expected = terms;
      if (estimate > margin * left) throw TermLimit(terms, order, expected, true);
    }
    return expected;
  }
  static void add_into(OpMap& target, const OpMap::Entry& e, cplx v) {
    bool ins;
    size_t p = target.locate(e.term, e.hash, ins);
    auto& d = target.entries()[p];
    d.coeff += v;
    d.touched = true;
  }

  // into[t] += w·x[t] for every term of x, in x's order, and (with `norms`)
  // |w·x[t]| by position in x. Every key of x is distinct, so each entry of
  // `into` takes at most one addition: on a large x the look-ups and the
  // additions to existing entries run in parallel, and the new keys are
  // appended afterwards in x's order, which is what the additions one by one
  // give.
  static void add_scaled_entries(OpMap& into, const OpMap& x, double w, std::vector<double>* norms) {
    // canonical terms added to a canonical sum keep it canonical, which
    // spares the next sub-step's commutator its scan of the sum
    struct KeepCanonical {
      OpMap& op;
      bool keep;
      ~KeepCanonical() {
        if (keep) op.mark_canonical();
      }
    } keep{into, into.known_canonical() && x.known_canonical()};
    if (norms) norms->resize(x.size());
    if (x.size() < kParallelSum || parallel_threads() <= 1) {
      for (size_t k = 0; k < x.size(); ++k) {
        const auto& e = x.entries()[k];
        const cplx v = w * e.coeff;
        add_into(into, e, v);
        if (norms) (*norms)[k] = std::abs(v);
      }
      return;
    }
    std::vector<long> pos(x.size());
    parallel_ranges(x.size(), kScanChunk, [&](size_t begin, size_t end) {
      for (size_t k = begin; k < end; ++k) {
        const auto& e = x.entries()[k];
        const cplx v = w * e.coeff;
        if (norms) (*norms)[k] = std::abs(v);
        pos[k] = into.find(e.term, e.hash);
        if (pos[k] >= 0) {
          auto& d = into.entries()[size_t(pos[k])];
          d.coeff += v;
          d.touched = true;
        }
      }
    });
    // the new keys, in x's order: 0 + w·x[t] each, as an addition makes them
    const size_t ranges = (x.size() + kScanChunk - 1) / kScanChunk;
    std::vector<size_t> offset(ranges + 1, 0);
    for (size_t r = 0; r < ranges; ++r) {
      size_t n = 0;
      for (size_t k = r * kScanChunk, end = std::min(x.size(), k + kScanChunk); k < end; ++k) n += pos[k] < 0;
      offset[r + 1] = offset[r] + n;
    }
    std::vector<OpMap::Entry> fresh(offset[ranges]);
    parallel_ranges(x.size(), kScanChunk, [&](size_t begin, size_t end) {
      size_t at = offset[begin / kScanChunk];
      for (size_t k = begin; k < end; ++k)
        if (pos[k] < 0) {
          const auto& e = x.entries()[k];
          cplx c(0.0, 0.0);
          c += w * e.coeff;
          fresh[at++] = OpMap::Entry{e.term, c, e.hash, -1, true};
        }
    });
    into.append_absent(std::move(fresh));
  }

  OpMap storage_;
  const OpMap& g_;
  std::optional<long long> max_body_;
  const std::vector<double>* weights_;
  size_t max_terms_;
  size_t held_ = 0;    // terms of the running sum
  size_t order_ = 0;   // commutators formed
  std::vector<size_t> operand_sizes_;  // the terms of each commutator's operand, in order
  uint32_t reach_ = 0;
};

}  // namespace

namespace {

// A transform's result holds h's terms and commutator terms, which are
// canonical: it is canonical when h is, and saying so spares the next
// product its scan.
OpMap marked(OpMap out, const OpMap& h) {
  if (all_canonical(h)) out.mark_canonical();
  return out;
}

}  // namespace

OpMap similarity_transform(const OpMap& h, const OpMap& generator, const std::vector<double>& weights,
                           std::optional<long long> max_body, size_t max_terms) {
  NativeOps ops(generator, max_body, &weights, max_terms);
  return marked(similarity_transform_loop(ops, h, (long long)weights.size()), h);
}

OpMap similarity_transform_visible(const OpMap& h, const OpMap& generator, const std::vector<double>& weights,
                                   std::optional<long long> max_body, const ProjectionWindow& window,
                                   size_t max_terms, std::vector<size_t>* sizes) {
  NativeOps ops(generator, max_body, &weights, max_terms);
  uint32_t reach = 0;  // hidden operators one commutator can take away
  for (const auto& e : ops.generator()) reach = std::max(reach, window.external_ops(e.term));
  ops.set_reach(reach);
  const uint32_t n = uint32_t(weights.size());
  auto within = [&](uint64_t bound) {
    return [&window, bound](const OpMap::Entry& e) { return window.hidden(e.term) <= bound; };
  };
  // the canonical entries of x that `keep` accepts, in order
  auto kept = [](const OpMap& x, auto keep) {
    std::vector<OpMap::Entry> entries;
    for (const auto& e : x)
      if (keep(e)) entries.push_back(e);
    OpMap out;
    out.assign_entries(std::move(entries));
    out.mark_canonical();
    return out;
  };
  // the sum starts from what the projection reads of h; the first
  // commutator is of h's canonical form, as far as n commutators can clear it
  OpMap hbar = ops.copy_if(h, [&](const OpMap::Entry& e) { return !is_canonical(e.term) || within(0)(e); });
  OpMap cur;
  {
    OpMap storage;
    cur = kept(canonical_view(h, storage), within(uint64_t(reach) * n));
  }
  for (uint32_t k = 1; k <= n; ++k) {
    const uint64_t bound = uint64_t(reach) * (n - k);
    cur = ops.cap(ops.ad_within(cur, window, uint32_t(std::min<uint64_t>(bound, UINT32_MAX))));
    if (sizes) sizes->push_back(cur.size());
    if (k == n)
      ops.add_scaled(hbar, cur, ops.inverse_factorial(k));
    else
      ops.add_scaled(hbar, kept(cur, within(0)), ops.inverse_factorial(k));
  }
  return marked(ops.cap(ops.prune(std::move(hbar), 1e-12)), h);
}

OpMap rotate_substepped(const OpMap& h, const OpMap& generator, double theta, std::optional<long long> max_body,
                        long long substeps) {
  NativeOps ops(generator, max_body);
  return marked(rotate_substepped_loop(ops, h, theta / double(substeps), substeps), h);
}

OpMap rotate_closed_form(const OpMap& h, const OpMap& generator, double theta) {
  NativeOps ops(generator, std::nullopt);
  return marked(rotate_closed_form_loop(ops, h, theta), h);
}

namespace {

struct NativeCubicOps {
  static OpMap mul(const OpMap& a, const OpMap& b) { return multiply(a, b); }
  template <class Pred>
  static bool all_keys(const OpMap& op, Pred pred) {
    for (const auto& e : op)
      if (!pred(e)) return false;
    return true;
  }
  static bool contains(const OpMap& op, const OpMap::Entry& key) { return op.find(key.term, key.hash) >= 0; }
  static bool deviates(const OpMap& a3, const OpMap& a, const OpMap::Entry& key, double tol) {
    return std::abs(a3.get(key.term) + a.get(key.term)) > tol;
  }
};

}  // namespace

bool is_cubic_involution(const OpMap& a, double tol) {
  NativeCubicOps ops;
  return cubic_involution_test(ops, a, tol);
}

}  // namespace karvel::core
