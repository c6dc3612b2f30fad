// Fermionic terms: short strings of ladder operators.
//
//   ladder operator   packed as uint16_t  (index << 1) | action
//   index             spin-orbital, 0 .. kMaxIndex (32767)
//   action            1 creation a†, 0 annihilation a
//   term              the operators read left to right as a product;
//                     up to kInline (16) operators stored inline, longer ones
//                     on the heap; the empty term is the constant (identity)
//
// Canonical normal order (OpenFermion's `normal_ordered`): creation operators
// left of annihilation operators, each group by descending index.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/hash.hpp"

namespace karvel::core {

using LadderOp = uint16_t;

inline constexpr int kMaxIndex = 32767;

// Throws std::invalid_argument for a spin-orbital index a term cannot hold.
inline void check_index(long long i) {
  if (i < 0 || i > kMaxIndex)
    throw std::invalid_argument("spin-orbital index " + std::to_string(i) + " outside 0.." +
                                std::to_string(kMaxIndex));
}

constexpr LadderOp make_op(int index, int action) {
  return static_cast<LadderOp>((index << 1) | (action & 1));
}
constexpr int op_index(LadderOp o) { return o >> 1; }
constexpr bool op_creates(LadderOp o) { return (o & 1) != 0; }

class Term {
 public:
  // Every term of a rotated Hamiltonian up to eight-body stays inline, so
  // that building, copying and dropping one never allocates.
  static constexpr uint32_t kInline = 16;

  Term() : n_(0), n_create_(0) { clear_words(); }
  Term(const LadderOp* ops, uint32_t n) : n_(n), n_create_(0) {
    for (uint32_t i = 0; i < n; ++i) n_create_ += op_creates(ops[i]);
    if (n_ <= kInline) {
      // unused inline slots stay zero, so that equality compares whole words
      clear_words();
      if (n_) std::memcpy(inl_, ops, n_ * sizeof(LadderOp));
    } else {
      heap_ = new LadderOp[n_];
      std::memcpy(heap_, ops, n_ * sizeof(LadderOp));
    }
  }
  Term(const Term& o) : n_(o.n_), n_create_(o.n_create_) {
    if (n_ <= kInline) {
      copy_words(o);
    } else {
      heap_ = new LadderOp[n_];
      std::memcpy(heap_, o.heap_, n_ * sizeof(LadderOp));
    }
  }
  Term(Term&& o) noexcept : n_(o.n_), n_create_(o.n_create_) {
    if (n_ <= kInline) {
      copy_words(o);
    } else {
      heap_ = o.heap_;
      o.n_ = o.n_create_ = 0;
      o.clear_words();
    }
  }
  Term& operator=(const Term& o) {
    if (this != &o) {
      Term tmp(o);
      *this = std::move(tmp);
    }
    return *this;
  }
  Term& operator=(Term&& o) noexcept {
    if (this != &o) {
      release();
      n_ = o.n_;
      n_create_ = o.n_create_;
      if (n_ <= kInline) {
        copy_words(o);
      } else {
        heap_ = o.heap_;
        o.n_ = o.n_create_ = 0;
        o.clear_words();
      }
    }
    return *this;
  }
  ~Term() { release(); }

  void swap(Term& o) noexcept {
    Term tmp(std::move(o));
    o = std::move(*this);
    *this = std::move(tmp);
  }

  uint32_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const LadderOp* data() const { return n_ <= kInline ? inl_ : heap_; }
  LadderOp operator[](uint32_t i) const { return data()[i]; }
  const LadderOp* begin() const { return data(); }
  const LadderOp* end() const { return data() + n_; }

  bool operator==(const Term& o) const {
    if (n_ != o.n_) return false;
    if (n_ <= kInline) {
      // the words that hold operators; the rest are zero on both sides
      for (uint32_t w = 0; w * 4 < n_; ++w)
        if (words_[w] != o.words_[w]) return false;
      return true;
    }
    return std::memcmp(heap_, o.heap_, n_ * sizeof(LadderOp)) == 0;
  }
  // Equality with a buffer of n operators.
  bool equals(const LadderOp* ops, uint32_t n) const {
    if (n_ != n) return false;
    return std::memcmp(data(), ops, n * sizeof(LadderOp)) == 0;
  }
  bool operator!=(const Term& o) const { return !(*this == o); }

  uint64_t hash() const { return hash_ops(data(), n_); }

  static uint64_t hash_ops(const LadderOp* p, uint32_t n) {
    // Four operators per 64-bit word, mixed with a multiply-xorshift.
    uint64_t h = 0x9e3779b97f4a7c15ULL ^ (uint64_t(n) * 0xff51afd7ed558ccdULL);
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
      uint64_t w = uint64_t(p[i]) | uint64_t(p[i + 1]) << 16 | uint64_t(p[i + 2]) << 32 | uint64_t(p[i + 3]) << 48;
      h = mix64(h ^ w);
    }
    if (i < n) {
      uint64_t w = 0;
      for (uint32_t s = 0; i < n; ++i, s += 16) w |= uint64_t(p[i]) << s;
      h = mix64(h ^ w);
    }
    return h;
  }

  // Number of creation operators, counted once when the term is built (the
  // products read it for every pair of terms).
  uint32_t n_create() const { return n_create_; }

 private:
  static constexpr uint32_t kWords = kInline / 4;
  void clear_words() {
    for (uint32_t w = 0; w < kWords; ++w) words_[w] = 0;
  }
  void copy_words(const Term& o) {
    for (uint32_t w = 0; w < kWords; ++w) words_[w] = o.words_[w];
  }
  void release() {
    if (n_ > kInline) delete[] heap_;
    n_ = n_create_ = 0;
    clear_words();
  }

  uint32_t n_;
  uint32_t n_create_;
  union {
    LadderOp inl_[kInline];
    uint64_t words_[kWords];
    LadderOp* heap_;
  };
};

// The adjoint of a ladder string: its operators in reverse order, every
// action flipped.
inline Term adjoint(const Term& t) {
  LadderOp small[Term::kInline];
  LadderOp* ops = t.size() <= Term::kInline ? small : new LadderOp[t.size()];
  for (uint32_t i = 0; i < t.size(); ++i) {
    const LadderOp o = t[t.size() - 1 - i];
    ops[i] = make_op(op_index(o), op_creates(o) ? 0 : 1);
  }
  Term out(ops, t.size());
  if (ops != small) delete[] ops;
  return out;
}

}  // namespace karvel::core
