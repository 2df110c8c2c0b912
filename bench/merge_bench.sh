#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sharded summary benchmark: writes the explanation benchmark's fleet file
# (BYTES, default 500 MB), cuts it into 8 shards by line, and times, ROUNDS
# times (default 3) each:
#   - one pass:  ota_backup_explain --summary --json over the whole file;
#   - sharded:   --summary --json per shard under xargs -P (as many as the
#                machine has cores, at most 8), then --merge of the 8 lines;
#   - the merge alone, with its peak resident memory.
# Then checks that the merge's counts equal the one pass's, member by
# member, and that the digest lists keep their guarantee. Other jobs on the
# machine share its cores: the figures say how many there were, not how
# busy they were. Not a test: it prints figures.
#   bench/merge_bench.sh [ROUNDS] [BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
bytes=${2:-500000000}

# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fleet=$work/fleet.json
"$build/bench/fleet_lines" "$bytes" 20261217 >"$fleet"
mkdir "$work/shards"
split -n l/8 -d "$fleet" "$work/shards/part-"
cores=$(nproc)
jobs=$((cores < 8 ? cores : 8))

milliseconds() { echo $(($(date +%s%N) / 1000000)); }
one=() sharded=() merge=() merge_kib=0
for _ in $(seq "$rounds"); do
  start=$(milliseconds)
  "$explain" --summary --json "$fleet" >"$work/whole.json"
  one+=($(($(milliseconds) - start)))

  rm -f "$work"/shards/*.summary
  start=$(milliseconds)
  printf '%s\0' "$work"/shards/part-* |
    xargs -0 -P "$jobs" -n 1 sh -c '"$0" --summary --json "$1" >"$1.summary"' "$explain"
  cat "$work"/shards/*.summary >"$work/summaries.json"
  "$explain" --merge --json "$work/summaries.json" >"$work/merged.json"
  sharded+=($(($(milliseconds) - start)))

  # The measure is the last line on standard error; the merge's own count
  # comes before it.
  read -r ns kib < <("$build/bench/bench_measure" "$explain" --merge --json \
                      "$work/summaries.json" 2>&1 >/dev/null | tail -n 1)
  merge+=($((ns / 1000000)))
  merge_kib=$((kib > merge_kib ? kib : merge_kib))
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "== fleet: $(stat -c %s "$fleet") bytes, $(wc -l <"$fleet") lines; $cores cores, xargs -P $jobs"
echo "one pass --summary --json:    median $(median "${one[@]}") ms (runs: ${one[*]})"
echo "8 shards + --merge:           median $(median "${sharded[@]}") ms (runs: ${sharded[*]})"
echo "--merge of 8 summaries alone: median $(median "${merge[@]}") ms (runs: ${merge[*]}), peak RSS $merge_kib KiB"
echo "longest summary line: $(awk '{ if (length($0) > n) n = length($0) } END { print n }' \
  "$work/summaries.json") bytes"
PYTHONPATH=scripts python3 - "$work/whole.json" "$work/merged.json" <<'EOF'
import json, sys
from summary_counts import counts
whole, merged = (json.load(open(path)) for path in sys.argv[1:3])
print("merged counts equal the one pass's:", counts(whole) == counts(merged))
for member in ("source_sha256", "payload_sha256"):
    d, w = merged[member], whole[member]
    bound = d["unseen_at_most"] * 1000 <= d["counted"]
    exact = {v["sha256"]: v["at_least"] for v in w["values"] if v["at_least"] == v["at_most"]}
    held = all(v["at_least"] <= exact[v["sha256"]] <= v["at_most"]
               for v in d["values"] if v["sha256"] in exact)
    print(f"{member}: merged lists {len(d['values'])} values, any other seen at most "
          f"{d['unseen_at_most']} times (bound within counted/1000: {bound}); ranges hold "
          f"the one pass's exact counts: {held}")
EOF
