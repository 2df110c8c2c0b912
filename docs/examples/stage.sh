#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the reports in this folder by real runs of the installed diagnostic,
# chrooted into small device trees on tmpfs in a private mount namespace
# (needs root), and the fleet files from them. Runs differ in times and
# inodes, so after making them again, rewrite the outputs the documents show:
#   docs/examples/stage.sh build/host/stage
#   python3 tests/doc_commands.py --update build/host/stage/bin .
set -euo pipefail
stage=$(realpath "${1:?usage: stage.sh STAGE_DIR}")
out=$(dirname "$(realpath "$0")")

exec unshare --mount --propagation private bash -s "$stage" "$out" <<'INNER'
set -euo pipefail
stage=$1
out=$2
root=$(mktemp -d)
trap 'umount -R "$root" 2>/dev/null || true; rmdir "$root"' EXIT
label=u:object_r:system_file:s0

# A device with a labelled source, a staged payload and an empty store.
populate() {
  mkdir -p "$root"/{stage,system/bin,data/local/tmp/update_extract}
  mount --bind "$stage" "$root/stage"
  printf abc > "$root/system/bin/pellacor"
  chown 0:2000 "$root/system/bin/pellacor"
  chmod 0755 "$root/system/bin/pellacor"
  python3 -c 'import os, sys; os.setxattr(sys.argv[1], "security.selinux", sys.argv[2].encode())' \
    "$root/system/bin/pellacor" "$label"
  printf abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq \
    > "$root/data/local/tmp/update_extract/agent"
  chown -R 2000:2000 "$root/data/local/tmp"
  chmod 0644 "$root/data/local/tmp/update_extract/agent"
  mkdir -m 0700 "$root/data/.hollimar-ota-transactions"
}

# One situation: a fresh tree, CHANGE run in it, the report saved as NAME.
situation() {
  local name=$1 user=$2
  shift 2
  mount -t tmpfs -o mode=0755 tmpfs "$root"
  populate
  (cd "$root" && eval "$*")
  if [ "$user" = root ]; then
    chroot "$root" /stage/bin/ota_backup_diagnostic > "$out/$name.json"
  else
    chroot --userspec="$user" "$root" /stage/bin/ota_backup_diagnostic > "$out/$name.json"
  fi
  umount -R "$root"
}

situation healthy root :
situation lock-left root 'touch data/.hollimar-ota-transactions/{.reclaim.lock,active}'
situation not-root 65534:65534 'chmod 0770 data'
situation source-directory root 'rm system/bin/pellacor && mkdir -m 0755 system/bin/pellacor'
situation source-mode root 'chmod 0644 system/bin/pellacor'
situation payload-absent root 'rm data/local/tmp/update_extract/agent'
situation store-symlink root 'rmdir data/.hollimar-ota-transactions &&
  mkdir -m 0777 data/local/tmp/txn && chown 2000:2000 data/local/tmp/txn &&
  ln -s local/tmp/txn data/.hollimar-ota-transactions'
situation shell-mode 2000:2000 'chmod 0644 system/bin/pellacor &&
  touch data/.hollimar-ota-transactions/{.reclaim.lock,active}'

# Lines that are no report: a report pretty-printed, one cut short.
{
  cat "$out/healthy.json"
  python3 -m json.tool "$out/lock-left.json"
  head -c 300 "$out/source-mode.json"
  echo
} > "$out/broken.json"

# A small fleet: DEVICE, BUILD, RING and the report, as a collector writes
# it. Device d-3 ran twice; the canary build carries the faults.
fleet() {
  local device build ring report
  while read -r device build ring report; do
    printf '%s\t%s\t%s\t%s\n' "$device" "$build" "$ring" "$(cat "$out/$report.json")"
  done
}
fleet > "$out/production.tsv" <<'EOF'
d-1 AP1A production healthy
d-2 AP1A production healthy
d-3 AP1A production lock-left
d-3 AP1A production lock-left
d-4 AP1A production healthy
d-5 AP1A production not-root
EOF
fleet > "$out/canary.tsv" <<'EOF'
d-6 AP2A canary source-mode
d-7 AP2A canary payload-absent
d-8 AP2A canary healthy
EOF
cat "$out/production.tsv" "$out/canary.tsv" > "$out/fleet.tsv"
INNER
