# shellcheck shell=bash
# The desktop harness for the desktop scenarios, the soak and the fault tests (sourced, not run), on
# top of the desktop of tests/desktop/desktop.sh. Each run gets its own Xvfb, a fresh folder for the
# launcher whose name has blanks and non-ASCII letters, a working folder holding a taskkill.exe that
# must never run, and logs from the probe server and the stand-in taskkill. The ways a launcher
# ends are defined here once, as end_KIND functions, for the scenarios and the soak alike.
#
# Arguments, as key=value: launcher ico ico_sizes probe standin planted pslist poke prefix
# artifacts, and with-path for the endings without taskkill. A run that fails leaves its screenshots
# and logs in artifacts=.
set -euo pipefail

declare -A arg
for kv in "$@"; do arg[${kv%%=*}]=${kv#*=}; done
# shellcheck source=../desktop/desktop.sh
source "$(dirname "${BASH_SOURCE[0]}")/../desktop/desktop.sh"

wine_environment "${arg[prefix]}"
# shellcheck disable=SC2034 # read by desktop.sh
desktop_keeper=${arg[poke]}
# shellcheck disable=SC2034 # read by desktop.sh
desktop_ico=("${arg[ico]}" "${arg[ico_sizes]}")

work=
keep_artifacts() {
    [[ -n $work ]] || return 0
    if (( exit_status != 0 )); then
        mkdir -p "${arg[artifacts]}"
        cp -r "$work/shots" "${arg[artifacts]}/" 2>/dev/null
        cp "$work"/*.log "$work"/*.out "${arg[artifacts]}/" 2>/dev/null
        note "screenshots and logs kept in ${arg[artifacts]}"
        failure_excerpt >&2
    fi
}
# The logs' ends, for a failure seen only in a CI log: which probes had started, what taskkill was
# asked, and the launcher's last words (its Wine trace, when traced).
failure_excerpt() {
    local file
    for file in probe.log taskkill.log launcher.out; do
        [[ -s $work/$file ]] || { echo "    $file: empty or missing"; continue; }
        echo "    $file, last lines:"
        if [[ $file == probe.log ]]; then
            cut -f1-3 "$work/$file" | tail -n 6
        else
            tail -n 12 "$work/$file" | cut -c1-200
        fi | sed 's/^/      /'
    done
}
remove_work() { [[ -z $work ]] || rm -rf "$work"; }

# Processes a race starts beforehand to wait for its signal; ended on every way out.
waiters=()
end_waiters() {
    local pid
    for pid in "${waiters[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    waiters=()
}

# start_desktop [DPI]: a fresh work folder and the desktop at DPI (96 unless given).
start_desktop() {
    work=$(mktemp -d /tmp/quelvin-e2e.XXXXXX)
    rm -rf "${arg[artifacts]}"
    probe_log=$work/probe.log
    # Hooks run once the desktop is down, so the logs are complete; the last added first.
    on_exit remove_work keep_artifacts end_waiters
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
    launch "$(winpath "${arg[standin]}")" wine "$app/$launcher_file" -- "$@"
    note "launcher started"
}

# start_launcher_without_taskkill: start_launcher, but on a Windows PATH that holds no taskkill at
# all (through with-path, whose exit status is the launcher's).
start_launcher_without_taskkill() {
    launch "" wine "${arg[with-path]}" 'C:\nowhere' "$(winpath "$app/$launcher_file")" --
    note "launcher started with no taskkill on the PATH"
}

# launch WINEPATH COMMAND... -- VAR=VALUE...: the launcher's start, in the background from the
# working folder; sets launcher_pid.
launch() {
    local winepath=$1 command=()
    shift
    server_pid=
    strangers_at_start=
    while [[ $1 != -- ]]; do command+=("$1"); shift; done
    shift
    (
        cd "$cwd" || exit 1
        QUELVIN_PROBE_LOG=$(winpath "$probe_log")
        QUELVIN_TASKKILL_LOG=$(winpath "$work/taskkill.log")
        export QUELVIN_PROBE_LOG QUELVIN_TASKKILL_LOG
        [[ -z $winepath ]] || export WINEPATH=$winepath
        local kv
        for kv in "$@"; do export "${kv?}"; done
        exec "${command[@]}"
    ) >"$work/launcher.out" 2>&1 &
    launcher_pid=$!
}

# --- taskkill and the probe server's tree --------------------------------------------------------

# Windows hands a freed process id out again at once, and a process keeps its dead parent's id, so
# a process older than the server's tree (a Wine service, a console host of an earlier run) may be
# listed under the id of the server or of one of its descendants. The launcher then runs no
# taskkill, which would end that stranger too, and ends the server's own tree itself. Such a
# stranger can only predate the tree: whatever is listed under a tree member that was created after
# it is that member's own child. So strangers_at_start, read once the tree is up ("pid<TAB>ppid<TAB>
# name", from pslist --older-under), holds every stranger the stop can meet; strangers_listed
# prints those that still run, so were there when the stop looked, and fails if there are none.
strangers_at_start=
read_strangers() { strangers_at_start=$(pslist --older-under "$server_pid") || true; }
server_tree_hooks+=(read_strangers)
strangers_listed() {
    [[ -n $strangers_at_start ]] || return 1
    local now row
    now=$(pslist)
    while IFS= read -r row; do
        grep -qxF "$row" <<<"$now" && echo "$row"
    done <<<"$strangers_at_start" | grep .
}

# Ran exactly one taskkill, the stand-in from the PATH, as /T /F /PID <server> in any order; or, with
# a stranger listed under the server's tree that still runs, none.
assert_one_taskkill() {
    local log=$work/taskkill.log stranger
    if stranger=$(strangers_listed); then
        assert_no_taskkill
        note "no taskkill, as a process older than the server's tree, still running, was listed under it: $(tr '\t\n' ' ;' <<<"$stranger")"
        return
    fi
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

pslist() { timeout -k 5 20 wine "${arg[pslist]}" "$@" 2>/dev/null | tr -d '\r'; }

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

# poke COMMAND: tray-poke (tests/e2e/tray_poke.cpp), within 20 s.
poke() { timeout -k 5 20 wine "${arg[poke]}" "$@"; }

# A crash under Wine starts winedbg, which would show a dialog; none may exist.
assert_no_crash() {
    ! pslist winedbg.exe >/dev/null || fail "a program crashed (winedbg is running)"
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

# Processes that must not outlive a run: any server (all of this prefix's are the launcher's),
# taskkill, launcher, or the debugger Wine starts on a crash. Prints "pid<TAB>ppid<TAB>name" lines.
leftovers() {
    pslist | awk -F'\t' 'tolower($3) ~ /^(quelvin-server|quelvin-launcher|taskkill|winedbg)\.exe$/'
}
nothing_left() { [[ -z $(leftovers) ]]; }
assert_nothing_left() {
    wait_until 10 "end of every server, taskkill and launcher" nothing_left
    assert_no_crash
}

# --- the stop's time -----------------------------------------------------------------------------
# The launcher's waits (server.cpp): a stop is over within 3 s whatever taskkill does, and a
# taskkill is given 2 s before it is taken for hung. From the choice of Quit to the launcher's exit
# the tests allow 1 s more than the stop, for a loaded machine and the launcher's own exit.
stop_deadline_ms=4000
taskkill_wait_ms=2000

# wait_stop_within_deadline SINCE_US: the launcher exits with 0 within the stop's deadline after
# SINCE_US, the moment the stop was asked for.
wait_stop_within_deadline() {
    wait_launcher_exit 15
    local took=$(( ($(now_us) - $1) / 1000 ))
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
    (( took <= stop_deadline_ms )) || fail "the stop took $took ms, more than its deadline allows ($stop_deadline_ms ms)"
    note "stopped in $took ms"
}

# watch_hung_stop: before a stop that must find taskkill hung, starts race.py's watch of it, which
# checks that the server's tree ended no sooner than taskkill's 2 s after the taskkill's start: a
# taskkill that did not hang would have ended it itself, at once. hung_stop_checked gives its verdict.
hung_watch_pid=
watch_hung_stop() {
    rm -f "$work/hung-watch.ready"
    "${race_cmd[@]}" hung-stop window_s=$((taskkill_wait_ms / 1000)) ready="$work/hung-watch.ready" \
        >"$work/hung-watch.out" 2>&1 &
    hung_watch_pid=$!
    waiters+=("$hung_watch_pid")
    wait_until 20 "the watch of the hung stop to start" test -s "$work/hung-watch.ready"
}
hung_stop_checked() {
    wait_released "$hung_watch_pid" "the watch of the hung stop" 30
    local line
    while IFS= read -r line; do note "$line"; done <"$work/hung-watch.out"
    (( released_status == 0 )) || fail "the stop did not find taskkill hung"
}

# --- races ---------------------------------------------------------------------------------------
# A race holds the first stop open with a taskkill that hangs (QUELVIN_TASKKILL_HANG=1; the launcher
# gives up on it after 2 s) and acts inside that window. Whatever is slow is done before the first
# Quit: the menu's place is learnt, the processes that will end the session or close the launcher
# are started and left waiting for a signal, the launcher's Windows id is found. Inside the window
# race.py only clicks, signals and reads /proc and a few pixels, and proves that each action landed
# while the hung taskkill and the server's tree still ran, with 1 s of the window to spare.

# ready_to_release NAME COMMAND: starts the Windows command line COMMAND suspended (through
# tray-poke on-input) and lets it run once a line is written to the FIFO $work/NAME; the output goes
# to $work/NAME.out. Sets released_pid.
released_pid=
ready_to_release() {
    local name=$1 cmdline=$2
    rm -f "$work/$name"
    mkfifo "$work/$name"
    (
        # Read and write, so that neither this open nor the writer's blocks.
        exec 3<>"$work/$name"
        exec wine "${arg[poke]}" on-input "$cmdline" <&3
    ) >"$work/$name.out" 2>&1 &
    released_pid=$!
    waiters+=("$released_pid")
    # The command's process, created suspended, shows as a Linux process with the command line.
    local program=${cmdline%% *}
    wait_until 20 "suspended start of $cmdline" suspended_start "${program##*\\}" "$work/$name.out"
}
# suspended_start PROGRAM OUTPUT: PROGRAM runs; fails the run at once if tray-poke has ended.
suspended_start() {
    is_running "$1" && return 0
    ! pid_ended "$released_pid" || fail "tray-poke on-input ended before its command was started: $(cat "$2")"
    return 1
}

# release NAME: lets the process waiting on $work/NAME go, from the shell rather than race.py.
release() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    timeout 5 bash -c 'echo go >"$1"' _ "$work/$1" || fail "nothing waits on $1"
}

# wait_released PID WHAT SECONDS: the released process's exit within SECONDS; its status in
# `released_status`.
released_status=
wait_released() {
    wait_until "$3" "end of $2" pid_ended "$1"
    released_status=0
    wait "$1" || released_status=$?
}
pids_ended() {
    local pid
    for pid in $1; do pid_ended "$pid" || return 1; done
}
pid_ended() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || true
    state=${state//[[:space:]]/}
    [[ -z $state || $state == Z* ]]
}

# race ACTION...: with the menu open, chooses Quit and does each ACTION inside the stop (see
# tests/desktop/race.py). Sets not_raced if the race's precondition failed (an action came too late
# or the stop was over); the ending then returns at once and run_ending runs it again.
not_raced=0
race() {
    local rc=0 line
    not_raced=0
    note "race: ${*##*/}"
    "${race_cmd[@]}" icon="$icon_x,$icon_y" menu="${menu_box[0]},${menu_box[1]},${menu_box[2]},${menu_box[3]}" \
        menu_shot="$menu_shot" icon_size="$icon_size" offset="$desktop_x,$desktop_y" \
        window_s=$((taskkill_wait_ms / 1000)) left_s=1 launcher="$launcher_pid" "$@" >"$work/race.out" 2>&1 || rc=$?
    while IFS= read -r line; do note "$line"; done <"$work/race.out"
    local stranger
    if (( rc == 1 )) && grep -q 'no taskkill started within' "$work/race.out" && stranger=$(strangers_listed); then
        # The launcher rightly ran no taskkill, so there was no stop to race.
        note "a process older than the server's tree is listed under it: $(tr '\t\n' ' ;' <<<"$stranger")"
        rc=3
    fi
    case $rc in
        0) ;;
        3) not_raced=1 ;;
        *) fail "the race failed (exit $rc)" ;;
    esac
}

