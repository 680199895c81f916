# shellcheck shell=bash
# The desktop harness for the desktop scenarios, the soak and the fault tests (sourced, not run), on
# top of the desktop of tests/desktop/desktop.sh. Each run gets its own Xvfb, a fresh folder for the
# launcher whose name has blanks and non-ASCII letters, a working folder holding a taskkill.exe that
# must never run, logs from the probe server and the stand-in taskkill, and Wine's trace of the
# launcher's processes, from which every taskkill it starts is counted. The ways a launcher ends
# are defined here once, as end_KIND functions, for the scenarios and the soak alike.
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
        shots_as_png "${arg[artifacts]}/shots"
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

# Processes a run starts in the background to wait for its signal or to watch. Each is forgotten
# once waited for; the rest are ended at the end of each run and on every way out, each only while
# it is still the process that was started (has_ended), so a freed id is never signalled.
waiters=()
end_waiters() {
    local pid
    for pid in "${waiters[@]}"; do
        has_ended "$pid" || kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    waiters=()
}
forget_waiter() {
    local i
    for i in "${!waiters[@]}"; do [[ ${waiters[i]} != "$1" ]] || unset 'waiters[i]'; done
    waiters=("${waiters[@]}")
}

# start_desktop [DPI]: a fresh work folder and the desktop at DPI (96 unless given).
start_desktop() {
    work=$(mktemp -d /tmp/quelvin-e2e.XXXXXX)
    rm -rf "${arg[artifacts]}"
    probe_log=$work/probe.log
    # Hooks run once the desktop is down, so the logs are complete; the last added first.
    on_exit remove_work keep_artifacts end_waiters
    desktop_up "$work" "${1:-96}"
    record_wine_server
}

# The prefix's one Wine server, as "pid:start", recorded once the desktop is up (and again by a
# scenario that replaces it): a server that crashed takes every program of the prefix with it, and
# the launcher, its probes and taskkill may all seem to have exited 0. Every ending requires it
# still running.
wine_server_proc=
record_wine_server() {
    running wineserver || fail "no wineserver runs in $WINEPREFIX once the desktop is up"
    [[ $(grep -c . <<<"$running_out") == 1 ]] || fail "not one wineserver in $WINEPREFIX: $(tr '\t\n' ' ;' <<<"$running_out")"
    local pid start
    read -r pid _ start <<<"$running_out"
    wine_server_proc=$pid:$start
    note "the prefix's wineserver is pid $pid"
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
    : >"$work/launcher.out"
    trace_mark=0
}

# Which taskkill a run's launcher is to find, as Wine's trace writes its path. A stop that needs a
# taskkill that works gets the system's own where it has /T (Wine 10's), as a user's launcher does;
# the stand-in stays for what only it can do (hang, fail, end nothing: QUELVIN_TASKKILL_HANG or
# QUELVIN_TASKKILL_EXIT among the launcher's settings) and for Wine 8, whose taskkill has no /T. A
# WINEPATH= among the settings asks for the system's on any Wine. What Wine 10's does unlike the
# stand-in, and the tests meet: a line on its standard output for each process it ended (console
# hosts too; the launcher gives it no console), exit 0 when a process of the tree had gone before
# it, and 128 ("Could not find process") when the server itself had (server-exited, server-killed:
# the launcher then ends what is left itself, as after the stand-in's 128).
system_taskkill='C:\windows\system32\taskkill.exe'
taskkill_expected=

# start_launcher [VAR=VALUE...]: starts the launcher from the working folder, traced, with the
# taskkill chosen as above first on the PATH and extra environment for the tools.
start_launcher() {
    local kv taskkill=system
    [[ ${QUELVIN_WINE:-8} == 10 ]] || taskkill=stand-in
    for kv in "$@"; do
        case $kv in
            QUELVIN_TASKKILL_HANG=* | QUELVIN_TASKKILL_EXIT=*) taskkill=stand-in ;;
            WINEPATH=) taskkill=system ;;
        esac
    done
    local winepath=
    if [[ $taskkill == stand-in ]]; then
        winepath=$(winpath "${arg[standin]}")
        taskkill_expected="$winepath\\taskkill.exe"
    else
        taskkill_expected=$system_taskkill
    fi
    launch "$winepath" wine "$app/$launcher_file" -- "$launcher_trace" "$@"
    note "launcher started, to find the $taskkill taskkill"
}

# start_launcher_without_taskkill [VAR=VALUE...]: start_launcher, but on a Windows PATH that holds
# no taskkill at all (through with-path, whose exit status is the launcher's).
start_launcher_without_taskkill() {
    taskkill_expected=
    launch "" wine "${arg[with-path]}" 'C:\nowhere' "$(winpath "$app/$launcher_file")" -- "$launcher_trace" "$@"
    note "launcher started with no taskkill on the PATH"
}

# launch WINEPATH COMMAND... -- VAR=VALUE...: the launcher's start, in the background from the
# working folder; sets launcher_pid.
launcher_started_us=
launch() {
    local winepath=$1 command=()
    shift
    server_pid=
    strangers_at_start=
    probe_procs=()
    while [[ $1 != -- ]]; do command+=("$1"); shift; done
    shift
    (
        cd "$cwd" || exit 1
        QUELVIN_PROBE_LOG=$(winpath "$probe_log")
        QUELVIN_TASKKILL_LOG=$(winpath "$work/taskkill.log")
        export QUELVIN_PROBE_LOG QUELVIN_TASKKILL_LOG
        export WINEPATH=$winepath
        local kv
        for kv in "$@"; do export "${kv?}"; done
        exec "${command[@]}"
    ) >>"$work/launcher.out" 2>&1 &
    launcher_pid=$!
    track "$launcher_pid"
    launcher_started_us=$(now_us)
}

