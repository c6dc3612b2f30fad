/*
 * Builds symmetry shifts, turns them into the data of a linear program and subtracts the weighted
 * shifts from an operator. dressed_shifts and hterms_shifts generate candidates; finish brings
 * them to normal order, filters them and pairs each survivor with its Majorana columns. program
 * numbers the monomials in those columns as rows and reads the target's coefficients on them.
 * apply_shifts then takes one coefficient per shift, in the order finish left them.
 */
#include "core/bliss_shifts.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "core/fermion.hpp"

namespace karvel::core::bliss {

namespace {

// Shared by the comparison of repeats, the test for a non-Hermitian pair and the pruning in
// apply_shifts.
constexpr double kTol = 1e-12;

Term one_body(int p, int q) {
  const LadderOp ops[2] = {make_op(p, 1), make_op(q, 0)};
  return Term(ops, 2);
}

// E^σ_pq + E^σ_qp over the given spins (0 alpha, 1 beta).
OpMap hop_pair(long long p, long long q, std::initializer_list<int> spins) {
  // With p = q both additions hit the same term, so the result is twice the number operator of
  // each spin.
  OpMap x;
  for (int s : spins) {
    x.add(one_body(int(2 * p + s), int(2 * q + s)), 1.0);
    x.add(one_body(int(2 * q + s), int(2 * p + s)), 1.0);
  }
  return x;
}

bool number_conserving(const Term& t) { return 2 * t.n_create() == t.size(); }

long long distinct_indices(const Term& t) {
  std::vector<int> idx;
  for (LadderOp o : t) idx.push_back(op_index(o));
  std::sort(idx.begin(), idx.end());
  return (long long)(std::unique(idx.begin(), idx.end()) - idx.begin());
}

// Order-independent hash of an operator's term set.
uint64_t term_set_hash(const OpMap& op) {
  uint64_t h = mix64(op.size());
  for (const auto& e : op) h += mix64(e.hash);
  return h;
}

// With equal sizes, finding each term of a in b proves the term sets equal. The tolerance is
// absolute up to magnitude 1 and relative above it, so a coefficient of 100 may differ by 1e-10. A
// multiple such as 2S does not count as a repeat of S.
bool same_operator(const OpMap& a, const OpMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& e : a) {
    const long p = b.find(e.term, e.hash);
    if (p < 0) return false;
    const cplx c = b.entries()[size_t(p)].coeff;
    if (std::abs(c - e.coeff) > kTol * std::max(1.0, std::abs(e.coeff))) return false;
  }
  return true;
}

// Powers (N̂ − Nₑ)^1 … (N̂ − Nₑ)^n, built on demand.
class Powers {
 public:
  Powers(long long n_orb, long long n_elec) : base_(number_shift(n_orb, n_elec)) {}
  // m starts at 1. The reference points into pow_, so a later request for a higher power may
  // invalidate it; use it at once or copy it.
  const OpMap& operator[](long long m) {
    while ((long long)pow_.size() < m) pow_.push_back(pow_.empty() ? base_ : multiply(pow_.back(), base_));
    return pow_[size_t(m - 1)];
  }

 private:
  OpMap base_;
  std::vector<OpMap> pow_;
};

}  // namespace

OpMap number_shift(long long n_orb, long long n_elec) {
  OpMap n;
  for (long long p = 0; p < 2 * n_orb; ++p) n.add(one_body(int(p), int(p)), 1.0);
  if (n_elec != 0) n.add(Term(), cplx(-double(n_elec), 0.0));
  return n;
}

OpMap sz_operator(long long n_orb) {
  OpMap sz;
  for (long long p = 0; p < n_orb; ++p) {
    sz.add(one_body(int(2 * p), int(2 * p)), 0.5);
    sz.add(one_body(int(2 * p + 1), int(2 * p + 1)), -0.5);
  }
  return sz;
}

long long body_rank(const OpMap& op) {
  long long r = 0;
  // Odd lengths round up: a term of 3 operators has rank 2.
  for (const auto& e : op) r = std::max<long long>(r, (e.term.size() + 1) / 2);
  return r;
}

long long max_index(const OpMap& op) {
  long long top = -1;
  for (const auto& e : op)
    for (LadderOp o : e.term) top = std::max<long long>(top, op_index(o));
  return top;
}

