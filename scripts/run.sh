#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds both commands (and nothing else) and runs
# the diagnostic once: its report line goes to standard output, followed by
# what ota_backup_explain makes of it. The commands are run as installed, from
# build/run/stage/bin.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
dir=build/run
cmake -S . -B "$dir" -DOTA_WERROR=ON -DOTA_BUILD_TESTS=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target ota_backup_diagnostic ota_backup_explain >&2
cmake --install "$dir" --prefix "$PWD/$dir/stage" >/dev/null
report=$("$dir/stage/bin/ota_backup_diagnostic")
printf '%s\n\n' "$report"
printf '%s\n' "$report" | "$dir/stage/bin/ota_backup_explain"
