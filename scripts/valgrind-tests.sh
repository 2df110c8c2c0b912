#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the unit-test binaries of one host build under valgrind's memcheck with
# descriptor tracking. A binary fails on any memory error, on a definite or
# indirect leak, or on a descriptor other than the three standard ones still
# open when it exits. Ends with "valgrind: N passed, N failed".
#   scripts/valgrind-tests.sh BUILD_DIR
set -uo pipefail
build=${1:?usage: $0 BUILD_DIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
for test in permissions_test digest_test path_snapshot_test main_test explain_test \
    fuzz_corpus_test; do
  log="$work/$test.valgrind"
  valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --track-fds=yes --log-file="$log" "$build/tests/$test" --gtest_brief=1 >"$work/$test.out" 2>&1
  status=$?
  # --track-fds lists every descriptor open at exit; those inherited from
  # whoever started the test (the log file among them) are not the test's.
  leaked=$(awk '/Open (file descriptor|AF_UNIX socket)/ { getline next_line;
                 if (next_line !~ /inherited from parent/) n++ } END { print n + 0 }' "$log")
  if [ "$status" -eq 0 ] && [ "$leaked" -eq 0 ]; then
    passed=$((passed + 1))
    echo "valgrind: $test passed"
  else
    failed=$((failed + 1))
    echo "valgrind: $test FAILED (status $status, descriptors left open: $leaked)"
    cat "$work/$test.out" "$log"
  fi
done
echo "valgrind: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