# The launcher's Windows process id.
launcher_windows_pid() {
    local pid
    pid=$(pslist "$launcher_file" | cut -f1)
    [[ -n $pid && $(grep -c . <<<"$pid") == 1 ]] || fail "not one launcher running: '$pid'"
    echo "$pid"
}

session_end_cmd=(wine wineboot.exe --end-session --shutdown)
session_end_line='wineboot.exe --end-session --shutdown'

# wait_session_end PID: wineboot's end of the session succeeded.
wait_session_end() {
    wait_released "$1" "the session's end" 20
    (( released_status == 0 )) || fail "wineboot could not end the session (exit $released_status)"
    note "session ended"
}

end_the_session() {
    timeout -k 5 20 "${session_end_cmd[@]}" >/dev/null 2>&1 || fail "wineboot could not end the session within 20 s"
    note "session ended"
}

# Wine's own taskkill without /F, which, like Windows', posts WM_CLOSE to the launcher's windows
# and leaves the rest to it.
close_cmd() { close=(wine 'C:\windows\system32\taskkill.exe' /PID "$1"); }
close=()
close_from_outside() {
    close_cmd "$(launcher_windows_pid)"
    timeout -k 5 20 "${close[@]}" >"$work/close.out" 2>&1 ||
        fail "${close[*]} did not close the launcher: $(tr '\r\n' '  ' <"$work/close.out")"
    note "closed from outside: ${close[*]:1}"
}

