#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Times the command against `openssl dgst -sha256`, `sha256sum` and the
floor on the same two files, alternating all of them in every round, and
reports peak resident memory. Run through bench/digest_bench.sh, which builds
the device tree this expects.
  digest_bench.py ROOT BUILD_DIR ROUNDS

The floor is the start-up of a process that loads the same libraries
(digest_floor with no files), plus the same 16 KiB reads of both files, plus
SHA-256 of the same bytes already in memory, each a median of its own."""

import os
import re
import statistics
import subprocess
import sys

SOURCE = "/system/bin/pellacor"
PAYLOAD = "/data/local/tmp/update_extract/agent"


def measure(build, argv, root=None):
    """(milliseconds, peak KiB) of one run, through bench_measure."""
    wrapper = [os.path.join(build, "bench", "bench_measure")]
    if root:
        wrapper += ["--chroot", root]
    done = subprocess.run(wrapper + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)
    if done.returncode != 0:
        sys.exit(f"{argv} failed: {done.stderr}")
    nanoseconds, peak = done.stderr.split()
    return int(nanoseconds) / 1e6, int(peak)


def main():
    root, build, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    files = [root + SOURCE, root + PAYLOAD]
    floor = os.path.join(build, "bench", "digest_floor")
    contenders = {
        "command": (["/stage/bin/ota_backup_diagnostic"], root),
        "openssl": (["/usr/bin/openssl", "dgst", "-sha256"] + files, None),
        "sha256sum": (["/usr/bin/sha256sum"] + files, None),
        "floor-startup": ([floor], None),
    }
    out = subprocess.run(["chroot", root, "/stage/bin/ota_backup_diagnostic"],
                         capture_output=True, text=True, check=True).stdout
    digested = len(re.findall(r'"sha256":"[0-9a-f]{64}"', out))

    times = {name: [] for name in contenders}
    peaks = {name: [] for name in contenders}
    reads, hashes = [], []
    for name, (argv, chroot) in contenders.items():  # warm the page cache
        measure(build, argv, chroot)
    for _ in range(rounds):
        for name, (argv, chroot) in contenders.items():
            elapsed, peak = measure(build, argv, chroot)
            times[name].append(elapsed)
            peaks[name].append(peak)
        read_ns, hash_ns = subprocess.run([floor] + files, capture_output=True, text=True,
                                          check=True).stdout.split()
        reads.append(int(read_ns) / 1e6)
        hashes.append(int(hash_ns) / 1e6)

    median = {name: statistics.median(values) for name, values in times.items()}
    median["floor"] = median["floor-startup"] + statistics.median(reads) + statistics.median(
        hashes)
    print(f"files digested by the command: {digested} of 2")
    for name in contenders:
        print(f"{name:14s} median {median[name]:8.2f} ms   min {min(times[name]):8.2f} ms   "
              f"peak RSS {max(peaks[name])} KiB")
    print(f"{'floor':14s} median {median['floor']:8.2f} ms   (start-up "
          f"{median['floor-startup']:.2f} + reads {statistics.median(reads):.2f} + "
          f"SHA-256 in memory {statistics.median(hashes):.2f})")
    print(f"command/openssl   {median['command'] / median['openssl']:.3f}")
    print(f"command/sha256sum {median['command'] / median['sha256sum']:.3f}")
    print(f"command/floor     {median['command'] / median['floor']:.3f}")


if __name__ == "__main__":
    main()
