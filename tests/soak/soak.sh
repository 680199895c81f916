#!/usr/bin/env bash
# Soak: starts and stops the launcher many times in a row on one Wine desktop, the cycles taking
# turns over the ways a launcher ends, and checks after every cycle that the launcher has exited,
# no probe process or taskkill is left and taskkill ran at most once. The cycles with a hung or a
# missing taskkill also check that the stop kept its deadline. The session-end cycles, and each cycle
# after a session's end, run the launcher under Wine's process trace (see start_cycle).
#   soak.sh key=value...   (the desktop harness's arguments, see tests/e2e/harness.sh)
# QUELVIN_SOAK_CYCLES sets the number of cycles, else cycles= (CTest passes its setting), else 48,
# about 3 minutes; QUELVIN_SOAK_KINDS limits them to some of the endings (a blank-separated list of
# the names in `kinds`).
soak_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$soak_dir/../e2e/harness.sh" "$@"
source "$soak_dir/helpers.sh"

cycles=${QUELVIN_SOAK_CYCLES:-${arg[cycles]:-48}}
kinds=(${QUELVIN_SOAK_KINDS:-quit session-end quit-then-session-end two-quits no-server server-exited closed-from-outside
    stray-quit close-during-quit taskkill-hangs taskkill-missing})

cycle=0
kind=
left=0
declare -A done_by_kind
# How each plain session end ended the tree: "taskkill", or by the launcher itself when taskkill
# could not be started ("start-failed") or did not run within its 2 s ("taskkill-slow"); see
# assert_session_end_stop.
declare -A session_end_by
# Set by a cycle that ended the session: the next cycle's launcher is traced, so that a start that
# stalls after the session's end shows where.
after_session_end=0

summary() { echo "soak: $cycle cycles, $left processes left"; }
# Every failure, the harness's own included, ends with the summary of what ran.
fail() {
    summary
    note "FAIL: cycle $cycle ($kind): $*" >&2
    exit 1
}

# --- the endings ---------------------------------------------------------------------------------
# Each ending is a function end_KIND (dashes become underscores); what it needs set up beforehand
# is in start_cycle, what it must leave behind in check_cycle.

end_quit() {
    open_menu_quick
    choose_quit
    wait_launcher_exit 15
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
}
end_no_server() { end_quit; }
end_server_exited() { end_quit; }

# With taskkill hung or missing the launcher ends the tree itself, within the stop's deadline.
end_taskkill_hangs() {
    open_menu_quick
    local chosen
    chosen=$(now_us)
    choose_quit
    wait_stop_within_deadline "$chosen"
}
end_taskkill_missing() { end_taskkill_hangs; }

# wineboot's trace says which processes it sent the session's end to and terminated.
end_session_end() {
    WINEDEBUG=+pid,+wineboot wine wineboot.exe --end-session --shutdown >"$work/wineboot.out" 2>&1 ||
        fail "wineboot could not end the session"
    note "session ended"
    wait_launcher_exit 15
}

# Quit, then the session's end while that stop still runs (held open by a hanging taskkill).
end_quit_then_session_end() {
    open_menu_quick
    choose_quit
    wait_stop_started
    end_session_during_stop
    wait_session_end
    wait_launcher_exit 15
}

# Quit, then a second Quit from the menu while the first stop still runs (held open by a hanging
# taskkill): one stop and one exit.
end_two_quits() {
    open_menu_quick
    choose_quit
    wait_stop_started
    quit_again_during_stop
    wait_launcher_exit 15
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
}

# Closed from outside, as taskkill without /F closes a program: the window's end stops the tree.
end_closed_from_outside() {
    close_from_outside
    wait_launcher_exit 15
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
}

# A stray WM_QUIT ends the loop; the launcher takes its window down, which stops the tree.
end_stray_quit() {
    wine "${arg[poke]}" stray-quit || fail "could not post WM_QUIT to the launcher's thread"
    wait_launcher_exit 15
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
}

