// The transform loops of the CPU-side backends, written once over an
// operations policy: the core's own algebra (fermion.cpp) and a backend
// reached through the interpreter (bind/py_transforms.cpp) run the same
// steps in the same order.
//
//   similarity_transform   H + Σ_{n=1..n_comm} (1/n!) adⁿ(H), ad(X) = [X, A];
//                          every nested commutator capped, 1e-12 cleanup, cap
//   rotate_substepped      e^{−θA} H e^{θA} as `steps` short series with step
//                          ε: at most 23 orders each, stopping at an empty
//                          commutator or an order below 1e-14 in 1-norm, 1e-13
//                          cleanup after every sub-step, cap at the end; a
//                          series that does not converge throws DivergentSeries
//   rotate_closed_form     H + w₁[H,A] + w₂[[H,A],A] + w₃[...] + w₄[...] with
//                          the weights of closed_form_weights, for A³ = −A; a
//                          weight below 1e-15 in magnitude skipped, 1e-12 cleanup
//
// A policy supplies, with `Op` its operator type, `W` its weight type and `S`
// the type of a running 1-norm:
//   Op copy(const Op& h)            a new operator with h's entries
//   Op ad(const Op& x)              [x, A], on x itself
//   Op ad_of_copy(const Op& x)      [x', A] on a fresh copy x' of x (a policy
//                                   whose commutator cannot see the difference
//                                   need not copy)
//   bool capped()                   whether a body-rank cap is set
//   Op cap(Op x)                    the cap (x itself without one)
//   bool empty(const Op& x)
//   W inverse_factorial(long long n), W weight(double w)
//   void add_scaled(Op& into, const Op& x, const W& w)    into[t] += w·x[t]
//   S add_scaled_norm(Op& into, const Op& x, const W& w, S s)
//                                   the same, returning s + Σ|w·x[t]|
//   S zero_norm(), bool below(const S& s, double bound)   s < bound
//   double norm_value(const S& s)   s as a double (read by the divergence
//                                   test, which changes no value)
//   Op prune(Op x, double tol)      the entries with |c| > tol, in order
//
// The cubic test (A³ = −A term by term on the generator's own stored terms)
// asks of its policy: Op mul(const Op&, const Op&), bool all_keys(const Op&,
// pred) (pred of every key, in order, stopping at the first false),
// bool contains(const Op&, key) and bool deviates(a3, a, key, tol)
// (|a3.get(key, 0) + a.get(key, 0)| > tol).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

namespace karvel::core {

// A sub-step's series that used all of its orders while the last still added
// more than kDivergentRatio of the largest order's 1-norm has not converged:
// its terms grow (or shrink too slowly) where a convergent exponential series
// has died out, and every later sub-step multiplies the error (θ = 100 in 16
// sub-steps gives energies near −1e90). Below that ratio the truncated series
// is accurate to about the ratio, and convergent series never come near it:
// a series that converges stops at its 1e-14 test long before its last order.
// The test only reads the norms; it changes no value.
inline constexpr double kDivergentRatio = 1e-8;

struct DivergentSeries : std::domain_error {
  long long step;  // the sub-step, from 0
  double last, largest;
  DivergentSeries(long long step_, double last_, double largest_)
      : std::domain_error("the series of a sub-step does not converge"), step(step_), last(last_), largest(largest_) {}
};

// The orders of one sub-step's series, as far as the divergence test needs them.
// An order that overflowed (an infinite or nan 1-norm) fails the test however
// the series ends, since the cleanups would drop its nan coefficients.
class SeriesWatch {
 public:
  void order(double s) {
    last_ = s;
    if (std::isfinite(s))
      largest_ = std::max(largest_, s);
    else
      overflowed_ = true;
  }
  void ended() { ended_ = true; }
  void check(long long step) const {
    if (overflowed_ || (!ended_ && !(last_ <= kDivergentRatio * largest_)))
      throw DivergentSeries(step, last_, largest_);
  }

