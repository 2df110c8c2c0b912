#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Explanation benchmark: writes a fleet file of valid report lines (BYTES,
# default 500 MB; every finding code present once the expected digests are
# given), then alternates, ROUNDS times (default 5), `ota_backup_explain
# --summary` over it with `jq empty` over the same file (parse only). Prints
# medians, the ratio explain/jq, and explain's peak resident memory for the
# whole file and for a tenth of it; then `--compare` of the tenth's summary
# against the whole's, with its peak memory, also with --sequential (goal:
# under 100 ms). Then the same for a tagged fleet
# of as many bytes (DEVICE<TAB>BUILD<TAB>RING<TAB>REPORT, 200,000 devices,
# some retried) under `--summary --by build` (jq reads the same reports
# without their tags), and the memory of the worst case a tagged summary by
# cohort can reach, in one pass and merged; then the tagged fleet once more
# under `--summary --latest --by build,ring` (each device's last report,
# cohorts by pairs), and the peak memory of --latest and --latest-by for
# 200,000 and 1,000,000 devices, in bytes per device beyond a fleet of
# 1,000. Not a test: it prints figures.
#   bench/explain_bench.sh [ROUNDS] [BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
bytes=${2:-500000000}

# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fleet=$work/fleet.json
"$build/bench/fleet_lines" "$bytes" 20261217 >"$fleet"
lines=$(wc -l <"$fleet")
head -n $((lines / 10)) "$fleet" >"$work/tenth.json"
# One source build of the four is the expected one, so the rest mismatch;
# the expected payload digest is one no device has.
source_sha=$(grep -m 1 -o '"source_hash":{[^}]*"sha256":"[0-9a-f]\{64\}"' "$fleet" |
             grep -o '[0-9a-f]\{64\}')
explain=("$build/explain/ota_backup_explain" --summary --source-sha256 "$source_sha"
         --payload-sha256 "$(printf 'f%.0s' {1..64})")

echo "== fleet: $(stat -c %s "$fleet") bytes, $lines lines, $rounds rounds"
"${explain[@]}" --json "$fleet" | python3 -c '
import json, sys
summary = json.load(sys.stdin)
missing = [code for code, entry in summary["findings"].items() if entry["count"] == 0]
print("finding codes never raised:", ", ".join(missing) or "none")'
python3 bench/explain_bench.py "$build/bench/bench_measure" "$rounds" "$fleet" "$work/tenth.json" \
  "$fleet" 1024 8192 -- "${explain[@]}"
echo "== readers over the tenth, lines already in memory"
for reader in rapidjson simdjson dedicated; do
  "$build/bench/parser_compare" "$reader" "$work/tenth.json"
done
echo "== --compare of two summaries"
# Times --compare of two summary files ROUNDS times, with any further
# options: the median, and the largest peak memory.
time_compare() {
  local what=$1 baseline=$2 candidate=$3 ns kib peak=0 runs=()
  shift 3
  for _ in $(seq "$rounds"); do
    read -r ns kib < <("$build/bench/bench_measure" "$build/explain/ota_backup_explain" \
                        --compare "$@" "$baseline" "$candidate" 2>&1 >/dev/null)
    runs+=("$ns")
    peak=$((kib > peak ? kib : peak))
  done
  printf '%s\n' "${runs[@]}" | sort -n |
    awk -v what="$what" -v a="$(stat -c %s "$baseline")" -v b="$(stat -c %s "$candidate")" \
        -v kib="$peak" '{t[NR] = $1} END {
      printf "--compare, %s (lines of %d and %d bytes): median %.1f ms (goal: under 100 ms), peak RSS %d KiB\n",
             what, a, b, t[int((NR + 1) / 2)] / 1e6, kib }'
}
# The tenth's summary against the whole's: both carry full digest counters.
"${explain[@]}" --json "$work/tenth.json" >"$work/tenth.sum"
"${explain[@]}" --json "$fleet" >"$work/whole.sum"
time_compare "a tenth against the whole" "$work/tenth.sum" "$work/whole.sum"
time_compare "a tenth against the whole, --sequential" "$work/tenth.sum" "$work/whole.sum" \
  --sequential