# Quit, then a close from outside while that stop still runs (held open by a hanging taskkill). The
# close takes the icon away at once: seeing it gone while the stop still runs proves that the close
# arrived during the stop. The launcher exits once the stop is done.
end_close_during_quit() {
    local pid
    pid=$(launcher_windows_pid)
    open_menu_quick
    choose_quit
    wait_stop_started
    close_from_outside "$pid"
    wait_icons 0 5
    assert_stop_running "the close has taken the icon away"
    wait_launcher_exit 15
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
}

# Wine's trace of the launcher's processes (inherited by the server's tree and taskkill): every
# process it creates, and the DLLs it loads. The session-end cycles need it for their check, the
# cycle after a session's end to show where a start stalls.
trace_setting=WINEDEBUG=+timestamp,+pid,+process,+loaddll

start_cycle() {
    local env=()
    [[ $kind != session-end ]] && (( ! after_session_end )) || env=("$trace_setting")
    case $kind in
        no-server) install_launcher without-server; start_launcher "${env[@]}" ;;
        server-exited) install_launcher with-server; start_launcher QUELVIN_PROBE_EXIT_AFTER_MS=200 "${env[@]}" ;;
        quit-then-session-end | two-quits | close-during-quit | taskkill-hangs)
            install_launcher with-server; start_launcher QUELVIN_TASKKILL_HANG=1 "${env[@]}" ;;
        taskkill-missing) install_launcher with-server; start_launcher_without_taskkill "${env[@]}" ;;
        *) install_launcher with-server; start_launcher "${env[@]}" ;;
    esac
    look wait-icons 1 30 || launcher_stalled
    read -r icon_x icon_y <<<"$looked"
    [[ $kind == no-server ]] || wait_server_tree
    [[ $kind != server-exited ]] || wait_until 10 "the server's own exit" server_gone
}

