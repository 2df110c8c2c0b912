#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Threaded summary benchmark: writes the explanation benchmark's fleet file
# (BYTES, default 500 MB) and times, ROUNDS times in turn (default 5),
# `ota_backup_explain --summary` over it with --jobs 1 and --jobs 8, then
# on two processors (taskset -c 0,1) with --jobs 1 and --jobs 2. Prints the
# medians with every run, the speed-up (median of the ratios of each round)
# and the peak resident memory of each. Then checks that --jobs 8 says
# what one thread says: standard error and status alike, the summary alike
# but for the ranges of the digest values listed beyond the counters'
# capacity (the fleet has more payload digests than they hold). Other jobs
# on the machine share its cores: quote medians. Not a test: it prints
# figures.
#   bench/jobs_bench.sh [ROUNDS] [BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
bytes=${2:-500000000}

# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
measure=$build/bench/bench_measure
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fleet=$work/fleet.json
"$build/bench/fleet_lines" "$bytes" 20261217 >"$fleet"

# One run: "<milliseconds> <peak RSS in KiB>"; the script stops when the
# command fails.
run() {
  local out ns kib
  out=$("$measure" "$@" 2>&1 >/dev/null) || { echo "failed: $* ($out)" >&2; return 1; }
  read -r ns kib <<<"$(tail -n 1 <<<"$out")"
  echo "$((ns / 1000000)) $kib"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Pairs of commands, A then B in each round, so that a drift of the
# machine's speed weighs on both.
compare() {
  local label=$1 a_jobs=$2 b_jobs=$3
  shift 3
  local a=() b=() ratios=() a_kib=0 b_kib=0 ms kib ms_b result
  for _ in $(seq "$rounds"); do
    result=$(run "$@" "$explain" --summary --jobs "$a_jobs" "$fleet")
    read -r ms kib <<<"$result"
    a+=("$ms") a_kib=$((kib > a_kib ? kib : a_kib))
    result=$(run "$@" "$explain" --summary --jobs "$b_jobs" "$fleet")
    read -r ms_b kib <<<"$result"
    b+=("$ms_b") b_kib=$((kib > b_kib ? kib : b_kib))
    ratios+=("$(awk -v a="$ms" -v b="$ms_b" 'BEGIN { printf "%.2f", a / b }')")
  done
  echo "== $label"
  echo "--jobs $a_jobs: median $(median "${a[@]}") ms (runs: ${a[*]}), peak RSS $a_kib KiB"
  echo "--jobs $b_jobs: median $(median "${b[@]}") ms (runs: ${b[*]}), peak RSS $b_kib KiB"
  echo "speed-up --jobs $a_jobs / --jobs $b_jobs: median $(median "${ratios[@]}") (rounds: ${ratios[*]})"
}

echo "== fleet: $(stat -c %s "$fleet") bytes, $(wc -l <"$fleet") lines; $(nproc) processors"
compare "all processors" 1 8
compare "two processors (taskset -c 0,1)" 1 2 "$(command -v taskset)" -c 0,1

status=0
for jobs in 1 8; do
  "$explain" --summary --json --jobs "$jobs" "$fleet" >"$work/$jobs.json" 2>"$work/$jobs.err" ||
    echo "$?" >"$work/$jobs.status"
done
cmp -s "$work/1.err" "$work/8.err" || { echo "standard error differs"; status=1; }
[ "$(cat "$work/1.status" 2>/dev/null)" = "$(cat "$work/8.status" 2>/dev/null)" ] ||
  { echo "exit status differs"; status=1; }
python3 - "$work/1.json" "$work/8.json" <<'EOF' || status=1
import json, sys
one, eight = (json.load(open(path)) for path in sys.argv[1:3])
# What the digest counters hold beyond their capacity: a merge of parts
# keeps the same guarantee as one pass, not the same ranges.
state = ("values", "unseen_at_most", "dropped")
for summary in (one, eight):
    summary.pop("identities")  # drawn at random for each pass
    for member in ("source_sha256", "payload_sha256"):
        if not summary[member]["distinct"]["exact"]:
            for key in state:
                summary[member].pop(key)
print("--jobs 8 summary equals --jobs 1 (beyond the digest counters' state):", one == eight)
sys.exit(0 if one == eight else 1)
EOF
exit "$status"
