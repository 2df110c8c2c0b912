// SPDX-License-Identifier: Apache-2.0
#include "stats.h"

#include <algorithm>
#include <cmath>
#include <numeric>


// erfc(z/√2) equals 2(1 − Φ(z)) without subtracting from 1, so far tails keep their precision: z =
// 1.96 gives about 0.05.
double two_sided_p(double z) { return std::erfc(z / std::sqrt(2.0)); }

double normal_quantile_two_sided(double level) {
  // two_sided_p falls as z grows; 40 is beyond any level a double can tell.
  return bisect_smallest(0, 40, [&](double z) { return two_sided_p(z) <= 1 - level; });
}

// With x = 0 of n = 10 at z = 1.96, the centre is 1.92 / 13.84 ≈ 0.139 and the half-width is about
// the same, giving [0, 0.278]. No successes still leave a width. n must be above 0, since the
// half-width divides by it.
Interval wilson(double x, double n, double z) {
  const double z2 = z * z;
  const double centre = (x + z2 / 2) / (n + z2);
  const double half = z * std::sqrt(x * (n - x) / n + z2 / 4) / (n + z2);
  return {std::max(0.0, centre - half), std::min(1.0, centre + half)};
}

Interval newcombe(double x1, double n1, double x2, double n2, double z, double error1,
                  double error2) {
  const double p1 = x1 / n1;
  const double p2 = x2 / n2;
  // Multiplying by the share turns the relative error into an absolute one, so a share of 0 is not
  // widened at all.
  auto widened = [z](Interval i, double p, double error) {
    return Interval{std::max(0.0, i.low - z * error * p), std::min(1.0, i.high + z * error * p)};
  };
  const Interval a = widened(wilson(x1, n1, z), p1, error1);
  const Interval b = widened(wilson(x2, n2, z), p2, error2);
  const double d = p2 - p1;
  // Each bound adds in quadrature the distances from each share to the Wilson bound on the side
  // that shrinks the difference.
  return {d - std::hypot(p2 - b.low, a.high - p1), d + std::hypot(b.high - p2, p1 - a.low)};
}

double newcombe_z(double x1, double n1, double x2, double n2, double error1, double error2) {
  const double d = x2 / n2 - x1 / n1;
  if (d == 0) return 0;
  // Swapping makes d positive: the swapped interval is the negation of this one, so it touches 0
  // at the same z.
  if (d < 0) return newcombe_z(x2, n2, x1, n1, error2, error1);
  // Wilson intervals nest as z grows, so the lower bound only falls; far
  // out both tend to [0, 1] and it is below 0 for any d < 1.
  auto touches = [&](double z) { return newcombe(x1, n1, x2, n2, z, error1, error2).low <= 0; };
  double high = 1;
  while (!touches(high) && high < 1e9) high *= 2;
  return bisect_smallest(0, high, touches);
}

std::vector<double> holm_adjusted(const std::vector<double>& p) {
  std::vector<size_t> order(p.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p[a] < p[b]; });
  std::vector<double> adjusted(p.size());
  double running = 0;
  for (size_t k = 0; k < order.size(); ++k) {
    // The k-th smallest is multiplied by the m − k rows not yet passed, and the running maximum
    // keeps the adjusted values in the order of the raw ones: {0.01, 0.04, 0.03} gives {0.03,
    // 0.06, 0.06}.
    const double scaled = static_cast<double>(order.size() - k) * p[order[k]];
    running = std::max(running, std::min(1.0, scaled));
    adjusted[order[k]] = running;
  }
  return adjusted;
}

double detectable_rise(double x1, double n1, double n2, double z, double error1,
                       double error2) {
  const double p1 = x1 / n1;
  auto told = [&](double p2) { return newcombe(x1, n1, p2 * n2, n2, z, error1, error2).low > 0; };
  // Candidate counts p2 · n2 may be fractional. When even a share of 1 is not told apart, no rise
  // is.
  if (p1 >= 1 || !told(1)) return 1 - p1;
  return bisect_smallest(p1, 1, told) - p1;
}
