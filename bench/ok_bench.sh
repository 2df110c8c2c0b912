#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What "ok" proves, measured: the command runs RUNS times (default 200) in a
# device tree on tmpfs while a writer rewrites its 4 MiB payload between two
# versions of the same size, once through a shared memory mapping and once
# with in-place writes; prints how many digests were refused, whole, or "ok"
# although torn. Needs root (a private mount namespace). Not a test.
#   bench/ok_bench.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-200}

scripts/install-deps.sh build
OTA_BUILD_DIR=build/bench scripts/build.sh host -DCMAKE_BUILD_TYPE=Release \
  -DOTA_BUILD_TESTS=OFF -DOTA_STATIC_EXECUTABLE=ON >/dev/null
cmake --install build/bench --prefix "$PWD/build/bench/stage" >/dev/null

exec unshare --mount --propagation private bash -s "$PWD/build/bench" "$runs" <<'INNER'
set -euo pipefail
build=$1
runs=$2
root=$(mktemp -d)
trap 'umount -R "$root" 2>/dev/null; rmdir "$root"' EXIT
mount -t tmpfs -o mode=0755 tmpfs "$root"
mkdir -p "$root"/{stage,system/bin,data/local/tmp/update_extract}
mount --bind "$build/stage" "$root/stage"
for mode in mmap inplace; do
  "$build/bench/ok_rates" "$root" /stage/bin/ota_backup_diagnostic "$mode" "$runs"
done
INNER
