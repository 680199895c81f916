# shellcheck shell=bash
# The Wine desktop for the demo, the desktop tests, the soak and the benchmark (sourced, not run):
# the Wine environment, an X display, the prefix's desktop settings, an idle keeper, the taskbar
# and the tray read from screenshots, and the tear-down of all of it on every way out.
#
# The caller sets, before desktop_up:
#   WINEPREFIX (through wine_environment), desktop_keeper (tray-poke.exe, run as "idle"), and for
#   the tray functions desktop_ico (the launcher's ICO files, in the order the tray picks from them).
# desktop_up (through display_up) installs the trap: on exit, Ctrl+C or TERM it ends the keeper, this prefix's
# wineserver and the Xvfb it started, then runs the hooks added with on_exit (last added first).
# A script may redefine fail() after sourcing; everything here fails through it.

desktop_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# Debian's own interpreter, which scripts/install-deps.sh installs, when it is there: the harness
# starts Python for every look, and a version manager's shim first on the PATH (pyenv's is a bash
# script) was seen to add 2 s to each start on a loaded machine.
python=python3
[[ ! -x /usr/bin/python3 ]] || python=/usr/bin/python3
procs=("$python" "$desktop_dir/procs.py")
# shellcheck disable=SC2034 # for the harness's races
race_cmd=("$python" "$desktop_dir/race.py")
# Set by the caller (see above).
desktop_keeper=
desktop_ico=

started_at=${EPOCHREALTIME//[.,]/}
now_us() { echo "${EPOCHREALTIME//[.,]/}"; }
note() { local t=$(( $(now_us) - started_at )); printf '[%3d.%01ds] %s\n' $((t / 1000000)) $((t / 100000 % 10)) "$*"; }
fail() {
    note "FAIL: $*" >&2
    exit 1
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; fails after SECONDS, with
# what COMMAND last left in `why`.
why=
wait_until() {
    local limit=$1 what=$2
    shift 2
    local deadline=$(( $(now_us) + limit * 1000000 ))
    why=
    until "$@"; do
        (( $(now_us) < deadline )) || fail "no $what within ${limit}s${why:+: $why}"
        sleep 0.2
    done
}

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# --- the look server -----------------------------------------------------------------------------
# Every look of a run is answered by one Python (screen.py serve), started at the first look, once the
# display is chosen: a Python started for each look of the polls cost about 0.1 s of CPU each time,
# half of what a desktop test used. asks COMMAND ARG...: screen.py COMMAND ARG... (procs.py's
# commands as "procs COMMAND ..."), its output in asked_out, its complaint in asked_err, its exit
# status returned; 125 if the server is gone or answered out of turn, which no command returns.
asked_out=''
asked_err=''
looks_pid=''
asks() {
    if [[ -z $looks_pid ]]; then
        coproc LOOKS { exec "$python" "$desktop_dir/screen.py" serve; }
        # shellcheck disable=SC2153 # set by coproc
        looks_pid=$LOOKS_PID
    fi
    asked_out='' asked_err=''
    # Bash drops LOOKS once the server has ended: nothing is written into a pipe no one reads.
    local to=${LOOKS[1]-} from=${LOOKS[0]-} arg line status
    [[ -n $to && -n $from ]] || return 125
    { for arg in "$@"; do printf 'a%s\0' "$arg"; done; printf '\0'; } >&"$to" || return 125
    IFS= read -r status <&"$from" && [[ $status =~ ^[0-9]+$ ]] || return 125
    while IFS= read -r line <&"$from"; do
        case $line in
            .) return "$status" ;;
            o*) asked_out+=${asked_out:+$'\n'}${line:1} ;;
            e*) asked_err+=${asked_err:+$'\n'}${line:1} ;;
            *) return 125 ;;
        esac
    done
    return 125
}
looks_down() {
    [[ -n $looks_pid ]] || return 0
    kill "$looks_pid" 2>/dev/null
    wait "$looks_pid" 2>/dev/null
    looks_pid=''
}

