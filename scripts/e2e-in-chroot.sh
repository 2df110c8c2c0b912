#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs an end-to-end test binary chrooted into a directory that is no mount
# point, as / is in a plain chroot (a debootstrap root, say), and checks that
# none of the mounts its harness makes reaches the namespace outside: the
# directory sits on a shared tmpfs, so a mount that leaked would show here.
#   scripts/e2e-in-chroot.sh BINARY STAGE_DIR REPORT_DIR [TEST ARGUMENTS...]
# STAGE_DIR and REPORT_DIR are the paths compiled into BINARY. Needs root;
# without it exits 77 (skipped), or 1 under CI=true.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  # GoogleTest's form, which scripts/test.sh looks for.
  echo "$0: Skipped"
  echo "the chroot test needs root to build and enter a chroot"
  [ -n "${CI:-}" ] && exit 1
  exit 77
fi
if [ -z "${OTA_CHROOT_NAMESPACE:-}" ]; then
  exec env OTA_CHROOT_NAMESPACE=1 unshare --mount --propagation unchanged -- \
    bash "$(realpath "$0")" "$@"
fi
# Everything below is mounted in this private namespace only. Where / itself
# is no mount point (this script runs in a plain chroot too), / is copied
# onto a mount point below it that can be made private, and that copy
# becomes the root, as the harness does.
if [ "$OTA_CHROOT_NAMESPACE" = 1 ] && ! mount --make-rprivate / 2>/dev/null; then
  for anchor in /proc /dev /sys /run /tmp; do
    mount --make-rprivate "$anchor" 2>/dev/null || continue
    mount --rbind / "$anchor"
    mount --make-rprivate "$anchor"
    exec chroot "$anchor" env OTA_CHROOT_NAMESPACE=2 bash "$(realpath "$0")" "$@"
  done
  echo "/ is no mount point and nothing below it can be made private"
  exit 1
fi

binary=$(realpath "$1")
stage=$2
reports=$3
shift 3

work=$(mktemp -d)
trap 'umount -R "$work" 2>/dev/null; rmdir "$work"' EXIT
mount -t tmpfs -o mode=0755 tmpfs "$work"
mount --make-shared "$work"
root=$work/root
mkdir "$root"

bind_ro() {
  mkdir -p "$root$1"
  mount --rbind "$1" "$root$1"
  mount -o remount,bind,ro "$root$1"
}
bind_ro /usr
bind_ro /etc
# The loader and libraries, through links on a merged-/usr system.
for top in /bin /sbin /lib /lib32 /lib64 /libx32; do
  if [ -L "$top" ]; then
    ln -s "$(readlink "$top")" "$root$top"
  elif [ -d "$top" ]; then
    bind_ro "$top"
  fi
done
bind_ro "$stage"
# The build tree may lie below /tmp, which then exists already.
mkdir -p "$root/tmp"
chmod 1777 "$root/tmp"
mkdir -p "$root$reports" "$root$(dirname "$binary")" "$root/dev" "$root/proc"
touch "$root$binary" "$root/dev/null" "$root/dev/full"
mount --bind "$binary" "$root$binary"
# /dev/full: the lost-report scenario writes the report there.
mount --bind /dev/null "$root/dev/null"
mount --bind /dev/full "$root/dev/full"
mount -t proc proc "$root/proc"

mounts_below_root() { awk -v root="$root" 'index($5, root) == 1' /proc/self/mountinfo | wc -l; }
before=$(mounts_below_root)

status=0
if chroot "$root" mountpoint -q /; then
  echo "the chroot's / is a mount point: nothing would be tested"
  status=1
fi
# CI=true: a harness that cannot run fails instead of skipping.
chroot "$root" /usr/bin/env -i PATH=/usr/bin:/bin TMPDIR=/tmp CI=true "$binary" "$@" ||
  status=1

after=$(mounts_below_root)
if [ "$after" -ne "$before" ]; then
  echo "the harness left $((after - before)) mount(s) outside its namespace:"
  awk -v root="$root" 'index($5, root) == 1 { print $5 }' /proc/self/mountinfo
  status=1
fi
exit "$status"
