#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Hostile merge benchmark: --merge of LINES lines (default 20,000) that are
# no summary, from files named by 1 to 200 bytes, with its wall time and
# peak resident memory for each name length and each kind of line: `[]`,
# a summary's start without identities, and one broken only past its
# shape (which costs a summary's tables). A refused line must cost the same
# whatever the name. Other jobs on the machine share its cores: the figures
# say how many there were, not how busy they were. Not a test: it prints
# figures (hostile_merge_test counts the same work in allocations).
#   bench/hostile_merge_bench.sh [LINES]
set -euo pipefail
cd "$(dirname "$0")/.."
lines=${1:-20000}

# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start='{"format":"ota-backup-explain-summary","version":3,'
shape='"options":{"source_sha256":[],"payload_sha256":[],"where":[],"tagged":false,"fields":[],"by":""},'
declare -A kinds=(
  [no-object]='[]'
  [no-identity]="$start\"identities\":[],$shape\"reports\":0}"
  [past-shape]="$start\"identities\":[\"$(printf 'a%.0s' {1..32})\"],$shape\"reports\":x}"
)
echo "--merge of $lines refused lines; $(nproc) cores, load $(cut -d ' ' -f 1 /proc/loadavg)"
printf '%-12s %6s %10s %10s %8s\n' kind name ms peak_KiB stderr
for kind in no-object no-identity past-shape; do
  for length in 1 22 30 38 100 200; do
    name=$work/$(printf 'n%.0s' $(seq "$length"))
    head -n "$lines" < <(yes "${kinds[$kind]}") >"$name"
    # The merge refuses them all (status 65). The measure is the last line
    # on standard error; what the merge told comes before it.
    "$build/bench/bench_measure" "$explain" --merge "$name" 2>"$work/err" >/dev/null || true
    read -r ns kib < <(tail -n 1 "$work/err")
    printf '%-12s %6d %10.1f %10d %8d\n' "$kind" "$length" "$(awk -v ns="$ns" 'BEGIN { print ns / 1e6 }')" \
      "$kib" $(($(wc -l <"$work/err") - 1))
  done
done