# shellcheck source=wine-env.sh
source "$desktop_dir/wine-env.sh"

# --- tear-down -----------------------------------------------------------------------------------

exit_hooks=()
on_exit() { exit_hooks+=("$@"); }
# The status the script is ending with, for the hooks.
exit_status=0
xvfb_pid=
display_own=
keeper_pid=
desktop_started=0
desktop_work=

desktop_exit() {
    exit_status=$?
    trap - EXIT INT TERM
    set +e
    (( exit_status == 0 || ! desktop_started )) || processes_at_failure
    desktop_down || (( exit_status != 0 )) || exit_status=1
    local i
    for ((i = ${#exit_hooks[@]} - 1; i >= 0; i--)); do "${exit_hooks[i]}"; done
    exit "$exit_status"
}

# On a failure, where each of the prefix's processes stood, into the log CI shows and the artifacts:
# a start or a stop that stalled inside Wine shows here, and nowhere else once the prefix is ended.
processes_at_failure() {
    local dump line
    dump=$(timeout 10 "${procs[@]}" threads 2>&1)
    [[ -z $desktop_work ]] || printf '%s\n' "$dump" >"$desktop_work/processes-at-failure.log"
    note "the prefix's processes at the failure (pid, program, threads by state and kernel wait):" >&2
    while IFS= read -r line; do printf '    %s\n' "$line"; done <<<"$dump" >&2
}

# Ends everything of this prefix and the display it started; says what it could not end.
desktop_down() {
    looks_down
    (( desktop_started )) || return 0
    desktop_started=0
    [[ -z $keeper_pid ]] || kill "$keeper_pid" 2>/dev/null
    # Everything Wine runs in this prefix, launcher and server tree included, goes with its server.
    wineserver -k >/dev/null 2>&1
    timeout 30 wineserver -w >/dev/null 2>&1 || note "the wineserver of $WINEPREFIX had not ended 30 s after it was told to" >&2
    [[ -z $keeper_pid ]] || wait "$keeper_pid" 2>/dev/null
    keeper_pid=
    if [[ -n $xvfb_pid ]]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null
        xvfb_pid=
    fi
    local left rc=0
    left=$("${procs[@]}" list 2>&1) || rc=$?
    if (( rc == 0 )); then
        note "still running in $WINEPREFIX after its wineserver was ended: $(tr '\t\n' ' ;' <<<"$left")" >&2
        return 1
    elif (( rc != 1 )); then
        note "could not look for what still runs in $WINEPREFIX (procs.py exited with $rc): $left" >&2
        return 1
    fi
    note "desktop ended: nothing of $WINEPREFIX is running${display_own:+, and the display is closed}"
}

# --- the desktop ---------------------------------------------------------------------------------

dpi=96
icon_size=16
desktop_window=root
desktop_x=0
desktop_y=0
shots_dir=

# desktop_up WORK [DPI] [own|shared]: a display (its own Xvfb unless `shared`, which uses $DISPLAY),
# Wine's desktop on it at DPI (96 unless given) with a taskbar, kept up by an idle program.
# Screenshots go to WORK/shots.
desktop_up() {
    local work=$1
    dpi=${2:-96}
    local display=${3:-own}
    # SM_CXSMICON: the tray's slot grows with the DPI.
    icon_size=$((16 * dpi / 96))
    shots_dir=$work/shots
    mkdir -p "$shots_dir"
    display_up "$work" "$display"
    desktop_prefix "$work"
    desktop_keep_up
    note "desktop up"
}

# display_up WORK [own|shared]: installs the tear-down and, unless `shared` (which uses $DISPLAY),
# starts an Xvfb of its own; the prefix's programs are then ended with it. Enough on its own for
# programs that need windows and menus but no taskbar.
display_up() {
    local work=$1 display=${2:-own}
    desktop_work=$work
    trap desktop_exit EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    desktop_started=1

    display_own=
    if [[ $display == own ]]; then
        display_own=1
        # The X server picks a free display itself, so parallel jobs cannot collide.
        rm -f "$work/display"
        Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$work/display" 2>"$work/xvfb.out" &
        xvfb_pid=$!
        wait_until 10 "display from Xvfb" test -s "$work/display"
        DISPLAY=:$(head -n1 "$work/display")
        export DISPLAY
        note "Xvfb on $DISPLAY"
    fi
    # A run killed by its time limit may have left this prefix's wineserver, tied to a dead display.
    wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w >/dev/null 2>&1 || fail "a wineserver left running in $WINEPREFIX did not end within 30 s"
}

# Every program of the prefix runs in one desktop, so `wine prog.exe` returns the program's own
# exit status and wineboot's session end reaches the launcher. With the shell enabled its taskbar
# stays even when no icon is in it. The DPI is the prefix's too: each run sets the one it needs.
desktop_prefix() {
    local work=$1
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        note "creating the Wine prefix $WINEPREFIX${QUELVIN_PREFIX_TEMPLATE:+ from a clean one}"
        wine_prefix_make 2>"$work/prefix.err" || fail "could not create the Wine prefix: $(<"$work/prefix.err")"
    fi
    local logpixels
    logpixels=$(printf '"LogPixels"=dword:%08x' "$dpi")
    if grep -qs '"EnableShell"=dword:00000001' "$WINEPREFIX/user.reg" &&
        awk -v want="$logpixels" '/^\[Control Panel\\\\Desktop\]/ { inside = 1; next } /^\[/ { inside = 0 }
                                  inside && $0 == want { found = 1 } END { exit !found }' "$WINEPREFIX/user.reg"; then
        return 0
    fi
    # Written straight into the registry's file, which Wine reads when its server starts: the
    # display_up before this ended the prefix's server. Importing them through Wine instead started
    # it, and its desktop, only to end them again.
    note "setting up the Wine prefix's desktop for $dpi DPI"
    "$python" "$desktop_dir/desktop_settings.py" "$WINEPREFIX/user.reg" "$dpi" ||
        fail "could not write the desktop's settings into $WINEPREFIX/user.reg"
}

# An idle program keeps the desktop up between programs, so the taskbar can be seen without the
# launcher's icon; should a session end or a crash take it, it is started again and the taskbar
# awaited.
desktop_keep_up() {
    [[ -n $keeper_pid ]] && ! has_ended "$keeper_pid" && return
    [[ -z $keeper_pid ]] || note "the idle program had ended: starting it again"
    wine "$desktop_keeper" idle >/dev/null 2>&1 &
    keeper_pid=$!
    track "$keeper_pid"
    [[ -n $display_own || $desktop_window != root ]] || wait_until 20 "Wine desktop window" desktop_find_window
    wait_until 20 "taskbar" taskbar_shown
}

# On a display of its own the Wine desktop fills the screen; on a shared one it is a window, and
# every position here is relative to it.
desktop_find_window() {
    local wid=
    wid=$(xdotool search --name 'Wine desktop' | head -n1) || true
    [[ -n $wid ]] || return 1
    local X Y
    eval "$(xdotool getwindowgeometry --shell "$wid" | grep -E '^[XY]=[0-9]+$')"
    desktop_window=$wid desktop_x=$X desktop_y=$Y
    export QUELVIN_DESKTOP_WINDOW=$wid
    note "Wine desktop is window $wid at $X,$Y"
}

taskbar_shown() {
    shoot desktop
    look pixel "$shots_last" 1023 767
    # The bottom-right corner is the taskbar's white, not the desktop's blue.
    [[ $looked == "#FFFFFF" ]]
}

# --- looking and pointing ------------------------------------------------------------------------

# look COMMAND ARGS...: screen.py COMMAND; its output in `looked`, its complaint in `why`, its exit
# status returned. A usage error or a failure to look ends the run at once rather than reading as
# "not there yet".
looked=
look() {
    local rc=0
    asks "$@" || rc=$?
    looked=$asked_out
    why=$(tail -n 3 <<<"$asked_err")
    case $rc in
        0 | 1 | 3 | 4) return "$rc" ;;
        125) fail "screen.py $1 could not look: the look server has gone" ;;
        *) fail "screen.py $1 could not look (exit $rc): $asked_err" ;;
    esac
}

