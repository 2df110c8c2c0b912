#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages this project needs, and only those missing:
# apt-get update runs only when something has to be installed.
#   scripts/install-deps.sh build   what building and running the command needs
#   scripts/install-deps.sh test    that, plus everything the full test run uses
#                                   (chromium and node for the browser test too)
#   scripts/install-deps.sh device  what building the 32-bit ARM device binary needs
#   scripts/install-deps.sh package that, plus what making and checking the
#                                   host tools' Debian package needs
#   scripts/install-deps.sh bench   that, plus the tools the benchmarks compare with
#   scripts/install-deps.sh fuzz    that, plus clang and libFuzzer for the fuzz stage
#   scripts/install-deps.sh guest   what booting the device binary on Debian's ARM
#                                   kernel needs (the kernel itself is downloaded)
#   scripts/install-deps.sh fleet   what the fleet-over-ssh stage and its benchmark
#                                   need: GNU parallel, sshd in network namespaces
set -euo pipefail
# Package tools talk on standard output; callers keep theirs for results.
exec 1>&2

set_name=${1:-build}
build=(cmake make g++ rapidjson-dev libssl-dev)
# prometheus brings promtool, which checks --openmetrics as a monitoring
# system reads it.
# cpack reads Depends through dpkg-dev and `file`; dpkg-dev also gives the
# build flags.
package=(dpkg-dev lintian file)
test=(libgtest-dev libgmock-dev android-libboringssl-dev
      g++-arm-linux-gnueabihf qemu-user libstdc++6:armhf libssl-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
      strace valgrind python3 prometheus python3-jsonschema mandoc groff-base file binutils
      "${package[@]}")

# The --html pages' browser test: headless chromium driven by node (its npm
# packages come from the lock file under tests/browser/, by npm ci). A
# nodejs that brings its own npm (NodeSource's) needs no Debian npm, which
# would conflict with it.
browser=(chromium nodejs fonts-dejavu-core)
command -v npm > /dev/null 2>&1 || browser+=(npm)
device=(g++-arm-linux-gnueabihf libssl-dev:armhf binutils file)
bench=(jq python3 openssl coreutils libsimdjson-dev time)
# libFuzzer and the sanitizers' runtimes are only recommended by clang; the
# fuzz build configures the tests too.
fuzz=(clang-14 libclang-rt-14-dev libgtest-dev)
guest=(qemu-system-arm checkpolicy e2fsprogs cpio)
fleet=(parallel openssh-server openssh-client rsync iproute2)

case "$set_name" in
  build) wanted=("${build[@]}") ;;
  test) wanted=("${build[@]}" "${test[@]}" "${browser[@]}" "${guest[@]}" "${fleet[@]}" "${fuzz[@]}") ;;
  device) wanted=("${build[@]}" "${device[@]}") ;;
  package) wanted=("${build[@]}" "${package[@]}") ;;
  bench) wanted=("${build[@]}" "${bench[@]}") ;;
  fuzz) wanted=("${build[@]}" "${fuzz[@]}") ;;
  guest) wanted=("${build[@]}" "${test[@]}" "${guest[@]}") ;;
  fleet) wanted=("${build[@]}" "${fleet[@]}" "${fuzz[@]}") ;;
  *) echo "usage: $0 build|test|device|package|bench|fuzz|guest|fleet" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages (run as root to install): ${missing[*]}" >&2
  exit 1
fi
# The 32-bit ARM libraries come from Debian's multiarch archive.
if printf '%s\n' "${missing[@]}" | grep -q ':armhf$' &&
   ! dpkg --print-foreign-architectures | grep -qx armhf; then
  dpkg --add-architecture armhf
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