# No icon 30 s after the start: what the launcher's processes are doing, into launcher-stalled.log
# (kept with the artifacts, beside the launcher's output and trace), then the failure.
launcher_stalled() {
    {
        echo "# this prefix's processes: Linux pid and command line, then each thread's state and kernel wait"
        local pid task
        while IFS=$'\t' read -r pid _; do
            echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"
            for task in /proc/"$pid"/task/*; do
                echo "  $task $(cut -d' ' -f3 "$task/stat" 2>/dev/null) $(cat "$task/wchan" 2>/dev/null)"
            done
        done < <(running || true)
        echo "# Windows processes"
        pslist || true
    } >"$work/launcher-stalled.log" 2>&1
    fail "the taskbar shows $(grep -c . <<<"$looked") launcher icons, not 1, 30 s after the start$( ((after_session_end)) && echo " (the start followed a session's end)"); see launcher-stalled.log and launcher.out"
}

# The launcher's Windows id in its trace, whose lines read "seconds:pid:tid:class:channel:...": its
# process is the one that started the server with --open-browser.
launcher_trace_id() {
    grep -m1 'CreateProcessInternalW app .*--open-browser"$' "$work/launcher.out" | cut -d: -f2
}

# At the session's end the launcher's window gets WM_ENDSESSION and stops the tree before it
# returns: with taskkill, or by itself when taskkill could not be started or had not finished within
# its 2 s (a start can fail, and Wine's fails with ERROR_INTERNAL_ERROR when the new process ends
# before it has fully started; on a loaded machine taskkill has been seen to take 1.9 s from its
# creation to its first line). wineboot then ends the launcher with exit code 0; it ends no process
# that has no window, so it cannot have ended the tree. A cycle without a taskkill line passes only
# if the launcher's own trace shows one of these: its one attempt to start taskkill failed, or
# taskkill started and the launcher went on no sooner than 2 s later (after a wait that ends sooner
# it reads taskkill's exit code at once). That the tree has ended is checked with every cycle's
# leftovers.
assert_session_end_stop() {
    if [[ -s $work/taskkill.log ]]; then
        assert_one_taskkill
        session_end_by[taskkill]=$(( ${session_end_by[taskkill]:-0} + 1 ))
        return
    fi
    local id own tries starts
    id=$(launcher_trace_id) || true
    [[ -n $id ]] || fail "taskkill never ran, and the launcher's trace shows no start of the server"
    own=$(grep "^[0-9.]*:$id:" "$work/launcher.out")
    tries=$(grep -c 'CreateProcessInternalW app .* cmdline L"taskkill /T /F /PID ' <<<"$own") || true
    # The launcher creates the server, then taskkill.
    starts=$(grep -c 'CreateProcessInternalW started process' <<<"$own") || true
    (( tries == 1 )) || fail "taskkill never ran; the launcher's trace shows $tries attempts to start it"
    if (( starts == 1 )); then
        note "taskkill could not be started at the session's end; the launcher ended the tree itself"
        session_end_by[start-failed]=$(( ${session_end_by[start-failed]:-0} + 1 ))
        return
    fi
    (( starts == 2 )) || fail "taskkill never ran; the launcher's trace shows $starts processes started"
    # The launcher's thread: the line that started taskkill, and its next line, after the wait.
    local waited
    waited=$(awk -F: '
        started && $3 == tid { printf "%d", ($1 - started) * 1000; exit }
        /CreateProcessInternalW started process/ && ++seen == 2 { started = $1; tid = $3 }' <<<"$own")
    [[ -n $waited ]] || fail "taskkill never ran; it started, and the launcher's trace ends there"
    (( waited >= 2000 )) ||
        fail "taskkill started but never ran, and the launcher went on $waited ms later, before its 2 s were over"
    note "taskkill started but had not run within its 2 s ($waited ms); the launcher ended the tree itself"
    session_end_by[taskkill-slow]=$(( ${session_end_by[taskkill-slow]:-0} + 1 ))
}

check_cycle() {
    case $kind in
        no-server | taskkill-missing) assert_no_taskkill ;;
        session-end) assert_session_end_stop ;;
        # taskkill finds no such process; it may be run, but once at most.
        server-exited) assert_taskkill_at_most_once ;;
        *) assert_one_taskkill ;;
    esac
    wait_icons 0 5
    count_leftovers
}

run_cycle() {
    rm -f "$work/taskkill.log"
    [[ -z $app ]] || rm -f "$app/quelvin-server.exe"
    start_cycle
    "end_${kind//-/_}"
    check_cycle
    after_session_end=0
    [[ $kind != *session-end ]] || after_session_end=1
}

for k in "${kinds[@]}"; do
    declare -F "end_${k//-/_}" >/dev/null || { echo "soak.sh: no ending '$k'" >&2; exit 2; }
done

start_desktop
soak_started=$(now_us)
for ((cycle = 1; cycle <= cycles; cycle++)); do
    kind=${kinds[(cycle - 1) % ${#kinds[@]}]}
    desktop_keep_up
    cycle_started=$(now_us)
    note "cycle $cycle: $kind"
    run_cycle
    done_by_kind[$kind]=$(( ${done_by_kind[$kind]:-0} + 1 ))
    note "cycle $cycle done in $(( ($(now_us) - cycle_started) / 1000 )) ms"
done
cycle=$((cycle - 1))
for k in "${kinds[@]}"; do note "$k: ${done_by_kind[$k]:-0} cycles"; done
[[ -z ${done_by_kind[session-end]:-} ]] ||
    note "session ends stopped by one taskkill: ${session_end_by[taskkill]:-0}; by the launcher itself after taskkill could not start: ${session_end_by[start-failed]:-0}, after taskkill did not run within 2 s: ${session_end_by[taskkill-slow]:-0}"
(( cycle == 0 )) || note "cycles took $(( ($(now_us) - soak_started) / cycle / 1000 )) ms each on average"
summary
(( left == 0 )) || { note "FAIL: processes were left behind" >&2; exit 1; }
