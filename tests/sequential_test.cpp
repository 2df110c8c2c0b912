// SPDX-License-Identifier: Apache-2.0
// Comparisons asked again and again: the mixture's confidence sequences
// against values computed apart from the tool (tests/sequential_reference.py),
// its p-value against its interval, and then rollouts simulated with fixed
// seeds, looked at after every batch of reports: equal shares are called
// worse at most 5 % of the time over all the looks (the fixed comparison
// far more often), and a canary worse by 5 points is found in time.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compare.h"
#include "sequential.h"
#include "stats.h"

namespace {

TEST(Sequential, SequencesMatchTheReference) {
  const struct {
    double x, n, level, low, high;
  } kCases[] = {
      {10, 100, 0.05, 0.029060851, 0.22750995},
      {0, 50, 0.05, 0, 0.10464248},
      {1600, 20000, 0.025, 0.07216987, 0.088326472},
      {3, 3, 0.05, 0.25, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.x) + "/" + std::to_string(c.n));
    const Interval i = confidence_sequence(c.x, c.n, c.level);
    EXPECT_NEAR(c.low, i.low, 1e-7);
    EXPECT_NEAR(c.high, i.high, 1e-7);
    // Holding at every count costs width: wider than Wilson's at one look.
    const Interval once = wilson(c.x, c.n, normal_quantile_two_sided(1 - c.level));
    EXPECT_LE(i.low, once.low + 1e-12);
    EXPECT_GE(i.high, once.high - 1e-12);
  }
  EXPECT_NEAR(1.135164424, mixture_log_evidence(10, 100, 0.2), 1e-8);
}

// The evidence is a likelihood ratio: its mean under the share it is
// measured against is exactly 1 at every count, which is what makes it a
// martingale and gives Ville's bound. Summed over every count x of n.
TEST(Sequential, TheEvidenceHasMeanOneUnderItsShare) {
  for (const double n : {1.0, 7.0, 60.0, 400.0}) {
    for (const double p : {0.01, 0.1, 0.5, 0.93}) {
      double mean = 0;
      for (double x = 0; x <= n; ++x) {
        const double log_pmf = std::lgamma(n + 1) - std::lgamma(x + 1) - std::lgamma(n - x + 1) +
                               x * std::log(p) + (n - x) * std::log1p(-p);
        mean += std::exp(log_pmf + mixture_log_evidence(x, n, p));
      }
      EXPECT_NEAR(1, mean, 1e-9) << n << " at " << p;
    }
  }
}

// The p-value is the level at which the interval just leaves 0, with exact
// counts (the crossing of the two evidences) and with estimated ones (a
// search over the level); the two ways agree as the error vanishes, and an
// error only weakens the test.
TEST(Sequential, ThePValueIsWhereTheIntervalLeavesZero) {
  const struct {
    double x1, n1, x2, n2, error;
  } kCases[] = {
      {100, 1000, 200, 1000, 0},        {100, 1000, 200, 1000, 0.02},
      {200, 1000, 100, 1000, 0},        {0, 400, 12, 300, 0},
      {2000, 20000, 2600, 20000, 0.01}, {5, 40, 30, 40, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.x1) + "/" + std::to_string(c.n1) + " -> " +
                 std::to_string(c.x2) + "/" + std::to_string(c.n2) + " error " +
                 std::to_string(c.error));
    const double p = sequential_p(c.x1, c.n1, c.x2, c.n2, c.error, c.error);
    ASSERT_GT(p, 0);
    ASSERT_LT(p, 1);
    const bool rise = c.x2 / c.n2 > c.x1 / c.n1;
    auto apart = [&](double level) {
      const Interval d = sequential_difference(c.x1, c.n1, c.x2, c.n2, level, c.error, c.error);
      return rise ? d.low > 0 : d.high < 0;
    };
    EXPECT_TRUE(apart(p * 1.001));
    EXPECT_FALSE(apart(p * 0.999));
    const double exact = sequential_p(c.x1, c.n1, c.x2, c.n2);
    EXPECT_NEAR(exact, sequential_p(c.x1, c.n1, c.x2, c.n2, 1e-12, 1e-12), exact * 1e-6);
    if (c.error != 0) {
      EXPECT_GT(p, exact);
    }
    // z orders rows as p does, past where p is 0 in a double.
    EXPECT_NEAR(std::sqrt(-2 * std::log(p)), sequential_z(c.x1, c.n1, c.x2, c.n2, c.error, c.error),
                1e-6);
  }
  EXPECT_EQ(1, sequential_p(10, 100, 20, 200));
  EXPECT_EQ(0, sequential_z(10, 100, 20, 200));
  EXPECT_GT(sequential_z(0, 1e6, 1e5, 1e6), sequential_z(0, 1e6, 5e4, 1e6));
}