# --- Wine's own process list ---------------------------------------------------------------------
# Kept for what only Windows knows: Windows ids, listed parents and strangers. Whether a process
# runs is read from /proc (procs.py, has_ended), which starts nothing.

# ps_look ARGS...: pslist ARGS ("pid<TAB>ppid<TAB>name" lines) into ps_out; returns 0 if it listed
# any, 1 if none. A look that failed (no answer within 20 s, no snapshot, or no line saying it
# completed: Wine's loader exits 1 too when pslist cannot start) fails the run, quoting the tool's
# status: it says nothing about what runs.
ps_out=
ps_look() {
    local rc=0
    ps_out=$(timeout -k 5 20 wine "${arg[pslist]}" "$@" 2>"$work/pslist.err" | tr -d '\r') || rc=$?
    if (( rc <= 1 )); then
        [[ $ps_out == *"pslist: complete" ]] ||
            fail "could not look at Wine's process list: pslist $* exited with $rc without completing its look: $(tail -c 300 <<<"$ps_out") $(head -c 300 "$work/pslist.err")"
        ps_out=${ps_out%"pslist: complete"}
        ps_out=${ps_out%$'\n'}
    fi
    case $rc in
        0 | 1) return "$rc" ;;
        124 | 137) fail "could not look at Wine's process list: pslist $* did not answer within 20 s" ;;
        *) fail "could not look at Wine's process list: pslist $* exited with $rc: $(head -c 300 "$work/pslist.err")" ;;
    esac
}

# launcher_windows_pid: the launcher's Windows process id, in launcher_win_id: the parent its
# server logged, or else the one launcher Wine lists.
launcher_win_id=
launcher_windows_pid() {
    launcher_win_id=
    [[ ! -s $probe_log ]] || launcher_win_id=$(log_values "$probe_log" role=server ppid | head -n1)
    [[ -z $launcher_win_id || $launcher_win_id == 0 ]] || return 0
    ps_look "$launcher_file" || fail "Wine lists no $launcher_file"
    launcher_win_id=$(cut -f1 <<<"$ps_out")
    [[ $(grep -c . <<<"$launcher_win_id") == 1 ]] || fail "not one launcher running: '$launcher_win_id'"
}

# --- the probe server's tree ---------------------------------------------------------------------
# The probe log gives the tree's Windows ids; once the tree is up its Linux processes are mapped
# once, by the role each one's command line names (one launcher runs at a time, so the prefix's
# probes are its tree), and known from then on by id and start time.

# "pid:start" of each probe process, and of the server alone (empty if it had already exited).
probe_procs=()
probe_server_proc=
map_probe_tree() {
    local rc=0 out
    out=$("${procs[@]}" probes 2>&1) || rc=$?
    (( rc <= 1 )) || fail "could not look for the probe processes (procs.py probes exited with $rc): $out"
    probe_procs=()
    probe_server_proc=
    local role spec roles=
    while IFS=$'\t' read -r role spec; do
        [[ -n $role ]] || continue
        probe_procs+=("$spec")
        roles+=" $role"
        [[ $role != server ]] || probe_server_proc=$spec
    done <<<"$out"
    # A server that exits by itself may be gone already; its child and grandchild may not.
    (( rc == 0 )) || [[ $roles == " child grandchild" && ${ending_kind:-} == server-exited ]] ||
        fail "the prefix's probe processes are not the server's one tree of three:${roles:- none}"
}
server_tree_hooks+=(map_probe_tree)

probe_pids() {
    log_values "$probe_log" role=server pid
    log_values "$probe_log" role=child pid
    log_values "$probe_log" role=grandchild pid
}

# Every process of the server's tree has ended, and no probe runs in this prefix.
tree_gone() {
    local spec
    for spec in "${probe_procs[@]}"; do has_ended "${spec%:*}" "${spec#*:}" || return 1; done
    ! running quelvin-server.exe
}

server_gone() { [[ -z $probe_server_proc ]] || has_ended "${probe_server_proc%:*}" "${probe_server_proc#*:}"; }

# --- strangers -----------------------------------------------------------------------------------
# Windows hands a freed process id out again at once, and a process keeps its dead parent's id, so
# a process older than the server's tree (a Wine service, a console host of an earlier run) may be
# listed under the id of the server or of one of its descendants. The launcher then runs no
# taskkill, which would end that stranger too, and ends the server's own tree itself. Such a
# stranger can only predate the tree: whatever is listed under a tree member that was created after
# it is that member's own child. So strangers_at_start, read once the tree is up ("pid<TAB>ppid<TAB>
# name", from pslist --older-under), holds every stranger the stop can meet.
strangers_at_start=
read_strangers() {
    local server
    strangers_at_start=
    for server in "$@"; do
        ps_look --older-under "$server" || continue
        strangers_at_start+=$ps_out$'\n'
    done
    strangers_at_start=$(grep . <<<"$strangers_at_start" || true)
}
read_server_strangers() { read_strangers "$server_pid"; }
server_tree_hooks+=(read_server_strangers)

# The console host of each probe process, read once the tree is up: "role=id" words (a console
# program started from a windowed one gets a console host of its own, with a window unless it was
# asked for none; its child and grandchild get hidden ones). A session's end that terminates a
# console host takes its program down with it.
probe_consoles=
read_probe_consoles() {
    ps_look
    probe_consoles=
    local role id host
    for role in server child grandchild; do
        id=$(log_values "$probe_log" "role=$role" pid)
        [[ -n $id ]] || continue
        while IFS= read -r host; do
            [[ -z $host ]] || probe_consoles+=" $role=$host"
        done < <(awk -F'\t' -v parent="$id" 'tolower($3) == "conhost.exe" && $2 == parent { print $1 }' <<<"$ps_out")
    done
}
server_tree_hooks+=(read_probe_consoles)

