# shellcheck shell=bash
# The environment every Wine program of the project runs in (sourced, not run): the build's own
# prefix, never the user's ~/.wine, a quiet Wine that asks for no Mono or Gecko, and a UTF-8 locale.
#   wine_environment PREFIX
wine_environment() {
    export WINEPREFIX=$1
    # Kept if set, to debug a run with WINEDEBUG=+relay and the like.
    export WINEDEBUG=${WINEDEBUG:--all}
    export WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
    # Wine turns the Unix command line into the Windows one in the locale's charset.
    export LC_ALL=C.UTF-8
}
