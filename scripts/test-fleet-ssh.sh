#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fleet recipe of docs/across-machines.md on the engine it names: GNU
# parallel over ssh to three machines (network namespaces with an sshd each,
# scripts/fleet-hosts.sh) running build/host's ota_backup_explain. Proves,
# in its three forms (shards already on each machine with --nonall; shards
# shipped out with --basefile, --transferfile, --return, --cleanup; one file
# streamed with --pipepart),
# that every merged count equals one pass over the same lines; that an sshd
# killed during a run still gives the whole with --retries (and the recipe's
# check for summaries that did not come back); that a shard with a malformed
# line makes the merge exit 65; that a lost shard shows in the merge's first
# line and status; that a file name with spaces survives. Removes all it
# made, on failure too. Needs root: under CI=true anything that cannot be
# set up is a failure, elsewhere the stage says why and skips.
# Ends with "fleet-ssh: N passed, N failed, N skipped"; non-zero on any
# failure.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
# shellcheck source=scripts/checks.sh
source scripts/checks.sh
# shellcheck source=scripts/fleet-hosts.sh
source scripts/fleet-hosts.sh

explain=$root/build/host/explain/ota_backup_explain
fleet_lines=$root/build/host/bench/fleet_lines
started=$SECONDS
skipped=0
finish() {
  echo "=== fleet-ssh: $((SECONDS - started)) s"
  echo "fleet-ssh: $passed passed, $failed failed, $skipped skipped"
  [ "$failed" -eq 0 ]
  exit
}
cannot() {  # cannot WHY: a failure under CI, a skip (in GoogleTest's words) elsewhere
  if [ "${CI:-}" = true ]; then
    check "$1" false
  else
    printf '%s: Skipped\n%s\n' "$0" "$1"
    skipped=1
  fi
  finish
}

[ "$(id -u)" -eq 0 ] || cannot "needs root (network namespaces, sshd)"
fleet_root "$root/scripts/test-fleet-ssh.sh" "$@" ||
  cannot "/ is no mount point, and no private one could stand in for it"
[ -x "$explain" ] && [ -x "$fleet_lines" ] || cannot "build/host is not built"
for tool in parallel rsync ssh ssh-keygen /usr/sbin/sshd ip unshare python3; do
  command -v "$tool" >/dev/null || cannot "$tool is not installed (scripts/install-deps.sh fleet)"
done

work=$(mktemp -d)
trap 'fleet_down; rm -rf "$work"' EXIT
# parallel keeps its state under $HOME: a home of the run's own.
export HOME=$work/home
mkdir -p "$HOME"
fleet_up "$work" 3 || cannot "the three machines could not be set up"
printf 'fleet-%s\n' 1 2 3 >"$work/hosts"
remote=$work/remote   # on each machine: that machine's own disk
# The machines run a copy that lies outside root's home, which each of them
# replaces with its own (the checkout itself may lie there, as under /root).
mkdir "$work/bin" && cp "$explain" "$work/bin/" || cannot "the tool could not be copied"
printf -v remote_explain '%q' "$work/bin/ota_backup_explain"
# The recipe's parallel. With --nonall, -j counts machines at once; with
# jobs, slots on each machine: -j 1 there keeps the stage within two cores.
fleet=(parallel --will-cite --ssh "ssh -F $work/ssh_config" --sshloginfile "$work/hosts")

# --- helpers -------------------------------------------------------------