# strangers_listed: the strangers read at the start that still run (so were there when the stop
# looked), in strangers_still; returns 1 if there are none.
strangers_still=
strangers_listed() {
    strangers_still=
    [[ -n $strangers_at_start ]] || return 1
    ps_look
    local row
    while IFS= read -r row; do
        ! grep -qxF "$row" <<<"$ps_out" || strangers_still+=${strangers_still:+$'\n'}$row
    done <<<"$strangers_at_start"
    [[ -n $strangers_still ]]
}

# --- taskkill ------------------------------------------------------------------------------------

# Every taskkill a run's launcher starts is counted from Wine's trace of its processes (the launcher
# always runs traced), on every Wine and whichever taskkill it found: the system's writes no log.
# The trace is read past its first trace_mark lines (a run that counts twice moves the mark), by
# awk alone: under pipefail a reader that stops early would fail the writer before it.

# taskkill_from_trace: the launcher's asks for a taskkill, in taskkill_asks, their number in
# taskkill_starts. A trace without Wine's process channel cannot count, and fails the run: a count
# that could not be made never reads as none.
trace_mark=0
taskkill_asks=
taskkill_starts=0
taskkill_from_trace() {
    local trace=$work/launcher.out
    grep -q 'trace:process:' "$trace" 2>/dev/null ||
        fail "the launcher's trace has no line of Wine's process channel, so its taskkill cannot be counted: $(head -c 300 "$trace" 2>/dev/null)"
    taskkill_asks=$(awk -v mark="$trace_mark" 'NR > mark && tolower($0) ~ /trace:process:createprocessinternalw .*taskkill/' "$trace")
    taskkill_starts=$(grep -c . <<<"$taskkill_asks") || true
}

