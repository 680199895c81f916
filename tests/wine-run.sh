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
wine_prefix_make || { echo "wine-run.sh: no prefix at $WINEPREFIX to run $1 in" >&2; exit 1; }
# A console host, or a process the program left running, can outlive the program and hold its
# output pipe open; CTest would then wait on that pipe until the test's time limit. So the output
# goes to a file, copied out once the program itself has ended.
output=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
# CTest ends a test at its time limit with SIGKILL, and what the program had printed would go with
# this script. So the program has a limit of its own, below CTest's (300 s unless a test sets its
# own): when it runs out, what the program printed and the Windows processes still running are
# shown before the program is ended. A program whose Wine server crashed waits for it for ever;
# that is told at once, as such.
limit=${QUELVIN_WINE_RUN_LIMIT:-280}
crash_message='wineserver crashed'
program='' timer='' watcher=''
# shellcheck disable=SC2317  # run by the trap
end_started() {
    local job
    for job in "$timer" "$watcher" "$program"; do
        if [[ -n "$job" ]]; then kill "$job" 2>/dev/null || true; fi
    done
    rm -f "$output" "$output.server"
}
trap end_started EXIT
wine "$@" >"$output" 2>&1 &
program=$!
# The timer and the watcher keep away from this script's output: CTest waits until every holder of
# its pipe has gone, and they may outlive the script by a moment.
sleep "$limit" >/dev/null 2>&1 &
timer=$!
# Wine's server for this prefix runs from a folder named after the prefix's device and inode, and
# is then known by its process: it leaves that folder for a moment whenever it saves the registry.
server_folder=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
server_pid=''
find_server() {
    local pid
    for pid in $(pgrep wineserver); do
        if [[ "$(readlink "/proc/$pid/cwd")" == */"$server_folder" ]]; then
            server_pid=$pid
            return 0
        fi
    done
    return 1
}
# A process still running, not one that has ended and waits to be reaped, and, given its start
# (field 22 of /proc/PID/stat), still the process that started then.
# (Its state follows the name in brackets, which may hold blanks.)
still_running() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    [[ ${fields[0]} != Z* && ( -z ${2:-} || ${fields[19]} == "$2" ) ]]
}
start_of() {
    local stat fields
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    read -r -a fields <<<"${stat##*) }"
    echo "${fields[19]}"
}
# Ends once the server has crashed under the program: with status 0 when the program printed Wine's
# own message for it, 2 when the server it was seen with is gone while the program still runs (a
# client blocked on the server may never notice), 1 when the program has ended. Ended itself, it
# ends its pause too. The server it finds is written to $output.server ("pid start"), for the check
# once the program has ended; it looks often until then, as a program may end within a second.
(nap=''
trap 'if [[ -n "$nap" ]]; then kill "$nap" 2>/dev/null; fi; exit 1' TERM
while still_running "$program"; do
    if grep -q -F "$crash_message" "$output"; then exit 0; fi
    if [[ -z $server_pid ]]; then
        if find_server && server_start=$(start_of "$server_pid"); then
            echo "$server_pid $server_start" >"$output.server"
        else
            server_pid=''
        fi
    elif ! still_running "$server_pid" && still_running "$program"; then
        # The server found may be the last program's, which outlives its clients by a moment and
        # ends before this program connects, which then starts one of its own: that one serves it.
        if find_server && server_start=$(start_of "$server_pid"); then
            echo "$server_pid $server_start" >"$output.server"
        else
            exit 2
        fi
    fi
    if [[ -n $server_pid ]]; then sleep 1 & else sleep 0.1 & fi
    nap=$!
    wait "$nap"
done; exit 1) >/dev/null 2>&1 &
watcher=$!

end_program() {
    kill "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
    program=''
}
status=0
while :; do
    finished='' result=0
    wait -n -p finished "$program" "$timer" ${watcher:+"$watcher"} || result=$?
    if [[ "$finished" == "$program" ]]; then
        status=$result program=''
        break
    elif [[ "$finished" == "$watcher" ]]; then
        watcher=''
        (( result != 1 )) || continue  # the program ended: its own status comes next
        cat "$output"
        end_program
        if (( result == 0 )); then
            echo "wine-run.sh: Wine's server crashed under $1 (\"$crash_message\" above); the program was ended"
        else
            echo "wine-run.sh: Wine's server for $WINEPREFIX is gone while $1 still ran; the program was ended"
        fi
        exit 125
    else
        timer=''
        cat "$output"
        echo "wine-run.sh: $1 was still running after $limit s; the Windows processes then running:"
        timeout 60 wine winedbg --command "info proc" 2>&1 || echo "wine-run.sh: could not list them (status $?)"
        end_program
        echo "wine-run.sh: $1 was ended after $limit s"
        exit 124
    fi
done
cat "$output"
# A client whose server has gone may end its thread, and so the program, with status 0 (Wine's
# client does so when a request fails for want of a server): an ended program is no proof that the
# server held. Wine's server outlives its last client by a few seconds, so the one found must still
# run now.
if grep -q -F "$crash_message" "$output"; then
    echo "wine-run.sh: Wine's server crashed under $1 (\"$crash_message\" above), which exited with $status"
    exit 125
fi
# The one found may also be the last program's, gone before this program connected and started its
# own (the watcher looks only once a second): a server now serving the prefix that started after
# it is that one.
server_took_over() {
    local start
    server_pid=''
    find_server && start=$(start_of "$server_pid") && (( start >= found_start ))
}
if read -r found_pid found_start 2>/dev/null <"$output.server" && ! still_running "$found_pid" "$found_start" &&
    ! server_took_over; then
    echo "wine-run.sh: Wine's server for $WINEPREFIX (pid $found_pid) was gone when $1 had exited with $status"
    exit 125
fi
# A GoogleTest program ends with its summary; without it, the program ended before its tests did.
if (( status == 0 )) && grep -q -a -F 'gtest_list_tests' "$1" &&
    ! grep -q -E '^\[==========\] [0-9]+ tests? from [0-9]+ test (suites?|cases?) ran\.' "$output"; then
    echo "wine-run.sh: $1 exited with 0 but printed no GoogleTest summary line: its tests did not all run"
    exit 1
fi
exit "$status"
