# SPDX-License-Identifier: Apache-2.0
# Sourced by the check scripts: counts checks in $passed and $failed.
#   check WHAT COMMAND...   passes when COMMAND succeeds; a failure prints
#                           "FAILED: WHAT"
passed=0
failed=0
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $what"
  fi
}
