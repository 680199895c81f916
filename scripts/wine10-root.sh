#!/usr/bin/env bash
# Makes, once, the Debian 13 root that holds the second Wine (Wine 10) the Windows tests also run
# on; scripts/wine10/run.sh starts its programs. The root is shared by every checkout on this machine
# and reused while it is complete; it is made beside its final place and moved there only when
# whole, so an interrupted run leaves nothing that looks ready. Needs root (sudo when not root);
# running it does not (scripts/wine10/run.sh). Debian's mmdebstrap can make such a root without
# root (--mode=unshare: a minute here), but only once its package and uidmap are installed and the
# user has subordinate ids in /etc/subuid and /etc/subgid, each of which needs root, and the root's
# files are then owned by those ids; so this keeps to debootstrap. A root made so serves as well:
# name it in QUELVIN_WINE10_ROOT, with a .quelvin-ready file in it.
#   QUELVIN_WINE10_ROOT   where the root lives (default /var/cache/quelvin-wine10/root)
#   QUELVIN_DEBIAN_MIRROR Debian archive to make it from (default http://deb.debian.org/debian)
set -euo pipefail
root=${QUELVIN_WINE10_ROOT:-/var/cache/quelvin-wine10/root}
mirror=${QUELVIN_DEBIAN_MIRROR:-http://deb.debian.org/debian}
# wine and wine64: the 64-bit Wine; procps: ps for the Wine programs' own checks; libfaketime:
# the clock-step test preloads it into this Wine's server, which loads libraries of this root.
packages=(wine wine64 procps libfaketime)
ready=$root/.quelvin-ready

if [[ -e $ready ]]; then
    echo "wine10-root: $root is ready ($(cat "$ready"))"
    exit 0
fi
sudo=; [[ $(id -u) -eq 0 ]] || sudo=sudo
start=$SECONDS
if ! command -v debootstrap >/dev/null; then
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends debootstrap
fi
partial=$root.partial
echo "wine10-root: making a Debian 13 (trixie) root with Wine 10 at $root from $mirror (~4 min)"
$sudo rm -rf --one-file-system "$partial"
$sudo mkdir -p "$partial"
$sudo debootstrap --variant=minbase trixie "$partial" "$mirror"
# apt inside the root needs /proc and /dev; they are mounted for the install alone and undone
# however the install ends.
cleanup() {
    $sudo umount -l "$partial/proc" 2>/dev/null || true
    $sudo umount -l "$partial/dev" 2>/dev/null || true
}
trap cleanup EXIT
$sudo mount -t proc proc "$partial/proc"
$sudo mount --rbind /dev "$partial/dev"
$sudo mount --make-rslave "$partial/dev"
$sudo chroot "$partial" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${packages[@]}"
$sudo chroot "$partial" apt-get clean
version=$($sudo chroot "$partial" /usr/bin/env -i PATH=/usr/bin:/bin wine --version)
cleanup
trap - EXIT
echo "$version, made $(date -u +%FT%TZ) in $((SECONDS - start)) s" | $sudo tee "$partial/.quelvin-ready" >/dev/null
$sudo mv -T "$partial" "$root"
echo "wine10-root: $root made with $version in $((SECONDS - start)) s, $($sudo du -sh --one-file-system "$root" | cut -f1)"
