# Helpers for the soak and fault tests, on top of the desktop harness (sourced after it).

# A stop is over within 3 s whatever taskkill does; from the choice of Quit to the launcher's exit
# the tests allow 1 s more, for a loaded machine and the launcher's own exit after the stop.
stop_deadline_ms=4000

# start_launcher_without_taskkill [VAR=VALUE...]: start_launcher, but on a Windows PATH that holds no
# taskkill at all (through with-path, whose exit status is the launcher's).
start_launcher_without_taskkill() {
    (
        cd "$cwd"
        export QUELVIN_PROBE_LOG=$(winpath "$probe_log")
        export QUELVIN_TASKKILL_LOG=$(winpath "$work/taskkill.log")
        for kv in "$@"; do export "$kv"; done
        exec wine "${arg[with-path]}" 'C:\nowhere' "$(winpath "$app/$launcher_file")"
    ) >"$work/launcher.out" 2>&1 &
    launcher_pid=$!
    note "launcher started with no taskkill on the PATH"
}

# wait_stop_within_deadline SINCE_US: the launcher exits with 0 within the stop's deadline after
# SINCE_US, the moment Quit was chosen.
wait_stop_within_deadline() {
    wait_launcher_exit 15
    local took=$(( ($(now_us) - $1) / 1000 ))
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
    (( took <= stop_deadline_ms )) || fail "the stop took $took ms, more than its deadline allows ($stop_deadline_ms ms)"
    note "stopped in $took ms"
}

server_gone() {
    local pid
    pid=$(log_values "$probe_log" role=server pid)
    ! pslist | cut -f1 | grep -qx "$pid"
}

assert_taskkill_at_most_once() {
    local log=$work/taskkill.log runs=0
    [[ -s $log ]] && runs=$(grep -c . "$log")
    (( runs <= 1 )) || fail "taskkill ran $runs times: $(cat "$log")"
    ! grep -qs 'tool=PLANTED' "$log" || fail "the taskkill.exe in the working folder ran: $(cat "$log")"
}

# Processes that must not outlive a cycle: any server (all of this prefix's are the launcher's),
# taskkill, launcher, or the debugger Wine starts on a crash. Prints "pid<TAB>ppid<TAB>name" lines.
leftovers() {
    pslist | awk -F'\t' 'tolower($3) ~ /^(quelvin-server|quelvin-launcher|taskkill|winedbg)\.exe$/'
}
nothing_left() { [[ -z $(leftovers) ]]; }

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
    for pid in $(cut -f1 <<<"$found"); do
        QUELVIN_TASKKILL_LOG= wine "${arg[standin]}/taskkill.exe" /F /PID "$pid" >/dev/null 2>&1 || true
    done
}

# The first time, the harness's full check of the menu (one item reading "Quit Quelvin"), kept as
# the reference; after that, the same menu at the same place.
open_menu_quick() {
    if [[ -z $menu_shot ]]; then
        open_menu 1 menu-reference
        return
    fi
    open_menu_again 1
}
