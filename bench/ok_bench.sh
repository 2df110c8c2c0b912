#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What "ok" proves, measured: the command runs RUNS times (default 200) in a
# device tree on tmpfs while a writer rewrites its 4 MiB payload between two
# versions of the same size, once through a shared memory mapping and once
# with in-place writes; prints how many digests were refused, whole, or "ok"
# although torn. BUSY processes (default 0) spin meanwhile, so that a writer
# is preempted in the middle of a write as on a loaded machine. Needs root (a
# private mount namespace). Not a test.
#   bench/ok_bench.sh [RUNS] [BUSY]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}
busy=${2:-0}

scripts/install-deps.sh build
OTA_BUILD_DIR=build/bench scripts/build.sh host -DCMAKE_BUILD_TYPE=Release \
  -DOTA_BUILD_TESTS=OFF -DOTA_STATIC_EXECUTABLE=ON >/dev/null
cmake --install build/bench --prefix "$PWD/build/bench/stage" >/dev/null

exec unshare --mount --propagation private bash -s "$PWD/build/bench" "$runs" "$busy" <<'INNER'
set -euo pipefail
build=$1
runs=$2
busy=$3
root=$(mktemp -d)
spinners=()
stop() {
  [ ${#spinners[@]} -eq 0 ] || kill "${spinners[@]}" 2>/dev/null || true
  umount -R "$root" 2>/dev/null
  rmdir "$root"
}
trap stop EXIT
mount -t tmpfs -o mode=0755 tmpfs "$root"
mkdir -p "$root"/{stage,system/bin,data/local/tmp/update_extract}
mount --bind "$build/stage" "$root/stage"
for ((i = 0; i < busy; i++)); do
  bash -c 'while :; do :; done' &
  spinners+=($!)
done
[ "$busy" -eq 0 ] || echo "with $busy busy processes on $(nproc) processors, load $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in mmap inplace; do
  "$build/bench/ok_rates" "$root" /stage/bin/ota_backup_diagnostic "$mode" "$runs"
done
INNER
