# Shared by the desktop scenarios, the soak and the fault tests (sourced, not run), on top of the
# desktop of tests/desktop/desktop.sh. Each run gets its own Xvfb, a fresh folder for the launcher
# whose name has blanks and non-ASCII letters, a working folder holding a taskkill.exe that must
# never run, and logs from the probe server and the stand-in taskkill.
#
# Arguments, as key=value: launcher ico ico_sizes probe standin planted pslist poke prefix artifacts.
# A run that fails leaves its screenshots and logs in artifacts=.
set -euo pipefail

declare -A arg
for kv in "$@"; do arg[${kv%%=*}]=${kv#*=}; done
source "$(dirname "${BASH_SOURCE[0]}")/../desktop/desktop.sh"

wine_environment "${arg[prefix]}"
desktop_keeper=${arg[poke]}
desktop_ico=("${arg[ico]}" "${arg[ico_sizes]}")

work=
keep_artifacts() {
    [[ -n $work ]] || return 0
    if (( exit_status != 0 )); then
        mkdir -p "${arg[artifacts]}"
        cp -r "$work/shots" "${arg[artifacts]}/" 2>/dev/null
        cp "$work"/*.log "$work"/*.out "${arg[artifacts]}/" 2>/dev/null
        note "screenshots and logs kept in ${arg[artifacts]}"
    fi
}
remove_work() { [[ -z $work ]] || rm -rf "$work"; }

# start_desktop [DPI]: a fresh work folder and the desktop at DPI (96 unless given).
start_desktop() {
    work=$(mktemp -d /tmp/quelvin-e2e.XXXXXX)
    rm -rf "${arg[artifacts]}"
    probe_log=$work/probe.log
    # Hooks run once the desktop is down, so the logs are complete; the last added first.
    on_exit remove_work keep_artifacts
    desktop_up "$work" "${1:-96}"
}

# --- the launcher --------------------------------------------------------------------------------

app=
cwd=
# The launcher's file name in its folder; a scenario that gives the launcher settings of its own in
# the shared prefix (Wine keys them by file name) installs it under a name of its own.
launcher_file=quelvin-launcher.exe
# install_launcher [with-server|without-server]
install_launcher() {
    app="$work/Quelvin Prüfung — Ωmega 1"
    cwd="$work/working folder"
    mkdir -p "$app" "$cwd"
    cp "${arg[launcher]}" "$app/$launcher_file"
    [[ ${1:-with-server} == with-server ]] && cp "${arg[probe]}" "$app/quelvin-server.exe"
    cp "${arg[planted]}" "$cwd/taskkill.exe"
    : >"$probe_log"
}

# start_launcher [VAR=VALUE...]: starts the launcher from the working folder, with the stand-in
# taskkill first on the PATH and extra environment for the tools.
start_launcher() {
    (
        cd "$cwd"
        export QUELVIN_PROBE_LOG=$(winpath "$probe_log")
        export QUELVIN_TASKKILL_LOG=$(winpath "$work/taskkill.log")
        export WINEPATH=$(winpath "${arg[standin]}")
        for kv in "$@"; do export "$kv"; done
        exec wine "$app/$launcher_file"
    ) >"$work/launcher.out" 2>&1 &
    launcher_pid=$!
    note "launcher started"
}

# --- taskkill and the probe server's tree --------------------------------------------------------

# Ran exactly one taskkill, the stand-in from the PATH, as /T /F /PID <server> in any order.
assert_one_taskkill() {
    local log=$work/taskkill.log
    [[ -s $log ]] || fail "taskkill never ran"
    ! grep -q 'tool=PLANTED' "$log" || fail "the taskkill.exe in the working folder ran: $(cat "$log")"
    local runs
    runs=$(grep -c . "$log")
    (( runs == 1 )) || fail "taskkill ran $runs times: $(cat "$log")"
    local argc args=() i
    argc=$(log_values "$log" tool=taskkill argc)
    for ((i = 1; i < argc; i++)); do args+=("$(log_values "$log" tool=taskkill "argv$i" | tr '[:lower:]' '[:upper:]')"); done
    local t=0 f=0 pid=
    for ((i = 0; i < ${#args[@]}; i++)); do
        case ${args[i]} in
            /T) ((++t)) ;;
            /F) ((++f)) ;;
            /PID) pid=${args[i + 1]:-}; ((++i)) ;;
            *) fail "taskkill got an unexpected argument: ${args[*]}" ;;
        esac
    done
    [[ $t == 1 && $f == 1 && $pid == "$server_pid" ]] || fail "taskkill ran with '${args[*]}', not /T /F /PID $server_pid"
    note "one taskkill: ${args[*]}"
}

assert_no_taskkill() {
    [[ ! -s $work/taskkill.log ]] || fail "taskkill ran: $(cat "$work/taskkill.log")"
}

pslist() { wine "${arg[pslist]}" "$@" 2>/dev/null | tr -d '\r'; }

probe_pids() {
    log_values "$probe_log" role=server pid
    log_values "$probe_log" role=child pid
    log_values "$probe_log" role=grandchild pid
}

tree_gone() {
    local running pid
    running=$(pslist | cut -f1)
    for pid in $(probe_pids); do
        grep -qx "$pid" <<<"$running" && return 1
    done
    ! pslist quelvin-server.exe >/dev/null
}

assert_tree_gone() {
    wait_until 10 "end of every probe process" tree_gone
    note "every probe process has ended"
}

# A crash under Wine starts winedbg, which would show a dialog; none may exist.
assert_no_crash() {
    ! pslist winedbg.exe >/dev/null || fail "a program crashed (winedbg is running)"
}

# --- races ---------------------------------------------------------------------------------------
# A race test holds the first stop open with a taskkill that hangs (QUELVIN_TASKKILL_HANG=1; the
# launcher gives up on it after its own 2 s limit) and checks from /proc, just before each action
# that must land inside that stop, that the hung taskkill and the whole server tree still run. Too
# slow a step fails the test: it would not have raced.

# wait_stop_started: the hung taskkill has logged its start, and it and the server's tree run.
wait_stop_started() {
    wait_until 10 "taskkill to start" test -s "$work/taskkill.log"
    assert_stop_running "the first stop began"
}

# assert_stop_running WHEN: the first stop is still running now, WHEN.
assert_stop_running() {
    local seen
    seen=$(running taskkill.exe quelvin-server.exe) || true
    grep -q $'\ttaskkill.exe$' <<<"$seen" && (( $(grep -c $'\tquelvin-server.exe$' <<<"$seen") == 3 )) ||
        fail "the first stop had finished when $1, so the test did not race; running: $(tr '\t\n' ' ;' <<<"$seen")"
    note "the first stop still runs: $1"
}

# quit_again_during_stop: the menu opens again and, while the first stop still runs, Quit is chosen.
quit_again_during_stop() {
    open_menu_again 3
    assert_stop_running "the menu is open again"
    choose_quit
}

# end_session_during_stop: while the first stop still runs the session's end starts; its result
# comes later, from wait_session_end.
session_end_pid=
end_session_during_stop() {
    assert_stop_running "the session's end starts"
    wine wineboot.exe --end-session --shutdown >"$work/wineboot.out" 2>&1 &
    session_end_pid=$!
}
wait_session_end() {
    local status=0
    wait "$session_end_pid" || status=$?
    (( status == 0 )) || fail "wineboot could not end the session (exit $status)"
    note "session ended"
}

# The launcher's Windows process id.
launcher_windows_pid() {
    local pid
    pid=$(pslist "$launcher_file" | cut -f1)
    [[ -n $pid && $(grep -c . <<<"$pid") == 1 ]] || fail "not one launcher running: '$pid'"
    echo "$pid"
}

# close_from_outside [PID]: Wine's own taskkill without /F, which, like Windows', posts WM_CLOSE to
# the launcher's windows and leaves the rest to it. PID, the launcher's Windows process id, saves a
# look when the close must land inside a race.
close_from_outside() {
    local pid=${1:-}
    [[ -n $pid ]] || pid=$(launcher_windows_pid)
    wine 'C:\windows\system32\taskkill.exe' /PID "$pid" >"$work/close.out" 2>&1 ||
        fail "taskkill /PID $pid did not close the launcher: $(tr '\r\n' '  ' <"$work/close.out")"
    note "closed from outside: taskkill /PID $pid"
}

end_the_session() {
    wine wineboot.exe --end-session --shutdown >/dev/null 2>&1 || fail "wineboot could not end the session"
    note "session ended"
}
