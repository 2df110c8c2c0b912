# SPDX-License-Identifier: Apache-2.0
# Sourced: a fleet of "machines" on this one, for GNU parallel over ssh.
# Each machine is a network namespace joined to this one by a veth link
# (10.231.X.0/30: .1 here, .2 inside) with an sshd of its own that listens
# only on its inside address: its own config and host key, login as root by
# a key made for the run, no password. Each sshd runs in a mount namespace
# of its own where DIR/remote shows that machine's disk (DIR/machine-N) and
# root's home is DIR/machine-N/home, so the same path names other files on
# each machine, as on real ones, and nothing lands in this machine's home.
# Nothing of the machine's own ssh setup is read or changed: ssh -F
# DIR/ssh_config reaches fleet-1 ... fleet-N.
#   fleet_up DIR COUNT   makes it all under DIR (a fresh temporary directory);
#                        false, having said why, when something cannot be made
#   fleet_stop N         stops machine N's sshd by its process id
#   fleet_down           stops every sshd and removes the namespaces and
#                        links (call it from an EXIT trap: safe to call twice)
#   fleet_root SCRIPT ARGS...  where / is no mount point (a plain chroot),
#                        runs SCRIPT again in a private mount namespace whose
#                        / is one (ip netns exec and unshare need it): / bound
#                        onto the first mount point below it that can be made
#                        private, and chrooted into; returns where / is one
# Needs root, ip (iproute2), unshare and mount (util-linux), sshd.

fleet_root() {
  mountpoint -q / && return 0
  local script=$1 anchor
  shift
  if [ -z "${OTA_FLEET_ROOT:-}" ]; then
    exec env OTA_FLEET_ROOT=1 unshare --mount --propagation unchanged -- bash "$script" "$@"
  fi
  for anchor in /proc /dev /sys /run /tmp; do
    mount --make-rprivate "$anchor" 2>/dev/null || continue
    mount --rbind / "$anchor" && mount --make-rprivate "$anchor" || return 1
    exec chroot "$anchor" env OTA_FLEET_ROOT=2 bash "$script" "$@"
  done
  echo "/ is no mount point and nothing below it can be made private" >&2
  return 1
}

fleet_dir=
fleet_count=0
fleet_pids=()
fleet_namespaces=()
fleet_links=()
fleet_made_privsep=

fleet_log() { echo "fleet: $*" >&2; }

# A /30 per machine from 10.231.0.0/16 that no address here uses yet, picked
# by process id so that two runs at once do not meet.
fleet_free_octet() {
  local start=$(( ($$ % 60) * 4 )) octet n free
  for ((n = 0; n < 240; n += 4)); do
    octet=$(( (start + n) % 240 ))
    free=1
    for ((i = 0; i < fleet_count; ++i)); do
      ip -4 -o addr show | grep -q " 10\.231\.$((octet + i))\." && free=0
    done
    [ "$free" = 1 ] && { echo "$octet"; return 0; }
  done
  return 1
}

fleet_up() {
  fleet_dir=$1
  fleet_count=$2
  local octet id n home
  home=$(getent passwd root | cut -d: -f6)
  octet=$(fleet_free_octet) || { fleet_log "no free 10.231.X.0/30"; return 1; }
  id=$$
  mkdir -p "$fleet_dir/remote" || return 1
  ssh-keygen -q -t ed25519 -N '' -C fleet-run -f "$fleet_dir/id" || return 1
  cp "$fleet_dir/id.pub" "$fleet_dir/authorized_keys"
  : >"$fleet_dir/known_hosts"
  # Every connection is its own (no ControlMaster): that is what
  # --basefile and --retries were seen to need.
  cat >"$fleet_dir/ssh_config" <<EOF
Host *
  User root
  IdentityFile $fleet_dir/id
  IdentitiesOnly yes
  UserKnownHostsFile $fleet_dir/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  PasswordAuthentication no
  ConnectTimeout 5
  ControlMaster no
  ControlPath none
  LogLevel ERROR
EOF
  # sshd's privilege separation needs its empty directory; a machine
  # without an sshd running may not have it.
  if [ ! -d /run/sshd ]; then
    mkdir -m 0755 /run/sshd && fleet_made_privsep=1
  fi
  for ((n = 1; n <= fleet_count; ++n)); do
    local ns="ota-fleet-$id-$n" here="of${id}h$n" there="of${id}n$n"
    local net="10.231.$((octet + n - 1))"
    local disk="$fleet_dir/machine-$n"
    ip netns add "$ns" || { fleet_log "cannot make network namespace $ns"; return 1; }
    fleet_namespaces+=("$ns")
    ip link add "$here" type veth peer name "$there" || return 1
    fleet_links+=("$here")
    ip link set "$there" netns "$ns" &&
      ip addr add "$net.1/30" dev "$here" && ip link set "$here" up &&
      ip -n "$ns" addr add "$net.2/30" dev "$there" && ip -n "$ns" link set "$there" up &&
      ip -n "$ns" link set lo up || return 1
    mkdir -p "$disk/home"
    ssh-keygen -q -t ed25519 -N '' -C "fleet-$n" -f "$fleet_dir/host_key_$n" || return 1
    echo "$net.2 $(cut -d' ' -f1,2 "$fleet_dir/host_key_$n.pub")" >>"$fleet_dir/known_hosts"
    printf 'Host fleet-%s\n  HostName %s.2\n' "$n" "$net" >>"$fleet_dir/ssh_config"
    # StrictModes would refuse the key: its directory lies under /tmp,
    # which everyone may write to.
    cat >"$fleet_dir/sshd_config_$n" <<EOF
ListenAddress $net.2:22
HostKey $fleet_dir/host_key_$n
PidFile none
AuthorizedKeysFile $fleet_dir/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
StrictModes no
UsePAM no
PrintMotd no
PrintLastLog no
MaxStartups 64
EOF
    # ip netns exec, unshare and sh each exec the next, so $! is sshd's
    # own process id.
    ip netns exec "$ns" unshare --mount --propagation private \
      sh -c 'mount --bind "$1" "$2" && mount --bind "$1/home" "$3" &&
             exec /usr/sbin/sshd -D -e -f "$4"' \
      sh "$disk" "$fleet_dir/remote" "$home" "$fleet_dir/sshd_config_$n" \
      </dev/null 2>>"$fleet_dir/sshd-$n.log" &
    fleet_pids[n]=$!
  done
  for ((n = 1; n <= fleet_count; ++n)); do
    local tries=0
    until ssh -F "$fleet_dir/ssh_config" "fleet-$n" true </dev/null 2>/dev/null; do
      if ((++tries > 50)) || ! kill -0 "${fleet_pids[n]}" 2>/dev/null; then
        fleet_log "fleet-$n does not answer over ssh:"
        cat "$fleet_dir/sshd-$n.log" >&2
        return 1
      fi
      sleep 0.1
    done
  done
}

fleet_stop() {
  local pid=${fleet_pids[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  fleet_pids[$1]=
  return 0
}

fleet_down() {
  local n ns pid
  for n in "${!fleet_pids[@]}"; do fleet_stop "$n"; done
  # Sessions outlive their listener: end what still runs in a namespace,
  # each by its own id. Nothing here may stop the cleaning half way, also
  # under set -e.
  for ns in "${fleet_namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for ns in "${fleet_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  for n in "${fleet_links[@]}"; do ip link del "$n" 2>/dev/null || true; done
  fleet_namespaces=()
  fleet_links=()
  if [ -n "$fleet_made_privsep" ]; then
    rmdir /run/sshd 2>/dev/null || true
    fleet_made_privsep=
  fi
  return 0
}
