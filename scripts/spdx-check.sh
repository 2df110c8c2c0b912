#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every tracked source file names its licence on its first line, or on the
# line after its #! line (or a manual page's preprocessor line, '\" t):
# code, headers, scripts (any file that starts with #!), CMake files, manual
# pages and the fuzzers' dictionaries and suppressions. Data (the fuzz
# corpora, JSON, fixtures) and prose (README, LICENSE, the Debian changelog
# and copyright) carry none.
#   scripts/spdx-check.sh [SOURCE_DIR]
# Prints each file without the line and fails when there is one, or when the
# tracked files cannot be listed.
set -uo pipefail
cd "${1:-$(dirname "$0")/..}" || exit 1

line='SPDX-License-Identifier: Apache-2.0'
files=$(git ls-files) || { echo "spdx: cannot list the tracked files (not a git checkout?)"; exit 1; }
[ -n "$files" ] || { echo "spdx: no tracked files"; exit 1; }

is_source() {
  case "$1" in
    *.cpp | *.cc | *.c | *.h | *.hpp | *.sh | *.py | *.cmake | */CMakeLists.txt | CMakeLists.txt | \
      *.[1-9] | *.dict | *.supp | *.conf | .gitignore | */.gitignore) return 0 ;;
  esac
  [ "$(head -c 2 "$1" | tr -d '\0')" = '#!' ]
}

checked=0
missing=0
while IFS= read -r file; do
  [ -f "$file" ] || continue
  is_source "$file" || continue
  checked=$((checked + 1))
  first=$(head -n 1 "$file")
  # A #! line, or a manual page's preprocessor line ('\" t), must come first.
  case "$first" in "#!"* | "'\\\""*) first=$(sed -n 2p "$file") ;; esac
  if [[ "$first" != *"$line"* ]]; then
    echo "no SPDX line: $file"
    missing=$((missing + 1))
  fi
done <<<"$files"
echo "spdx: $checked source files, $missing without the line"
[ "$missing" -eq 0 ] && [ "$checked" -gt 0 ]