# --- the endings ---------------------------------------------------------------------------------
# Each way a launcher ends is a function end_KIND (dashes become underscores), run by run_ending
# between launch_for, which starts the launcher as that ending needs, and check_ending, which
# checks what it must leave behind. A racing ending whose precondition failed (it did not race) is
# run again, at most twice, and says so; any failure of the launcher fails at once.

# The kinds whose stop finds taskkill hung.
hung_kinds=" quit-then-session-end two-quits close-during-quit quit-races taskkill-hangs session-end-taskkill-hangs "

# Wine's trace of the launcher's processes (inherited by the server's tree and taskkill): every
# process it creates, and the DLLs it loads, timed. A session's end needs it for its check; set
# trace_launch=1 to trace any other start, such as the one that follows a session's end.
launcher_trace=WINEDEBUG=+timestamp,+pid,+process,+loaddll
trace_launch=0

# launch_for KIND: the launcher started as the ending KIND needs it, its icon shown and its server's
# tree up; with a server, again should a stranger be listed under the server's tree.
launch_for() {
    case $1 in
        no-server | taskkill-missing) launch_for_once "$1" ;;
        *) without_strangers launch_for_once "$1" ;;
    esac
}

launch_for_once() {
    local env=()
    [[ $1 != session-end ]] && (( ! trace_launch )) || env=("$launcher_trace")
    case $1 in
        no-server) install_launcher without-server; start_launcher "${env[@]}" ;;
        server-exited) install_launcher with-server; start_launcher QUELVIN_PROBE_EXIT_AFTER_MS=200 "${env[@]}" ;;
        taskkill-missing) install_launcher with-server; start_launcher_without_taskkill "${env[@]}" ;;
        *) install_launcher with-server
           if [[ $hung_kinds == *" $1 "* ]]; then env+=(QUELVIN_TASKKILL_HANG=1); fi
           start_launcher "${env[@]}" ;;
    esac
    look wait-icons 1 30 || launcher_stalled
    read -r icon_x icon_y <<<"$looked"
    [[ $1 == no-server ]] || wait_server_tree
    [[ $1 != server-exited ]] || wait_until 10 "the server's own exit" server_gone
}

