#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# promtool's check of what --openmetrics writes for a tagged fleet by build,
# one pass and a merge of two shards, and that every verdict and the
# unreadable lines are there:
#   check-openmetrics.sh PROMTOOL OTA_BACKUP_EXPLAIN FLEET_LINES
set -euo pipefail
promtool=$1 explain=$2 fleet_lines=$3
[ -x "$promtool" ] || { echo "promtool not found (Debian's prometheus package)"; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$fleet_lines" 3000000 11 2000 > "$dir/fleet"
echo 'dev-x	AP1A	{"schema":' >> "$dir/fleet"
split -n l/2 "$dir/fleet" "$dir/shard."
shape=(--summary --tagged --fields device,build,ring --by build)
status=0
"$explain" "${shape[@]}" --openmetrics "$dir/fleet" > "$dir/one.prom" || status=$?
[ "$status" -eq 65 ] || { echo "one pass: status $status, not 65 for the broken line"; exit 1; }
# With gates, each gate's outcome too: one 1 per gate, whatever the status.
"$explain" "${shape[@]}" --openmetrics --fail-on problem:2 --max-unreadable 5 --min-devices 30 \
  "$dir/fleet" > "$dir/gated.prom" 2> "$dir/gated.err" || true
"$promtool" check metrics < "$dir/gated.prom"
for gate in 'fail-on problem:2' 'max-unreadable 5'; do
  ones=$(grep -c "^ota_backup_gate{gate=\"--$gate\",outcome=\"[a-z ]*\"} 1\$" "$dir/gated.prom" || true)
  [ "$ones" -eq 1 ] || { echo "gated: --$gate has $ones outcomes at 1"; cat "$dir/gated.err"; exit 1; }
done
echo "gated: promtool accepts $(grep -c '^ota_backup_gate' "$dir/gated.prom") gate samples"
for shard in "$dir"/shard.*; do
  "$explain" "${shape[@]}" --json "$shard" > "$shard.sum" || true
done
"$explain" --merge --openmetrics "$dir"/shard.*.sum > "$dir/merged.prom" || true
for form in one merged; do
  "$promtool" check metrics < "$dir/$form.prom"
  for verdict in healthy note warning problem inconclusive; do
    grep -q "^ota_backup_reports{verdict=\"$verdict\"} " "$dir/$form.prom" ||
      { echo "$form: no reports of $verdict"; exit 1; }
    grep -q "^ota_backup_cohort_devices{build=\"[^\"]*\",verdict=\"$verdict\"} " \
      "$dir/$form.prom" || { echo "$form: no cohort devices of $verdict"; exit 1; }
  done
  grep -q '^ota_backup_unreadable_lines{kind="not-json"} 1$' "$dir/$form.prom" ||
    grep -q '^ota_backup_unreadable_lines{kind="[a-z-]*"} 1$' "$dir/$form.prom" ||
    { echo "$form: the broken line is not counted"; exit 1; }
  echo "$form: promtool accepts $(grep -vc '^#' "$dir/$form.prom") samples"
done
