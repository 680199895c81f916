#!/usr/bin/env bash
# Soak: starts and stops the launcher many times in a row on one Wine desktop, the cycles taking
# turns over the ways a launcher ends, and checks after every cycle that the launcher has exited,
# no probe process or taskkill is left and taskkill ran at most once. The cycles with a hung or a
# missing taskkill also check that the stop kept its deadline.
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

end_session_end() {
    end_the_session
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

start_cycle() {
    case $kind in
        no-server) install_launcher without-server; start_launcher ;;
        server-exited) install_launcher with-server; start_launcher QUELVIN_PROBE_EXIT_AFTER_MS=200 ;;
        quit-then-session-end | two-quits | close-during-quit | taskkill-hangs)
            install_launcher with-server; start_launcher QUELVIN_TASKKILL_HANG=1 ;;
        taskkill-missing) install_launcher with-server; start_launcher_without_taskkill ;;
        *) install_launcher with-server; start_launcher ;;
    esac
    wait_icons 1 30
    [[ $kind == no-server ]] || wait_server_tree
    [[ $kind != server-exited ]] || wait_until 10 "the server's own exit" server_gone
}

check_cycle() {
    case $kind in
        no-server | taskkill-missing) assert_no_taskkill ;;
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
(( cycle == 0 )) || note "cycles took $(( ($(now_us) - soak_started) / cycle / 1000 )) ms each on average"
summary
(( left == 0 )) || { note "FAIL: processes were left behind" >&2; exit 1; }