# A tagged fleet's canary ring against production, summed up by build:
# device counters and cohorts as well.
"$build/bench/fleet_lines" $((bytes / 5)) 20261217 20000 >"$work/tagged.tsv"
by_build=("$build/explain/ota_backup_explain" --summary --json --tagged
          --fields device,build,ring --by build)
for ring in production canary; do
  awk -F'\t' -v ring="$ring" '$3 == ring' "$work/tagged.tsv" | "${by_build[@]}" >"$work/$ring.sum"
done
time_compare "canary against production, tagged, by build" "$work/production.sum" \
  "$work/canary.sum"
# Anytime-valid: every row's sequences, p-value and detectable change found
# by search, devices' rows as well.
time_compare "canary against production, tagged, by build, --sequential" \
  "$work/production.sum" "$work/canary.sum" --sequential

tagged=$work/tagged.txt
"$build/bench/fleet_lines" "$bytes" 20261219 200000 >"$tagged"
rm -f "$fleet" "$work/tenth.json"
tagged_lines=$(wc -l <"$tagged")
head -n $((tagged_lines / 10)) "$tagged" >"$work/tagged-tenth.txt"
cut -f 4- "$tagged" >"$work/untagged.json"
echo "== tagged fleet: $(stat -c %s "$tagged") bytes, $tagged_lines lines, $rounds rounds," \
  "--summary --tagged --fields device,build,ring --by build"
python3 bench/explain_bench.py "$build/bench/bench_measure" "$rounds" "$tagged" \
  "$work/tagged-tenth.txt" "$work/untagged.json" 1024 65536 -- \
  "$build/explain/ota_backup_explain" --summary --tagged --fields device,build,ring --by build
echo "== the worst case: 1,000 cohorts of 256-byte values, every device counter full"
"$build/bench/summary_bound" "$work/a.sum" "$work/b.sum"
"$build/bench/bench_measure" "$build/explain/ota_backup_explain" --merge --json \
  "$work/a.sum" "$work/b.sum" 2>"$work/merge.measure" >/dev/null
echo "--merge of two such summaries ($(stat -c %s "$work/a.sum") bytes each): peak" \
  "$(tail -n 1 "$work/merge.measure" | cut -d ' ' -f 2) KiB (goal: under 65536 KiB)"
echo "== tagged fleet, each device's latest report: --summary --latest --by build,ring"
python3 bench/explain_bench.py "$build/bench/bench_measure" "$rounds" "$tagged" \
  "$work/tagged-tenth.txt" "$work/untagged.json" 32768 65536 0.15 -- \
  "$build/explain/ota_backup_explain" --summary --tagged --fields device,build,ring \
  --latest --by build,ring
echo "== memory of --latest by devices (device-NNNNNNN names, ISO 8601 times)"
# The peak of one run over DEVICES devices, read from standard input.
latest_peak() {
  "$build/bench/latest_lines" "$1" | "$build/bench/bench_measure" \
    "$build/explain/ota_backup_explain" --summary \
    --tagged --fields device,build,ring,time "${@:2}" 2>&1 >/dev/null | tail -n 1 |
    cut -d ' ' -f 2
}
for order in --latest "--latest-by time"; do
  # shellcheck disable=SC2086 # the option and its field are two words
  base=$(latest_peak 1000 $order)
  for devices in 200000 1000000; do
    # shellcheck disable=SC2086
    kib=$(latest_peak "$devices" $order)
    awk -v o="$order" -v n="$devices" -v kib="$kib" -v base="$base" 'BEGIN {
      printf "%s, %d devices: peak RSS %d KiB (%.1f MiB), %.1f bytes a device beyond 1,000 devices' \
'(%d KiB) (goal: at most 64 bytes; 1,000,000 under 100 MiB)\n",
             o, n, kib, kib / 1024, (kib - base) * 1024 / n, base }'
  done
done
