# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Debian chroots for the package and release checks; sourced, never run.
# Needs bash and root. Nothing outside a root is written through its mounts:
# /proc and /sys are the kernel's views (/sys read-only), /dev/shm and
# /dev/pts are new instances, and only the character devices programs expect
# are bound from the host.

# The mount points at or under directory $1, deepest first.
chroot_mounts_under() {
  local dir
  dir=$(realpath -m "$1")
  awk -v d="$dir" '{
      m = $5
      gsub(/\\040/, " ", m)
      if (m == d || index(m, d "/") == 1) print m
    }' /proc/self/mountinfo | sort -r
}

# Unmounts everything at or under $1; fails when something stays mounted.
chroot_umount() {
  local m
  while IFS= read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m" || true
  done < <(chroot_mounts_under "$1")
  [ -z "$(chroot_mounts_under "$1")" ] || {
    echo "chroot: still mounted under $1: $(chroot_mounts_under "$1" | tr "\n" " ")" >&2
    return 1
  }
}

# Unmounts and deletes root $1 (a missing one is fine). Never deletes while
# anything is mounted inside it, and never crosses into another file system.
chroot_remove() {
  [ -e "$1" ] || return 0
  chroot_umount "$1" || return 1
  rm -rf --one-file-system "$1"
}

# Mounts what programs in root $1 need; $2, when given, is a folder of the
# host bound over the root's /var/cache/apt/archives to keep downloads.
chroot_mount() {
  local r=$1 archives=${2:-} n
  mount -t proc proc "$r/proc"
  mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$r/sys"
  for n in null zero full random urandom tty; do
    [ -e "$r/dev/$n" ] || [ -L "$r/dev/$n" ] || : >"$r/dev/$n"
    [ -L "$r/dev/$n" ] && rm -f "$r/dev/$n" && : >"$r/dev/$n"
    mount --bind "/dev/$n" "$r/dev/$n"
  done
  mkdir -p "$r/dev/shm" "$r/dev/pts"
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$r/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$r/dev/pts"
  rm -f "$r/dev/ptmx"
  ln -s pts/ptmx "$r/dev/ptmx"
  cp -L /etc/resolv.conf "$r/etc/resolv.conf" 2>/dev/null || true
  if [ -n "$archives" ]; then
    mkdir -p "$archives/partial" "$r/var/cache/apt/archives"
    mount --bind "$archives" "$r/var/cache/apt/archives"
    # apt keeps what it downloads only when told to (Debian's docker images
    # turn that off; minbase does not, but say it).
    echo 'Binary::apt::APT::Keep-Downloaded-Packages "true";' >"$r/etc/apt/apt.conf.d/10keep-archives"
  fi
}

# Makes a minbase system of suite $1 from mirror $2 and keeps it as the tar
# file $3; $4 is a working folder on the same file system.
chroot_debootstrap() {
  local suite=$1 mirror=$2 out=$3 work=$4/debootstrap
  chroot_remove "$work"
  mkdir -p "$work"
  if ! debootstrap --variant=minbase "$suite" "$work/root" "$mirror" >"$work/log" 2>&1; then
    tail -n 30 "$work/log"
    chroot_remove "$work"
    echo "chroot: debootstrap $suite failed" >&2
    return 1
  fi
  chroot_umount "$work/root"
  tar -C "$work/root" -cpf "$out.tmp" .
  mv "$out.tmp" "$out"
  chroot_remove "$work"
}
