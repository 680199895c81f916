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
