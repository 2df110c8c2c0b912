#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The "ok" benchmark (bench/ok_rates.cpp) on Debian's own 32-bit ARM kernel
# under qemu-system-arm: file times in 4 ms steps (250 Hz), as on most
# device kernels, and one emulated processor. The device binary runs RUNS
# times (default 200) against each writer, in-place and shared-mapping.
# Needs root for the downloads; not a test.
#   bench/ok_bench_arm_kernel.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
# shellcheck source=scripts/arm-guest.sh
source scripts/arm-guest.sh

scripts/install-deps.sh guest
dir=build/arm-kernel
mkdir -p "$dir"
guest_fetch "$dir"
guest_build "$dir" >/dev/null
guest_pack "$dir"
# Each run digests 4 MiB on an emulated processor: allow for it.
OTA_GUEST_DEADLINE=$((60 + runs * 4)) guest_boot "$dir" ok-bench "$dir/ok-bench.log" \
  "ota.runs=$runs" >/dev/null
grep -E 'writer, [0-9]+ runs' "$dir/ok-bench.log"