 private:
  double last_ = 0.0, largest_ = 0.0;
  bool ended_ = false, overflowed_ = false;
};

// The weights of [H,A], [[H,A],A], ... in the closed-form rotation, in that
// order and with their signs: e^{θ·ad} on the eigenvalues {0, ±i, ±2i} of ad
// when A³ = −A, −c₁, c₂, −c₃, c₄ with c₁ = (sin 2θ − 8 sin θ)/6,
// c₂ = (cos 2θ − 16 cos θ + 15)/12, c₃ = (sin 2θ − 2 sin θ)/6,
// c₄ = (cos 2θ − 4 cos θ + 3)/12 (2θ formed as θ + θ).
inline std::array<double, 4> closed_form_weights(double theta) {
  const double s = std::sin(theta), S = std::sin(theta + theta);
  const double c = std::cos(theta), C = std::cos(theta + theta);
  const double c1 = (S - 8.0 * s) / 6.0;
  const double c2 = (C - 16.0 * c + 15.0) / 12.0;
  const double c3 = (S - 2.0 * s) / 6.0;
  const double c4 = (C - 4.0 * c + 3.0) / 12.0;
  return {-c1, c2, -c3, c4};
}

template <class Ops, class Op>
Op similarity_transform_loop(Ops& ops, const Op& h, long long n_comm) {
  Op hbar = ops.copy(h);
  Op cur;
  for (long long n = 1; n <= n_comm; ++n) {
    cur = ops.cap(n == 1 ? ops.ad_of_copy(hbar) : ops.ad(cur));
    ops.add_scaled(hbar, cur, ops.inverse_factorial(n));
  }
  return ops.cap(ops.prune(std::move(hbar), 1e-12));
}

template <class Ops, class Op>
Op rotate_substepped_loop(Ops& ops, const Op& h, double eps, long long steps) {
  Op hbar = ops.copy(h);
  Op cur;
  for (long long step = 0; step < steps; ++step) {
    double p = 1.0;
    SeriesWatch watch;
    for (int n = 1; n <= 23; ++n) {
      cur = n == 1 ? ops.ad_of_copy(hbar) : ops.ad(cur);
      if (ops.capped()) cur = ops.cap(std::move(cur));
      if (ops.empty(cur)) {
        watch.ended();
        break;
      }
      p *= eps / n;
      const auto s = ops.add_scaled_norm(hbar, cur, ops.weight(p), ops.zero_norm());
      if (ops.below(s, 1e-14)) {
        watch.ended();
        break;
      }
      watch.order(ops.norm_value(s));
    }
    watch.check(step);
    hbar = ops.prune(std::move(hbar), 1e-13);
  }
  return ops.cap(std::move(hbar));
}

template <class Ops, class Op>
Op rotate_closed_form_loop(Ops& ops, const Op& h, double theta) {
  Op c1 = ops.ad(h);
  Op c2 = ops.ad(c1);
  Op c3 = ops.ad(c2);
  Op c4 = ops.ad(c3);
  const std::array<double, 4> weights = closed_form_weights(theta);
  const std::pair<double, const Op*> parts[4] = {{weights[0], &c1}, {weights[1], &c2}, {weights[2], &c3}, {weights[3], &c4}};
  Op out = ops.copy(h);
  for (const auto& [w, op] : parts)
    if (std::abs(w) >= 1e-15) ops.add_scaled(out, *op, ops.weight(w));
  return ops.prune(std::move(out), 1e-12);
}

// A³ = −A within tol on the union of the terms of A³ and A: A·A·A as (A·A)·A,
// a term missing on one side counting 0 there.
template <class Ops, class Op>
bool cubic_involution_test(Ops& ops, const Op& a, double tol) {
  const Op a2 = ops.mul(a, a);
  const Op a3 = ops.mul(a2, a);
  return ops.all_keys(a3, [&](const auto& t) { return !ops.deviates(a3, a, t, tol); }) &&
         ops.all_keys(a, [&](const auto& t) { return ops.contains(a3, t) || !ops.deviates(a3, a, t, tol); });
}

}  // namespace karvel::core
