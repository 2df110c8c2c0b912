#!/usr/bin/env bash
# Installs what is missing, builds the command and runs it once: its report
# goes to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
OTA_BUILD_DIR=build/run scripts/build.sh host -DOTA_BUILD_TESTS=OFF >&2
exec build/run/ota_backup_diagnostic
