#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Unpacks Debian's BoringSSL for 32-bit ARM (Android's own, packaged as
# android-libboringssl and android-libboringssl-dev) into DIR, without
# installing it: the armhf packages cannot stand beside the native ones.
# Does nothing when DIR already holds the library.
#   scripts/fetch-boringssl-armhf.sh DIR
set -euo pipefail
root=${1:?usage: $0 DIR}
library=$root/usr/lib/arm-linux-gnueabihf/android/libcrypto.so
[ -e "$library" ] && exit 0

downloads=$(mktemp -d)
trap 'rm -rf "$downloads"' EXIT
# apt's download helper runs as _apt and must be able to write here.
chmod 0755 "$downloads"
chown _apt "$downloads" 2>/dev/null || true
if ! (cd "$downloads" && apt-get download -q android-libboringssl:armhf \
        android-libboringssl-dev:armhf >/dev/null); then
  apt-get update -q >/dev/null
  (cd "$downloads" && apt-get download -q android-libboringssl:armhf \
     android-libboringssl-dev:armhf >/dev/null)
fi
mkdir -p "$root"
for package in "$downloads"/*.deb; do
  dpkg-deb -x "$package" "$root"
done
[ -e "$library" ] || { echo "no $library in the packages" >&2; exit 1; }
