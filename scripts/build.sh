#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Configures and builds one variant into build/VARIANT:
#   host       OpenSSL's libcrypto (the default)
#   boringssl  BoringSSL's libcrypto, the family the device ships
#   sanitize   host build with AddressSanitizer and UndefinedBehaviorSanitizer
#   armhf      32-bit ARM with Debian's cross compiler, tests run under qemu-user
#   boringssl-armhf  32-bit ARM against Android's BoringSSL as Debian ships it
#              for armhf, unpacked into the build directory
#   device     the device binaries: 32-bit ARM, static with their C library
#              (and libcrypto), stripped, at build/device/stage/bin/ota_backup_diagnostic
#              and build/device/stage/bin/ota_backup_explain
#              (no tests unless -DOTA_BUILD_TESTS=ON is given)
# Extra arguments go to CMake's configure step; OTA_BUILD_DIR names another
# build directory, so that a differently configured build keeps its own.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-host}
shift || true
# The device binary is the one entry meant for anyone with a Debian machine:
# it brings its own cross compiler.
[ "$variant" = device ] && scripts/install-deps.sh device
dir=${OTA_BUILD_DIR:-build/$variant}
options=(-DOTA_WERROR=ON -DOTA_BUILD_TESTS=ON)
case "$variant" in
  host) ;;
  boringssl) options+=(-DOTA_USE_BORINGSSL=ON) ;;
  sanitize) options+=(-DOTA_SANITIZE=ON) ;;
  armhf) options+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-linux-gnueabihf.cmake") ;;
  boringssl-armhf)
    boringssl=$PWD/$dir/boringssl
    scripts/fetch-boringssl-armhf.sh "$boringssl"
    options+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-linux-gnueabihf.cmake"
              -DOTA_USE_BORINGSSL=ON
              -DBORINGSSL_INCLUDE_DIR="$boringssl/usr/include/android"
              -DBORINGSSL_CRYPTO_LIBRARY="$boringssl/usr/lib/arm-linux-gnueabihf/android/libcrypto.so") ;;
  device)
    options=(-DOTA_WERROR=ON -DOTA_BUILD_TESTS=OFF -DOTA_DEVICE_BUILD=ON
             -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-linux-gnueabihf.cmake") ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" "${options[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
if [ "$variant" = device ]; then
  cmake --install "$dir" --prefix "$PWD/$dir/stage" --strip >/dev/null
  for binary in ota_backup_diagnostic ota_backup_explain; do
    echo "device binary: $dir/stage/bin/$binary ($(stat -c %s "$dir/stage/bin/$binary") bytes)"
  done
fi
