// An operator: an insertion-ordered hash map from Term to complex coefficient
// with the semantics of a Python dict: updating a key keeps its position, new
// keys append, iteration is insertion order.
//
// Layout: a dense vector of entries (term, coefficient, hash) in insertion
// order, and an open-addressing index (linear probing, power-of-two capacity,
// load factor <= 1/2) of positions into that vector.
#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "core/term.hpp"

namespace karvel::core {

using cplx = std::complex<double>;

class OpMap {
 public:
  struct Entry {
    Term term;
    cplx coeff;
    uint64_t hash;
    // Bookkeeping for the transforms that must hand back the caller's own
    // key and coefficient objects: position of the entry in the operator it
    // was copied from (-1 when new), and whether a sum has changed it since.
    int32_t origin = -1;
    bool touched = false;
  };

  OpMap() = default;
  explicit OpMap(size_t expected) { reserve(expected); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<Entry>& entries() { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  void reserve(size_t n) {
    entries_.reserve(n);
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap > index_.size()) rehash(cap);
  }

  // Whether every term is known to stand in canonical normal order (set by
  // the algebra on its results; any insertion through locate() clears it).
  bool known_canonical() const { return canonical_; }
  void mark_canonical(bool yes = true) { canonical_ = yes; }

  void clear() {
    entries_.clear();
    std::fill(index_.begin(), index_.end(), -1);
  }

  // Position of the entry for `t`, inserting (t, 0) at the end when absent.
  // `inserted` tells which happened.
  size_t locate(const Term& t, uint64_t h, bool& inserted) {
    size_t slot;
    const long pos = probe(h, [&](const Term& k) { return k == t; }, slot);
    inserted = pos < 0;
    return inserted ? append(slot, Term(t), h) : size_t(pos);
  }
  size_t locate(const Term& t, bool& inserted) { return locate(t, t.hash(), inserted); }

  // Python's out[t] = out.get(t, 0.0) + v.
  void add(const Term& t, cplx v) {
    bool ins;
    size_t p = locate(t, ins);
    entries_[p].coeff += v;
  }
  void add(const Term& t, uint64_t h, cplx v) {
    bool ins;
    size_t p = locate(t, h, ins);
    entries_[p].coeff += v;
  }
  // Appends or overwrites (out[t] = v).
  void set(const Term& t, cplx v) {
    bool ins;
    size_t p = locate(t, ins);
    entries_[p].coeff = v;
  }

  // out[ops] += v for a term given as a buffer: the Term is built only when
  // the key is new.
  void add_ops(const LadderOp* ops, uint32_t n, cplx v) {
    const uint64_t h = Term::hash_ops(ops, n);
    size_t slot;
    const long pos = probe(h, [&](const Term& k) { return k.equals(ops, n); }, slot);
    const size_t p = pos < 0 ? append(slot, Term(ops, n), h) : size_t(pos);
    entries_[p].coeff += v;
  }

  // Position of `t`, or -1.
  long find(const Term& t) const { return find(t, t.hash()); }
  long find(const Term& t, uint64_t h) const {
    if (index_.empty()) return -1;
    size_t slot;
    return lookup(h, [&](const Term& k) { return k == t; }, slot);
  }
  cplx get(const Term& t, cplx fallback = 0.0) const {
    long p = find(t);
    return p < 0 ? fallback : entries_[p].coeff;
  }

  // Keeps, in order, the entries with |c| > tol (Python's pruning rule).
  void prune(double tol) {
    size_t w = 0;
    for (size_t r = 0; r < entries_.size(); ++r) {
      if (std::abs(entries_[r].coeff) > tol) {
        if (w != r) entries_[w] = std::move(entries_[r]);
        ++w;
      }
    }
    if (w != entries_.size()) {
      entries_.resize(w);
      reindex();
    }
  }

  // Keeps, in order, the entries for which keep(entry) is true.
  template <class Pred>
  void filter(Pred keep) {
    size_t w = 0;
    for (size_t r = 0; r < entries_.size(); ++r) {
      if (keep(entries_[r])) {
        if (w != r) entries_[w] = std::move(entries_[r]);
        ++w;
      }
    }
    if (w != entries_.size()) {
      entries_.resize(w);
      reindex();
    }
  }

  // Appends an entry known to be absent (used when building from a dict
  // whose keys are already unique).
  void push_unique(Term t, cplx c) {
    uint64_t h = t.hash();
    bool ins;
    size_t p = locate(t, h, ins);
    entries_[p].coeff = c;
  }

 private:
  // Position of the entry with hash h whose term satisfies `same`, or -1 with
  // `slot` the free slot where it belongs. The index must not be empty.
  template <class Same>
  long lookup(uint64_t h, Same same, size_t& slot) const {
    const size_t mask = index_.size() - 1;
    slot = h & mask;
    while (true) {
      const int32_t pos = index_[slot];
      if (pos < 0) return -1;
      const Entry& e = entries_[pos];
      if (e.hash == h && same(e.term)) return pos;
      slot = (slot + 1) & mask;
    }
  }
  // lookup() after making room for one more entry.
  template <class Same>
  long probe(uint64_t h, Same same, size_t& slot) {
    if (index_.empty() || 2 * (entries_.size() + 1) > index_.size()) rehash(index_.empty() ? 16 : 2 * index_.size());
    return lookup(h, same, slot);
  }
  // Appends (t, 0) at the free slot `slot`; any insertion may break the
  // canonical order.
  size_t append(size_t slot, Term&& t, uint64_t h) {
    index_[slot] = int32_t(entries_.size());
    entries_.push_back(Entry{std::move(t), cplx(0.0, 0.0), h, -1, false});
    canonical_ = false;
    return entries_.size() - 1;
  }

  void rehash(size_t cap) {
    index_.assign(cap, -1);
    size_t mask = cap - 1;
    for (size_t i = 0; i < entries_.size(); ++i) {
      size_t slot = entries_[i].hash & mask;
      while (index_[slot] >= 0) slot = (slot + 1) & mask;
      index_[slot] = int32_t(i);
    }
  }
  void reindex() {
    size_t cap = 16;
    while (cap < 2 * entries_.size()) cap <<= 1;
    rehash(cap);
  }

  std::vector<Entry> entries_;
  std::vector<int32_t> index_;
  bool canonical_ = false;
};

}  // namespace karvel::core
