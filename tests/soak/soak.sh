#!/usr/bin/env bash
# Soak: starts and stops the launcher many times in a row on one Wine desktop, the cycles taking
# turns over the ways a launcher ends, and checks after every cycle that the launcher has exited,
# no probe process or taskkill is left and taskkill ran at most once. The cycles with a hung or a
# missing taskkill also check that the stop kept its deadline, and with a hung one that it waited
# taskkill's time. The endings are the harness's, each in its attempt loop: a cycle whose attempt said
# nothing about the launcher (a stranger listed under the tree, a race that did not race) is run
# again, at most twice, said loudly and listed with its reason in the summary. Every launcher runs
# under a light Wine trace, kept with a failure's artifacts: a start that fails shows how far it got.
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
passed=0
kind=
declare -A done_by_kind

summary() {
    echo "soak: $passed cycles passed, each leaving nothing running; ${#reruns[@]} attempts run again"
    local why
    for why in "${reruns[@]}"; do echo "  rerun: $why"; done
}
# Every failure, the harness's own included, ends with the summary of what ran.
fail() {
    summary
    note "FAIL: cycle $cycle ($kind): $*" >&2
    exit 1
}

run_cycle() { run_ending "$kind"; }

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
    passed=$cycle
    note "cycle $cycle done in $(( ($(now_us) - cycle_started) / 1000 )) ms"
done
cycle=$((cycle - 1))
for k in "${kinds[@]}"; do note "$k: ${done_by_kind[$k]:-0} cycles"; done
[[ -z ${done_by_kind[session-end]:-} ]] ||
    note "session ends stopped by one taskkill: ${session_end_by[taskkill]:-0} (any whose taskkill Wine could not start was run again, listed below)"
(( cycle == 0 )) || note "cycles took $(( ($(now_us) - soak_started) / cycle / 1000 )) ms each on average"
summary
finish_run soak
