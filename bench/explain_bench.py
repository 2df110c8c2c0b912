#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Alternates ota_backup_explain --summary and jq empty over one fleet file
and prints medians, their ratio and explain's peak memory, for the whole
file and a tenth of it, against the goals given.
Usage: explain_bench.py MEASURE ROUNDS FLEET TENTH JQ_INPUT FLAT_KIB MAX_KIB [RATIO] -- EXPLAIN...
JQ_INPUT is the same reports as jq can read them (without tags); RATIO is
the goal for explain/jq (default 0.1)."""

import statistics
import subprocess
import sys


def measure(tool, command):
    """Wall time in seconds and peak RSS in KiB of one run."""
    result = subprocess.run([tool] + command, stderr=subprocess.PIPE, text=True, check=False)
    if result.returncode != 0:
        sys.exit(f"{command[0]} failed ({result.returncode}): {result.stderr}")
    nanoseconds, kib = result.stderr.split()[-2:]
    return int(nanoseconds) / 1e9, int(kib)


def main():
    tool, rounds, fleet, tenth = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    jq_input, flat_kib, max_kib = sys.argv[5], int(sys.argv[6]), int(sys.argv[7])
    split = sys.argv.index("--")
    goal = float(sys.argv[8]) if split > 8 else 0.1
    explain = sys.argv[split + 1:]
    jq = ["/usr/bin/jq", "empty"]
    times = {"explain": [], "jq": []}
    memory = {"whole": [], "tenth": []}
    for _ in range(rounds):
        seconds, kib = measure(tool, explain + [fleet])
        times["explain"].append(seconds)
        memory["whole"].append(kib)
        times["jq"].append(measure(tool, jq + [jq_input])[0])
        memory["tenth"].append(measure(tool, explain + [tenth])[1])
    explain_s = statistics.median(times["explain"])
    jq_s = statistics.median(times["jq"])
    print(f"explain:           median {explain_s * 1000:.1f} ms "
          f"(runs: {', '.join(f'{t * 1000:.0f}' for t in times['explain'])})")
    print(f"jq empty:          median {jq_s * 1000:.1f} ms "
          f"(runs: {', '.join(f'{t * 1000:.0f}' for t in times['jq'])})")
    print(f"ratio explain/jq:  {explain_s / jq_s:.4f} (goal: at most {goal:g})")
    whole, part = max(memory["whole"]), max(memory["tenth"])
    print(f"explain peak RSS:  whole file {whole} KiB, a tenth {part} KiB, "
          f"difference {whole - part} KiB (goal: within {flat_kib} KiB, under {max_kib} KiB)")


if __name__ == "__main__":
    main()