# shoot NAME: the desktop as it is now, to $shots_dir/NAME.ppm (shots_last), read straight from X by
# screen.py: raw pixels, with no image encoded or decoded on the way, as the polls take one every
# few tenths of a second. A failure's artifacts get them as PNG files (shots_as_png).
shots_last=
shoot() {
    shots_last=$shots_dir/$1.ppm
    asks shoot "$shots_last" || fail "could not take a screenshot of the desktop (exit $?): $(tail -n 3 <<<"$asked_err")"
}
# shots_as_png FOLDER: each screenshot in FOLDER as a PNG file in its place.
shots_as_png() {
    local shot
    for shot in "$1"/*.ppm; do
        [[ -e $shot ]] || continue
        convert "$shot" "${shot%.ppm}.png" && rm -f "$shot"
    done
}

# pointer X Y [BUTTON]: moves the pointer to X,Y of the desktop and clicks BUTTON if given.
pointer() {
    xdotool mousemove $((desktop_x + $1)) $((desktop_y + $2)) ${3:+click "$3"}
}
mouse_away() { pointer 300 300; }

# The screen now equals the screenshot NAME.
screen_is() {
    shoot now
    ! look changed "$shots_dir/$1.ppm" "$shots_last"
}

changed_box=()
screen_changed_from() {
    shoot "$2"
    look changed "$shots_dir/$1.ppm" "$shots_last" || return 1
    read -r -a changed_box <<<"$looked"
}

# The screen is the same in the last screenshot and a new one: whatever was opening is fully
# drawn. The new one never overwrites the last, so each try compares two different moments.
screen_settled() {
    local before=$shots_last
    shoot "settled-$(( ++settle_shots % 2 ))"
    ! look changed "$before" "$shots_last"
}
settle_shots=0
# wait_settled SECONDS WHAT: takes a screenshot of its own, then waits until the screen stays as a
# later one shows it; an older screenshot says nothing about the screen now.
wait_settled() {
    shoot "settled-$(( ++settle_shots % 2 ))"
    wait_until "$1" "$2" screen_settled
}

# check_text SHOT X0 Y0 X1 Y1 EXPECTED: reads the text. Without tesseract the check is recorded as
# skipped, and the run ends as skipped (finish_run), never as passed.
skipped=()
check_text() {
    local rc=0
    look text "$shots_dir/$1.ppm" "$2" "$3" "$4" "$5" "$6" || rc=$?
    case $rc in
        0) note "reads \"$looked\"" ;;
        3) skipped+=("reading \"$6\" (tesseract is not installed)")
           note "SKIPPED: tesseract is not installed, \"$6\" was not read" >&2 ;;
        *) fail "$why" ;;
    esac
}

# finish_run NAME: PASS, or, if a check could not run, SKIP and exit 77 (CTest's SKIP_RETURN_CODE).
finish_run() {
    if (( ${#skipped[@]} )); then
        note "SKIP $1: these checks could not run: ${skipped[*]}" >&2
        exit 77
    fi
    note "PASS $1"
}

# --- the tray ------------------------------------------------------------------------------------

icon_x=
icon_y=
icon_shown() {
    shoot icon
    look icon "$shots_last" "$icon_size" "${desktop_ico[@]}" || return 1
    read -r icon_x icon_y <<<"$looked"
}
icon_absent() {
    shoot no-icon
    local rc=0
    look icon "$shots_last" "$icon_size" "${desktop_ico[@]}" || rc=$?
    # 1 means no icon of the design at all; 0 and 4 are an icon.
    (( rc == 1 ))
}

# wait_icon [SECONDS]: the launcher's one icon, showing the image for the slot; sets icon_x/icon_y.
wait_icon() {
    wait_until "${1:-30}" "tray icon with the amber and cyan design" icon_shown
    note "icon at $icon_x,$icon_y"
}

# wait_icons N SECONDS: exactly N icons of the launcher's design in the taskbar, from quick looks
# straight at X; sets icon_x/icon_y to the first one's centre.
wait_icons() {
    look wait-icons "$1" "$2" || fail "the taskbar shows $(grep -c . <<<"$looked") launcher icons, not $1"
    read -r icon_x icon_y <<<"$looked"
}

check_tooltip() {
    mouse_away
    wait_settled 10 "steady screen before hovering"
    shoot before-tooltip
    wait_until 8 "tooltip over the icon" hover_shows_tooltip
    local x0=${changed_box[0]} y0=${changed_box[1]} x1=${changed_box[2]} y1=${changed_box[3]}
    (( y1 < icon_y && x1 >= icon_x - 100 )) || fail "something other than a tooltip appeared at ${changed_box[*]}"
    note "tooltip at ${changed_box[*]}"
    check_text tooltip $((x0 + 2)) $((y0 + 2)) $((x1 - 2)) $((y1 - 2)) "Quelvin"
    mouse_away
    wait_until 15 "tooltip to go" screen_is before-tooltip
}
hover_shows_tooltip() {
    # The shell's tooltip follows mouse motion over the icon: keep moving within it.
    pointer $((icon_x - 2)) "$icon_y"
    sleep 0.1
    pointer "$icon_x" "$icon_y"
    sleep 0.7
    screen_changed_from before-tooltip tooltip && screen_settled
}

menu_box=()
menu_shot=
# open_menu BUTTON NAME: clicks the icon and waits for its menu, then checks it holds one item
# reading "Quit Quelvin". Leaves the screenshot as NAME, which open_menu_again compares with, and
# the menu's box in menu_box.
open_menu() {
    mouse_away
    wait_settled 10 "steady screen before the click"
    shoot before-menu
    pointer "$icon_x" "$icon_y" "$1"
    # Off the menu, so no item is highlighted in the screenshot.
    mouse_away
    wait_until 5 "menu after clicking the icon with button $1" menu_drawn "$2"
    menu_box=("${changed_box[@]}")
    menu_shot=$shots_dir/$2.ppm
    local w=$((menu_box[2] - menu_box[0] + 1)) h=$((menu_box[3] - menu_box[1] + 1))
    note "menu at ${menu_box[*]} (${w}x$h)"
    # One item is about 23 pixels high at 96 DPI; a second would make it about 40.
    (( h >= 15 * dpi / 96 && h <= 32 * dpi / 96 && w >= 50 && w <= 300 * dpi / 96 )) \
        || fail "the menu is ${w}x$h pixels, not one item"
    (( menu_box[2] >= icon_x - 300 && menu_box[1] >= icon_y - 100 )) || fail "the menu is far from the icon"
    check_text "$2" $((menu_box[0] + 2)) $((menu_box[1] + 2)) $((menu_box[2] - 2)) $((menu_box[3] - 2)) "Quit Quelvin"
}
menu_drawn() { screen_changed_from before-menu "$1" && screen_settled; }

# open_menu_again [BUTTON]: after open_menu, clicks the icon again and waits, looking straight at
# X, until the same menu is drawn at the same place: quick enough to land inside a running stop.
open_menu_again() {
    xdotool mousemove $((desktop_x + icon_x)) $((desktop_y + icon_y)) click "${1:-1}" \
        mousemove $((desktop_x + 300)) $((desktop_y + 300))
    look wait-same "$menu_shot" "${menu_box[@]}" 5 || fail "no menu after clicking the icon"
}

close_menu_elsewhere() {
    pointer 300 300 1
    wait_until 5 "menu to close after a click elsewhere" screen_is before-menu
    note "menu closed"
}

choose_quit() {
    pointer $(((menu_box[0] + menu_box[2]) / 2)) $(((menu_box[1] + menu_box[3]) / 2)) 1
    mouse_away
    note "chose Quit Quelvin"
}


# --- the launcher and the probe server's tree ----------------------------------------------------

# has_ended PID [START]: whether the process has ended: gone, a zombie, or its id now names a later
# process than the one that started at START (field 22 of /proc/PID/stat, read when it was first
# seen; for a process this shell started, what track recorded). Read from /proc, which starts
# nothing; if /proc itself cannot be read the run fails, as that says nothing.
has_ended() {
    local stat fields start=${2:-${process_starts[$1]:-}}
    if ! read -r stat 2>/dev/null <"/proc/$1/stat"; then
        [[ -r /proc/self/stat ]] || fail "could not look at /proc for process $1"
        return 0
    fi
    read -r -a fields <<<"${stat##*) }"
    [[ ${fields[0]} == [ZX] ]] && return 0
    [[ -n $start && ${fields[19]} != "$start" ]] && return 0
    return 1
}
# start_of PID: its start (field 22 of /proc/PID/stat), for has_ended; returns 1 if it has gone.
start_of() {
    local stat fields
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    read -r -a fields <<<"${stat##*) }"
    echo "${fields[19]}"
}
# The start of each background process this shell started: bash reaps its children as they exit,
# so their ids are free again from then on, and only the start tells a later process apart.
declare -A process_starts=()
# track PID: records the start of PID, just started in the background (a start is set at the fork).
track() {
    process_starts[$1]=$(start_of "$1") || fail "process $1 had ended before it could be told apart"
}

launcher_pid=
# wait_launcher_exit SECONDS: sets launcher_status.
launcher_status=
wait_launcher_exit() {
    wait_until "$1" "exit of the launcher" has_ended "$launcher_pid"
    launcher_status=0
    wait "$launcher_pid" || launcher_status=$?
    note "launcher exited with $launcher_status"
}

# expect_exit_0 [SECONDS]: the launcher exits with 0 within SECONDS (15 unless given).
expect_exit_0() {
    wait_launcher_exit "${1:-15}"
    (( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
}

# log_values FILE KEY=VALUE FIELD: FIELD of every line that has KEY=VALUE.
log_values() {
    awk -F'\t' -v want="$2" -v field="$3" '{
        split("", f); matched = 0
        for (i = 1; i <= NF; i++) { p = index($i, "="); f[substr($i, 1, p - 1)] = substr($i, p + 1); if ($i == want) matched = 1 }
        if (matched) print f[field]
    }' "$1"
}

# The probe server's log (QUELVIN_PROBE_LOG, as a Unix path).
probe_log=
server_pid=
whole_tree_logged() {
    local role
    for role in server child grandchild; do grep -q "^role=$role"$'\t' "$probe_log" 2>/dev/null || return 1; done
}
# Run once the whole tree is up, while nothing of it has been ended yet.
server_tree_hooks=()
wait_server_tree() {
    # Each probe logs once it has started its own child, so the three lines come in no fixed order.
    # A tree comes up within a few seconds; once in many runs, one of Wine's process starts stalled
    # for over 20 s (cause unknown). The long limit lets a stall that ends pass, and says so.
    local started
    started=$(now_us)
    wait_until 60 "server tree in the probe log" whole_tree_logged
    local took_ms=$(( ($(now_us) - started) / 1000 ))
    (( took_ms <= 20000 )) || note "!!! SLOW: the server's tree took $took_ms ms to come up"
    server_pid=$(log_values "$probe_log" role=server pid)
    note "server tree up, server pid $server_pid"
    local hook
    for hook in "${server_tree_hooks[@]}"; do "$hook"; done
}

# running NAME...: the Linux processes of this prefix running one of the named programs (every one
# without NAME), as "pid<TAB>name" lines in running_out; returns 1 if there are none. A look that
# failed fails the run rather than reading as none.
running_out=
running() {
    local rc=0
    asks procs list "$@" || rc=$?
    running_out=$asked_out${asked_err:+$'\n'$asked_err}
    case $rc in
        0 | 1) return "$rc" ;;
        *) fail "could not look for the prefix's processes (procs.py list $* exited with $rc): $running_out" ;;
    esac
}
is_running() { running "$@"; }
