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
# CTest ends a test at its time limit with SIGKILL, and what the program had printed would go with
# this script. So the program has a limit of its own, below CTest's (300 s unless a test sets its
# own): when it runs out, what the program printed and the Windows processes still running are
# shown before the program is ended.
limit=${QUELVIN_WINE_RUN_LIMIT:-280}
program='' timer=''
# shellcheck disable=SC2317  # run by the trap
end_started() {
    if [[ -n "$timer" ]]; then kill "$timer" 2>/dev/null || true; fi
    if [[ -n "$program" ]]; then kill "$program" 2>/dev/null || true; fi
    rm -f "$output"
}
trap end_started EXIT
wine "$@" >"$output" 2>&1 &
program=$!
sleep "$limit" &
timer=$!
status=0 finished=''
wait -n -p finished "$program" "$timer" || status=$?
if [[ "$finished" != "$program" ]]; then
    cat "$output"
    echo "wine-run.sh: $1 was still running after $limit s; the Windows processes then running:"
    timeout 60 wine winedbg --command "info proc" 2>&1 || echo "wine-run.sh: could not list them (status $?)"
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=''
    echo "wine-run.sh: $1 was ended after $limit s"
    exit 124
fi
program=''
cat "$output"
exit "$status"