// Normal ordering comes first so that terms which cancel cannot fail the test. For a†_0 a_1 both
// factors add 1, giving delta = 2 and false; a†_0 a_2 gives 1 - 1 = 0.
bool commutes_with_sz(const OpMap& op) {
  for (const auto& e : normal_order(op)) {
    int delta = 0;  // twice ΔSz
    for (LadderOp o : e.term) {
      const int spin = (op_index(o) % 2 == 0) ? 1 : -1;
      delta += op_creates(o) ? spin : -spin;
    }
    if (delta != 0) return false;
  }
  return true;
}

double one_norm(const maj::MajMap& columns) {
  double s = 0.0;
  for (size_t i = 0; i < columns.size(); ++i) s += std::abs(columns.coeff(i).real());
  return s;
}

std::vector<OpMap> dressed_shifts(long long n_orb, long long n_elec, long long m_dress, long long k_poly, bool spin,
                                  std::optional<long long> cap) {
  const long long n_so = 2 * n_orb;
  Powers pw(n_orb, n_elec);
  std::vector<OpMap> out;
  // (N̂−Nₑ)^m X has body rank m + 1 whenever two spin-orbitals stay free of X.
  for (long long m = 1; m <= std::min(m_dress, n_so); ++m) {
    // With n_orb = 2 and a cap of 2, m = 2 is skipped, since rank 3 is certain. m = 3 has too few
    // free spin-orbitals for that certainty, so it is built and finish measures its real rank.
    // Hence continue and not break.
    if (cap && m + 1 > *cap && m + 2 <= n_so) continue;
    for (long long p = 0; p < n_orb; ++p)
      for (long long q = p; q < n_orb; ++q) out.push_back(multiply(pw[m], hop_pair(p, q, {0, 1})));
  }
  for (long long k = 1; k <= std::min(k_poly, n_so); ++k) {
    if (cap && k > *cap) break;  // (N̂−Nₑ)^k has body rank k for k <= 2·n_orb
    out.push_back(pw[k]);
  }
  // The cap is not consulted for this family; finish drops what exceeds it.
  if (spin) {
    const OpMap sz = sz_operator(n_orb);
    out.push_back(sz);
    out.push_back(multiply(sz, sz));
    out.push_back(multiply(pw[1], sz));
    for (int s : {0, 1})
      for (long long p = 0; p < n_orb; ++p)
        for (long long q = p; q < n_orb; ++q) out.push_back(multiply(sz, hop_pair(p, q, {s})));
  }
  return out;
}

std::vector<OpMap> hterms_shifts(const OpMap& op, long long n_orb, long long n_elec, std::optional<long long> cap) {
  const OpMap canonical = normal_order(op);
  long long top = -1;
  for (const auto& e : canonical)
    if (number_conserving(e.term)) top = std::max<long long>(top, e.term.size() / 2);
  std::vector<OpMap> out;
  if (top < 1) return out;
  const OpMap shift = number_shift(n_orb, n_elec);
  const long long n_so = 2 * n_orb;
  OpMap seen;
  for (const auto& e : canonical) {
    const Term& t = e.term;
    // Multiplying by the number shift can raise the rank by one, so T must stay one below the top.
    // For a two-body operator this leaves the constant and the one-body terms.
    if (!number_conserving(t) || (long long)t.size() / 2 > top - 1) continue;
    if (seen.find(t, e.hash) >= 0) continue;
    // T† as a canonical term: T is canonical, so its adjoint reorders into a
    // single term with a sign.
    const OpMap dag = normal_order_term(adjoint(t));
    if (dag.size() != 1) continue;  // cannot happen for a canonical term
    const Term& td = dag.entries()[0].term;
    const cplx sign = dag.entries()[0].coeff;
    // seen serves as a set, its zero coefficients unused. Recording both T and T† makes the pair
    // yield its shifts once, whichever comes first.
    seen.add(t, e.hash, 0.0);
    seen.add(td, 0.0);
    // The shift has body rank rank(T) + 1 when a spin-orbital stays free of T.
    if (cap && (long long)t.size() / 2 + 1 > *cap && distinct_indices(t) < n_so) continue;
    const bool self_adjoint = td == t;
    OpMap herm;
    herm.add(t, 1.0);
    herm.add(td, sign);
    out.push_back(multiply(shift, herm));
    if (self_adjoint) continue;
    // An anti-Hermitian or complex part on this pair needs i(T − T†) too.
    const cplx c = e.coeff, c_dag = canonical.get(td);
    // A Hermitian operator has c_dag = sign * conj(c). With sign = 1, the pair 0.5 and 0.5 needs
    // only T + T†, while 0.5 and 0.3 also gets the second shift.
    if (std::abs(c.imag()) > kTol || std::abs(c_dag - sign * std::conj(c)) > kTol) {
      OpMap anti;
      anti.add(t, cplx(0.0, 1.0));
      anti.add(td, cplx(0.0, -1.0) * sign);
      out.push_back(multiply(shift, anti));
    }
  }
  return out;
}

