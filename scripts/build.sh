#!/usr/bin/env bash
# Configures and builds one variant into build/VARIANT:
#   host       OpenSSL's libcrypto (the default)
#   boringssl  BoringSSL's libcrypto, the family the device ships
#   sanitize   host build with AddressSanitizer and UndefinedBehaviorSanitizer
#   armhf      32-bit ARM with Debian's cross compiler, tests run under qemu-user
# Extra arguments go to CMake's configure step; OTA_BUILD_DIR names another
# build directory, so that a differently configured build keeps its own.
set -euo pipefail
cd "$(dirname "$0")/.."

variant=${1:-host}
shift || true
dir=${OTA_BUILD_DIR:-build/$variant}
options=(-DOTA_WERROR=ON -DOTA_BUILD_TESTS=ON)
case "$variant" in
  host) ;;
  boringssl) options+=(-DOTA_USE_BORINGSSL=ON) ;;
  sanitize) options+=(-DOTA_SANITIZE=ON) ;;
  armhf) options+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-linux-gnueabihf.cmake") ;;
  *) echo "unknown variant: $variant" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" "${options[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$(nproc)"
