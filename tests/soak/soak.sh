#!/usr/bin/env bash
# Soak: starts and stops the launcher many times in a row on one Wine desktop, the cycles taking
# turns over the ways a launcher ends, and checks after every cycle that the launcher has exited,
# no probe process or taskkill is left and taskkill ran at most once. The cycles with a hung or a
# missing taskkill also check that the stop kept its deadline, and with a hung one that it waited
# taskkill's time. The endings are the harness's; a racing cycle that did not race is run again (at
# most twice, said loudly and counted in the summary).
#   soak.sh key=value...   (the desktop harness's arguments, see tests/e2e/harness.sh)
# QUELVIN_SOAK_CYCLES sets the number of cycles, else cycles= (CTest passes its setting), else 48,
# about 3 minutes; QUELVIN_SOAK_KINDS limits them to some of the endings (a blank-separated list of
# the names in `kinds`).
soak_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../e2e/harness.sh
source "$soak_dir/../e2e/harness.sh" "$@"

cycles=${QUELVIN_SOAK_CYCLES:-${arg[cycles]:-48}}
kinds=(quit session-end quit-then-session-end two-quits no-server server-exited closed-from-outside stray-quit
    close-during-quit taskkill-hangs taskkill-missing)
[[ -z ${QUELVIN_SOAK_KINDS:-} ]] || read -r -a kinds <<<"$QUELVIN_SOAK_KINDS"

cycle=0
kind=
left=0
reruns=0
declare -A done_by_kind

summary() { echo "soak: $cycle cycles, $left processes left, $reruns racing cycles run again as they did not race"; }
# Every failure, the harness's own included, ends with the summary of what ran.
fail() {
    summary
    note "FAIL: cycle $cycle ($kind): $*" >&2
    exit 1
}

# Counts what is still running once the cycle had its time to clean up, adds it to `left` and ends
# it, so that one cycle's leftovers cannot spoil the next.
count_leftovers() {
    local deadline=$(( $(now_us) + 10000000 ))
    until nothing_left; do
        (( $(now_us) < deadline )) || break
        sleep 0.2
    done
    local found
    found=$(leftovers)
    [[ -n $found ]] || return 0
    ! grep -qi winedbg <<<"$found" || fail "a program crashed (winedbg is running)"
    local count
    count=$(grep -c . <<<"$found")
    left=$((left + count))
    note "LEFT BEHIND after cycle $cycle ($kind): $(tr '\t\n' ' ;' <<<"$found")"
    local pid
    while read -r pid; do
        QUELVIN_TASKKILL_LOG='' timeout -k 5 20 wine "${arg[standin]}/taskkill.exe" /F /PID "$pid" >/dev/null 2>&1 || true
    done < <(cut -f1 <<<"$found")
}

run_cycle() {
    run_ending "$kind"
    # The start after a session's end is traced: should it stall, the trace shows where.
    trace_launch=0
    [[ $kind != *session-end ]] || trace_launch=1
    reruns=$((reruns + attempts - 1))
    count_leftovers
}

for k in "${kinds[@]}"; do
    declare -F "end_${k//-/_}" >/dev/null || {
        echo "soak.sh: no ending '$k'" >&2
        exit 2
    }
done

start_desktop 96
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
(( left == 0 )) || {
    note "FAIL: processes were left behind" >&2
    exit 1
}
finish_run soak