# taskkill_created: the Windows id (decimal) Wine gave the launcher's taskkill, in taskkill_win_id;
# empty if Wine created none. Known from the creation, before the taskkill has started up.
taskkill_win_id=
taskkill_created() {
    local hex
    hex=$(awk -v mark="$trace_mark" 'NR > mark && tolower($0) ~ /trace:process:ntcreateuserprocess .*taskkill\.exe" pid [0-9a-f]+ tid / {
        sub(/.*" pid /, ""); sub(/ tid .*/, ""); print; exit }' "$work/launcher.out")
    taskkill_win_id=
    [[ -z $hex ]] || taskkill_win_id=$((16#$hex))
}

# taskkill_ran: the taskkill Wine created for the launcher (taskkill_created, by its Windows id) got
# as far as its own code: the stand-in logged its run under that id; the system's, which logs
# nothing, was loaded by Wine in that process (the trace's loaddll channel, whose lines begin
# "[seconds:]pid:tid:" in hexadecimal). Else returns 1 with why.
taskkill_ran() {
    why=
    taskkill_created
    if [[ -z $taskkill_win_id ]]; then
        why="Wine's trace shows no process created for it"
        return 1
    fi
    if [[ ${taskkill_expected,,} == "${system_taskkill,,}" ]]; then
        local hex
        hex=$(printf %04x "$taskkill_win_id")
        awk -v mark="$trace_mark" -v hex="$hex" '
            NR > mark && tolower($0) ~ ("^([0-9.]+:)?" hex ":[0-9a-f]+:trace:loaddll:.*loaded l\"[^\"]*taskkill\\.exe\"") { found = 1; exit }
            END { exit !found }' "$work/launcher.out" && return 0
        why="Wine's trace shows no start-up of its process $taskkill_win_id (${hex}): no loaddll line of it loading taskkill.exe"
        return 1
    fi
    [[ -s $work/taskkill.log ]] && grep -qx "$taskkill_win_id" <<<"$(log_values "$work/taskkill.log" tool=taskkill pid)" && return 0
    why="the stand-in logged no run as process $taskkill_win_id: $(cat "$work/taskkill.log" 2>/dev/null)"
    return 1
}

# Ran exactly one taskkill, the one the launcher was to find (taskkill_expected), as
# /T /F /PID <server> in any order, and it started up.
assert_one_taskkill() {
    assert_planted_never_ran
    taskkill_from_trace
    (( taskkill_starts == 1 )) ||
        fail "the launcher's trace shows $taskkill_starts starts of taskkill, not 1: $(cut -c1-300 <<<"$taskkill_asks")"
    local app cmdline
    app=$(sed -n 's/.*CreateProcessInternalW app L"\([^"]*\)".*/\1/p' <<<"$taskkill_asks")
    app=${app//\\\\/\\}
    cmdline=$(sed -n 's/.* cmdline L"\(.*\)"$/\1/p' <<<"$taskkill_asks")
    [[ -n $taskkill_expected && ${app,,} == "${taskkill_expected,,}" ]] ||
        fail "the launcher started ${app:-a taskkill whose path the trace does not give}, not ${taskkill_expected:-none}: $(cut -c1-300 <<<"$taskkill_asks")"
    local args=() i t=0 f=0 pid=
    read -r -a args <<<"${cmdline^^}"
    [[ ${args[0]:-} == TASKKILL ]] || fail "the launcher started taskkill with the command line '$cmdline', which does not begin with its name"
    for ((i = 1; i < ${#args[@]}; i++)); do
        case ${args[i]} in
            /T) ((++t)) ;;
            /F) ((++f)) ;;
            /PID) pid=${args[i + 1]:-}; ((++i)) ;;
            *) fail "taskkill got an unexpected argument: $cmdline" ;;
        esac
    done
    [[ $t == 1 && $f == 1 && $pid == "$server_pid" ]] || fail "taskkill ran as '$cmdline', not with /T /F /PID $server_pid"
    taskkill_ran || fail "the launcher started $app once, but it did not run: $why"
    note "one taskkill, $app: $cmdline"
}

# The launcher started no taskkill: neither the one it was to find nor the one in the working
# folder. Only where a stop ran and could have run one.
assert_no_taskkill() {
    assert_planted_never_ran
    taskkill_from_trace
    (( taskkill_starts == 0 )) || fail "the launcher's trace shows $taskkill_starts starts of taskkill, not none: $(cut -c1-300 <<<"$taskkill_asks")"
}

assert_taskkill_at_most_once() {
    assert_planted_never_ran
    taskkill_from_trace
    (( taskkill_starts <= 1 )) || fail "the launcher's trace shows $taskkill_starts starts of taskkill: $(cut -c1-300 <<<"$taskkill_asks")"
}

# The taskkill.exe planted in the launcher's working folder never ran.
assert_planted_never_ran() {
    ! grep -qs 'tool=PLANTED' "$work/taskkill.log" || fail "the taskkill.exe in the working folder ran: $(cat "$work/taskkill.log")"
}

# --- what an ending leaves -----------------------------------------------------------------------

# poke COMMAND: tray-poke (tests/e2e/tray_poke.cpp), within 20 s.
poke() { timeout -k 5 20 wine "${arg[poke]}" "$@"; }

# A crash under Wine starts winedbg, which would show a dialog; none may exist.
assert_no_crash() {
    ! running winedbg.exe || fail "a program crashed (winedbg is running)"
}

# Processes that must not outlive a run: any server (all of this prefix's are the launcher's),
# taskkill, launcher, the debugger Wine starts on a crash, or a process still under Wine's loader's
# name (procs.py's "loader": one that has not started yet, so its program cannot be told, such as a
# late taskkill), as "pid<TAB>name<TAB>start" lines in running_out; returns 1 if there are none.
leftovers() { running quelvin-server.exe "$launcher_file" taskkill.exe winedbg.exe loader; }
nothing_left() {
    ! leftovers && return 0
    why="still running: $(tr '\t\n' ' ;' <<<"$running_out")"
    return 1
}

# What every ending must leave, whatever ended the launcher: the server's tree gone, no server,
# taskkill, launcher, starting process or crash left, and the prefix's Wine server still the one
# the run began with.
assert_ended_clean() {
    wait_until 10 "end of every probe process" tree_gone
    wait_until 10 "end of every server, taskkill, launcher and starting process" nothing_left
    assert_no_crash
    [[ -z $wine_server_proc ]] || ! has_ended "${wine_server_proc%:*}" "${wine_server_proc#*:}" ||
        fail "the prefix's wineserver (pid ${wine_server_proc%:*}) has gone: it crashed or was ended, and what seemed to end cleanly may have ended with it"
    note "the server's tree has ended, nothing is left, and the prefix's wineserver still runs"
}

# --- the stop's time -----------------------------------------------------------------------------
# The launcher's waits (server.cpp): a stop is over within 3.5 s whatever taskkill does, and a
# taskkill is given 2 s before it is taken for hung. From the choice of Quit to the launcher's exit
# the tests allow 1 s more than the stop, for a loaded machine and the launcher's own exit.
stop_deadline_ms=4500
taskkill_wait_ms=2000

# wait_stop_within_deadline SINCE_US: the launcher exits with 0 within the stop's deadline after
# SINCE_US, the moment the stop was asked for.
wait_stop_within_deadline() {
    expect_exit_0
    local took=$(( ($(now_us) - $1) / 1000 ))
    (( took <= stop_deadline_ms )) || fail "the stop took $took ms, more than its deadline allows ($stop_deadline_ms ms)"
    note "stopped in $took ms"
}

# watch_hung_stop: before a stop that must find taskkill hung, starts race.py's watch of it, which
# checks that the server's tree ended no sooner than taskkill's 2 s after the taskkill's start (a
# taskkill that did not hang would have ended it itself, at once), and within the stop's deadline
# of it. Timed from the stop's own start, so whatever came before (Wine starting what asked for the
# stop) is not in the window. hung_stop_checked gives its verdict.
hung_watch_pid=
watch_hung_stop() {
    rm -f "$work/hung-watch.ready"
    "${race_cmd[@]}" hung-stop window_s=$((taskkill_wait_ms / 1000)) deadline_s=$((stop_deadline_ms / 1000)) \
        ready="$work/hung-watch.ready" \
        >"$work/hung-watch.out" 2>&1 &
    hung_watch_pid=$!
    track "$hung_watch_pid"
    waiters+=("$hung_watch_pid")
    wait_until 20 "the watch of the hung stop to start" test -s "$work/hung-watch.ready"
}
hung_stop_checked() {
    wait_released "$hung_watch_pid" "the watch of the hung stop" 30
    local line
    while IFS= read -r line; do note "$line"; done <"$work/hung-watch.out"
    (( released_status == 0 )) || fail "the stop did not find taskkill hung"
}

# --- the session's end ---------------------------------------------------------------------------
# wineboot sends the session's end to every process that has a top-level window, and once a
# process has answered WM_ENDSESSION and is still there, terminates it; its trace (+wineboot) names
# each process it terminated ("terminating process <hex id>"). Every session's end runs traced, so
# which processes the session's end itself ended is read, never assumed. With no window left to
# answer it prints nothing of its own, so its loading is traced too: a trace without wineboot's own
# start says nothing.
session_end_line='wineboot.exe --end-session --shutdown'
session_end_trace=WINEDEBUG=+pid,+wineboot,+loaddll

# session_end_terminated TRACE: the Windows ids, in decimal, that wineboot's TRACE says it
# terminated. Fails if the trace does not show wineboot running traced: it then says nothing.
session_end_terminated() {
    grep -qi 'trace:loaddll:.*Loaded L".*wineboot\.exe"' "$1" 2>/dev/null ||
        fail "wineboot's trace ($(basename "$1")) does not show wineboot running, so what the session's end ended cannot be told: $(tail -n 5 "$1" 2>/dev/null | tr '\r\n' '  ')"
    local hex
    while IFS= read -r hex; do
        echo $((16#$hex))
    done < <(sed -n 's/.*trace:wineboot:.*terminating process \([0-9a-fA-F]*\).*/\1/p' "$1")
}

# ended_before FIRST SECOND "ID...": FIRST comes before SECOND among the IDs in wineboot's order
# (SECOND must be there); sets ended_launcher to "terminated" if SECOND is.
ended_launcher=
ended_before() {
    local id seen_first=0
    ended_launcher=
    for id in $3; do
        [[ $id != "$1" ]] || seen_first=1
        if [[ $id == "$2" ]]; then
            ended_launcher=terminated
            (( seen_first ))
            return
        fi
    done
    return 1
}

# check_session_end TRACE: the session's end itself ended none of the server's tree and no taskkill:
# the launcher's stop did, before its window answered. A race whose taskkill or probe ended early
# (race_early, from race.py) is judged here too: a taskkill the session's end ended means the race's
# precondition failed (not_raced); anything else that ended early was the launcher's fault.
check_session_end() {
    local ended role id taskkill_id
    launcher_win_id=
    ended=$(session_end_terminated "$1")
    ended=${ended//$'\n'/ }
    taskkill_created
    taskkill_id=$taskkill_win_id
    local host word
    for role in server child grandchild; do
        id=$(log_values "$probe_log" "role=$role" pid)
        if [[ -n $id && " $ended " == *" $id "* ]]; then
            [[ $race_early == *"probe $role"* ]] ||
                fail "the session's end itself ended the probe $role ($id): the launcher's stop had not ended it"
            note "the probe $role ended early in the race; wineboot's trace shows the session's end ended it"
            race_early=${race_early//"probe $role"/}
            continue
        fi
        # Ended with its console host, which has a window and so is sent the session's end too. Only
        # if wineboot ended the host before the launcher: it goes one process at a time, and the
        # launcher answers only once its stop is over, so a host ended after it was ended after the
        # stop, and the probe's early end in the race is left to explain.
        for word in $probe_consoles; do
            [[ ${word%%=*} == "$role" ]] || continue
            host=${word#*=}
            [[ " $ended " == *" $host "* ]] || continue
            [[ -n $launcher_win_id ]] || launcher_windows_pid
            if ! ended_before "$host" "$launcher_win_id" "$ended"; then
                note "wineboot's trace shows the session's end terminated the probe $role's console host ($host), but not before the launcher ($launcher_win_id), which it ${ended_launcher:-did not terminate}"
                continue
            fi
            note "wineboot's trace shows the session's end terminated the probe $role's console host ($host), before the launcher ($launcher_win_id), which ends the probe with it"
            race_early=${race_early//"probe $role"/}
        done
    done
    if [[ -n $taskkill_id && " $ended " == *" $taskkill_id "* ]]; then
        [[ $race_early == *taskkill* ]] ||
            fail "the session's end itself ended taskkill ($taskkill_id): the launcher's stop had not"
        not_raced=1
        not_raced_why="the session's end itself ended the hung taskkill (wineboot's trace), before the stop's 2 s were over"
        race_early=${race_early//taskkill/}
    fi
    [[ -z ${race_early//[[:space:]]/} ]] ||
        fail "ended early in the race, and not by the session's end (by wineboot's trace it ended ${ended:-no process}):$race_early; $(grep -m1 'ENDED EARLY' "$work/race.out")"
    note "wineboot's trace: the session's end itself terminated ${ended:-no process}${ended:+ (Windows ids)}: no process of the server's tree, and no taskkill"
}

# wait_session_end PID TRACE: wineboot's end of the session succeeded; its trace is then judged.
wait_session_end() {
    wait_released "$1" "the session's end" 20
    (( released_status == 0 )) || fail "wineboot could not end the session (exit $released_status)"
    note "session ended"
    check_session_end "$2"
}

# --- races ---------------------------------------------------------------------------------------
# A race holds the first stop open with a taskkill that hangs (QUELVIN_TASKKILL_HANG=1; the launcher
# gives up on it after 2 s) and acts inside that window. Whatever is slow is done before the first
# Quit: the menu's place is learnt, the processes that will end the session or close the launcher
# are started and left waiting for a signal, the launcher's Windows id is found. Inside the window
# race.py only clicks, signals and reads /proc and a few pixels, and proves that each action landed
# while the hung taskkill and the server's tree still ran, with 1 s of the window to spare.

# ready_to_release NAME COMMAND [VAR=VALUE...]: starts the Windows command line COMMAND suspended
# (through tray-poke on-input), with the environment given, and lets it run once a line is written
# to the FIFO $work/NAME; the output (and any Wine trace) goes to $work/NAME.out. Sets released_pid.
# Returns 1 only when Wine itself could not start tray-poke (tool_start_failure): the launcher has
# then been closed and wine_failed_why set, and the caller returns for the attempt to be made again.
released_pid=
ready_to_release() {
    local name=$1 cmdline=$2
    shift 2
    rm -f "$work/$name"
    mkfifo "$work/$name"
    (
        # Read and write, so that neither this open nor the writer's blocks.
        exec 3<>"$work/$name"
        # Wine says why it could not start a process only as an error of its memory set-up, which
        # WINEDEBUG=-all silences.
        [[ $WINEDEBUG != -all ]] || export WINEDEBUG=-all,err+virtual
        local kv
        for kv in "$@"; do export "${kv?}"; done
        exec wine "${arg[poke]}" on-input "$cmdline" <&3
    ) >"$work/$name.out" 2>&1 &
    released_pid=$!
    track "$released_pid"
    waiters+=("$released_pid")
    # The command's process, created suspended, shows as a Linux process with the command line.
    local program=${cmdline%% *}
    tool_start_failure=
    wait_until 20 "suspended start of $cmdline" suspended_start "${program##*\\}" "$work/$name.out"
    [[ -n $tool_start_failure ]] || return 0
    wine_failed_why="Wine could not start tray-poke, which was to start $cmdline ($tool_start_failure)"
    note "$wine_failed_why: the launcher is closed for another attempt" >&2
    "$close_for_rerun"
    return 1
}
# suspended_start PROGRAM OUTPUT: PROGRAM runs. If tray-poke has ended instead, says how: a start
# that Wine provably failed (its "failed to map the shared user data" in the output) is left in
# tool_start_failure, and any other end fails the run with tray-poke's exit status and output.
tool_start_failure=
suspended_start() {
    is_running "$1" && return 0
    has_ended "$released_pid" || return 1
    local status=0 said
    wait "$released_pid" || status=$?
    forget_waiter "$released_pid"
    said=$(grep -m1 'failed to map the shared user data' "$2" | tr -d '\r') || true
    if [[ -n $said ]]; then
        tool_start_failure="exit $status: $said"
        return 0
    fi
    local how="exit status $status"
    (( status <= 128 )) || how+=" (signal $((status - 128)))"
    [[ -s $2 ]] || fail "tray-poke on-input ended with $how before its command was started, and printed nothing"
    fail "tray-poke on-input ended with $how before its command was started; it printed: $(tr '\r\n' '  ' <"$2" | cut -c1-600)"
}

# release NAME: lets the process waiting on $work/NAME go, from the shell rather than race.py.
release() {
    # shellcheck disable=SC2016 # expanded by the inner shell
    timeout 5 bash -c 'echo go >"$1"' _ "$work/$1" || fail "nothing waits on $1"
}

# wait_released PID WHAT SECONDS: the released process's exit within SECONDS; its status in
# `released_status`. Reaped, so its id is forgotten.
released_status=
wait_released() {
    wait_until "$3" "end of $2" has_ended "$1"
    released_status=0
    wait "$1" || released_status=$?
    forget_waiter "$1"
}

# race ACTION...: with the menu open, chooses Quit and does each ACTION inside the stop (see
# tests/desktop/race.py). Its verdicts: raced; did not race (an action came after the stop's 2 s
# for taskkill, or before the stop: not_raced, with why, and the ending returns at once for
# run_ending to run it again); something of the stop ended early (race_early, which only the
# session's end's trace can excuse: judged by check_session_end, and a failure where no session
# ended); or failed.
not_raced=0
not_raced_why=
race_early=
race() {
    local rc=0 line
    not_raced=0
    race_early=
    note "race: ${*##*/}"
    "${race_cmd[@]}" icon="$icon_x,$icon_y" menu="${menu_box[0]},${menu_box[1]},${menu_box[2]},${menu_box[3]}" \
        menu_shot="$menu_shot" icon_size="$icon_size" offset="$desktop_x,$desktop_y" \
        window_s=$((taskkill_wait_ms / 1000)) left_s=1 launcher="$launcher_pid" "$@" >"$work/race.out" 2>&1 || rc=$?
    while IFS= read -r line; do note "$line"; done <"$work/race.out"
    case $rc in
        0) ;;
        3) not_raced=1
           not_raced_why=$(sed -n 's/^race: DID NOT RACE: //p' "$work/race.out" | head -n1) ;;
        4) race_early=$(sed -n 's/^race: ended early: //p' "$work/race.out" | tr '\n' ' ')
           [[ " $* " == *"signal:$work/session-end "* ]] ||
               fail "$(grep -m1 'ENDED EARLY' "$work/race.out") (no session's end could have ended it)" ;;
        *) if wine_could_not_start_taskkill; then
               not_raced=1
               not_raced_why="Wine could not start the stop's taskkill (the launcher's trace: $wine_start_failure), so the stop had no taskkill to race"
           else
               fail "the race failed (exit $rc)"
           fi ;;
    esac
}

# Whether the launcher's trace shows Wine failing to start taskkill itself: a new process whose
# start-up cannot map the page Windows maps into every process at a fixed address (Wine's
# "failed to map the shared user data", STATUS_CONFLICTING_ADDRESSES), right after the launcher
# asked for taskkill. On Windows the kernel maps that page in every process. Wine 10 maps it in the
# same step (virtual_alloc_first_teb), so it may fail there as Wine 8 does; its runs here have not
# shown it yet. Sets wine_start_failure to the line. Only a traced launch can show it (Wine prints
# nothing untraced).
wine_start_failure=
wine_could_not_start_taskkill() {
    wine_start_failure=$(awk '
        /NtCreateUserProcess / { creating = ($0 ~ /taskkill\.exe/) }
        creating && /failed to map the shared user data/ { print; exit }' "$work/launcher.out" 2>/dev/null)
    [[ -n $wine_start_failure ]]
}

# Wine's own taskkill without /F, which, like Windows', posts WM_CLOSE to the launcher's windows
# and leaves the rest to it.
close_cmd() { close=(wine 'C:\windows\system32\taskkill.exe' /PID "$1"); }
close=()
close_from_outside() {
    launcher_windows_pid
    close_cmd "$launcher_win_id"
    timeout -k 5 20 "${close[@]}" >"$work/close.out" 2>&1 ||
        fail "${close[*]} did not close the launcher: $(tr '\r\n' '  ' <"$work/close.out")"
    note "closed from outside: ${close[*]:1}"
}

# --- starting the launcher -----------------------------------------------------------------------

# wait_launcher_icon: the launcher's one icon, from quick looks straight at X, within 30 s of its
# start; sets icon_x/icon_y. A launcher that ends first is reported at once, with its exit status
# and how long it ran; one still without its icon after 30 s leaves where its processes stood.
wait_launcher_icon() {
    until look wait-icons 1 1; do
        if has_ended "$launcher_pid"; then
            local ran=$(( ($(now_us) - launcher_started_us) / 1000 ))
            launcher_status=0
            wait "$launcher_pid" || launcher_status=$?
            fail "the launcher ended before its icon showed: exit status $launcher_status, seen ended $ran ms after its start; see launcher.out"
        fi
        (( $(now_us) - launcher_started_us < 30000000 )) || launcher_stalled
    done
    read -r icon_x icon_y <<<"$looked"
}

# No icon 30 s after the start: what the launcher's processes are doing, into launcher-stalled.log
# (kept with the artifacts, beside the launcher's output and trace), then the failure.
launcher_stalled() {
    {
        echo "# this prefix's processes: Linux pid and command line, then each thread's state and kernel wait"
        timeout 10 "${procs[@]}" threads || echo "(could not look: procs.py threads failed)"
        echo "# Windows processes"
        timeout -k 5 20 wine "${arg[pslist]}" | tr -d '\r' || echo "(could not look: pslist failed)"
    } >"$work/launcher-stalled.log" 2>&1
    fail "the taskbar shows $(grep -c . <<<"$looked") launcher icons, not 1, 30 s after the start; see launcher-stalled.log and launcher.out"
}

# start_shown [VAR=VALUE...]: the launcher installed with its server and started, its icon shown
# and its server's tree up.
start_shown() {
    install_launcher with-server
    start_launcher "$@"
    wait_launcher_icon
    wait_server_tree
}

# --- attempts ------------------------------------------------------------------------------------
# attempt NAME START BODY [needs-taskkill|no-taskkill]: the one loop for every run, the endings and
# the scenarios alike. START starts the launcher up to its icon and its server's tree; BODY ends it
# and checks the ending. Two things alone make an attempt say nothing about the launcher, and only
# they run it again, at most three attempts in all, each saying why:
#   - a stranger listed under the server's tree (see above), for a run that needs taskkill: the
#     launcher rightly runs none. The attempt is closed from outside instead and must end its tree
#     without taskkill, or with one if the stranger had gone by then.
#   - a race whose precondition failed (BODY sets not_raced, with not_raced_why), or a stop whose
#     taskkill Wine itself could not start, as the launcher's trace shows (BODY sets wine_failed_why).
# Every attempt thrown away is checked first: exit 0, taskkill at most once (none while a stranger
# still runs), the tree gone, nothing left, no crash. A failure of the launcher fails at once.
attempts=0
wine_failed_why=
reruns=()
close_for_rerun=closed_from_outside_exits_0
attempt() {
    local name=$1 start=$2 body=$3 needs=${4:-needs-taskkill} rerun_why
    for attempts in 1 2 3; do
        rm -f "$work/taskkill.log"
        race_early=
        "$start"
        rerun_why=
        if [[ $needs == needs-taskkill ]] && strangers_listed; then
            rerun_why="a process older than the server's tree is listed under it ($(tr '\t\n' ' ;' <<<"$strangers_still")), so the launcher rightly runs no taskkill, which this run needs"
            "$close_for_rerun"
            # A stranger that ended before the close no longer keeps taskkill from running.
            if strangers_listed; then assert_no_taskkill; else assert_taskkill_at_most_once; fi
        else
            not_raced=0 wine_failed_why=
            "$body"
            if [[ -n $wine_failed_why ]]; then
                rerun_why=$wine_failed_why
                assert_taskkill_at_most_once
            elif (( not_raced )); then
                rerun_why="it did not race: $not_raced_why"
                expect_exit_0
                assert_taskkill_at_most_once
            fi
        fi
        [[ -n $rerun_why ]] || return 0
        reruns+=("$name: $rerun_why")
        note "!!! RERUN ($attempts of 3): $name: $rerun_why" >&2
        assert_ended_clean
        end_waiters
    done
    fail "$name: no attempt of 3 could run; the last because $rerun_why"
}

# --- the endings ---------------------------------------------------------------------------------
# Each way a launcher ends is a function end_KIND (dashes become underscores), run by run_ending
# in the attempt loop, between launch_for, which starts the launcher as that ending needs, and
# check_ending, which checks what it must leave behind.

# The kinds whose stop finds taskkill hung.
hung_kinds=" quit-then-session-end two-quits close-during-quit quit-races taskkill-hangs session-end-taskkill-hangs "

# Wine's trace of the launcher's processes (inherited by the server's tree and taskkill), on every
# start: every process it creates, the DLLs it loads and the exceptions it meets, timed. The count
# of taskkill comes from it, a session's end's check needs it, and a start that fails shows how far
# it got (it is kept only with a failure's artifacts). A WINEDEBUG among the launcher's settings
# replaces it.
launcher_trace=WINEDEBUG=+timestamp,+pid,+process,+loaddll,+seh

# launch_for KIND: the launcher started as the ending KIND needs it, its icon shown and its server's
# tree up.
ending_kind=
launch_for() {
    local env=()
    case $1 in
        no-server) install_launcher without-server; start_launcher "${env[@]}" ;;
        server-exited) install_launcher with-server; start_launcher QUELVIN_PROBE_EXIT_AFTER_MS=200 "${env[@]}" ;;
        taskkill-missing) install_launcher with-server; start_launcher_without_taskkill "${env[@]}" ;;
        *) install_launcher with-server
           if [[ $hung_kinds == *" $1 "* ]]; then env+=(QUELVIN_TASKKILL_HANG=1); fi
           start_launcher "${env[@]}" ;;
    esac
    wait_launcher_icon
    [[ $1 == no-server ]] || wait_server_tree
    [[ $1 != server-exited ]] || wait_until 10 "the server's own exit" server_gone
}

check_ending() {
    case $1 in
        no-server) assert_no_taskkill ;;
        # No taskkill is on the PATH: only the one planted in the working folder could have run.
        taskkill-missing) assert_planted_never_ran ;;
        session-end) assert_session_end_stop ;;
        # taskkill finds no such process; it may be run, but once at most.
        server-exited) assert_taskkill_at_most_once ;;
        *) assert_one_taskkill ;;
    esac
    assert_ended_clean
    wait_icons 0 5
}

# The launcher's Windows id in its trace, whose lines read "seconds:pid:tid:class:channel:...": its
# process is the one that started the server with --open-browser.
launcher_trace_id() {
    grep -m1 'CreateProcessInternalW app .*--open-browser"$' "$work/launcher.out" | cut -d: -f2
}

# How many sessions' ends one taskkill stopped (every one that passes).
declare -A session_end_by

# At the session's end the launcher's window gets WM_ENDSESSION and stops the tree with one
# taskkill before it returns. That the session's end itself ended none of the tree is read from
# wineboot's trace (check_session_end); that the tree has ended is checked apart.
assert_session_end_stop() {
    assert_one_taskkill
    session_end_by[taskkill]=$(( ${session_end_by[taskkill]:-0} + 1 ))
}

# session_end_ran_taskkill: a session's end whose taskkill never ran says something about the
# launcher, and fails, unless the launcher's trace shows Wine itself failing to start its one
# taskkill (wine_could_not_start_taskkill, the evidence a race needs to be run again): then the run
# is made again (wine_failed_why). A taskkill that started and was silent, or a start that failed
# for no reason the trace names, may be the launcher's own doing.
session_end_ran_taskkill() {
    taskkill_from_trace
    local why
    taskkill_ran && return 0
    (( taskkill_starts == 1 )) ||
        fail "taskkill never ran at the session's end; the launcher's trace shows $taskkill_starts attempts to start it"
    wine_could_not_start_taskkill ||
        fail "taskkill never ran at the session's end ($why), and the launcher's trace shows no failure of Wine to start it: $(cut -c1-200 <<<"$taskkill_asks")"
    wine_failed_why="Wine could not start the session's end's taskkill (the launcher's trace: $wine_start_failure), so the stop had no taskkill to run"
}

# run_ending KIND: launches, ends and checks one launcher, in the attempt loop; sets `attempts`.
launch_for_ending() { launch_for "$ending_kind"; }
end_ending() { "end_${ending_kind//-/_}"; }
run_ending() {
    ending_kind=$1
    [[ -z $app ]] || rm -f "$app/quelvin-server.exe"
    local needs=needs-taskkill
    case $1 in no-server | taskkill-missing | server-exited) needs=no-taskkill ;; esac
    attempt "$1" launch_for_ending end_ending "$needs"
    check_ending "$1"
    end_waiters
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

# The session's end, with wineboot's trace.
end_session_end() {
    env "$session_end_trace" timeout -k 5 20 wine wineboot.exe --end-session --shutdown >"$work/wineboot.out" 2>&1 ||
        fail "wineboot could not end the session within 20 s"
    note "session ended"
    check_session_end "$work/wineboot.out"
    wait_launcher_exit 15
    session_end_ran_taskkill
}

# The session ends while taskkill hangs: the launcher's stop still ends the tree, not before
# taskkill's time is up and within the stop's deadline (both timed by the watch from the stop's
# taskkill).
end_session_end_taskkill_hangs() {
    local began
    ready_to_release session-end "$session_end_line" "$session_end_trace" || return 0
    local ender=$released_pid
    watch_hung_stop
    began=$(now_us)
    release session-end
    note "the session's end began"
    wait_until 10 "end of every probe process" tree_gone
    note "every probe process has ended, $(( ($(now_us) - began) / 1000 )) ms after the session's end began"
    hung_stop_checked
    wait_session_end "$ender" "$work/session-end.out"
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
    ready_to_release session-end "$session_end_line" "$session_end_trace" || return 0
    local ender=$released_pid
    open_menu_quick
    race "signal:$work/session-end"
    (( ! not_raced )) || return 0
    wait_session_end "$ender" "$work/session-end.out"
    (( ! not_raced )) || return 0
    wait_launcher_exit 15
}

# Quit, a second Quit, then the session's end, all inside the first stop.
end_quit_races() {
    ready_to_release session-end "$session_end_line" "$session_end_trace" || return 0
    local ender=$released_pid
    open_menu_quick
    race quit "signal:$work/session-end"
    (( ! not_raced )) || return 0
    wait_session_end "$ender" "$work/session-end.out"
    (( ! not_raced )) || return 0
    expect_exit_0
}

# Quit, then a close from outside while that stop still runs. The close takes the icon away at
# once, which shows it arrived during the stop; the launcher exits once the stop is done.
end_close_during_quit() {
    launcher_windows_pid
    close_cmd "$launcher_win_id"
    ready_to_release close "${close[*]:1}" || return 0
    local closer=$released_pid
    open_menu_quick
    race "signal:$work/close"
    (( ! not_raced )) || return 0
    wait_released "$closer" "the close from outside" 20
    (( released_status == 0 )) || fail "${close[*]} failed (exit $released_status): $(tr '\r\n' '  ' <"$work/close.out")"
    expect_exit_0
}
