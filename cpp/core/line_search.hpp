// The exact line search of the optimal rotation angle: the lowest point of a
// grid, then golden-section refinement in the bracket of its two neighbours.
//
//   grid      the energies at every grid point, in order; the first lowest wins
//             (a NaN wins as NumPy's argmin lets it)
//   bracket   [t0 − step, t0 + step], step = grid[1] − grid[0], not clipped
//   search    30 iterations, g = (√5 − 1)/2, both energies evaluated afresh;
//             E(x1) < E(x2) strictly moves hi to x2, otherwise lo to x1
//   result    (lo + hi) / 2
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace karvel::core {

template <class Energy>
double golden_line_search(const std::vector<double>& grid, Energy&& energy) {
  size_t best = 0;
  double best_e = 0.0;
  for (size_t i = 0; i < grid.size(); ++i) {
    const double e = energy(grid[i]);
    if (i == 0 || (!std::isnan(best_e) && (std::isnan(e) || e < best_e))) {
      best = i;
      best_e = e;
    }
  }
  const double t0 = grid[best];
  const double step = grid[1] - grid[0];
  double lo = t0 - step, hi = t0 + step;
  const double g = (std::sqrt(5.0) - 1) / 2;
  for (int it = 0; it < 30; ++it) {
    const double x1 = hi - g * (hi - lo);
    const double x2 = lo + g * (hi - lo);
    if (energy(x1) < energy(x2))
      hi = x2;
    else
      lo = x1;
  }
  return 0.5 * (lo + hi);
}

}  // namespace karvel::core
