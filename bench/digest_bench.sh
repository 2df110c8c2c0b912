#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Digest benchmark: two 40 MiB files (the source root-owned, mode 0755) in a
# device tree on tmpfs, the command run chrooted into it against
# `openssl dgst -sha256`, `sha256sum` and the floor, alternating, ROUNDS
# rounds (default 9); then the command's peak memory with 1-byte files.
# Needs root (a private mount namespace). Not a test: it prints figures.
#   bench/digest_bench.sh [ROUNDS] [CMAKE_ARGUMENT...]
# for example -DOTA_STATIC_EXECUTABLE=OFF to measure the dynamically linked
# command.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-9}
shift || true

scripts/install-deps.sh build
OTA_BUILD_DIR=build/bench scripts/build.sh host -DCMAKE_BUILD_TYPE=Release \
  -DOTA_BUILD_TESTS=OFF -DOTA_STATIC_EXECUTABLE=ON "$@" >/dev/null
cmake --install build/bench --prefix "$PWD/build/bench/stage" >/dev/null

exec unshare --mount --propagation private bash -s "$PWD" "$rounds" <<'INNER'
set -euo pipefail
project=$1
build=$project/build/bench
rounds=$2
root=$(mktemp -d)
trap 'umount -R "$root" 2>/dev/null; rmdir "$root"' EXIT
mount -t tmpfs -o mode=0755 tmpfs "$root"
mkdir -p "$root"/{usr,stage,proc,system/bin,data/local/tmp/update_extract}
mount --bind /usr "$root/usr"
mount --bind "$build/stage" "$root/stage"
for top in bin sbin lib lib64; do
  [ -L "/$top" ] && ln -s "$(readlink "/$top")" "$root/$top"
done

make_files() {
  head -c "$1" /dev/urandom >"$root/system/bin/pellacor"
  head -c "$1" /dev/urandom >"$root/data/local/tmp/update_extract/agent"
  chown 0:0 "$root/system/bin/pellacor"
  chmod 0755 "$root/system/bin/pellacor"
}

echo "== two files of 40 MiB, $rounds rounds"
make_files 41943040
python3 "$project/bench/digest_bench.py" "$root" "$build" "$rounds"

echo "== two files of 1 byte"
make_files 1
python3 "$project/bench/digest_bench.py" "$root" "$build" "$rounds" | grep -E "^(files|command) "
INNER