TEST(Sequential, TheDetectableRiseIsWhereTheIntervalLeavesZero) {
  const double level = 0.05 / 33;
  for (const double x1 : {0.0, 160.0, 1000.0}) {
    const double rise = sequential_detectable_rise(x1, 2000, 3000, level);
    const double p2 = x1 / 2000 + rise;
    EXPECT_NEAR(0, sequential_difference(x1, 2000, p2 * 3000, 3000, level).low, 1e-6) << x1;
    // It costs more reports than the one-look test.
    EXPECT_GT(rise, detectable_rise(x1, 2000, 3000, normal_quantile_two_sided(1 - level)));
  }
  // Nothing shows a rise from every report; three reports tell nothing.
  EXPECT_EQ(0, sequential_detectable_rise(10, 10, 10, level));
  EXPECT_EQ(1, sequential_detectable_rise(0, 3, 3, level));
}

// ---------------------------------------------------------------- rollouts

// Reports with a problem in a batch of kBatch, drawn from the binomial
// distribution by its table: one draw per batch, and the table made with
// multiplications only, so that every platform draws the same counts.
constexpr int kBatch = 400;
constexpr int kLooks = 50;  // 20,000 reports a side at the last look

class Batches {
 public:
  explicit Batches(double p) {
    double pmf = 1;
    for (int i = 0; i < kBatch; ++i) pmf *= 1 - p;
    double sum = 0;
    for (int k = 0; k <= kBatch; ++k) {
      sum += pmf;
      cdf_.push_back(sum);
      pmf *= static_cast<double>(kBatch - k) / (k + 1) * p / (1 - p);
    }
  }
  int Draw(std::mt19937_64* random) const {
    // 53 random bits, as a share in [0, 1).
    const double u = static_cast<double>((*random)() >> 11) * 0x1p-53;
    int k = 0;
    while (k < kBatch && cdf_[k] <= u) ++k;
    return k;
  }

 private:
  std::vector<double> cdf_;
};

// The first look (1 to kLooks) at which each comparison calls the
// candidate worse, 0 for never.
struct Looks {
  int sequential = 0;
  int fixed = 0;
};

Looks Rollout(const Batches& baseline, const Batches& candidate, uint64_t seed) {
  std::mt19937_64 random(seed);
  double x1 = 0;
  double x2 = 0;
  Looks run;
  for (int look = 1; look <= kLooks && (run.sequential == 0 || run.fixed == 0); ++look) {
    x1 += baseline.Draw(&random);
    x2 += candidate.Draw(&random);
    const double n = static_cast<double>(look) * kBatch;
    if (x2 <= x1) continue;  // worse is a rise
    if (run.sequential == 0 && sequential_p(x1, n, x2, n) <= 0.05) run.sequential = look;
    if (run.fixed == 0 && two_sided_p(newcombe_z(x1, n, x2, n)) <= 0.05) run.fixed = look;
  }
  return run;
}

// 400 A/A rollouts at a 10 % base, each compared after every batch of 400
// reports a side: the sequential comparison calls at most 5 % of them
// worse at any look; the fixed one, asked as often, many more.
TEST(SequentialRollouts, EqualSharesAreRarelyEverCalledWorse) {
  const Batches ten(0.10);
  int sequential = 0;
  int fixed = 0;
  constexpr int kRollouts = 400;
  for (int i = 0; i < kRollouts; ++i) {
    const Looks run = Rollout(ten, ten, 1000 + static_cast<uint64_t>(i));
    sequential += run.sequential != 0;
    fixed += run.fixed != 0;
  }
  std::printf("A/A rollouts ever called worse over %d looks: --sequential %d of %d "
              "(%.2f %%), fixed %d of %d (%.2f %%)\n",
              kLooks, sequential, kRollouts, 100.0 * sequential / kRollouts, fixed, kRollouts,
              100.0 * fixed / kRollouts);
  EXPECT_LE(sequential, kRollouts * 5 / 100);
  // The fixed comparison's 5 % holds for one look only: asked 50 times it
  // fails far more often, which is what --sequential is for.
  EXPECT_GT(fixed, kRollouts * 5 / 100);
}

// 200 canaries at 15 % against a 10 % base: found worse before 20,000
// reports a side in at least 80 % of them.
TEST(SequentialRollouts, ACanaryWorseByFivePointsIsFoundInTime) {
  const Batches base(0.10);
  const Batches canary(0.15);
  constexpr int kRuns = 200;
  int found = 0;
  std::vector<int> looks;
  for (int i = 0; i < kRuns; ++i) {
    const Looks run = Rollout(base, canary, 5000 + static_cast<uint64_t>(i));
    if (run.sequential != 0) {
      ++found;
      looks.push_back(run.sequential);
    }
  }
  std::sort(looks.begin(), looks.end());
  std::printf("canaries 5 points worse found by --sequential within 20,000 reports a side: "
              "%d of %d; median at %d reports a side, the latest at %d\n",
              found, kRuns, looks.empty() ? 0 : looks[looks.size() / 2] * kBatch,
              looks.empty() ? 0 : looks.back() * kBatch);
  EXPECT_GE(found, kRuns * 80 / 100);
}

}  // namespace
