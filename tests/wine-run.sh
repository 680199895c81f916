#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's own prefix (CTest's cross-compiling emulator).
# The prefix lives beside the build so that tests never touch the user's ~/.wine.
set -euo pipefail
build_dir=${QUELVIN_BUILD_DIR:-}
if [[ -z "$build_dir" ]]; then
    # The emulator is handed the program's path; its build tree is the nearest parent holding CMakeCache.txt.
    d=$(cd "$(dirname "$1")" && pwd)
    while [[ "$d" != / && ! -f "$d/CMakeCache.txt" ]]; do d=$(dirname "$d"); done
    if [[ -f "$d/CMakeCache.txt" ]]; then build_dir=$d; else build_dir=$PWD; fi
fi
# shellcheck source=desktop/wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/desktop/wine-env.sh"
wine_environment "${WINEPREFIX:-$build_dir/wineprefix}"
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
    mkdir -p "$(dirname "$WINEPREFIX")"
    # Parallel tests may all find the prefix missing; one creates it, the others wait.
    exec 9>"$WINEPREFIX.lock"
    flock -w 300 9 || { echo "wine-run.sh: another test held $WINEPREFIX.lock for 5 minutes" >&2; exit 1; }
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        timeout 180 wineboot -i >/dev/null 2>&1 || true
        timeout 60 wineserver -w || { echo "wine-run.sh: the new prefix's wineserver did not end within 60 s" >&2; exit 1; }
    fi
    flock -u 9
fi
# A console host, or a process the program left running, can outlive the program and hold its
# output pipe open; CTest would then wait on that pipe until the test's time limit. So the output
# goes to a file, copied out once the program itself has ended.
output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$output"' EXIT
status=0
wine "$@" >"$output" 2>&1 || status=$?
cat "$output"
exit "$status"
