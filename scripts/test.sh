#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, then builds every variant and runs its whole test
# suite (warnings are errors): OpenSSL, BoringSSL, the sanitizers, 32-bit ARM
# under qemu-user, 32-bit ARM against Android's BoringSSL, and the device
# binary (its ELF checks and the end-to-end scenarios, in a device tree with
# no ARM library of this machine), the device binary on Debian's real ARM
# kernel under qemu-system-arm (scripts/test-arm-kernel.sh); right after the
# host build, the fleet recipe on GNU parallel over ssh to three network
# namespaces with build/host's tool (scripts/test-fleet-ssh.sh) and the fuzz
# stage (scripts/fuzz.sh: libFuzzer on the explanation tool's parsers, each
# for a bounded time); then the unit
# tests once more under valgrind; then the Debian package of the host tools
# and its lintian check (scripts/package.sh). Ends with each stage's counts,
# why any test was skipped, and one line "N passed, N failed, N skipped" over
# all of it; the status is non-zero on any failure, and under CI=true on any
# skipped test too.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test || exit 1

variants=(${OTA_TEST_VARIANTS:-host fleet-ssh fuzz boringssl sanitize armhf boringssl-armhf device arm-kernel package})
passed=0
failed=0
skipped=0
stages=()
skip_reasons=()

# Adds one run's closing line to the totals and its stage's line to stages:
# ctest's (which counts skipped tests among the passed ones, and lists them
# as "(Skipped)"), or a plain "N passed, N failed[, N skipped]".
count() {
  local log=$1 stage=$2 seconds=$3 line good=0 bad=0 skip=0
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -n "$line" ]; then
    local total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    skip=$(grep -cE '^[[:space:]]+[0-9]+ - .* \(Skipped\)$' "$log" || true)
    good=$((total - bad - skip))
  else
    line=$(grep -E '^([a-z-]+: )?[0-9]+ passed, [0-9]+ failed(, [0-9]+ skipped)?$' "$log" | tail -n 1)
    if [ -n "$line" ]; then
      good=$(sed -E 's/^([a-z-]+: )?([0-9]+) passed.*/\2/' <<<"$line")
      bad=$(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")
      grep -q skipped <<<"$line" && skip=$(sed -E 's/.* ([0-9]+) skipped$/\1/' <<<"$line")
    else
      bad=1  # a run that ended without a summary
    fi
  fi
  passed=$((passed + good))
  failed=$((failed + bad))
  skipped=$((skipped + skip))
  stages+=("$stage: $good passed, $bad failed, $skip skipped ($seconds s)")
}

# Why a stage's tests were skipped, as GoogleTest (and scripts that follow
# its form) put it: the line after "FILE:LINE: Skipped", once per reason.
skip_reasons() {
  local stage=$1 log=$2 reason
  [ -f "$log" ] || return 0
  while IFS= read -r reason; do
    skip_reasons+=("$stage: $reason")
  done < <(grep -A1 -E ': Skipped$' "$log" | grep -vE ': Skipped$|^--$' | sort | uniq -c |
           sed -E -e 's/^ *([0-9]+) (.*)/\2 (\1 tests)/' -e 's/\(1 tests\)$/(1 test)/')
}

# A stage that is a script of its own, its log in build/VARIANT/stage.log.
script_stage() {  # script_stage WHAT SCRIPT
  echo "=== $variant: $1"
  mkdir -p "build/$variant"
  "$2" 2>&1 | tee "build/$variant/stage.log"
  count "build/$variant/stage.log" "$variant" $((SECONDS - start))
  skip_reasons "$variant" "build/$variant/stage.log"
}

for variant in "${variants[@]}"; do
  start=$SECONDS
  case "$variant" in
    fleet-ssh)
      script_stage "the fleet recipe on GNU parallel over ssh, build/host's tool" \
        scripts/test-fleet-ssh.sh
      continue ;;
    fuzz)
      script_stage "the parsers under libFuzzer, each for a bounded time" scripts/fuzz.sh
      continue ;;
    arm-kernel)
      script_stage "the device binary booted on Debian's 32-bit ARM kernel" \
        scripts/test-arm-kernel.sh
      continue ;;
    package)
      script_stage "the host tools' Debian package, checked by lintian" scripts/package.sh
      continue ;;
  esac
  echo "=== $variant: build"
  extra=()
  # The device build has no tests of its own unless asked.
  [ "$variant" = device ] && extra=(-DOTA_BUILD_TESTS=ON)
  if ! scripts/build.sh "$variant" "${extra[@]}"; then
    echo "=== $variant: build failed"
    failed=$((failed + 1))
    stages+=("$variant: build failed")
    continue
  fi
  echo "=== $variant: test"
  (cd "build/$variant" && ctest -j "$(nproc)" --output-on-failure --timeout 600) \
    2>&1 | tee "build/$variant/ctest.log"
  count "build/$variant/ctest.log" "$variant" $((SECONDS - start))
  skip_reasons "$variant" "build/$variant/Testing/Temporary/LastTest.log"
done

if [ -x build/host/tests/permissions_test ]; then
  start=$SECONDS
  echo "=== valgrind: unit tests under memcheck, descriptors tracked"
  log=build/host/valgrind.log
  scripts/valgrind-tests.sh build/host 2>&1 | tee "$log"
  count "$log" valgrind $((SECONDS - start))
fi

echo "=== stages"
printf '%s\n' "${stages[@]}"
if [ ${#skip_reasons[@]} -gt 0 ]; then
  echo "=== skipped, and why"
  printf '%s\n' "${skip_reasons[@]}"
fi
if [ "$skipped" -gt 0 ] && [ -n "${CI:-}" ]; then
  echo "CI=true: every test must run, and $skipped did not"
fi
echo "ci: $passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ] && { [ "$skipped" -eq 0 ] || [ -z "${CI:-}" ]; }