// shifts[i] and columns[i] of the result belong together, so both are appended in the same pass.
// The rank is measured after normal ordering, where cancellations have already lowered it.
Family finish(std::vector<OpMap> shifts, std::optional<long long> cap) {
  Family f;
  std::unordered_map<uint64_t, std::vector<size_t>> by_terms;
  for (OpMap& s : shifts) {
    OpMap c = normal_order(s);
    if (c.empty()) continue;
    if (cap && body_rank(c) > *cap) continue;
    const uint64_t h = term_set_hash(c);
    auto& bucket = by_terms[h];
    bool repeat = false;
    for (size_t j : bucket)
      if (same_operator(f.shifts[j], c)) {
        repeat = true;
        break;
      }
    if (repeat) continue;
    maj::MajMap cols = maj::real_columns(c);
    if (cols.empty()) continue;  // the identity alone cannot change λ
    // The index is taken before the append, and only for a shift that is kept, so each bucket
    // entry points at a valid element of f.shifts.
    bucket.push_back(f.shifts.size());
    f.shifts.push_back(std::move(c));
    f.columns.push_back(std::move(cols));
  }
  return f;
}

// Rows are numbered by first appearance. If shift 0 touches monomials A and B, shift 1 touches B
// and C, and the target holds B and D, the rows are A, B, C, b is zero except at B, and D gets no
// row.
Program program(const std::vector<maj::MajMap>& columns, const maj::MajMap& target) {
  size_t w = std::max<size_t>(1, target.width());
  for (const auto& c : columns) w = std::max(w, c.width());
  maj::MajMap rows(w);
  std::vector<maj::Limb> buf(w);
  // Zero-filling the upper limbs lets the same monomial match across maps of different widths. The
  // pointer refers to the shared buf and holds good only until the next call.
  auto padded = [&](const maj::MajMap& m, size_t i) {
    std::fill(buf.begin(), buf.end(), 0);
    std::copy(m.mask(i), m.mask(i) + m.width(), buf.begin());
    return buf.data();
  };
  Program lp;
  lp.n_shifts = columns.size();
  for (size_t s = 0; s < columns.size(); ++s) {
    const maj::MajMap& c = columns[s];
    for (size_t i = 0; i < c.size(); ++i) {
      const maj::Limb* m = padded(c, i);
      long r = rows.find(m);
      if (r < 0) {
        rows.add(m, 0.0);
        r = long(rows.size()) - 1;
      }
      lp.row.push_back(r);
      lp.col.push_back((long long)s);
      lp.val.push_back(c.coeff(i).real());
    }
  }
  lp.n_rows = rows.size();
  lp.b.assign(lp.n_rows, 0.0);
  for (size_t i = 0; i < target.size(); ++i) {
    const long r = rows.find(padded(target, i));
    if (r >= 0) lp.b[size_t(r)] = target.coeff(i).real();
  }
  return lp;
}

// Both the operator and the shifts must be in canonical form, or equal terms written differently
// would not cancel. Surplus entries in the longer of shifts and c are ignored.
OpMap apply_shifts(const OpMap& canonical, const std::vector<OpMap>& shifts, const std::vector<double>& c) {
  OpMap out = canonical;
  for (size_t i = 0; i < shifts.size() && i < c.size(); ++i) {
    // Written as a negation so that a NaN coefficient is skipped too.
    if (!(std::abs(c[i]) > kTol)) continue;
    for (const auto& e : shifts[i]) out.add(e.term, e.hash, -c[i] * e.coeff);
  }
  out.prune(kTol);
  return out;
}

}  // namespace karvel::core::bliss
