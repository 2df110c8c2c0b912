#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# When distribution pays: the fleet recipe on GNU parallel over ssh to three
# machines (network namespaces with an sshd each, scripts/fleet-hosts.sh;
# they share this machine, so each is given one job slot, as a one-core
# machine), against one core here. Times, ROUNDS times (default 3),
# the median of each of:
#   present  3 shards of BYTES (default 300 MB) already on the machines:
#            one core over the three files, then --nonall and --merge;
#   shipped  3 shards of BYTES/3 here: one core, then --basefile,
#            --transferfile, --return, --cleanup (rsync over ssh) and --merge;
#   streamed the same lines as one file: --pipepart (one block per machine)
#            and --merge.
# Checks that every merge counts what one pass does. Needs root. Other jobs
# on the machine share its cores: the figures say how many there were.
# Not a test: it prints figures.
#   bench/fleet_ssh_bench.sh [ROUNDS] [BYTES]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
bytes=${2:-300000000}

scripts/install-deps.sh fleet
# shellcheck source=bench/explain_build.sh
source bench/explain_build.sh
# shellcheck source=scripts/fleet-hosts.sh
source scripts/fleet-hosts.sh
fleet_root "$PWD/bench/fleet_ssh_bench.sh" "$@"
work=$(mktemp -d)
trap 'fleet_down; rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME"
fleet_up "$work" 3
printf 'fleet-%s\n' 1 2 3 >"$work/hosts"
remote=$work/remote
# -j 1: one job slot on each machine; with --nonall it would mean one
# machine at a time, so that form goes without it.
fleet=(parallel --will-cite --ssh "ssh -F $work/ssh_config" --sshloginfile "$work/hosts")

for n in 1 2 3; do
  mkdir -p "$work/machine-$n/fleet"
  "$build/bench/fleet_lines" "$bytes" "$n" >"$work/machine-$n/fleet/shard.json"
done
mkdir "$work/here"
for n in 1 2 3; do
  "$build/bench/fleet_lines" "$((bytes / 3))" "$((10 + n))" >"$work/here/shard-$n.json"
done
cp "$explain" "$work/here/ota_backup_explain"
cat "$work"/here/shard-*.json >"$work/streamed.json"

milliseconds() { echo $(($(date +%s%N) / 1000000)); }
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
counts() { python3 scripts/summary_counts.py "$1"; }
same() {  # same WHAT MERGED WHOLE
  if [ "$(counts "$2")" = "$(counts "$3")" ]; then
    echo "$1: merged counts equal one pass's"
  else
    echo "$1: MERGED COUNTS DIFFER from one pass's"
  fi
}

present_one=() present_nonall=() shipped_one=() shipped=() streamed=()
for _ in $(seq "$rounds"); do
  start=$(milliseconds)
  "$explain" --summary --json "$work"/machine-*/fleet/shard.json >"$work/present-whole.json"
  present_one+=($(($(milliseconds) - start)))
  start=$(milliseconds)
  "${fleet[@]}" --nonall "$explain --summary --json $remote/fleet/*.json" </dev/null |
    "$explain" --merge --json >"$work/present.json"
  present_nonall+=($(($(milliseconds) - start)))

  start=$(milliseconds)
  "$explain" --summary --json "$work"/here/shard-*.json >"$work/shipped-whole.json"
  shipped_one+=($(($(milliseconds) - start)))
  rm -f "$work"/here/*.sum
  start=$(milliseconds)
  (cd "$work/here" &&
   "${fleet[@]}" -j 1 --workdir ota-explain --basefile ota_backup_explain \
     --transferfile {} --return {}.sum --cleanup --retries 3 \
     --rsync-opts '-rlDzR --old-args' \
     './ota_backup_explain --summary --json {} > {}.sum' ::: *.json </dev/null &&
   ./ota_backup_explain --merge --json shard-1.json.sum shard-2.json.sum shard-3.json.sum \
     >"$work/shipped.json")
  shipped+=($(($(milliseconds) - start)))

  start=$(milliseconds)
  "${fleet[@]}" -j 1 --pipepart -a "$work/streamed.json" --block -1 "$explain --summary --json" \
    </dev/null | "$explain" --merge --json >"$work/streamed-merged.json"
  streamed+=($(($(milliseconds) - start)))
done

echo "== $(nproc) cores here, load before the last round's end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "== present: 3 shards of $(stat -c %s "$work/machine-1/fleet/shard.json") bytes on the machines"
echo "one core, the three files:      median $(median "${present_one[@]}") ms (runs: ${present_one[*]})"
echo "--nonall on 3 machines + merge: median $(median "${present_nonall[@]}") ms (runs: ${present_nonall[*]})"
echo "== here: 3 shards, $(stat -c %s "$work/streamed.json") bytes in all"
echo "one core:                       median $(median "${shipped_one[@]}") ms (runs: ${shipped_one[*]})"
echo "shipped (rsync over ssh):       median $(median "${shipped[@]}") ms (runs: ${shipped[*]})"
echo "streamed (--pipepart):          median $(median "${streamed[@]}") ms (runs: ${streamed[*]})"
same present "$work/present.json" "$work/present-whole.json"
same shipped "$work/shipped.json" "$work/shipped-whole.json"
same streamed "$work/streamed-merged.json" "$work/shipped-whole.json"
