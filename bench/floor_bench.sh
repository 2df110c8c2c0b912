#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The reader beside the floor: on one generated fleet (BYTES, default 400 MB,
# of tagged lines DEVICE<TAB>BUILD<TAB>RING<TAB>REPORT, and the same reports
# without their tags), pinned to one processor (CORE, default the last),
# ROUNDS rounds (default 7) in which every command runs once in turn, so
# that a drift of the machine weighs on all alike: `wc -l`, --summary,
# --summary --tagged --by build, `jq empty` and simdjson's parse_many
# (bench/parser_compare simdjson-file). Prints each one's median and its
# ratio to `wc -l` over the same file. Then --summary --jobs 1 to the
# processors this process may use, unpinned, in rounds as well: the median,
# the speed-up over --jobs 1 and the ratio to the ideal (--jobs 1 / N), and
# beside it the floor on N threads (bench/line_floor) and its own ratio.
# Last, what the machine allows at all: one separate --summary process (and
# one wc -l) on each of as many pieces of the fleet as processors, at once.
# The file is read once before, so that every run finds it in the page
# cache. Other work on the machine shows in the figures: run it idle, and
# quote the load line it prints. Not a test: it prints figures.
#   bench/floor_bench.sh [ROUNDS] [BYTES] [CORE]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-7}
bytes=${2:-400000000}
processors=$(nproc)
core=${3:-$((processors - 1))}

# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
measure=$build/bench/bench_measure
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tagged=$work/tagged.txt
fleet=$work/fleet.json
"$build/bench/fleet_lines" "$bytes" 20261217 200000 >"$tagged"
cut -f 4- "$tagged" >"$fleet"
cat "$tagged" "$fleet" >/dev/null

