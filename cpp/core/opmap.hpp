// An operator: an insertion-ordered hash map from Term to complex coefficient
// with the semantics of a Python dict: updating a key keeps its position, new
// keys append, iteration is insertion order.
//
// Layout: a dense vector of entries (term, coefficient, hash) in insertion
// order, found through an OrderedIndex (core/ordered_index.hpp).
#pragma once

#include <complex>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/ordered_index.hpp"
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
    index_.reserve(n, entries_.size(), hash_of());
  }

  // Whether every term is known to stand in canonical normal order (set by
  // the algebra on its results; any insertion through locate() clears it).
  bool known_canonical() const { return canonical_; }
  void mark_canonical(bool yes = true) { canonical_ = yes; }

  void clear() {
    entries_.clear();
    index_.clear();
  }

  // Position of the entry for `t`, inserting (t, 0) at the end when absent.
  // `inserted` tells which happened.
  size_t locate(const Term& t, uint64_t h, bool& inserted) {
    size_t slot;
    const long pos = index_.probe(h, same_as(t), entries_.size(), hash_of(), slot);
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
    bool ins;
    entries_[locate_ops(ops, n, Term::hash_ops(ops, n), ins)].coeff += v;
  }
  // locate() for a term given as a buffer with its hash.
  size_t locate_ops(const LadderOp* ops, uint32_t n, uint64_t h, bool& inserted) {
    size_t slot;
    const long pos = index_.probe(
        h, [&](size_t p) { return entries_[p].term.equals(ops, n); }, entries_.size(), hash_of(), slot);
    inserted = pos < 0;
    return inserted ? append(slot, Term(ops, n), h) : size_t(pos);
  }

  // Position of `t`, or -1.
  long find(const Term& t) const { return find(t, t.hash()); }
  long find(const Term& t, uint64_t h) const { return index_.find(h, same_as(t)); }
  cplx get(const Term& t, cplx fallback = 0.0) const {
    long p = find(t);
    return p < 0 ? fallback : entries_[p].coeff;
  }

  // Keeps, in order, the entries with |c| > tol (Python's pruning rule).
  void prune(double tol) {
    filter([tol](const Entry& e) { return std::abs(e.coeff) > tol; });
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
      index_.reindex(entries_.size(), hash_of());
    }
  }

  // Takes `entries` (distinct terms, each with its hash) as the whole map, in
  // their order.
  void assign_entries(std::vector<Entry>&& entries) {
    entries_ = std::move(entries);
    index_.reindex(entries_.size(), hash_of());
    canonical_ = false;
  }

  // Takes `entries`, the keys of `like` at their positions there, as the
  // whole map, with a copy of like's index instead of a new one.
  void assign_like(std::vector<Entry>&& entries, const OpMap& like) {
    entries_ = std::move(entries);
    index_ = like.index_;
    canonical_ = like.canonical_;
  }

  // Appends entries whose terms (distinct, each with its hash) are known to be
  // absent, in their order.
  void append_absent(std::vector<Entry>&& more) {
    const size_t first = entries_.size();
    if (first == 0) return assign_entries(std::move(more));
    entries_.insert(entries_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    index_.add_range(first, entries_.size(), hash_of());
    canonical_ = false;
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
  struct HashOf {
    const OpMap* m;
    uint64_t operator()(size_t i) const { return m->entries_[i].hash; }
  };
  struct SameAs {
    const OpMap* m;
    const Term& t;
    bool operator()(size_t p) const { return m->entries_[p].term == t; }
  };
  HashOf hash_of() const { return HashOf{this}; }
  SameAs same_as(const Term& t) const { return SameAs{this, t}; }
  // Appends (t, 0) at the free slot `slot`; any insertion may break the
  // canonical order.
  size_t append(size_t slot, Term&& t, uint64_t h) {
    index_.insert(slot, entries_.size(), h);
    entries_.push_back(Entry{std::move(t), cplx(0.0, 0.0), h, -1, false});
    canonical_ = false;
    return entries_.size() - 1;
  }

  std::vector<Entry> entries_;
  OrderedIndex index_;
  bool canonical_ = false;
};

}  // namespace karvel::core