# without_strangers START...: runs START (a launcher's start, up to its server's tree) again while
# a process older than the server's tree is listed under it, at most three times. The
# launcher would then rightly run no taskkill, and a test of what taskkill does could not happen; it
# is closed from outside, and must end its tree without taskkill.
without_strangers() {
    local try stranger
    for try in 1 2 3; do
        "$@"
        stranger=$(strangers_listed) || return 0
        note "!!! RESTART ($try of 3): a process older than the server's tree is listed under it ($(tr '\t\n' ' ;' <<<"$stranger")), so the launcher rightly runs no taskkill, which this test needs"
        close_from_outside
        expect_exit_0
        # A stranger that ended before the close no longer keeps taskkill from running.
        if strangers_listed >/dev/null; then assert_no_taskkill; else assert_taskkill_at_most_once; fi
        assert_nothing_left
        rm -f "$work/taskkill.log"
    done
    fail "a stranger was listed under the server's tree in 3 starts"
}

check_ending() {
    case $1 in
        no-server | taskkill-missing) assert_no_taskkill ;;
        session-end) assert_session_end_stop ;;
        # taskkill finds no such process; it may be run, but once at most.
        server-exited) assert_taskkill_at_most_once ;;
        *) assert_one_taskkill ;;
    esac
    wait_icons 0 5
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
    fail "the taskbar shows $(grep -c . <<<"$looked") launcher icons, not 1, 30 s after the start$( ((trace_launch)) && echo " (a traced start)"); see launcher-stalled.log and launcher.out"
}

