#!/bin/sh
# Makes the root file system of the sandbox base as a tarball, with debootstrap
# from the machine's own Debian mirror: for machines where no image registry
# is reachable. The program runs this text (it is compiled in) and so does
# scripts/podman-setup, so both make the same base.
# Usage: make-base.sh TARBALL
#   (KD_DEBIAN_MIRROR overrides the mirror, KD_DEBOOTSTRAP the program)
# Exit codes the caller tells apart: 3 no debootstrap, 4 the mirror can't be
# reached, 5 not root (run it as root or inside the engine's user namespace).
set -eu
tarball=$1
# A desktop session's PATH often lacks the system folders it lives in.
PATH=$PATH:/usr/sbin:/sbin
debootstrap=${KD_DEBOOTSTRAP:-$(command -v debootstrap || true)}
if [ -z "$debootstrap" ] || [ ! -x "$debootstrap" ]; then
  echo "debootstrap is not installed" >&2
  exit 3
fi
[ "$(id -u)" -eq 0 ] || { echo "debootstrap needs root" >&2; exit 5; }
mirror=${KD_DEBIAN_MIRROR:-}
if [ -z "$mirror" ]; then
  # The machine's own archive: a "deb [options] URL" line names its URL after
  # the options, and a Debian path comes before other vendors' lists.
  urls=$(grep -hsE '^(URIs:|deb )' /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null |
    grep -v security | awk '{ for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; break } }' || true)
  mirror=$(printf '%s\n' "$urls" | grep -E '/debian/?$' | head -n 1 || true)
  [ -n "$mirror" ] || mirror=$(printf '%s\n' "$urls" | head -n 1)
  [ -n "$mirror" ] || mirror=http://deb.debian.org/debian
fi
# Everything the sandbox image needs is in the base, so its recipe installs
# nothing over the network on such a machine.
pkgs=ca-certificates,curl,unzip,git,sudo,openssh-server,tini,python3,python3-pip,python3-venv
root_dir=$(mktemp -d "$tarball.rootfs.XXXXXX")
log="$tarball.log"
trap 'rm -rf "$root_dir" "$tarball.tmp"' EXIT
echo "debootstrap bookworm from $mirror" >&2
# In a user namespace device nodes can't be made; debootstrap binds the host's
# ones instead when it believes it runs in a container.
[ "$(awk 'NR == 1 { print $2 }' /proc/self/uid_map 2>/dev/null)" = 0 ] || export container=lxc
if ! "$debootstrap" --variant=minbase --include="$pkgs" bookworm "$root_dir" "$mirror" >"$log" 2>&1; then
  tail -n 20 "$log" >&2
  if grep -qE "Failed getting release file|Temporary failure resolving|Could not resolve|Connection refused|Couldn't download|Failed to connect|Network is unreachable" "$log"; then
    exit 4
  fi
  exit 1
fi
rm -rf "$root_dir"/var/lib/apt/lists/* "$root_dir"/var/cache/apt/archives/*.deb
# The tree's top becomes the container's "/" (as is, with the vfs driver of
# rootless Podman): mktemp made it 0700, which no user but root can enter.
chmod 755 "$root_dir"
tar -C "$root_dir" -cf "$tarball.tmp" .
mv "$tarball.tmp" "$tarball"
rm -f "$log"
