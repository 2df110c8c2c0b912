#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fuzz stage: builds the libFuzzer targets of tests/fuzz with clang-14
# (AddressSanitizer and UndefinedBehaviorSanitizer) in build/fuzz, then runs
# each for a bounded time from a copy of its corpus, tests/fuzz/corpus/TARGET
# and its regressions/, so that the repository stays as it was (with
# tests/fuzz/TARGET.dict, where there is one, for words worth trying). A crash
# leaves its input in build/fuzz/crashes/TARGET/: it belongs in the target's
# regressions/, and its cause in a test of its own. Prints each target's
# executions per second and coverage, and ends with "fuzz: N passed, N failed".
#   scripts/fuzz.sh [SECONDS]   seconds per target (default 30)
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh fuzz || exit 1
source scripts/checks.sh

seconds=${1:-30}
dir=build/fuzz
targets=(report_line summary_merge malformed_line line_reader)

build() {
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DOTA_FUZZ=ON -DOTA_WERROR=ON >/dev/null &&
    cmake --build "$dir" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"
}

# One target from a fresh copy of its corpus; libFuzzer adds what it finds
# to the first directory only.
fuzz() {
  local target=$1
  local work=$dir/run/$target
  local log=$work/fuzz.log
  rm -rf "$work" "$dir/crashes/$target"
  mkdir -p "$work/corpus" "$work/regressions" "$dir/crashes/$target"
  find "tests/fuzz/corpus/$target" -maxdepth 1 -type f -exec cp -t "$work/corpus" {} +
  if [ -d "tests/fuzz/corpus/$target/regressions" ]; then
    find "tests/fuzz/corpus/$target/regressions" -type f -exec cp -t "$work/regressions" {} +
  fi
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$dir/crashes/$target/")
  [ -f "tests/fuzz/$target.dict" ] && options+=(-dict="tests/fuzz/$target.dict")
  "$dir/tests/fuzz/fuzz_$target" "${options[@]}" "$work/corpus" "$work/regressions" >"$log" 2>&1
  local status=$?
  local coverage speed
  coverage=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+')
  speed=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p' "$log")
  echo "fuzz_$target: ${speed:-?} executions/s, ${coverage:-no coverage figures}"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    echo "fuzz_$target: its input is in $dir/crashes/$target/"
  fi
  return "$status"
}

start=$SECONDS
if check "the fuzz targets build" build; then
  echo "built in $((SECONDS - start)) s; $seconds s per target"
  for target in "${targets[@]}"; do
    check "fuzz_$target" fuzz "$target"
  done
fi
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
