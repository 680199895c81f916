#!/usr/bin/env bash
# How Wine 10's programs start for whoever runs them (scripts/wine10/run.sh):
#   wine10_user.sh refused    a system that refuses the namespace, or a root not made, is said so
#                             before any Wine 10 program starts, in words a user can act on
#   wine10_user.sh not-root   a user who is not root runs a Wine 10 program, in a prefix of its own,
#                             and that program and its Wine server run as that user, in their own
#                             namespace too and with no capability. Run as root,
#                             the check drops to the user nobody for it; run by another user, as
#                             that user.
set -euo pipefail
checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$checkout/scripts/wine10/bin
# shellcheck source=../desktop/wine-env.sh
source "$checkout/tests/desktop/wine-env.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "$*"; }

scratch=
make_scratch() {
    scratch=$(mktemp -d /tmp/quelvin-wine10-user.XXXXXX)
    trap 'rm -rf "$scratch"' EXIT
}

# expect_refusal STATUS TEXT COMMAND...: COMMAND exits with STATUS and says TEXT.
expect_refusal() {
    local want=$1 text=$2 rc=0
    shift 2
    "$@" >"$scratch/out" 2>&1 || rc=$?
    (( rc == want )) || fail "$* exited with $rc, not $want: $(head -c 600 "$scratch/out")"
    grep -qF "$text" "$scratch/out" || fail "$* did not say '$text': $(head -c 600 "$scratch/out")"
    ! grep -q 'wine-10' "$scratch/out" || fail "$* started Wine 10 all the same: $(head -c 600 "$scratch/out")"
    note "$(basename "$1") ${*:2}: exit $rc: $(head -n1 "$scratch/out")"
}

refused() {
    make_scratch
    # A root that looks made (nothing in it runs: the refusal comes first), and an unshare that
    # the system refuses as a kernel without user namespaces does.
    mkdir -p "$scratch/root" "$scratch/refusing"
    echo "a root that is never entered" >"$scratch/root/.quelvin-ready"
    cat >"$scratch/refusing/unshare" <<'EOF'
#!/bin/sh
echo "unshare: unshare failed: Operation not permitted" >&2
exit 1
EOF
    chmod +x "$scratch/refusing/unshare"
    export QUELVIN_WINE10_ROOT=$scratch/root
    expect_refusal 126 "this system refused one to user $(id -un)" env PATH="$scratch/refusing:$PATH" "$bin/wine" --version
    expect_refusal 1 "this system refused one to user $(id -un)" env PATH="$scratch/refusing:$PATH" "$bin/wine" --check
    local rc=0
    (
        # shellcheck disable=SC2030 # this subshell's alone
        PATH=$scratch/refusing:$PATH
        QUELVIN_WINE=10
        wine_environment "$scratch/prefix"
    ) >"$scratch/out" 2>&1 || rc=$?
    (( rc != 0 )) || fail "wine_environment accepted a Wine 10 that the system refuses: $(head -c 600 "$scratch/out")"
    grep -qF "allow unprivileged user namespaces" "$scratch/out" || (( EUID == 0 )) ||
        fail "wine_environment's refusal does not say what to do: $(head -c 600 "$scratch/out")"
    grep -qF "refused one to user" "$scratch/out" || fail "wine_environment's refusal does not say what was refused: $(head -c 600 "$scratch/out")"
    note "wine_environment: $(head -n1 "$scratch/out")"

    export QUELVIN_WINE10_ROOT=$scratch/no-root
    expect_refusal 127 "no Wine 10 root at $scratch/no-root" "$bin/wine" --version
}

not_root() {
    make_scratch
    local as=()
    if (( EUID == 0 )); then
        as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
        chown nobody:nogroup "$scratch"
    fi
    # The user's own prefix, as the user's own files, copied from this build's clean Wine 10 one.
    (
        QUELVIN_WINE=10
        wine_environment "$scratch/prefix"
        wine_template_make "${QUELVIN_PREFIX_TEMPLATE:?CTest sets it}-wine10" &&
            wine_prefix_copy "$QUELVIN_PREFIX_TEMPLATE-wine10" "$WINEPREFIX"
    ) || fail "could not copy the Wine 10 prefix template"
    (( EUID != 0 )) || chown -R nobody:nogroup "$scratch/prefix-wine10"
    local rc=0
    # shellcheck disable=SC2031 # the caller's PATH
    "${as[@]}" env HOME="$scratch" PATH="$PATH" bash "${BASH_SOURCE[0]}" as-user "$scratch" || rc=$?
    (( rc == 0 )) || fail "Wine 10 as $(id -un) ${as:+(as nobody) }exited with $rc: $(cat "$scratch/server" "$scratch/err" 2>/dev/null | head -c 800)"
    local user
    user=$("${as[@]}" id -un)
    tr -d '\r' <"$scratch/out" | grep -qx "quelvin-ran-as-$user" ||
        fail "the Wine 10 program did not run as $user: $(head -c 300 "$scratch/out") $(head -c 600 "$scratch/err")"
    local uid
    uid=$("${as[@]}" id -u)
    grep -q "runs as uid $uid, in its namespace uid $uid, capabilities 0000000000000000; its folder is uid $uid\$" "$scratch/server" ||
        fail "the Wine server did not run as $user (uid $uid): $(cat "$scratch/server")"
    note "a Wine 10 program ran as $user: $(tr -d '\r' <"$scratch/out"); $(cat "$scratch/server")"
}

# as_user SCRATCH: the part run as the user: a Wine 10 program in SCRATCH's prefix, and a look at
# the prefix's Wine server, kept running for the look (Debian's ends with its last program).
as_user() {
    local scratch=$1 pid folder
    QUELVIN_WINE=10
    wine_environment "$scratch/prefix"
    cd "$scratch"
    timeout 30 wineserver -p
    # Ended however the look ends.
    trap 'timeout 30 wineserver -k >/dev/null 2>&1 || true' EXIT
    wine cmd.exe /c echo quelvin-ran-as-%USERNAME% >"$scratch/out" 2>"$scratch/err"
    pid=$(pgrep -n -u "$(id -u)" wineserver) || { echo "no wineserver runs: $(pgrep -a wine)" >"$scratch/server"; return 3; }
    folder=$(cat "$WINEPREFIX/wineserver" 2>/dev/null) || folder=.wine-$(id -u)
    # Its own namespace's idea of it too: the user (not that namespace's root), with no capability.
    echo "wineserver $pid runs as uid $(stat -c %u "/proc/$pid"), in its namespace uid $(awk '{ print $1; exit }' "/proc/$pid/uid_map"), capabilities $(awk '$1 == "CapEff:" { print $2 }' "/proc/$pid/status"); its folder is uid $(stat -c %u "/tmp/$folder")" >"$scratch/server"
    timeout 30 wineserver -k || true
    timeout 30 wineserver -w
}

case ${1-} in
    refused) refused ;;
    not-root) not_root ;;
    as-user) as_user "$2" ;;
    *) echo "usage: wine10_user.sh refused|not-root" >&2; exit 2 ;;
esac
