#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Trend benchmark: 30 daily summaries of a tagged fleet by build (each day's
# fleet BYTES, default 20 MB, of 20,000 devices with its own seed), then
# ROUNDS times (default 5) --trend over the 30 in text, in JSON, by cohort,
# and with --html (whole and by cohort), each with its time and peak
# resident memory (GNU time), and the page's size. Not a test: it prints
# figures.
#   bench/trend_bench.sh [ROUNDS] [BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
bytes=${2:-20000000}

# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

days=()
for day in $(seq -w 1 30); do
  "$build/bench/fleet_lines" "$bytes" "2026120$day" 20000 >"$work/fleet"
  "$explain" --summary --json --tagged --fields device,build,ring --by build \
    "$work/fleet" >"$work/day-$day.sum"
  days+=("$work/day-$day.sum")
done
echo "machine: $(nproc) processors, load $(cut -d" " -f1-3 /proc/loadavg)"
echo "30 summaries of $(wc -l <"$work/fleet") reports each;" \
  "summary lines of $(wc -c <"${days[0]}") bytes"

for form in text json by-build html html-by-build; do
  args=(--trend)
  [ "$form" = json ] && args+=(--json)
  case $form in *by-build) args+=(--by build) ;; esac
  case $form in html*) args+=(--html "$work/page.html") ;; esac
  times=() kib=0
  for _ in $(seq "$rounds"); do
    /usr/bin/time -f '%e %M' -o "$work/time" "$explain" "${args[@]}" "${days[@]}" \
      >"$work/out" || true
    read -r seconds peak <"$work/time"
    times+=("$seconds")
    [ "$peak" -gt "$kib" ] && kib=$peak
  done
  median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(( (rounds + 1) / 2 ))p")
  echo "--trend $form: median ${median} s of $rounds (${times[*]}), peak ${kib} KiB," \
    "output $(wc -c <"$work/out") bytes"
  case $form in html*) echo "  page: $(wc -c <"$work/page.html") bytes" ;; esac
done