one_pass() {  # one_pass OUT FILE...: the whole in one pass, --json
  cat "${@:2}" | "$explain" --summary --json >"$1" 2>/dev/null
}
same_counts() {  # same_counts A B: the two summaries' counts agree
  cmp -s <(python3 scripts/summary_counts.py "$1") <(python3 scripts/summary_counts.py "$2")
}
first_line() {  # first_line FILE: "merged N summaries, refused M"?
  [ "$(head -n 1 "$1")" = "$2" ]
}
joblog_exits() {  # joblog_exits LOG: each row's host and exit value
  awk -F '\t' 'NR > 1 { print $2, $7 }' "$1"
}
all_exited_zero() {  # all_exited_zero LOG ROWS
  [ "$(joblog_exits "$1" | grep -c ' 0$')" -eq "$2" ] &&
    [ "$(joblog_exits "$1" | wc -l)" -eq "$2" ]
}
# The merge of the summaries in "${sums[@]}" against one pass over SHARDs:
# status 0, a first line counting N summaries, every count equal.
expect_whole() {  # expect_whole TAG N SHARD...
  local tag=$1 n=$2
  shift 2
  "$explain" --merge --json "${sums[@]}" >"$work/$tag.json"
  check "$tag: the merge's status is 0" [ $? -eq 0 ]
  "$explain" --merge "${sums[@]}" >"$work/$tag.txt"
  check "$tag: the merge's first line counts $n summaries" \
    first_line "$work/$tag.txt" "merged $n summaries, refused 0"
  one_pass "$work/$tag-whole.json" "$@"
  check "$tag: every merged count equals one pass" \
    same_counts "$work/$tag.json" "$work/$tag-whole.json"
}
sums_of() {  # sums_of DIR: the summary each shard of DIR should have, by name
  sums=()
  local shard
  for shard in "$1"/*.json; do sums+=("$shard.sum"); done
}
# The shipped form, in the shards' directory: the summary of each shard
# comes back beside it as SHARD.sum. Names stay relative: an absolute one is
# copied to the same path on the machine, and --cleanup removes it there
# (here too, where the machines share this file system).
ship() {  # ship DIR JOBLOG [SHARD...]: by default every *.json of DIR
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && cp "$explain" ota_backup_explain &&
   if [ $# -eq 0 ]; then set -- *.json; fi &&
   "${fleet[@]}" -j 1 --workdir ota-explain --basefile ota_backup_explain \
     --transferfile {} --return {}.sum --cleanup --retries 3 --joblog "$log" \
     --rsync-opts '-rlDzR --old-args' \
     './ota_backup_explain --summary --json {} > {}.sum' ::: "$@" </dev/null)
}
# Shards whose summary did not come back, by name.
missing_in() {  # missing_in DIR
  missing=()
  local shard
  for shard in "$1"/*.json; do [ -s "$shard.sum" ] || missing+=("${shard##*/}"); done
}
generate() {  # generate FILE BYTES SEED
  "$fleet_lines" "$2" "$3" >"$1"
}

# --- the machines ----------------------------------------------------------

# A key of no one's, with a config that offers no other.
ssh-keygen -q -t ed25519 -N '' -f "$work/stranger"
sed '/IdentityFile/d' "$work/ssh_config" >"$work/stranger_config"
stranger=(ssh -F "$work/stranger_config" -o IdentityFile="$work/stranger")
check "a key that was not authorized is refused" \
  bash -c '! "$@" fleet-1 true </dev/null 2>/dev/null' sh "${stranger[@]}"
offered=$("${stranger[@]}" -v fleet-1 true </dev/null 2>&1 | sed -n 's/.*Authentications that can continue: \([a-z,-]*\).*/\1/p' | head -n 1)
check "the machines offer key login only (offered: ${offered:-nothing})" [ "$offered" = publickey ]

# --- shards already on each machine: --nonall --------------------------------

for n in 1 2 3; do
  mkdir -p "$work/machine-$n/fleet"
  generate "$work/machine-$n/fleet/part-a.json" 120000 "$((n * 10 + 1))"
  generate "$work/machine-$n/fleet/part b.json" 80000 "$((n * 10 + 2))"
done
"${fleet[@]}" --nonall --joblog "$work/nonall.log" \
  "$remote_explain --summary --json $remote/fleet/*.json" >"$work/nonall.sum" </dev/null
