#!/usr/bin/env bash
# The launcher under faults of its surroundings, one at a time: faults.sh NAME key=value...
# (the desktop harness's arguments, see tests/e2e/harness.sh). A fault that is also one of the
# harness's endings runs that ending, with what the fault must leave checked after it.
fault=$1
shift
soak_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../e2e/harness.sh
source "$soak_dir/../e2e/harness.sh" "$@"

quit_and_expect_clean_exit() {
    open_menu 1 menu
    local chosen
    chosen=$(now_us)
    choose_quit
    wait_stop_within_deadline "$chosen"
    assert_ended_clean
    wait_icons 0 5
}

# No taskkill anywhere on the PATH: the launcher ends the tree itself.
fault_taskkill_missing() { run_ending taskkill-missing; }

# Wine's own taskkill, which rejects /T and ends nothing (Wine 8's): the launcher ends the tree
# itself. That premise is proven first on the very tree, by Wine's taskkill run as the launcher will
# run it; should this Wine's taskkill end the tree (Wine 10's has /T), the test says so and the
# failing taskkill is then the stand-in's, which exits 1 and ends nothing as Wine 8's does, so that
# the launcher's own end is exercised on every Wine. The launcher's trace shows that its one
# taskkill was Wine's, and that it ran.
standin_fails=0
fault_taskkill_fails() {
    attempt taskkill-fails start_with_wine_taskkill quit_with_wine_taskkill
    (( ! standin_fails )) || attempt taskkill-fails-standin start_with_failing_standin quit_past_failing_standin
}
start_with_failing_standin() { start_shown QUELVIN_TASKKILL_EXIT=1; }
quit_past_failing_standin() {
    quit_and_expect_clean_exit
    assert_one_taskkill
}
start_with_wine_taskkill() { start_shown WINEPATH=; }
quit_with_wine_taskkill() {
    local rc=0 spec ended=0
    timeout -k 5 20 wine 'C:\windows\system32\taskkill.exe' /T /F /PID "$server_pid" >"$work/wine-taskkill.out" 2>&1 || rc=$?
    (( rc != 124 && rc != 137 )) || fail "Wine's taskkill did not end within 20 s"
    for spec in "${probe_procs[@]}"; do
        if has_ended "${spec%:*}" "${spec#*:}"; then ended=$((ended + 1)); fi
    done
    if (( ended )); then
        (( rc == 0 && ended == ${#probe_procs[@]} )) ||
            fail "Wine's taskkill /T /F /PID $server_pid exited with $rc, and $ended of the ${#probe_procs[@]} probe processes have ended: $(tr '\r\n' '  ' <"$work/wine-taskkill.out" | cut -c1-200)"
        note "Wine's taskkill /T /F /PID $server_pid ended the server's tree and exited 0: it does not fail on this Wine, so the failing taskkill is the stand-in's (exit 1, ends nothing)"
        expect_exit_0_after_quit
        standin_fails=1
        return
    fi
    note "Wine's taskkill /T /F /PID $server_pid exited with $rc and left the server's tree running: $(tr '\r\n' '  ' <"$work/wine-taskkill.out" | cut -c1-120)"
    quit_and_expect_clean_exit
    assert_one_taskkill
}
expect_exit_0_after_quit() {
    open_menu 1 menu
    choose_quit
    expect_exit_0
    assert_ended_clean
}

# A taskkill that never returns: the launcher waits taskkill's time, gives up on it, ends it, and
# ends the tree itself within the deadline.
fault_taskkill_hangs() { run_ending taskkill-hangs; }

# A taskkill that reports success but ends nothing: the launcher sees the server still running and
# ends the tree itself.
fault_taskkill_ends_nothing() { attempt taskkill-ends-nothing start_with_lying_taskkill quit_past_lying_taskkill; }
start_with_lying_taskkill() { start_shown QUELVIN_TASKKILL_EXIT=0; }
quit_past_lying_taskkill() {
    quit_and_expect_clean_exit
    assert_one_taskkill
}

# The session ends while taskkill hangs: the launcher's stop still ends the tree, within its
# deadline from the start of the session's end, and not before taskkill's time is up.
fault_session_end_taskkill_hangs() { run_ending session-end-taskkill-hangs; }

# The server's tree ended from outside before Quit: the launcher's taskkill, given the server's id,
# finds no such process, and the launcher still exits cleanly. The idle program that keeps the
# desktop up, started before the server, is still running afterwards.
fault_server_killed() { attempt server-killed start_shown quit_after_tree_killed; }
quit_after_tree_killed() {
    QUELVIN_TASKKILL_LOG='' timeout -k 5 20 wine "${arg[standin]}/taskkill.exe" /T /F /PID "$server_pid" >/dev/null 2>&1 ||
        fail "could not end the server's tree from outside"
    wait_until 10 "end of every probe process" tree_gone
    quit_and_expect_clean_exit
    assert_one_taskkill
    ! has_ended "$keeper_pid" || fail "the idle program that keeps the desktop up has ended too"
}

# Started twice, each launcher owns a server and an icon of its own; Quit on one ends only its own
# server's tree.
fault_started_twice() {
    close_for_rerun=close_both
    attempt started-twice start_twice quit_one_then_the_other
}
first_launcher=
second_launcher=
start_twice() {
    install_launcher with-server
    start_launcher
    first_launcher=$launcher_pid
    wait_launcher_icon
    start_launcher
    second_launcher=$launcher_pid
    wait_icons 2 30
    wait_until 20 "two server trees in the probe log" two_trees_logged
    local servers
    servers=$(log_values "$probe_log" role=server pid | sort -u)
    (( $(grep -c . <<<"$servers") == 2 )) || fail "$(grep -c . <<<"$servers") servers started, not 2"
    local ids
    mapfile -t ids <<<"$servers"
    read_strangers "${ids[@]}"
    note "two icons, two servers"
}
# Should a stranger be listed under either tree, both launchers are closed from outside.
close_both() {
    local id ids
    ps_look "$launcher_file" || fail "Wine lists no $launcher_file"
    mapfile -t ids < <(cut -f1 <<<"$ps_out")
    for id in "${ids[@]}"; do
        close_cmd "$id"
        timeout -k 5 20 "${close[@]}" >"$work/close.out" 2>&1 || fail "${close[*]} did not close a launcher"
    done
    launcher_pid=$first_launcher
    expect_exit_0
    launcher_pid=$second_launcher
    expect_exit_0
}
quit_one_then_the_other() {
    open_menu 1 menu
    choose_quit
    wait_until 15 "exit of one launcher" one_ended
    expect_exit_0
    launcher_pid=$other
    ! has_ended "$launcher_pid" || fail "quitting one launcher ended both"
    # The one taskkill ran for the server of the launcher that quit, the process that asked for it
    # (the second field of the trace's "seconds:pid:tid:" lines, in hexadecimal).
    local quitting_launcher
    taskkill_from_trace
    (( taskkill_starts == 1 )) || fail "the launchers' trace shows $taskkill_starts starts of taskkill after one Quit, not 1: $(cut -c1-300 <<<"$taskkill_asks")"
    quitting_launcher=$((16#$(cut -d: -f2 <<<"$taskkill_asks")))
    server_pid=$(awk -F'\t' -v want="ppid=$quitting_launcher" '$1 == "role=server" && $3 == want { sub("pid=", "", $2); print $2 }' "$probe_log")
    [[ -n $server_pid ]] || fail "no server was started by the launcher that ran taskkill"
    assert_one_taskkill
    local survivors=0 pid
    ps_look
    for pid in $(probe_pids); do
        cut -f1 <<<"$ps_out" | grep -qx "$pid" && survivors=$((survivors + 1))
    done
    (( survivors == 3 )) || fail "$survivors probe processes left after one Quit, not the other launcher's 3"
    wait_icons 1 5
    note "one launcher and its tree gone, the other's 3 processes and icon still there"

    # The second count starts where the first ended.
    rm -f "$work/taskkill.log"
    trace_mark=$(wc -l <"$work/launcher.out")
    server_pid=$(log_values "$probe_log" role=server pid | grep -vx "$server_pid")
    quit_and_expect_clean_exit
    assert_one_taskkill
}
two_trees_logged() { (( $(grep -c . "$probe_log") >= 6 )); }
# one_ended: one of the two launchers has ended; sets launcher_pid to it and `other` to the other.
other=
one_ended() {
    if has_ended "$first_launcher"; then
        launcher_pid=$first_launcher other=$second_launcher
    elif has_ended "$second_launcher"; then
        launcher_pid=$second_launcher other=$first_launcher
    else
        return 1
    fi
}

declare -F "fault_${fault//-/_}" >/dev/null || {
    echo "faults.sh: no fault '$fault'" >&2
    exit 2
}
start_desktop 96
"fault_${fault//-/_}"
finish_run "$fault"
