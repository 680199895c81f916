#!/usr/bin/env bash
# Runs the Wine 10 command it is called as (bin/wine, bin/wineboot, bin/wineserver link here) in
# the Debian 13 root that scripts/wine10-root.sh makes, so that all three always come from the
# same Wine. QUELVIN_WINE=10 puts bin/ first on the PATH (tests/desktop/wine-env.sh).
#
# The root sees this machine's /dev, /proc, /sys and /tmp (the X display's socket and Wine's server
# sockets are there), this checkout, the working folder, the prefix's folder and $XAUTHORITY, each
# at its own path, so paths mean the same inside and out. The mounts are made in a mount namespace
# of this command's own, which the kernel undoes when the last process in it (the command and
# what it started, a Wine server included) has ended; nothing is left mounted on the machine.
# Each step execs the next, so the caller's process id is the Wine program's own, and signals and
# the exit status reach it as they would Wine's. Needs root, for the namespace and chroot.
set -euo pipefail
root=${QUELVIN_WINE10_ROOT:-/var/cache/quelvin-wine10/root}
command=$(basename "$0")
if [[ ${1-} != --in-namespace ]]; then
    if [[ ! -e $root/.quelvin-ready ]]; then
        echo "$command: no Wine 10 root at $root: make it with scripts/wine10-root.sh (scripts/install-deps.sh does)" >&2
        exit 127
    fi
    exec unshare --mount --propagation private -- "$0" --in-namespace "$@"
fi
shift
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
checkout=$(cd "$here/../.." && pwd)

bound=()
# bind PATH: PATH at the same place inside the root, unless a folder bound already holds it. A
# folder that holds the root itself (/, /var) is never bound: the root would then be this machine's.
bind() {
    local path=$1 b
    [[ -e $path ]] || return 0
    if [[ $path == / || $root == "$path"/* ]]; then
        echo "$command: $path holds the Wine 10 root, so it cannot be seen from inside it" >&2
        return 1
    fi
    for b in "${bound[@]}"; do
        [[ $path != "$b" && $path != "$b"/* ]] || return 0
    done
    if [[ -d $path ]]; then
        mkdir -p "$root$path"
    else
        mkdir -p "$(dirname "$root$path")"
        [[ -e $root$path ]] || : >"$root$path"
    fi
    mount --rbind "$path" "$root$path"
    bound+=("$path")
}
for system in /dev /proc /sys; do
    mount --rbind "$system" "$root$system"
done
bind /tmp
bind "$checkout"
[[ $PWD == / ]] || bind "$PWD"
[[ -z ${WINEPREFIX-} ]] || bind "$(dirname "$WINEPREFIX")"
[[ -z ${XAUTHORITY-} ]] || bind "$XAUTHORITY"
exec chroot "$root" /usr/bin/env -C "$PWD" PATH=/usr/local/bin:/usr/bin:/bin "$command" "$@"