check "nonall: parallel's status is 0" [ $? -eq 0 ]
check "nonall: every machine's job exited 0" all_exited_zero "$work/nonall.log" 3
sums=("$work/nonall.sum")
expect_whole nonall 3 "$work"/machine-*/fleet/*.json
"$explain" --summary "$work"/machine-*/fleet/*.json >"$work/nonall-whole.txt" 2>/dev/null
check "nonall: the merge's text after its first line equals one pass's" \
  cmp -s <(tail -n +2 "$work/nonall.txt" | sed '/sha256:/,$d') \
         <(sed '/sha256:/,$d' "$work/nonall-whole.txt")

# --- shards here, shipped out: --basefile --transferfile --return --cleanup --

mkdir "$work/here"
for i in 1 2 3; do generate "$work/here/shard-$i.json" 100000 "$((100 + i))"; done
generate "$work/here/odd name with spaces.json" 60000 105
ship "$work/here" "$work/shipped.log"
check "shipped: parallel's status is 0" [ $? -eq 0 ]
check "shipped: every job exited 0" all_exited_zero "$work/shipped.log" 4
check "shipped: the summary of the name with spaces came back" \
  test -s "$work/here/odd name with spaces.json.sum"
sums_of "$work/here"
expect_whole shipped 4 "$work"/here/*.json
check "shipped: --cleanup left nothing on the machines" \
  test -z "$(find "$work"/machine-* -type f ! -path '*/fleet/*' -print -quit)"

# --- one big file streamed: --pipepart ----------------------------------------

cat "$work"/here/shard-*.json >"$work/big fleet.json"
"${fleet[@]}" -j 1 --pipepart -a "$work/big fleet.json" --block -1 --joblog "$work/streamed.log" \
  "$remote_explain --summary --json" >"$work/streamed.sum" </dev/null
check "streamed: parallel's status is 0" [ $? -eq 0 ]
jobs_run=$(joblog_exits "$work/streamed.log" | wc -l)
check "streamed: every block's job exited 0 ($jobs_run jobs)" \
  all_exited_zero "$work/streamed.log" "$jobs_run"
sums=("$work/streamed.sum")
expect_whole streamed "$jobs_run" "$work/big fleet.json"

# --- a shard with a malformed line -------------------------------------------

mkdir "$work/broken"
generate "$work/broken/good.json" 50000 201
{ cat "$work/here/shard-1.json"; echo 'not a report'; } >"$work/broken/bad shard.json"
ship "$work/broken" "$work/broken.log" 2>"$work/broken.err"
check "malformed: parallel counts the failed job" [ $? -ne 0 ]
check "malformed: the machine's message names the shard's line" \
  grep -q '^ota_backup_explain: bad shard.json:[0-9]*: not a report' "$work/broken.err"
check "malformed: the joblog shows the shard's 65" \
  grep -q ' 65$' <(joblog_exits "$work/broken.log")
sums_of "$work/broken"
"$explain" --merge "${sums[@]}" >"$work/broken.txt" 2>/dev/null
merge_status=$?
one_pass "$work/broken-whole.json" "$work"/broken/*.json
one_status=$?
check "malformed: the merge exits 65 (status $merge_status), as one pass does ($one_status)" \
  [ "$merge_status $one_status" = "65 65" ]
check "malformed: the merge counts the line" grep -q '^reports: .*, malformed lines: 1$' \
  "$work/broken.txt"

# --- an sshd killed during a run, --retries ------------------------------------

mkdir "$work/retried"
for i in $(seq 1 6); do generate "$work/retried/part-$i.json" 40000 "$((300 + i))"; done
ship "$work/retried" "$work/retried.log" 2>"$work/retried.err" &
runner=$!
# fleet-3's sshd goes when the first job is done, with half of them still
# to start: every later connection to fleet-3 is refused, each job given to
# it fails and is retried elsewhere (a job that had run there may lose only
# its --return).
for _ in $(seq 600); do
  [ -f "$work/retried.log" ] && [ "$(wc -l <"$work/retried.log")" -ge 2 ] && break
  sleep 0.05
done
fleet_stop 3
wait "$runner"
check "retried: parallel's status is 0 (every failed job retried to success)" [ $? -eq 0 ]
missing_in "$work/retried"
check "retried: fleet-3 refused jobs after the kill" grep -q 'Connection refused' \
  "$work/retried.err"
# The recipe's check: a summary that did not come back (parallel does not
# count a failed --return) is made again.
if [ ${#missing[@]} -gt 0 ]; then
  echo "retried: ${#missing[@]} summaries did not come back: made again"
  ship "$work/retried" "$work/retried-again.log" "${missing[@]}"
fi
sums_of "$work/retried"
expect_whole retried 6 "$work"/retried/*.json

# --- a lost shard (fleet-3 is down now) --------------------------------------

"${fleet[@]}" --nonall --joblog "$work/lost.log" \
  "$remote_explain --summary --json $remote/fleet/*.json" >"$work/lost.sum" </dev/null 2>/dev/null
check "lost: parallel's status is not 0" [ $? -ne 0 ]
check "lost: the joblog shows fleet-3's 255" grep -qx 'fleet-3 255' <(joblog_exits "$work/lost.log")
"$explain" --merge "$work/lost.sum" >"$work/lost.txt"
check "lost: the merge's first line counts two machines of three" \
  first_line "$work/lost.txt" "merged 2 summaries, refused 0"
# One ssh per machine, each into a file of its own: the lost one is empty.
for n in 1 2 3; do
  ssh -F "$work/ssh_config" "fleet-$n" "$remote_explain --summary --json $remote/fleet/*.json" \
    >"$work/fleet-$n.sum" </dev/null 2>/dev/null
done
"$explain" --merge "$work"/fleet-{1,2,3}.sum >"$work/lost-empty.txt" 2>"$work/lost-empty.err"
check "lost: an empty summary makes the merge exit 65" [ $? -eq 65 ]
check "lost: the merge's first line counts it refused" \
  first_line "$work/lost-empty.txt" "merged 2 summaries, refused 1"
check "lost: the message names the empty file" grep -qF "$work/fleet-3.sum: no summary" \
  "$work/lost-empty.err"

finish
