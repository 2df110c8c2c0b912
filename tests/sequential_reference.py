#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reference values for sequential_test, computed apart from the tool with
mpmath at 50 digits: the beta-binomial mixture written as the integral it
is (numerical quadrature over the Jeffreys prior), not as a ratio of beta
functions, and plain bisection. Run it to see where each pasted number
comes from:  python3 tests/sequential_reference.py"""
import mpmath as mp

mp.mp.dps = 50


def evidence(x, n, p):
    """log of the mixture of likelihoods over Beta(1/2, 1/2), over the one at p."""
    prior = lambda q: q ** -0.5 * (1 - q) ** -0.5 / mp.pi
    # The likelihood relative to its peak, so that large n stays in range.
    peak = mp.mpf(x) / n
    def rel(q):
        out = mp.mpf(0)
        if x > 0:
            out += x * (mp.log(q) - mp.log(peak))
        if n - x > 0:
            out += (n - x) * (mp.log(1 - q) - mp.log(1 - peak))
        return mp.e ** out
    cut = [0, peak, 1] if 0 < peak < 1 else [0, 1]
    mixture = mp.quad(lambda q: rel(q) * prior(q), cut)
    at_p = mp.mpf(0)
    if x > 0:
        at_p += x * (mp.log(p) - mp.log(peak))
    if n - x > 0:
        at_p += (n - x) * (mp.log(1 - p) - mp.log(1 - peak))
    return mp.log(mixture) - at_p


def bisect(low, high, done):
    for _ in range(80):
        mid = (low + high) / 2
        if done(mid):
            high = mid
        else:
            low = mid
    return high


def sequence(x, n, level):
    t = -mp.log(level)
    p = mp.mpf(x) / n
    low = 0 if x == 0 else bisect(mp.mpf(0), p, lambda q: evidence(x, n, q) < t)
    high = 1 if x == n else bisect(p, mp.mpf(1), lambda q: evidence(x, n, q) >= t)
    return low, high


if __name__ == "__main__":
    for x, n, level in [(10, 100, 0.05), (0, 50, 0.05), (1600, 20000, 0.025), (3, 3, 0.05)]:
        low, high = sequence(x, n, level)
        print(f"{{{x}, {n}, {level}, {mp.nstr(low, 8)}, {mp.nstr(high, 8)}}},")
    print("evidence(10, 100, 0.2) =", mp.nstr(evidence(10, 100, mp.mpf("0.2")), 10))
