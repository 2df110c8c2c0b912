// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_STATS_H
#define OTA_EXPLAIN_STATS_H

#include <cstddef>
#include <vector>

// The statistics of a comparison of two shares, as pure functions of
// counts: Wilson's score interval for one share, Newcombe's hybrid score
// interval for a difference of two (Newcombe 1998, method 10), the test
// that goes with that interval, and Holm's step-down correction for many
// rows judged at once. Counts are doubles so that a share between two
// counts can be asked about (see detectable_rise).

struct Interval {
  double low = 0;
  double high = 0;
};

// The smallest x in [low, high] with done(x), for done false at low and
// true at high and monotone between: halvings to a double's precision, or
// until the bracket is no wider than tolerance.
template <typename Done>
double bisect_smallest(double low, double high, Done done, double tolerance = 0) {
  for (int i = 0; i < 200 && high - low > tolerance; ++i) {
    const double mid = low + (high - low) / 2;
    if (mid <= low || mid >= high) break;
    (done(mid) ? high : low) = mid;
  }
  return high;
}

// The z of a two-sided level: 1.959964 for 0.95. level in (0, 1).
double normal_quantile_two_sided(double level);
// The two-sided p-value of a standard normal z >= 0: 2 (1 - Phi(z)).
double two_sided_p(double z);

// Wilson's score interval for x successes of n (0 <= x <= n, n > 0).
Interval wilson(double x, double n, double z);

// Newcombe's hybrid score interval for the difference x2/n2 - x1/n1 (the
// second share minus the first), built from the two Wilson intervals.
// error1, error2: when a share comes from estimated counts (a device
// sketch), the relative standard error of that share; each Wilson interval
// is widened by z times it on both sides before they are combined.
Interval newcombe(double x1, double n1, double x2, double n2, double z, double error1 = 0,
                  double error2 = 0);

// The z at which newcombe() just touches 0: the interval at every level
// with a smaller z excludes 0, at every larger one includes it. 0 when the
// shares are equal. So two_sided_p(newcombe_z(...)) is the p-value of the
// test that the interval inverts, and a test judged by it agrees with the
// interval at every level.
double newcombe_z(double x1, double n1, double x2, double n2, double error1 = 0,
                  double error2 = 0);

// Holm's step-down adjusted p-values, in the order given: a row is judged
// different at level alpha when its adjusted value is at most alpha, which
// keeps the chance of any false call among all rows at most alpha.
std::vector<double> holm_adjusted(const std::vector<double>& p);

// The smallest rise above the share x1/n1 that n2 more reports would show
// as different at the z given (their interval just excludes 0), as a
// share; 1 - x1/n1 when no share can.
double detectable_rise(double x1, double n1, double n2, double z, double error1 = 0,
                       double error2 = 0);

#endif  // OTA_EXPLAIN_STATS_H
