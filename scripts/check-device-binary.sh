#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that a device binary is what it claims to be, with binutils' readelf
# and file(1): ELF32, ARM, EABI5, an executable, no program interpreter, no
# dynamic section, no symbol table. Prints what it saw and the size.
#   scripts/check-device-binary.sh FILE
set -uo pipefail
binary=${1:?usage: $0 FILE}
readelf=$(command -v readelf || command -v arm-linux-gnueabihf-readelf) || {
  echo "readelf not found"; exit 1; }

# shellcheck source=scripts/checks.sh
source "$(dirname "$0")/checks.sh"
header=$("$readelf" --file-header "$binary") || { echo "not an ELF file: $binary"; exit 1; }
segments=$("$readelf" --program-headers --wide "$binary")
sections=$("$readelf" --section-headers --wide "$binary")
description=$(file -b "$binary")
echo "file: $description"
echo "size: $(stat -c %s "$binary") bytes"

check "ELF32" grep -q 'Class:[[:space:]]*ELF32$' <<<"$header"
check "ARM" grep -q 'Machine:[[:space:]]*ARM$' <<<"$header"
check "EABI5" grep -q 'Version5 EABI' <<<"$header"
check "an executable (EXEC)" grep -q 'Type:[[:space:]]*EXEC ' <<<"$header"
check "no program interpreter" bash -c '! grep -q "INTERP" <<<"$1"' _ "$segments"
check "no dynamic segment" bash -c '! grep -q "DYNAMIC" <<<"$1"' _ "$segments"
check "no dynamic section" bash -c '! grep -q "\.dynamic" <<<"$1"' _ "$sections"
check "no symbol table" bash -c '! grep -q "\.symtab" <<<"$1"' _ "$sections"
check "file(1): ELF 32-bit executable, ARM, EABI5" \
  grep -q '^ELF 32-bit LSB executable, ARM, EABI5' <<<"$description"
check "file(1): statically linked" grep -q 'statically linked' <<<"$description"
check "file(1): stripped" grep -q ', stripped' <<<"$description"
echo "device binary: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
