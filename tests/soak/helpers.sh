# Helpers for the soak and fault tests, on top of the desktop harness (sourced after it).
shots="python3 $soak_dir/shots.py"

end_the_session() {
    wine wineboot.exe --end-session --shutdown >/dev/null 2>&1 || fail "wineboot could not end the session"
    note "session ended"
}

# An idle program of our own keeps the desktop up between cycles; should a session end or a crash
# take it, it is started again, and the taskbar awaited, before the next cycle.
idle_pid=
keep_desktop_up() {
    [[ -n $idle_pid && $(ps -o stat= -p "$idle_pid" 2>/dev/null) == [^Z]* ]] && return
    [[ -z $idle_pid ]] || note "the idle program had ended: starting it again"
    wine "${arg[poke]}" idle >/dev/null 2>&1 &
    idle_pid=$!
    wait_until 20 "taskbar" taskbar_shown
}

server_gone() {
    local pid
    pid=$(log_values "$work/probe.log" role=server pid)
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

# --- quicker looks at the tray -------------------------------------------------------------------
# The harness's checks, down to what repeats each cycle, on screenshots straight from X.

# wait_icons N SECONDS: exactly N icons of the launcher's design in the taskbar; sets icon_x/icon_y
# to the first one's centre.
wait_icons() {
    local found
    found=$($shots wait-icons "$1" "$2") || fail "the taskbar shows $(grep -c . <<<"$found") launcher icons, not $1"
    read -r icon_x icon_y <<<"$found"
}

# The first time, the harness's full check of the menu (one item reading "Quit Quelvin"), kept as
# the reference; after that, the same menu at the same place.
open_menu_quick() {
    if [[ ! -f $work/shots/menu-reference.png ]]; then
        open_menu 1 menu-reference
        return
    fi
    xdotool mousemove "$icon_x" "$icon_y" click 1 mousemove 300 300
    $shots wait-same "$work/shots/menu-reference.png" "${menu_box[@]}" 5 || fail "no menu after clicking the icon"
}

