# shellcheck shell=bash
# The environment every Wine program of the project runs in (sourced, not run): the build's own
# prefix, never the user's ~/.wine, a quiet Wine that asks for no Mono or Gecko, and a UTF-8 locale.
# QUELVIN_WINE chooses the Wine: unset or 8 for the system's (Debian 12's Wine 8), 10 for Debian 13's
# Wine 10 (scripts/wine10/), whose wine, wineboot and wineserver then come first on the PATH and whose
# prefix is PREFIX-wine10, so the two Wines never share one.
#   wine_environment PREFIX
wine_environment() {
    local prefix=$1
    case ${QUELVIN_WINE:-8} in
        8) ;;
        10)
            local bin
            bin=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts/wine10/bin" && pwd)
            [[ :$PATH: == *:"$bin":* ]] || PATH=$bin:$PATH
            export PATH
            [[ $prefix == *-wine10 ]] || prefix=$prefix-wine10
            # Said here, once, in words a user can act on: a Wine 10 that the system refuses to
            # start (no root made, no namespace allowed) otherwise shows only as what failed next.
            "$bin/wine" --check || return 1
            # Where no X display answers (tests without a desktop), Wine 10 tries its Wayland
            # driver, whose library prints "error: XDG_RUNTIME_DIR is invalid or not set in the
            # environment." into the program's output unless that variable names a folder.
            if [[ ! -d ${XDG_RUNTIME_DIR-} || ! -O ${XDG_RUNTIME_DIR-} ]]; then
                export XDG_RUNTIME_DIR=/tmp/quelvin-runtime-$UID
                mkdir -m 700 "$XDG_RUNTIME_DIR" 2>/dev/null || [[ -d $XDG_RUNTIME_DIR ]]
            fi
            ;;
        *)
            echo "QUELVIN_WINE is '$QUELVIN_WINE': it chooses the Wine, 8 (the system's) or 10" >&2
            return 1
            ;;
    esac
    export WINEPREFIX=$prefix
    # Kept if set, to debug a run with WINEDEBUG=+relay and the like.
    export WINEDEBUG=${WINEDEBUG:--all}
    export WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
    # Wine turns the Unix command line into the Windows one in the locale's charset.
    export LC_ALL=C.UTF-8
}

# wine_prefix_make: creates $WINEPREFIX (set by wine_environment) if it is not there yet. Callers at
# the same moment take turns on a lock beside it; one makes it, the others find it made. Where
# QUELVIN_PREFIX_TEMPLATE names a folder (CTest sets it for every test of a build), the prefix is a
# copy of a clean one that wineboot made there once for this Wine (the name gets -wine10 for Wine
# 10, and the Wine's version is kept in it: another Wine makes it again); else wineboot makes it.
# A copy takes a second where wineboot takes half a minute; a prefix holds no path of its own.
wine_prefix_make() {
    [[ ! -f $WINEPREFIX/system.reg ]] || return 0
    mkdir -p "$(dirname "$WINEPREFIX")"
    local lock rc=0
    exec {lock}>"$WINEPREFIX.lock"
    if ! flock -w 300 "$lock"; then
        echo "another run held $WINEPREFIX.lock for 5 minutes" >&2
        exec {lock}>&-
        return 1
    fi
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        if [[ -n ${QUELVIN_PREFIX_TEMPLATE-} ]]; then
            local template=$QUELVIN_PREFIX_TEMPLATE
            [[ ${QUELVIN_WINE:-8} != 10 ]] || template+=-wine10
            if wine_template_make "$template"; then wine_prefix_copy "$template" "$WINEPREFIX" || rc=$?; else rc=$?; fi
        else
            wine_prefix_boot "$WINEPREFIX" || rc=$?
        fi
    fi
    exec {lock}>&-
    return "$rc"
}

# wine_prefix_boot PREFIX: wineboot makes PREFIX, and its wineserver is let end.
wine_prefix_boot() {
    rm -rf "$1"
    WINEPREFIX=$1 timeout 180 wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX=$1 timeout 60 wineserver -w ||
        { echo "the new prefix $1's wineserver did not end within 60 s" >&2; return 1; }
    [[ -f $1/system.reg ]] || { echo "wineboot did not make the prefix $1" >&2; return 1; }
}

# wine_template_make TEMPLATE: the clean prefix at TEMPLATE, made by this Wine; made again if another
# Wine made it. Callers at the same moment take turns, as above.
wine_template_make() {
    local template=$1 version lock rc=0
    version=$(wine --version 2>&1) || { echo "could not read the Wine's version: $version" >&2; return 1; }
    [[ $(cat "$template/.quelvin-wine" 2>/dev/null) != "$version" ]] || return 0
    mkdir -p "$(dirname "$template")"
    exec {lock}>"$template.lock"
    if ! flock -w 300 "$lock"; then
        echo "another run held $template.lock for 5 minutes" >&2
        exec {lock}>&-
        return 1
    fi
    if [[ $(cat "$template/.quelvin-wine" 2>/dev/null) != "$version" ]]; then
        if wine_prefix_boot "$template"; then echo "$version" >"$template/.quelvin-wine"; else rc=$?; fi
    fi
    exec {lock}>&-
    return "$rc"
}

# wine_prefix_copy FROM TO: TO as a copy of FROM, put in place whole or not at all. Debian's Wine
# keeps the name of its server's folder in /tmp in the prefix's file `wineserver`; a copy makes
# its own rather than sharing the template's (which another user could not enter).
wine_prefix_copy() {
    local copy=$2.copy.$$
    rm -rf "$copy" "$2"
    if ! { cp -a "$1" "$copy" && rm -f "$copy/.quelvin-wine" "$copy/wineserver" && mv "$copy" "$2"; }; then
        rm -rf "$copy"
        echo "could not copy the prefix $1 to $2" >&2
        return 1
    fi
}
