#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Reference values for compare_test's statistics table, computed apart from
the tool: Python's own normal quantiles, Wilson and Newcombe (method 10)
written from their formulas, and plain bisection. Run it to see where each
pasted number comes from:  python3 tests/compare_reference.py"""
from math import sqrt
from statistics import NormalDist

Z95 = NormalDist().inv_cdf(0.975)


def wilson(x, n, z=Z95):
    p = x / n
    centre = 2 * x + z * z
    spread = z * sqrt(z * z + 4 * x * (1 - p))
    return (centre - spread) / (2 * (n + z * z)), (centre + spread) / (2 * (n + z * z))


def newcombe(x1, n1, x2, n2, z=Z95):
    """The interval of x2/n2 - x1/n1."""
    p1, p2 = x1 / n1, x2 / n2
    l1, u1 = wilson(x1, n1, z)
    l2, u2 = wilson(x2, n2, z)
    d = p2 - p1
    return d - sqrt((p2 - l2) ** 2 + (u1 - p1) ** 2), d + sqrt((u2 - p2) ** 2 + (p1 - l1) ** 2)


def bisect(low, high, done):
    for _ in range(200):
        mid = (low + high) / 2
        if done(mid):
            high = mid
        else:
            low = mid
    return high


def touching_z(x1, n1, x2, n2):
    return bisect(0.0, 50.0, lambda z: newcombe(x1, n1, x2, n2, z)[0] <= 0)


def rise(x1, n1, n2, z):
    return bisect(x1 / n1, 1.0, lambda p2: newcombe(x1, n1, p2 * n2, n2, z)[0] > 0) - x1 / n1


print("z 0.95 %.6f, 0.99 %.6f" % (Z95, NormalDist().inv_cdf(0.995)))
for x1, n1, x2, n2 in [(48, 80, 56, 70), (3, 10, 9, 10), (1600, 20000, 2200, 20000)]:
    z = touching_z(x1, n1, x2, n2)
    print("z* %d/%d -> %d/%d: %.6f, p %.6g" % (x1, n1, x2, n2, z, 2 * (1 - NormalDist().cdf(z))))
def widened(x, n, error, z=Z95):
    low, high = wilson(x, n, z)
    return max(0.0, low - z * error * x / n), min(1.0, high + z * error * x / n)


l1, u1 = widened(400, 1000, 0.023)
l2, u2 = widened(480, 1000, 0.023)
print("400/1000 -> 480/1000: %.4f exact, %.4f with shares of 2.3 %% error" %
      (newcombe(400, 1000, 480, 1000)[0], 0.08 - sqrt((0.48 - l2) ** 2 + (u1 - 0.4) ** 2)))
z33 = NormalDist().inv_cdf(1 - 0.05 / 33 / 2)
for x1, n1, n2 in [(1600, 20000, 20000), (500, 1000, 1000)]:
    print("rise %d/%d, %d more, z %.6f: %.6f" % (x1, n1, n2, z33, rise(x1, n1, n2, z33)))
