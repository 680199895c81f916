#!/usr/bin/env bash
# The launcher under faults of its surroundings, one at a time: faults.sh NAME key=value...
# (the desktop harness's arguments, see tests/e2e/harness.sh). A fault that is also one of the
# harness's endings runs that ending, with what the fault must leave checked after it.
fault=$1
shift
soak_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../e2e/harness.sh
source "$soak_dir/../e2e/harness.sh" "$@"

start_with_server() { without_strangers start_with_server_once "$@"; }
start_with_server_once() {
    install_launcher with-server
    start_launcher "$@"
    wait_icons 1 30
    wait_server_tree
}

quit_and_expect_clean_exit() {
    open_menu 1 menu
    local chosen
    chosen=$(now_us)
    choose_quit
    wait_stop_within_deadline "$chosen"
    assert_tree_gone
    wait_icons 0 5
}

# No taskkill anywhere on the PATH: the launcher ends the tree itself.
fault_taskkill_missing() {
    run_ending taskkill-missing
    assert_tree_gone
    assert_nothing_left
}

# Wine's own taskkill, which rejects /T and ends nothing: the launcher ends the tree itself. Wine's
# trace of the launcher's process creations shows that taskkill was Wine's, and that it ran.
fault_taskkill_fails() {
    start_with_server WINEPATH= WINEDEBUG=+process
    quit_and_expect_clean_exit
    assert_no_taskkill
    # Wine's trace writes the path as a C string, each backslash doubled.
    local trace=$work/launcher.out started='CreateProcessInternalW app L"C:\\windows\\system32\\taskkill.exe"'
    grep -qiF "$started" "$trace" ||
        fail "Wine's trace shows no start of C:\\windows\\system32\\taskkill.exe: $(grep -i 'CreateProcessInternalW' "$trace" | head -c 2000)"
    note "Wine's taskkill ran: $(grep -iF -m1 "$started" "$trace" | cut -c1-200)"
    assert_nothing_left
}

# A taskkill that never returns: the launcher waits taskkill's time, gives up on it, ends it, and
# ends the tree itself within the deadline.
fault_taskkill_hangs() {
    run_ending taskkill-hangs
    assert_tree_gone
    assert_nothing_left
}

# A taskkill that reports success but ends nothing: the launcher sees the server still running and
# ends the tree itself.
fault_taskkill_ends_nothing() {
    start_with_server QUELVIN_TASKKILL_EXIT=0
    quit_and_expect_clean_exit
    assert_one_taskkill
    assert_nothing_left
}

# The session ends while taskkill hangs: the launcher's stop still ends the tree, within its
# deadline from the start of the session's end, and not before taskkill's time is up.
fault_session_end_taskkill_hangs() {
    run_ending session-end-taskkill-hangs
    assert_nothing_left
}

# The server's tree ended from outside before Quit: the launcher's taskkill, given the server's id,
# finds no such process, and the launcher still exits cleanly. The idle program that keeps the
# desktop up, started before the server, is still running afterwards.
fault_server_killed() {
    start_with_server
    QUELVIN_TASKKILL_LOG='' timeout -k 5 20 wine "${arg[standin]}/taskkill.exe" /T /F /PID "$server_pid" >/dev/null 2>&1 ||
        fail "could not end the server's tree from outside"
    assert_tree_gone
    quit_and_expect_clean_exit
    assert_one_taskkill
    pslist tray-poke.exe >/dev/null || fail "the idle program that keeps the desktop up has ended too"
    assert_nothing_left
}

# Started twice, each launcher owns a server and an icon of its own; Quit on one ends only its own
# server's tree.
fault_started_twice() {
    install_launcher with-server
    start_launcher
    local first=$launcher_pid
    wait_icons 1 30
    start_launcher
    local second=$launcher_pid
    wait_icons 2 30
    wait_until 20 "two server trees in the probe log" two_trees_logged
    local servers
    servers=$(log_values "$probe_log" role=server pid | sort -u | grep -c .)
    (( servers == 2 )) || fail "$servers servers started, not 2"
    note "two icons, two servers"

    open_menu 1 menu
    choose_quit
    wait_until 15 "exit of one launcher" one_ended "$first" "$second"
    launcher_pid=$ended
    launcher_status=0
    wait "$launcher_pid" || launcher_status=$?
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
    launcher_pid=$other
    ! launcher_ended || fail "quitting one launcher ended both"
    # The one taskkill ran for the server of the launcher that quit, its parent.
    local quitting_launcher
    quitting_launcher=$(log_values "$work/taskkill.log" tool=taskkill ppid)
    server_pid=$(awk -F'\t' -v want="ppid=$quitting_launcher" '$1 == "role=server" && $3 == want { sub("pid=", "", $2); print $2 }' "$probe_log")
    [[ -n $server_pid ]] || fail "no server was started by the launcher that ran taskkill"
    assert_one_taskkill
    local running survivors=0 pid
    running=$(pslist | cut -f1)
    for pid in $(log_values "$probe_log" role=server pid) $(log_values "$probe_log" role=child pid) \
        $(log_values "$probe_log" role=grandchild pid); do
        grep -qx "$pid" <<<"$running" && survivors=$((survivors + 1))
    done
    (( survivors == 3 )) || fail "$survivors probe processes left after one Quit, not the other launcher's 3"
    wait_icons 1 5
    note "one launcher and its tree gone, the other's 3 processes and icon still there"

    rm -f "$work/taskkill.log"
    server_pid=$(log_values "$probe_log" role=server pid | grep -vx "$server_pid")
    quit_and_expect_clean_exit
    assert_one_taskkill
    assert_nothing_left
}
two_trees_logged() { (( $(grep -c . "$probe_log") >= 6 )); }
ended=
other=
one_ended() {
    local pid
    for pid in "$1" "$2"; do
        if [[ $(ps -o stat= -p "$pid" 2>/dev/null) != [^Z]* ]]; then
            ended=$pid
            other=$([[ $pid == "$1" ]] && echo "$2" || echo "$1")
            return 0
        fi
    done
    return 1
}

declare -F "fault_${fault//-/_}" >/dev/null || {
    echo "faults.sh: no fault '$fault'" >&2
    exit 2
}
start_desktop 96
"fault_${fault//-/_}"
finish_run "$fault"
