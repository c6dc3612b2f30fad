// Majorana monomials, the expansion of ladder strings into them, the exact
// projection of the core and virtual spin-orbitals onto the reference, and
// the way back to canonical fermionic terms.
//
//   modes           spin-orbital p owns mode 2p  (γ₂ₚ   = aₚ + aₚ†)
//                   and mode 2p+1                (γ₂ₚ₊₁ = i(aₚ† − aₚ))
//   monomial        γ_S = γ_{s₁}γ_{s₂}…γ_{sₖ}, s₁ < s₂ < … < sₖ; mask 0 is 1
//   mask            bit k set when mode k is a factor; little-endian 64-bit
//                   limbs, all masks of one list padded to one width:
//                   1 limb (64-bit fast path), 2 limbs (128-bit), or more
//   product         γ_a·γ_b = (−1)^#{(x, y): x ∈ a, y ∈ b, x > y} · γ_(a xor b)
//   ladder → modes  aₚ† = ½(γ₂ₚ − iγ₂ₚ₊₁),  aₚ = ½(γ₂ₚ + iγ₂ₚ₊₁)
//   pair value      γ₂ₚγ₂ₚ₊₁ = i(1 − 2nₚ): −i for an occupied, +i for an
//                   empty spin-orbital of the reference determinant
//   cleanups        expansion: per term, pieces with |c| <= 1e-14 skipped,
//                   sums with |c| <= 1e-12 dropped; projection and
//                   back-conversion: sums with |c| <= 1e-12 dropped
//
// Results keep the insertion orders of the interpreter-level algorithms they
// replace (first creation of a key), and sums are taken in the same order, so
// the same inputs give the same floating-point values.
//
// Every function is pure: inputs by const reference, results by value. The
// core refuses (by exception, never by undefined behaviour) masks wider than
// kMaxModes that it would have to build, and expansions that would not fit
// in memory.
#pragma once

#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/opmap.hpp"
#include "core/ordered_index.hpp"

namespace karvel::core::maj {

using Limb = uint64_t;

inline constexpr double kPieceTol = 1e-14;
inline constexpr double kSumTol = 1e-12;
// Widest mask the core builds from indices or shifts (8 MiB per mask).
inline constexpr uint64_t kMaxModes = uint64_t(1) << 26;
// Largest number of monomials (or fermionic terms) one term may expand into.
inline constexpr uint64_t kMaxExpansion = uint64_t(1) << 26;

// An expansion or a mask that would not fit in memory.
struct TooLarge : std::length_error {
  using std::length_error::length_error;
};

// c · iᵏ, exact.
inline cplx times_i_power(cplx c, unsigned k) {
  switch (k & 3u) {
    case 0:
      return c;
    case 1:
      return {-c.imag(), c.real()};
    case 2:
      return {-c.real(), -c.imag()};
    default:
      return {c.imag(), -c.real()};
  }
}

inline size_t limbs_for_bits(uint64_t nbits) { return nbits <= 64 ? 1 : size_t((nbits + 63) / 64); }

// Entries (mask, coefficient) in order; masks may repeat.
class MajList {
 public:
  explicit MajList(size_t width = 1) : width_(width ? width : 1) {}

  size_t width() const { return width_; }
  size_t size() const { return coeffs_.size(); }
  bool empty() const { return coeffs_.empty(); }
  const Limb* mask(size_t i) const { return limbs_.data() + i * width_; }
  Limb* mask(size_t i) { return limbs_.data() + i * width_; }
  cplx coeff(size_t i) const { return coeffs_[i]; }
  cplx& coeff(size_t i) { return coeffs_[i]; }

  void reserve(size_t n) {
    limbs_.reserve(n * width_);
    coeffs_.reserve(n);
  }
  // Appends (m, c); m holds `n` limbs (n <= width, the rest is zero).
  void push_back(const Limb* m, size_t n, cplx c);
  void push_back(const Limb* m, cplx c) { push_back(m, width_, c); }
  void truncate(size_t n) {
    limbs_.resize(n * width_);
    coeffs_.resize(n);
  }

 private:
  friend class MajMap;
  size_t width_;
  std::vector<Limb> limbs_;
  std::vector<cplx> coeffs_;
};

// An insertion-ordered hash map from mask to coefficient with the semantics
// of a Python dict (updating keeps the position, new keys append): the masks
// in a MajList, found through an OrderedIndex (core/ordered_index.hpp).
class MajMap {
 public:
  explicit MajMap(size_t width = 1) : list_(width) {}

