# SPDX-License-Identifier: Apache-2.0
# Sourced, not run: boots the device binary on Debian 12's own 32-bit ARM
# kernel (linux-image-armmp) under qemu-system-arm. The kernel and busybox
# are downloaded once into the build tree with apt-get download and never
# installed. Used by scripts/test-arm-kernel.sh and bench/ok_bench_arm_kernel.sh;
# the guest's side is tests/guest/init.
#   guest_fetch DIR        kernel, its modules for virtio and ext4, busybox
#   guest_build DIR        the device binaries (scripts/build.sh device) and
#                          the guest's own static programs
#   guest_pack DIR         initramfs, policy, ext4 disk contents
#   guest_boot DIR MODE LOG [KERNEL ARGUMENTS...]
#                          one boot; the console goes to LOG and to standard
#                          output; false when qemu did not end by itself
#                          within OTA_GUEST_DEADLINE seconds (default 150)
# Assumes the current directory is the source tree.

guest_modules=(crc16 crc32c_generic mbcache jbd2 ext4 virtio_mmio virtio_blk)

guest_fetch() {
  local dir=$1 downloads=$1/downloads
  [ -f "$dir/kernel/vmlinuz" ] && [ -x "$dir/busybox/bin/busybox" ] && return 0
  mkdir -p "$downloads" "$dir/kernel"
  rm -f "$downloads"/*.deb
  # The kernel package's name changes with each of Debian's updates; the
  # metapackage names the current one. Package lists come once if missing.
  local kernel
  kernel=$(apt-cache depends linux-image-armmp:armhf 2>/dev/null |
           sed -n 's/^ *Depends: \(linux-image-.*-armmp\(:armhf\)\?\)$/\1/p' | head -n 1)
  if [ -z "$kernel" ]; then
    apt-get update -q >/dev/null
    kernel=$(apt-cache depends linux-image-armmp:armhf |
             sed -n 's/^ *Depends: \(linux-image-.*-armmp\(:armhf\)\?\)$/\1/p' | head -n 1)
  fi
  [ -n "$kernel" ] || { echo "linux-image-armmp:armhf: no kernel package found"; return 1; }
  kernel=${kernel%:armhf}:armhf
  (cd "$downloads" && apt-get download -q -o APT::Sandbox::User=root \
     "$kernel" busybox-static:armhf) || return 1
  local unpacked=$dir/unpacked
  rm -rf "$unpacked" && mkdir -p "$unpacked"
  dpkg-deb -x "$downloads"/linux-image-*.deb "$unpacked/kernel" || return 1
  cp "$unpacked"/kernel/boot/vmlinuz-* "$dir/kernel/vmlinuz"
  local module path
  for module in "${guest_modules[@]}"; do
    path=$(find "$unpacked/kernel/lib/modules" -name "$module.ko" | head -n 1)
    [ -n "$path" ] || { echo "module $module not in the kernel package"; return 1; }
    cp "$path" "$dir/kernel/"
  done
  basename "$(ls "$unpacked"/kernel/boot/vmlinuz-*)" > "$dir/kernel/version"
  rm -rf "$dir/busybox"
  dpkg-deb -x "$downloads"/busybox-static_*.deb "$dir/busybox" || return 1
  rm -rf "$unpacked"
}

guest_build() {
  local dir=$1
  scripts/build.sh device || return 1
  cmake -S . -B "$dir/programs" -DOTA_WERROR=ON -DOTA_BUILD_TESTS=OFF -DOTA_DEVICE_BUILD=ON \
    -DOTA_GUEST_TESTS=ON -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/armhf-linux-gnueabihf.cmake" >/dev/null || return 1
  # The linker's notes on getaddrinfo and dlopen in static programs concern
  # calls these programs never make.
  cmake --build "$dir/programs" -j "$(nproc)" --target ota_guest_helper e2e_guest_test \
    selinux_guest_test ok_rates_guest 2>&1 | grep -v 'statically linked applications requires'
  [ "${PIPESTATUS[0]}" -eq 0 ]
}

guest_pack() {
  local dir=$1 root=$1/initramfs programs=$1/programs/tests/guest
  rm -rf "$root" && mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,mnt/disk,stage,guest,lib/modules}
  install -m 0755 tests/guest/init "$root/init"
  cp "$dir/busybox/bin/busybox" "$root/bin/"
  cp "$programs/ota_guest_helper" "$root/bin/ota-guest"
  ln -s ota-guest "$root/bin/ota-same-without-statx"
  # The very files scripts/build.sh device left.
  cp -a build/device/stage/bin "$root/stage/"
  cp "$programs"/{e2e_guest_test,selinux_guest_test,ok_rates_guest} "$root/guest/"
  local module
  for module in "${guest_modules[@]}"; do cp "$dir/kernel/$module.ko" "$root/lib/modules/"; done
  checkpolicy -M -U allow -c 33 -o "$root/policy" tests/guest/device_policy.conf >/dev/null ||
    return 1
  (cd "$root" && find . | cpio -o -H newc --quiet) > "$dir/initramfs.cpio" || return 1
  # The disk's one fixture: a source that has never had a label, which only
  # a file written outside the running policy can be.
  local disk=$dir/disk
  rm -rf "$disk" && mkdir -p "$disk/unlabelled/system/bin"
  printf abc > "$disk/unlabelled/system/bin/pellacor"
  chmod 0755 "$disk/unlabelled/system/bin/pellacor"
}

# A fresh ext4 image per boot, 4 KiB blocks, made from the disk tree without
# mounting anything; ea_inode lets a label of 4096 bytes fit beside the
# inode's other attributes, as the scenarios need.
guest_disk() {
  local dir=$1 image=$2
  rm -f "$image"
  mkfs.ext4 -q -F -b 4096 -O ea_inode -d "$dir/disk" "$image" 64M >/dev/null
}

guest_boot() {
  local dir=$1 mode=$2 log=$3
  shift 3
  local image=$dir/disk-$mode.img
  guest_disk "$dir" "$image" || return 1
  # No network card: the board's default one wants a firmware file. The
  # crypto self-tests and the 8250 ports only cost boot time.
  # Far beyond any honest boot; a hung guest is killed and the run fails.
  timeout -k 5 "${OTA_GUEST_DEADLINE:-150}" qemu-system-arm -M virt -cpu cortex-a15 -smp 1 -m 512 \
    -nographic -no-reboot -nic none \
    -kernel "$dir/kernel/vmlinuz" -initrd "$dir/initramfs.cpio" \
    -drive "file=$image,format=raw,if=none,id=disk" -device virtio-blk-device,drive=disk \
    -append "console=ttyAMA0 panic=-1 quiet cryptomgr.notests=1 8250.nr_uarts=0 ota.mode=$mode $*" \
    </dev/null 2>&1 | tr -d '\r' | tee "$log"
  local status=${PIPESTATUS[0]}
  rm -f "$image"
  if [ "$status" -ne 0 ]; then
    echo "=== the $mode guest did not end by itself (qemu status $status)"
    return 1
  fi
}
