# SPDX-License-Identifier: Apache-2.0
# Sourced by the explanation tool's benchmarks, from the project's top:
# installs what they compare with, builds the tool for speed and without
# tests into build/bench-explain, and sets build (that folder's absolute
# path) and explain (the tool in it).
scripts/install-deps.sh bench
OTA_BUILD_DIR=build/bench-explain scripts/build.sh host -DCMAKE_BUILD_TYPE=Release \
  -DOTA_BUILD_TESTS=OFF >/dev/null
build=$PWD/build/bench-explain
explain=$build/explain/ota_backup_explain