# The launcher's Windows id in its trace, whose lines read "seconds:pid:tid:class:channel:...": its
# process is the one that started the server with --open-browser.
launcher_trace_id() {
    grep -m1 'CreateProcessInternalW app .*--open-browser"$' "$work/launcher.out" | cut -d: -f2
}

# How each session's end ended the tree: "taskkill", or by the launcher itself when taskkill could
# not be started ("start-failed") or had not run within its 2 s ("taskkill-slow").
declare -A session_end_by

# At the session's end the launcher's window gets WM_ENDSESSION and stops the tree before it
# returns: with taskkill, or by itself when taskkill could not be started or had not finished within
# its 2 s (a start can fail, and Wine's fails with ERROR_INTERNAL_ERROR when the new process ends
# before it has fully started; on a loaded machine taskkill has been seen to take 1.9 s from its
# creation to its first line). wineboot then ends the launcher with exit code 0; it ends no process
# that has no window, so it cannot have ended the tree. An end without a taskkill line passes only
# if the launcher's own trace shows one of these: its one attempt to start taskkill failed, or
# taskkill started and the launcher went on no sooner than 2 s later (after a wait that ends sooner
# it reads taskkill's exit code at once). That the tree has ended is checked apart.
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

# run_ending KIND: launches, ends and checks one launcher; sets `attempts`.
attempts=0
run_ending() {
    local kind=$1
    rm -f "$work/taskkill.log"
    [[ -z $app ]] || rm -f "$app/quelvin-server.exe"
    for attempts in 1 2 3; do
        launch_for "$kind"
        not_raced=0
        "end_${kind//-/_}"
        (( not_raced )) || break
        note "!!! RERUN: $kind did not race on attempt $attempts of 3 (the precondition failed, not the launcher)" >&2
        # The launcher is not to blame, but must still end cleanly before the next attempt.
        end_waiters
        wait_launcher_exit 15
        (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
        assert_nothing_left
        rm -f "$work/taskkill.log"
        (( attempts < 3 )) || fail "$kind did not race in 3 attempts"
    done
    check_ending "$kind"
}

# The menu the first time with the full check (one item reading "Quit Quelvin"), kept as the
# reference; after that, the same menu at the same place.
open_menu_quick() {
    if [[ -z $menu_shot ]]; then
        open_menu 1 menu-reference
        return
    fi
    open_menu_again 1
}

expect_exit_0() {
    wait_launcher_exit 15
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
}

end_quit() {
    open_menu_quick
    choose_quit
    expect_exit_0
}
end_no_server() { end_quit; }
end_server_exited() { end_quit; }

# With taskkill hung or missing the launcher ends the tree itself, within the stop's deadline; when
# hung, not before taskkill's time is up.
end_taskkill_hangs() {
    open_menu_quick
    watch_hung_stop
    local chosen
    chosen=$(now_us)
    choose_quit
    wait_stop_within_deadline "$chosen"
    hung_stop_checked
}
end_taskkill_missing() {
    open_menu_quick
    local chosen
    chosen=$(now_us)
    choose_quit
    wait_stop_within_deadline "$chosen"
}

# wineboot's trace says which processes it sent the session's end to and terminated.
end_session_end() {
    WINEDEBUG=+pid,+wineboot timeout -k 5 20 "${session_end_cmd[@]}" >"$work/wineboot.out" 2>&1 ||
        fail "wineboot could not end the session within 20 s"
    note "session ended"
    wait_launcher_exit 15
}

# The session ends while taskkill hangs: the launcher's stop still ends the tree, within its
# deadline from the start of the session's end and not before taskkill's time is up.
end_session_end_taskkill_hangs() {
    local began took probes
    # Watched through their Linux processes, which is quick; pslist would take Wine's start each time.
    probes=$(running quelvin-server.exe | cut -f1)
    (( $(grep -c . <<<"$probes") == 3 )) || fail "not 3 probe processes running: $probes"
    ready_to_release session-end "$session_end_line"
    local ender=$released_pid
    watch_hung_stop
    began=$(now_us)
    release session-end
    note "the session's end began"
    wait_until 10 "end of every probe process" pids_ended "$probes"
    took=$(( ($(now_us) - began) / 1000 ))
    (( took <= stop_deadline_ms )) || fail "the tree took $took ms to end after the session's end began"
    note "every probe process has ended, $took ms after the session's end began"
    hung_stop_checked
    wait_session_end "$ender"
    wait_launcher_exit 15
}

closed_from_outside_exits_0() {
    close_from_outside
    expect_exit_0
}
end_closed_from_outside() { closed_from_outside_exits_0; }

# A stray WM_QUIT ends the loop; the launcher takes its window down, which stops the tree.
end_stray_quit() {
    poke stray-quit || fail "could not post WM_QUIT to the launcher's thread"
    note "WM_QUIT posted to the launcher's thread"
    expect_exit_0
}

# Quit, then a second Quit from the menu while the first stop still runs: one stop and one exit.
end_two_quits() {
    open_menu_quick
    race quit
    (( ! not_raced )) || return 0
    expect_exit_0
}

# Quit, then the session's end while that stop still runs.
end_quit_then_session_end() {
    ready_to_release session-end "$session_end_line"
    local ender=$released_pid
    open_menu_quick
    race "signal:$work/session-end"
    (( ! not_raced )) || return 0
    wait_session_end "$ender"
    wait_launcher_exit 15
}

# Quit, a second Quit, then the session's end, all inside the first stop.
end_quit_races() {
    ready_to_release session-end "$session_end_line"
    local ender=$released_pid
    open_menu_quick
    race quit "signal:$work/session-end"
    (( ! not_raced )) || return 0
    wait_session_end "$ender"
    expect_exit_0
}

# Quit, then a close from outside while that stop still runs. The close takes the icon away at
# once, which shows it arrived during the stop; the launcher exits once the stop is done.
end_close_during_quit() {
    close_cmd "$(launcher_windows_pid)"
    ready_to_release close "${close[*]:1}"
    local closer=$released_pid
    open_menu_quick
    race "signal:$work/close"
    (( ! not_raced )) || return 0
    wait_released "$closer" "the close from outside" 20
    (( released_status == 0 )) || fail "${close[*]} failed (exit $released_status): $(tr '\r\n' '  ' <"$work/close.out")"
    expect_exit_0
}
