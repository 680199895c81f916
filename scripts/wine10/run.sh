#!/usr/bin/env bash
# Runs the Wine 10 command it is called as (bin/wine, bin/wineboot, bin/wineserver link here) in
# the Debian 13 root that scripts/wine10-root.sh makes, so that all three always come from the
# same Wine. QUELVIN_WINE=10 puts bin/ first on the PATH (tests/desktop/wine-env.sh).
#
# The program's root is a tmpfs of this command's own holding the Debian 13 root's /usr, /etc, /var
# and /opt, this machine's /dev, /proc, /sys and /tmp (the X display's socket and Wine's server
# sockets are there), and this checkout, the working folder, the prefix's folder and $XAUTHORITY,
# each at its own path, so paths mean the same inside and out. The root as made is never written.
# The mounts are made in a mount namespace of this command's own, which the kernel undoes when the
# last process in it (the command and what it started, a Wine server included) has ended; nothing
# is left mounted on the machine.
#
# Root makes the namespace and the new root itself. Any other user gets them in a user namespace of
# this command's own, in which it is root for the mounts and the new root alone; the Wine program then
# runs as that user again, in a user namespace inside it, so that its files, its /tmp/.wine-UID and
# its Wine server are the user's own, as with the system's Wine. Each step execs the next, so the
# caller's process id is the Wine program's own, and signals and the exit status reach it as they
# would Wine's.
#
# run.sh --check (as bin/wine --check ...) only says whether this system lets this user do that.
set -euo pipefail
root=${QUELVIN_WINE10_ROOT:-/var/cache/quelvin-wine10/root}
command=${0##*/}

# The namespaces this user needs, tried before they are used: a refusal then says what it was and
# what to do, not what failed later for want of it.
namespaces_allowed() {
    local tried=(unshare --mount --propagation private) why
    (( EUID == 0 )) || tried=(unshare --user --map-root-user --mount --propagation private)
    if ! why=$("${tried[@]}" -- /bin/true 2>&1); then
        echo "$command: Wine 10 runs in a namespace of its own, and this system refused one to user $(id -un) (${tried[*]}: ${why:-refused})." >&2
        if (( EUID == 0 )); then
            echo "$command: root needs CAP_SYS_ADMIN for that: in a container, allow mount namespaces, or run the Wine 10 tests outside it." >&2
        else
            echo "$command: allow unprivileged user namespaces (sysctl user.max_user_namespaces above 0, and kernel.unprivileged_userns_clone=1 or kernel.apparmor_restrict_unprivileged_userns=0 where the kernel has them), or run as root." >&2
        fi
        return 1
    fi
}

if [[ ${1-} != --in-namespace ]]; then
    if [[ ! -e $root/.quelvin-ready ]]; then
        echo "$command: no Wine 10 root at $root: make it with scripts/wine10-root.sh (scripts/install-deps.sh does)" >&2
        exit 127
    fi
    if [[ ${1-} == --check ]]; then
        namespaces_allowed
        exit
    fi
    namespaces_allowed || exit 126
    if (( EUID == 0 )); then
        exec unshare --mount --propagation private -- "$0" --in-namespace - "$@"
    fi
    exec unshare --user --map-root-user --mount --propagation private -- "$0" --in-namespace "$(id -u):$(id -g)" "$@"
fi
user=$2
shift 2
checkout=$(cd "${0%/*}/../../.." && pwd -P)

# The new root is a tmpfs mounted over the root's own /mnt, which nothing else uses, inside this
# namespace: its mount points are made there, never in the root as made.
new=$root/mnt
sources=() targets=()
for name in usr etc var; do sources+=("$root/$name"); targets+=("/$name"); done
for name in dev proc sys; do sources+=("/$name"); targets+=("/$name"); done
# bind PATH: PATH at the same place inside the new root, unless a folder bound already holds it. A
# folder that holds the root itself (/, /var) is never bound: the root would then be this machine's.
bind() {
    local path=$1 target
    [[ -e $path ]] || return 0
    if [[ $path == / || $root == "$path"/* ]]; then
        echo "$command: $path holds the Wine 10 root, so it cannot be seen from inside it" >&2
        return 1
    fi
    for target in "${targets[@]}"; do
        [[ $path == "$target" || $path == "$target"/* ]] || continue
        case $target in
            /usr | /etc | /var)
                echo "$command: $path is under $target, which Wine 10 sees from its own root: move it elsewhere" >&2
                return 1 ;;
        esac
        return 0
    done
    sources+=("$path") targets+=("$path")
}
bind /tmp
bind "$checkout"
[[ $PWD == / ]] || bind "$PWD"
[[ -z ${WINEPREFIX-} ]] || bind "$(dirname "$WINEPREFIX")"
[[ -z ${XAUTHORITY-} ]] || bind "$XAUTHORITY"

mount -t tmpfs -o mode=755 quelvin-wine10 "$new"
folders=("$new/root")
for i in "${!targets[@]}"; do
    if [[ -d ${sources[i]} ]]; then folders+=("$new${targets[i]}"); else folders+=("$(dirname "$new${targets[i]}")"); fi
done
mkdir -p "${folders[@]}"
chmod 700 "$new/root"
for i in "${!targets[@]}"; do
    [[ -d ${sources[i]} || -e $new${targets[i]} ]] || : >"$new${targets[i]}"
    mount --rbind "${sources[i]}" "$new${targets[i]}"
done
# bin, lib, lib64, sbin: the root's links into /usr.
links=()
for entry in "$root"/*; do [[ ! -L $entry ]] || links+=("$entry"); done
cp -P -t "$new" "${links[@]}"

# The new root becomes the namespace's own (the machine's is let go), not a chroot in it: the kernel
# refuses a user namespace to a process in a chroot.
cwd=$PWD
cd "$new"
pivot_root . .
umount -l .
program=(/usr/bin/env -C "$cwd" PATH=/usr/local/bin:/usr/bin:/bin "$command" "$@")
[[ $user == - ]] || program=(/usr/bin/unshare --user --map-user="${user%:*}" --map-group="${user#*:}" -- "${program[@]}")
exec "${program[@]}"
