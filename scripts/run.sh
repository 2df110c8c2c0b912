#!/usr/bin/env bash
# Installs what is missing, builds both commands and runs the diagnostic
# once: its report line goes to standard output, followed by what
# ota_backup_explain makes of it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
OTA_BUILD_DIR=build/run scripts/build.sh host -DOTA_BUILD_TESTS=OFF >&2
report=$(build/run/ota_backup_diagnostic)
printf '%s\n\n' "$report"
printf '%s\n' "$report" | build/run/explain/ota_backup_explain
