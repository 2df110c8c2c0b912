// SPDX-License-Identifier: Apache-2.0
#include "sequential.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Jeffreys' prior, Beta(1/2, 1/2): the mixture's evidence grows as fast for
// a share near 0 as for one near a half, where a rollout's rows mostly are.
constexpr double kPriorA = 0.5;
constexpr double kPriorB = 0.5;

// Far finer than any share shown (points to four decimals), and a tenth of
// the halvings a double's precision would take.
constexpr double kTolerance = 1e-12;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

double LogBeta(double a, double b) { return std::lgamma(a) + std::lgamma(b) - std::lgamma(a + b); }

// One side's counts, with the part of the evidence that does not depend on
// the share worked out once.
class Mixture {
 public:
  Mixture(double x, double n)
      : x_(x), n_(n),
        log_marginal_(LogBeta(kPriorA + x, kPriorB + n - x) - LogBeta(kPriorA, kPriorB)) {}

  double share() const { return x_ / n_; }

  double Evidence(double p) const {
    double log_likelihood = 0;
    if (x_ > 0) log_likelihood += p > 0 ? x_ * std::log(p) : -kInfinity;
    if (n_ - x_ > 0) log_likelihood += p < 1 ? (n_ - x_) * std::log1p(-p) : -kInfinity;
    return log_marginal_ - log_likelihood;
  }

  // The shares whose evidence stays below threshold (log of 1 / level).
  // The share counted is always among them: there the evidence is at most 0.
  Interval Sequence(double threshold) const {
    const double p = share();
    Interval i{0, 1};
    if (Evidence(0) >= threshold) {
      i.low = bisect_smallest(0, p, [&](double q) { return Evidence(q) < threshold; }, kTolerance);
    }
    if (Evidence(1) >= threshold) {
      i.high =
          bisect_smallest(p, 1, [&](double q) { return Evidence(q) >= threshold; }, kTolerance);
    }
    return i;
  }

 private:
  double x_;
  double n_;
  double log_marginal_;
};

// The normal z whose two-sided tail is exp(log_tail): what an estimate's
// error is scaled by at a level too small for normal_quantile_two_sided.
double ZOfLogTail(double log_tail) {
  return bisect_smallest(
      0, 40, [&](double z) { return std::log(two_sided_p(z)) <= log_tail; }, kTolerance);
}

// Both sequences at threshold each, moved out by their estimates' errors.
Interval Difference(const Mixture& a, const Mixture& b, double threshold, double error1,
                    double error2) {
  Interval i1 = a.Sequence(threshold);
  Interval i2 = b.Sequence(threshold);
  if (error1 != 0 || error2 != 0) {
    const double z = ZOfLogTail(-threshold);
    const double out1 = z * error1 * a.share();
    const double out2 = z * error2 * b.share();
    i1 = {std::max(0.0, i1.low - out1), std::min(1.0, i1.high + out1)};
    i2 = {std::max(0.0, i2.low - out2), std::min(1.0, i2.high + out2)};
  }
  return {i2.low - i1.high, i2.high - i1.low};
}

// log(1 / p) of sequential_p, which may be far beyond what exp() can give
// back.
double LogInverseP(double x1, double n1, double x2, double n2, double error1, double error2) {
  Mixture a(x1, n1);
  Mixture b(x2, n2);
  if (a.share() == b.share()) return 0;
  if (a.share() > b.share()) std::swap(a, b);
  if (error1 == 0 && error2 == 0) {
    // The sequences at threshold T part when no share has evidence below T
    // on both sides: T above the lowest point of the larger of the two
    // evidences, where they cross between the two shares (each is convex,
    // with its minimum at its own share). Level = 2 exp(-T).
    const double crossing = bisect_smallest(
        a.share(), b.share(), [&](double q) { return a.Evidence(q) >= b.Evidence(q); },
        kTolerance);
    const double lowest = std::max(a.Evidence(crossing), b.Evidence(crossing));
    return std::max(0.0, lowest - std::log(2.0));
  }
  // With estimates the bounds also move with the level: search the level.
  auto parted = [&](double t) {
    const Interval d = Difference(a, b, t + std::log(2.0), error1, error2);
    return d.low > 0;
  };
  if (!parted(0)) return 0;
  double high = 1;
  while (parted(high) && high < 1e6) high *= 2;
  return bisect_smallest(0, high, [&](double t) { return !parted(t); }, 1e-9);
}

}  // namespace

double mixture_log_evidence(double x, double n, double p) { return Mixture(x, n).Evidence(p); }

Interval confidence_sequence(double x, double n, double level) {
  return Mixture(x, n).Sequence(-std::log(level));
}

Interval sequential_difference(double x1, double n1, double x2, double n2, double level,
                               double error1, double error2) {
  return Difference(Mixture(x1, n1), Mixture(x2, n2), -std::log(level / 2), error1, error2);
}

double sequential_p(double x1, double n1, double x2, double n2, double error1,
                    double error2) {
  return std::exp(-LogInverseP(x1, n1, x2, n2, error1, error2));
}

double sequential_z(double x1, double n1, double x2, double n2, double error1,
                    double error2) {
  return std::sqrt(2 * LogInverseP(x1, n1, x2, n2, error1, error2));
}

double sequential_detectable_rise(double x1, double n1, double n2, double level,
                                  double error1, double error2) {
  const Mixture a(x1, n1);
  const double p1 = a.share();
  const double threshold = -std::log(level / 2);
  // Only the candidate's lower bound moves with its share.
  const Interval i1 = a.Sequence(threshold);
  const double z = error1 != 0 || error2 != 0 ? ZOfLogTail(-threshold) : 0;
  const double limit = std::min(1.0, i1.high + z * error1 * p1);
  auto told = [&](double p2) {
    const Mixture b(p2 * n2, n2);
    return b.Sequence(threshold).low - z * error2 * p2 > limit;
  };
  if (p1 >= 1 || !told(1)) return 1 - p1;
  return bisect_smallest(p1, 1, told, kTolerance) - p1;
}
