/*
 * Lists double excitations, either screened by amplitude or enumerated from index lists, and turns
 * a single one into its generator. Both lists leave out doubles lying wholly in the active set,
 * and the loop nesting fixes the order of the members.
 */
#include "core/doubles.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace karvel::core {

OpMap doubles_generator(const DoubleExcitation& d) {
  check_index(d.p);
  check_index(d.q);
  check_index(d.r);
  check_index(d.s);
  OpMap out(2);
  const LadderOp t[4] = {make_op(d.p, 1), make_op(d.q, 1), make_op(d.r, 0), make_op(d.s, 0)};
  const LadderOp t_dag[4] = {make_op(d.s, 1), make_op(d.r, 1), make_op(d.q, 0), make_op(d.p, 0)};
  out.add(Term(t, 4), cplx(1.0, 0.0));
  out.add(Term(t_dag, 4), cplx(-1.0, 0.0));
  return out;
}

std::vector<DoubleExcitation> screened_doubles(std::span<const double> t2, const std::array<size_t, 4>& shape,
                                               double tol, long long internal_lo, long long internal_hi) {
  const size_t n0 = shape[0], n1 = shape[1], n2 = shape[2], n3 = shape[3];
  if (t2.size() != n0 * n1 * n2 * n3) throw std::invalid_argument("amplitude array size does not match its shape");
  std::vector<DoubleExcitation> out;
  if (n0 == 0 || n2 == 0) return out;
  // j runs to n0 and b to n2, so axes 1 and 3 may be longer than the loops but not shorter; the
  // offset below still strides by their full lengths.
  if (n1 < n0 || n3 < n2) throw std::out_of_range("amplitude array too small along axis 1 or 3");
  const long long nocc = (long long)n0;
  // This is the largest index the loops can form, so one check covers the int casts below: n0 = 2
  // and n2 = 3 give 9.
  check_index(2 * (nocc + (long long)n2 - 1) + 1);
  auto inside = [&](long long x) { return x >= internal_lo && x < internal_hi; };
  for (size_t i = 0; i < n0; ++i)
    for (size_t j = 0; j < n0; ++j)
      for (size_t a = 0; a < n2; ++a)
        for (size_t b = 0; b < n2; ++b) {
          const double amp = 2.0 * t2[((i * n1 + j) * n2 + a) * n3 + b];
          if (std::abs(amp) < tol) continue;
          // With nocc = 2, (i, j, a, b) = (1, 0, 0, 1) gives p = 4, q = 7, r = 2, s = 1.
          const long long p = 2 * (nocc + (long long)a), q = 2 * (nocc + (long long)b) + 1;
          const long long r = 2 * (long long)i, s = 2 * (long long)j + 1;
          if (inside(p) && inside(q) && inside(r) && inside(s)) continue;
          out.push_back({int(p), int(q), int(r), int(s)});
        }
  return out;
}

std::vector<DoubleExcitation> active_coupled_doubles(const std::vector<int>& occ, const std::vector<bool>& occ_internal,
                                                     const std::vector<int>& vir, const std::vector<bool>& vir_internal) {
  std::vector<DoubleExcitation> out;
  for (size_t x = 0; x < occ.size(); ++x)
    for (size_t y = 0; y < occ.size(); ++y) {
      // Compares spin-orbital values, not positions, so a pair is taken in ascending order and
      // never with itself.
      if (occ[y] <= occ[x]) continue;
      for (size_t u = 0; u < vir.size(); ++u)
        for (size_t w = 0; w < vir.size(); ++w) {
          if (vir[w] <= vir[u]) continue;
          // Flags are read by list position, so they must be as long as their index lists; one
          // external spin-orbital is enough to keep the double.
          if (vir_internal[u] && vir_internal[w] && occ_internal[x] && occ_internal[y]) continue;
          out.push_back({vir[u], vir[w], occ[x], occ[y]});
        }
    }
  return out;
}

}  // namespace karvel::core
