// SPDX-License-Identifier: Apache-2.0
#ifndef OTA_EXPLAIN_SEQUENTIAL_H
#define OTA_EXPLAIN_SEQUENTIAL_H

#include "stats.h"

// Comparisons that stay valid however often they are asked again: each
// share has a confidence sequence from the beta-binomial mixture
// martingale (Robbins 1970; Howard, Ramdas, McAuliffe and Sekhon 2021), an
// interval that holds at every count at once, so that looking after each
// new batch of reports costs nothing. A difference of two shares is judged
// by both sequences at half the level each (Bonferroni), so the chance that
// any look, ever, calls equal shares different stays at most the level.
// All are pure functions of counts; counts are doubles, as in stats.h.

// The log of the mixture martingale for x successes of n against the share
// p: large when p is unlikely. Its expectation under p is 1 at every n
// (Ville's inequality: it ever reaches 1/level with chance at most level).
double mixture_log_evidence(double x, double n, double p);

// The shares that the mixture has not ruled out at level: where the
// evidence stays below log(1 / level). Holds for every n at once with
// chance at least 1 - level.
Interval confidence_sequence(double x, double n, double level);

// The difference x2/n2 - x1/n1, from both sequences at level / 2 each, so
// that it holds at every look with chance at least 1 - level. error1,
// error2: a share's relative standard error when its counts are estimates
// (a device sketch); each bound moves out by the normal z of its own level
// times it, as newcombe() does.
Interval sequential_difference(double x1, double n1, double x2, double n2, double level,
                               double error1 = 0, double error2 = 0);

// The anytime-valid p-value that goes with it: the smallest level at which
// sequential_difference excludes 0 (1 when the shares are equal). Under
// equal shares the chance that it is ever at most a is at most a, over
// every look; Holm's correction takes it as any p-value.
double sequential_p(double x1, double n1, double x2, double n2, double error1 = 0,
                    double error2 = 0);

// The same evidence on the scale of a normal z, for ordering rows whose
// p-values are too small for a double: sqrt(2 log(2 / p)) - about, never
// below 0.
double sequential_z(double x1, double n1, double x2, double n2, double error1 = 0,
                    double error2 = 0);

// The smallest rise above x1/n1 that n2 more reports would show as
// different at level (the sequences part), as a share; 1 - x1/n1 when no
// share can.
double sequential_detectable_rise(double x1, double n1, double n2, double level,
                                  double error1 = 0, double error2 = 0);

#endif  // OTA_EXPLAIN_SEQUENTIAL_H