# One run's wall time in milliseconds; the script stops when it fails.
run() {
  local out
  out=$("$measure" "$@" 2>&1 >/dev/null) || { echo "failed: $* ($out)" >&2; return 1; }
  awk '{ printf "%.1f", $1 / 1e6 }' <<<"$(tail -n 1 <<<"$out")"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

taskset=$(command -v taskset)
explain=("$explain" --summary)
# shellcheck disable=SC2054  # device,build,ring is one argument
by_build=("${explain[@]}" --tagged --fields device,build,ring --by build)
# name, the file `wc -l` is its floor over, the command.
names=("wc -l" "--summary" "--summary --tagged --by build" "jq empty" "simdjson parse_many")
files=("$fleet" "$fleet" "$tagged" "$fleet" "$fleet")
commands=("$(command -v wc) -l $fleet"
          "${explain[*]} $fleet"
          "${by_build[*]} $tagged"
          "$(command -v jq) empty $fleet"
          "$build/bench/parser_compare simdjson-file $fleet")
load_before=$(cut -d ' ' -f 1-3 /proc/loadavg)
tagged_floor=()
declare -A times
for _ in $(seq "$rounds"); do
  for i in "${!commands[@]}"; do
    # shellcheck disable=SC2206  # the commands hold no spaces but between words
    command=(${commands[$i]})
    times[$i]+="$(run "$taskset" -c "$core" "${command[@]}") "
  done
  tagged_floor+=("$(run "$taskset" -c "$core" "$(command -v wc)" -l "$tagged")")
done

echo "== fleet: $(stat -c %s "$fleet") bytes untagged, $(stat -c %s "$tagged") tagged," \
  "$(wc -l <"$fleet") lines; $processors processors ($(lscpu | sed -n 's/^Model name: *//p'))"
echo "== load before the runs: $load_before"
echo "== pinned to processor $core, medians of $rounds rounds"
printf '%-32s %10s %10s\n' "command" "median ms" "/ wc -l"
# shellcheck disable=SC2086  # the runs are words
wc_fleet=$(median ${times[0]})
wc_tagged=$(median "${tagged_floor[@]}")
printf '%-32s %10s %10s\n' "wc -l (tagged file)" "$wc_tagged" "1.00"
for i in "${!commands[@]}"; do
  # shellcheck disable=SC2086  # the runs are words
  ms=$(median ${times[$i]})
  floor=$wc_fleet
  [ "${files[$i]}" = "$tagged" ] && floor=$wc_tagged
  printf '%-32s %10s %10s\n' "${names[$i]}" "$ms" "$(awk -v a="$ms" -v b="$floor" 'BEGIN { printf "%.2f", a / b }')"
done

# Beside each, the floor on as many threads: bench/line_floor counts the
# file's newlines in N ranges read as the reader's parts read theirs, and
# does nothing else; its own ratio to its ideal is how far reading the
# bytes from the page cache scales on this machine at all.
echo "== --summary --jobs N and the floor on N threads, unpinned, medians of $rounds rounds"
printf '%-10s %10s %10s %12s %12s %12s\n' "--jobs" "median ms" "speed-up" "/ ideal" \
  "floor ms" "floor/ideal"
declare -A jobs_times floor_times
for _ in $(seq "$rounds"); do
  for jobs in $(seq "$processors"); do
    jobs_times[$jobs]+="$(run "${explain[@]}" --jobs "$jobs" "$fleet") "
    floor_times[$jobs]+="$(run "$build/bench/line_floor" "$jobs" "$fleet") "
  done
done
# shellcheck disable=SC2086  # the runs are words
one=$(median ${jobs_times[1]})
# shellcheck disable=SC2086
floor_one=$(median ${floor_times[1]})
for jobs in $(seq "$processors"); do
  # shellcheck disable=SC2086
  ms=$(median ${jobs_times[$jobs]})
  # shellcheck disable=SC2086
  floor_ms=$(median ${floor_times[$jobs]})
  printf '%-10s %10s %10s %12s %12s %12s\n' "$jobs" "$ms" \
    "$(awk -v a="$one" -v b="$ms" 'BEGIN { printf "%.2f", a / b }')" \
    "$(awk -v a="$one" -v b="$ms" -v n="$jobs" 'BEGIN { printf "%.2f", b / (a / n) }')" \
    "$floor_ms" \
    "$(awk -v a="$floor_one" -v b="$floor_ms" -v n="$jobs" 'BEGIN { printf "%.2f", b / (a / n) }')"
done

# What the machine itself allows: the fleet cut into as many pieces as
# processors, one separate --summary process (and one wc -l) a piece, all
# at once. When these too stay far from the ideal, --jobs meets the
# machine's limit (memory, the page cache), not one of its own.
pieces=$work/piece
split -n "l/$processors" -d "$fleet" "$pieces."
cat "$pieces".* >/dev/null
all_at_once() {
  local f
  for f in "$pieces".*; do "$@" "$f" >/dev/null & done
  wait
}
export -f all_at_once
export pieces
declare -A apart_times
for _ in $(seq "$rounds"); do
  apart_times[summary]+="$(run "$(command -v bash)" -c 'all_at_once "$@"' _ "${explain[@]}") "
  apart_times[wc]+="$(run "$(command -v bash)" -c 'all_at_once "$@"' _ "$(command -v wc)" -l) "
done
# shellcheck disable=SC2086  # the runs are words
apart=$(median ${apart_times[summary]})
# shellcheck disable=SC2086
apart_wc=$(median ${apart_times[wc]})
echo "== $processors separate processes at once, each on 1/$processors of the fleet, medians of $rounds rounds"
printf '%-32s %10s %12s\n' "command" "median ms" "/ ideal"
printf '%-32s %10s %12s\n' "--summary, $processors processes" "$apart" \
  "$(awk -v a="$one" -v b="$apart" -v n="$processors" 'BEGIN { printf "%.2f", b / (a / n) }')"
printf '%-32s %10s\n' "wc -l, $processors processes" "$apart_wc"
echo "== load after the runs: $(cut -d ' ' -f 1-3 /proc/loadavg)"
