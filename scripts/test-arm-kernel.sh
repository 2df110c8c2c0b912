#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The device binary on a real 32-bit ARM kernel: Debian 12's armmp kernel
# booted under qemu-system-arm, twice.
#   e2e      every end-to-end scenario against the exact files that
#            scripts/build.sh device leaves, on tmpfs and on an ext4 disk;
#            each run of the command is compared byte for byte with a run
#            whose statx answers ENOSYS (glibc's fallback to fstatat64, as on
#            the old kernels of API 19 devices); ota_backup_explain, built
#            for the device too, reads every report
#   selinux  security=selinux and a device-style policy of our own: label
#            sizes as the kernel gives them (permissive), then EACCES where
#            the command's domain may not look (enforcing)
# The guests' consoles are the log (build/arm-kernel/*.log). Then the
# reports are checked against the schema here. Ends with the time each part
# took and "kernel: N passed, N failed"; non-zero on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/arm-guest.sh
source scripts/arm-guest.sh

scripts/install-deps.sh guest || exit 1
dir=build/arm-kernel
mkdir -p "$dir"

# shellcheck source=scripts/checks.sh
source scripts/checks.sh
times=()
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
finish() {
  echo "=== arm-kernel times: ${times[*]}"
  echo "kernel: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

# Adds one guest program's gtest result: its tests, or one failure when it
# ended without a summary (a crash, a hung guest).
gtest_result() {  # gtest_result LOG NAME
  local section
  section=$(awk -v name="$2" '$0 == "=== " name { on = 1 } on { print }
                              $0 ~ "^@@run " name " exit=" { on = 0 }' "$1")
  local good bad exit_line
  good=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' <<<"$section" | tail -n 1)
  bad=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' <<<"$section" | tail -n 1)
  exit_line=$(grep -E "^@@run $2 exit=" <<<"$section")
  passed=$((passed + ${good:-0}))
  failed=$((failed + ${bad:-0}))
  sed -nE "s/^\[  FAILED  \] ([^ ]+)$/FAILED: $2: \1/p" <<<"$section"
  if [ "$exit_line" != "@@run $2 exit=0" ] && [ "${bad:-0}" -eq 0 ]; then
    failed=$((failed + 1))
    echo "FAILED: $2 ended without a summary (${exit_line:-no exit line})"
  fi
}

# Writes each "@@report NAME" line's following line to DIR/NAME.json.
extract_reports() {  # extract_reports LOG DIR
  rm -rf "$2" && mkdir -p "$2"
  awk -v dir="$2" 'take { print > (dir "/" name ".json"); close(dir "/" name ".json"); take = 0 }
                   /^@@report / { name = substr($0, 10); gsub("[/ ]", "-", name); take = 1 }' "$1"
}

start=$(now)
check "kernel and busybox downloaded" guest_fetch "$dir"
times+=("fetch $(since "$start") s,")
[ -f "$dir/kernel/vmlinuz" ] || finish
echo "=== kernel: $(cat "$dir/kernel/version")"

start=$(now)
check "device binaries and guest programs built" guest_build "$dir" || { times+=("build failed"); finish; }
for binary in build/device/stage/bin/ota_backup_diagnostic build/device/stage/bin/ota_backup_explain; do
  check "$binary is a device binary" scripts/check-device-binary.sh "$binary" >/dev/null
done
times+=("build $(since "$start") s,")

start=$(now)
check "initramfs, policy and disk packed" guest_pack "$dir" || finish
times+=("pack $(since "$start") s,")

start=$(now)
check "e2e guest ended by itself" guest_boot "$dir" e2e "$dir/e2e.log"
times+=("boot e2e $(since "$start") s,")
start=$(now)
check "selinux guest ended by itself" guest_boot "$dir" selinux "$dir/selinux.log" security=selinux
times+=("boot selinux $(since "$start") s,")

start=$(now)
for log in "$dir/e2e.log" "$dir/selinux.log"; do
  check "$log: the guest reached its end" grep -qx '@@done' "$log"
done
for binary in ota_backup_diagnostic ota_backup_explain; do
  check "$binary in the guest is the file built here" \
    grep -qx "$(sha256sum < "build/device/stage/bin/$binary" | cut -d' ' -f1)  /stage/bin/$binary" \
    "$dir/e2e.log"
done
gtest_result "$dir/e2e.log" e2e-tmpfs
gtest_result "$dir/e2e.log" e2e-ext4
gtest_result "$dir/selinux.log" selinux-permissive
gtest_result "$dir/selinux.log" selinux-enforcing

extract_reports "$dir/e2e.log" "$dir/reports"
extract_reports "$dir/selinux.log" "$dir/selinux-reports"
mkdir -p "$dir/reports-tmpfs" "$dir/reports-ext4"
rm -f "$dir"/reports-{tmpfs,ext4}/*
mv "$dir"/reports/tmpfs-* "$dir/reports-tmpfs/" 2>/dev/null
mv "$dir"/reports/ext4-* "$dir/reports-ext4/" 2>/dev/null
for reports in reports-tmpfs reports-ext4 selinux-reports; do
  minimum=15
  [ "$reports" = selinux-reports ] && minimum=6
  check "$reports: every report valid against the schema" \
    python3 tests/validate_reports.py docs/report.schema.json "$dir/$reports" "$minimum"
done
# The enforcing run's refusals, as the kernel logged them.
for type in ota_payload_file ota_store_file; do
  check "an avc denial of $type to the command's domain in the kernel log" \
    grep -q "avc:  denied .* scontext=u:r:ota_diag:s0 tcontext=u:object_r:$type:s0 .* permissive=0" \
    "$dir/selinux.log"
done
times+=("checks $(since "$start") s")
finish
