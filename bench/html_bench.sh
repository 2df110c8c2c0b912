#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# --html benchmark: times, ROUNDS times (default 5) each, and sizes the page
# of
#   - a summary by 1,000 cohorts: a tagged fleet of 6,000 devices by device,
#     read from its --summary --json line with --merge, so that the figure is
#     the page's cost, not the read's (the one-pass figure is printed too);
#   - a comparison: a canary ring's summary against production's, tagged,
#     so rows of reports and of devices;
# each against the same run without --html. Other jobs on the machine share
# its cores: the figures say how many there were, not how busy they were.
# Not a test: it prints figures.
#   bench/html_bench.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}

# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$build/bench/fleet_lines" 40000000 20261217 6000 > "$work/fleet.tsv"
shape=(--summary --tagged --fields device,build,ring)
"$explain" "${shape[@]}" --by device --json "$work/fleet.tsv" > "$work/cohorts.sum"
awk -F'\t' '$3 == "production"' "$work/fleet.tsv" > "$work/production.tsv"
awk -F'\t' '$3 == "canary"' "$work/fleet.tsv" > "$work/canary.tsv"
"$explain" "${shape[@]}" --json "$work/production.tsv" > "$work/production.sum"
"$explain" "${shape[@]}" --json "$work/canary.tsv" > "$work/canary.sum"

milliseconds() { echo $(($(date +%s%N) / 1000000)); }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# time NAME COMMAND...: the median of ROUNDS runs, in milliseconds.
time_of() {
  local name=$1 runs=() start
  shift
  for _ in $(seq "$rounds"); do
    start=$(milliseconds)
    "$@" > /dev/null 2>&1 || true
    runs+=($(($(milliseconds) - start)))
  done
  printf '%-44s %6s ms (median of %s)\n' "$name" "$(median "${runs[@]}")" "$rounds"
}

echo "machine: $(nproc) processors, load $(cut -d" " -f1-3 /proc/loadavg)"
time_of "summary by device, text" "$explain" --merge "$work/cohorts.sum"
time_of "summary by device, --html" "$explain" --merge --html "$work/cohorts.html" "$work/cohorts.sum"
time_of "one pass over the fleet, --html" "$explain" "${shape[@]}" --by device \
  --html "$work/pass.html" "$work/fleet.tsv"
time_of "comparison, text" "$explain" --compare "$work/production.sum" "$work/canary.sum"
time_of "comparison, --html" "$explain" --compare --html "$work/compare.html" \
  "$work/production.sum" "$work/canary.sum"
rows=$(grep -o '<tr data-v=' "$work/cohorts.html" | wc -l)
compared=$("$explain" --compare --json "$work/production.sum" "$work/canary.sum" |
           grep -o '"compared":[0-9]*' | cut -d: -f2 || true)
printf 'page of the summary by device: %d bytes, %d cohort rows\n' \
  "$(stat -c %s "$work/cohorts.html")" "$rows"
printf 'page of the comparison: %d bytes, %s rows compared\n' \
  "$(stat -c %s "$work/compare.html")" "$compared"