  const MajList& list() const { return list_; }
  size_t width() const { return list_.width(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const Limb* mask(size_t i) const { return list_.mask(i); }
  cplx coeff(size_t i) const { return list_.coeff(i); }

  // out[m] = out.get(m, 0.0) + v; m holds width() limbs.
  void add(const Limb* m, cplx v);
  // Position of m, or -1.
  long find(const Limb* m) const;
  // Keeps, in order, the entries with |c| > tol.
  void prune(double tol);

 private:
  uint64_t hash(const Limb* m) const;
  struct HashOf {
    const MajMap* m;
    uint64_t operator()(size_t i) const { return m->hashes_[i]; }
  };
  struct SameAs {
    const MajMap* m;
    const Limb* mask;
    bool operator()(size_t p) const { return std::memcmp(m->list_.mask(p), mask, m->width() * sizeof(Limb)) == 0; }
  };
  HashOf hash_of() const { return HashOf{this}; }
  SameAs same_as(const Limb* mask) const { return SameAs{this, mask}; }

  MajList list_;
  std::vector<uint64_t> hashes_;
  OrderedIndex index_;
};

// ---- monomials ------------------------------------------------------------

// Positions of the set bits, ascending.
std::vector<uint64_t> bits(const Limb* m, size_t w);
// Number of significant limbs (at least 1).
size_t significant_limbs(const Limb* m, size_t w);
// +1 or −1: γ_a·γ_b = sign · γ_(a xor b). Both masks hold w limbs.
int product_sign(const Limb* a, const Limb* b, size_t w);

// ---- fermionic input --------------------------------------------------------

// Ladder strings with unbounded spin-orbital indices (below kMaxModes / 2),
// in order: term t holds the operators start[t] .. start[t+1]-1.
struct LadderTerms {
  std::vector<uint32_t> index;
  std::vector<uint8_t> creates;
  std::vector<size_t> start{0};
  std::vector<cplx> coeff;

  size_t size() const { return coeff.size(); }
  void begin_term(cplx c) { coeff.push_back(c); start.push_back(start.back()); }
  void push_op(uint32_t p, bool create) {
    index.push_back(p);
    creates.push_back(create ? 1 : 0);
    ++start.back();
  }
};

LadderTerms ladder_terms(const OpMap& op);

// The terms of `op`, in order, whose external (core and virtual) spin-orbitals
// each carry an even number of its operators: a term with an odd count on an
// external spin-orbital expands wholly into monomials with a lone mode there,
// which `downfold` drops, so the projection of the kept terms is the
// projection of `op`, monomial for monomial. `widest` receives the most
// distinct spin-orbitals that any term of `op` acts on.
LadderTerms projectable_terms(const LadderTerms& op, long long n_core, long long n_act, size_t& widest);

// ---- the three passes ---------------------------------------------------------

// The Majorana operator of the ladder strings: every operator multiplies the
// term's partial product from the right (products by the even mode before
// those by the odd mode), pieces with |c| <= 1e-14 skipped, the sum cleaned at
// 1e-12. Keys in order of first entry.
MajMap expand(const LadderTerms& op);

// The external (core and virtual) spin-orbitals that stand as complete pairs
// in some monomial of `maj`, ascending: the ones whose occupation matters.
std::vector<uint64_t> external_pairs(const MajList& maj, long long n_core, long long n_act);

// Projection onto the reference: a monomial with a lone external mode is
// dropped; each complete external pair multiplies the coefficient by −i when
// its spin-orbital is occupied and by +i otherwise; the active modes are
// renumbered from 0. `occupied_modes` has both bits of every occupied external
// spin-orbital set (any number of limbs). Cleaned at 1e-12; keys in order of
// first contribution.
MajMap downfold(const MajList& maj, long long n_core, long long n_act, const std::vector<Limb>& occupied_modes);

// The real columns of an operator, the backends' form of its Majorana
// expansion: every non-identity monomial mapped to Re c + Im c, a value of
// magnitude at most kColumnTol left out; keys in the expansion's order.
inline constexpr double kColumnTol = 1e-10;
MajMap real_columns(const OpMap& op);

// The number-conserving part of the operator in canonical normal order,
// cleaned at 1e-12. Modes must lie below 2·(kMaxIndex + 1).
OpMap to_fermion(const MajList& active);

}  // namespace karvel::core::maj
