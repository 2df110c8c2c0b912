#!/usr/bin/env bash
# Installs what is missing, then builds every variant and runs its whole test
# suite (warnings are errors): OpenSSL; the fuzz stage (scripts/fuzz.sh:
# libFuzzer on the explanation tool's parsers, each for a bounded time);
# BoringSSL, the sanitizers, 32-bit ARM under qemu-user, 32-bit ARM against
# Android's BoringSSL, and the device binary (its ELF checks and the
# end-to-end scenarios, in a device tree with no ARM library of this
# machine), the device binary on Debian's real ARM kernel under
# qemu-system-arm (scripts/test-arm-kernel.sh); then the unit tests once more
# under valgrind. Ends with one line "N passed, N failed" over all of it and a
# non-zero status on any failure.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test || exit 1

variants=(${OTA_TEST_VARIANTS:-host fuzz boringssl sanitize armhf boringssl-armhf device arm-kernel})
passed=0
failed=0
stages=()

# Adds one run's closing line to the totals: ctest's, or a plain
# "N passed, N failed".
count() {
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1)
  if [ -n "$line" ]; then
    local bad total
    bad=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
    return
  fi
  line=$(grep -E '^([a-z]+: )?[0-9]+ passed, [0-9]+ failed$' "$1" | tail -n 1)
  if [ -n "$line" ]; then
    passed=$((passed + $(sed -E 's/^([a-z]+: )?([0-9]+) passed.*/\2/' <<<"$line")))
    failed=$((failed + $(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$line")))
    return
  fi
  failed=$((failed + 1))  # a run that ended without a summary
}

# Stages that are a script of their own rather than a build and its ctest.
declare -A scripted=(
  [fuzz]="scripts/fuzz.sh|the parsers under libFuzzer, each for a bounded time"
  [arm-kernel]="scripts/test-arm-kernel.sh|the device binary booted on Debian's 32-bit ARM kernel"
)

for variant in "${variants[@]}"; do
  start=$SECONDS
  if [ -n "${scripted[$variant]:-}" ]; then
    echo "=== $variant: ${scripted[$variant]#*|}"
    mkdir -p "build/$variant"
    "${scripted[$variant]%%|*}" 2>&1 | tee "build/$variant/stage.log"
    count "build/$variant/stage.log"
    stages+=("$variant: $((SECONDS - start)) s")
    continue
  fi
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
  count "build/$variant/ctest.log"
  stages+=("$variant: $((SECONDS - start)) s")
done

if [ -x build/host/tests/permissions_test ]; then
  start=$SECONDS
  echo "=== valgrind: unit tests under memcheck, descriptors tracked"
  log=build/host/valgrind.log
  scripts/valgrind-tests.sh build/host 2>&1 | tee "$log"
  count "$log"
  stages+=("valgrind: $((SECONDS - start)) s")
fi

echo "=== stages"
printf '%s\n' "${stages[@]}"
echo "ci: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
