# Shared by the desktop scenarios (sourced, not run). Each scenario gets its own Xvfb, a fresh
# folder for the launcher whose name has blanks and non-ASCII letters, a working folder holding a
# taskkill.exe that must never run, and logs from the probe server and the stand-in taskkill.
#
# Arguments, as key=value: launcher ico probe standin planted pslist poke wine-run prefix artifacts.
# A scenario that fails leaves its screenshots and logs in artifacts=.
set -euo pipefail

declare -A arg
for kv in "$@"; do arg[${kv%%=*}]=${kv#*=}; done
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
screen=$here/screen.py

export WINEPREFIX=${arg[prefix]}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
# Wine turns the Unix command line into the Windows one in the locale's charset.
export LC_ALL=C.UTF-8

started_at=${EPOCHREALTIME//[.,]/}
now_us() { echo "${EPOCHREALTIME//[.,]/}"; }
note() { local t=$(( $(now_us) - started_at )); printf '[%3d.%01ds] %s\n' $((t / 1000000)) $((t / 100000 % 10)) "$*"; }
fail() {
    note "FAIL: $*" >&2
    exit 1
}

# wait_until SECONDS WHAT COMMAND...: runs COMMAND until it succeeds; fails the scenario after SECONDS.
wait_until() {
    local limit=$1 what=$2
    shift 2
    local deadline=$(( $(now_us) + limit * 1000000 ))
    until "$@"; do
        (( $(now_us) < deadline )) || fail "no $what within ${limit}s"
        sleep 0.2
    done
}

winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# --- the desktop ---------------------------------------------------------------------------------

work=
xvfb_pid=
launcher_pid=
finish() {
    local status=$?
    set +e
    [[ -n $work ]] || exit "$status"
    if (( status != 0 )); then
        mkdir -p "${arg[artifacts]}"
        cp -r "$work/shots" "${arg[artifacts]}/" 2>/dev/null
        cp "$work"/*.log "$work"/*.out "${arg[artifacts]}/" 2>/dev/null
        note "screenshots and logs kept in ${arg[artifacts]}"
    fi
    # Everything Wine started here belongs to this prefix; the lock on it keeps other scenarios out.
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT

# start_desktop [DPI]: the display, Wine's desktop on it at DPI (96 unless given), and its taskbar.
dpi=96
icon_size=16
start_desktop() {
    dpi=${1:-96}
    # SM_CXSMICON: the tray's slot grows with the DPI.
    icon_size=$((16 * dpi / 96))
    work=$(mktemp -d /tmp/quelvin-e2e.XXXXXX)
    mkdir -p "$work/shots"
    rm -rf "${arg[artifacts]}"

    # The X server picks a free display itself, so parallel jobs cannot collide.
    Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$work/display" 2>"$work/xvfb.out" &
    xvfb_pid=$!
    wait_until 10 "display from Xvfb" test -s "$work/display"
    export DISPLAY=:$(head -n1 "$work/display")
    note "Xvfb on $DISPLAY"

    # A scenario killed by its timeout may have left its wineserver, tied to its dead display.
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    # Every program of this prefix runs in one desktop, so `wine prog.exe` returns the program's
    # own exit status and wineboot's session end reaches the launcher. With the shell enabled its
    # taskbar stays even when no icon is in it. The DPI is the prefix's too: each scenario sets
    # the one it needs.
    local logpixels
    logpixels=$(printf '"LogPixels"=dword:%08x' "$dpi")
    if ! grep -qs '"EnableShell"=dword:00000001' "$WINEPREFIX/user.reg" ||
        ! awk -v want="$logpixels" '/^\[Control Panel\\\\Desktop\]/ { inside = 1; next } /^\[/ { inside = 0 }
                                   inside && $0 == want { found = 1 } END { exit !found }' "$WINEPREFIX/user.reg"; then
        note "setting up the Wine prefix for $dpi DPI"
        cat >"$work/desktop.reg" <<EOF
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="1024x768"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops\Default]
"EnableShell"=dword:00000001

[HKEY_CURRENT_USER\Control Panel\Desktop]
$logpixels
EOF
        "${arg[wine-run]}" reg import "$(winpath "$work/desktop.reg")" >/dev/null
        # The desktop that reg started has the old settings.
        wineserver -k || true
        wineserver -w
    fi
    # Keeps the desktop up after the launcher ends, so the taskbar can be seen without its icon.
    wine "${arg[poke]}" idle >/dev/null 2>&1 &
    wait_until 20 "taskbar" taskbar_shown
    note "desktop up"
}

taskbar_shown() {
    shoot desktop
    # The bottom-right corner is the taskbar's white, not the desktop's blue.
    [[ $(python3 "$screen" pixel "$shots_last" 1023 767) == "#FFFFFF" ]]
}

shots_last=
shoot() {
    shots_last=$work/shots/$1.png
    import -window root "$shots_last"
}

mouse_away() { xdotool mousemove 300 300; }

# --- the launcher --------------------------------------------------------------------------------

app=
cwd=
# install_launcher [with-server|without-server]
install_launcher() {
    app="$work/Quelvin Prüfung — Ωmega 1"
    cwd="$work/working folder"
    mkdir -p "$app" "$cwd"
    cp "${arg[launcher]}" "$app/quelvin-launcher.exe"
    [[ ${1:-with-server} == with-server ]] && cp "${arg[probe]}" "$app/quelvin-server.exe"
    cp "${arg[planted]}" "$cwd/taskkill.exe"
    : >"$work/probe.log"
}

# start_launcher [VAR=VALUE...]: starts the launcher from the working folder, with the stand-in
# taskkill first on the PATH and extra environment for the tools.
start_launcher() {
    (
        cd "$cwd"
        export QUELVIN_PROBE_LOG=$(winpath "$work/probe.log")
        export QUELVIN_TASKKILL_LOG=$(winpath "$work/taskkill.log")
        export WINEPATH=$(winpath "${arg[standin]}")
        for kv in "$@"; do export "$kv"; done
        exec wine "$app/quelvin-launcher.exe"
    ) >"$work/launcher.out" 2>&1 &
    launcher_pid=$!
    note "launcher started"
}

# Gone, or a zombie waiting for `wait`.
launcher_ended() {
    local state
    state=$(ps -o stat= -p "$launcher_pid" 2>/dev/null) || true
    state=${state//[[:space:]]/}
    [[ -z $state || $state == Z* ]]
}

# wait_launcher_exit SECONDS: sets launcher_status.
launcher_status=
wait_launcher_exit() {
    wait_until "$1" "exit of the launcher" launcher_ended
    launcher_status=0
    wait "$launcher_pid" || launcher_status=$?
    note "launcher exited with $launcher_status"
}

# --- the probe server's tree ---------------------------------------------------------------------

# log_values FILE KEY=VALUE FIELD: FIELD of every line that has KEY=VALUE.
log_values() {
    awk -F'\t' -v want="$2" -v field="$3" '{
        split("", f); matched = 0
        for (i = 1; i <= NF; i++) { p = index($i, "="); f[substr($i, 1, p - 1)] = substr($i, p + 1); if ($i == want) matched = 1 }
        if (matched) print f[field]
    }' "$1"
}

server_pid=
whole_tree_logged() {
    local role
    for role in server child grandchild; do grep -q "^role=$role"$'\t' "$work/probe.log" 2>/dev/null || return 1; done
}
wait_server_tree() {
    # Each probe logs once it has started its own child, so the three lines come in no fixed order.
    wait_until 20 "server tree in the probe log" whole_tree_logged
    server_pid=$(log_values "$work/probe.log" role=server pid)
    note "server tree up, server pid $server_pid"
}

# Ran exactly one taskkill, the stand-in from the PATH, as /T /F /PID <server> in any order.
assert_one_taskkill() {
    local log=$work/taskkill.log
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

pslist() { wine "${arg[pslist]}" "$@" 2>/dev/null | tr -d '\r'; }

tree_gone() {
    local running pid
    running=$(pslist | cut -f1)
    for pid in $(log_values "$work/probe.log" role=server pid) $(log_values "$work/probe.log" role=child pid) \
        $(log_values "$work/probe.log" role=grandchild pid); do
        grep -qx "$pid" <<<"$running" && return 1
    done
    ! pslist quelvin-server.exe >/dev/null
}

assert_tree_gone() {
    wait_until 10 "end of every probe process" tree_gone
    note "every probe process has ended"
}

# A crash under Wine starts winedbg, which would show a dialog; none may exist.
assert_no_crash() {
    ! pslist winedbg.exe >/dev/null || fail "a program crashed (winedbg is running)"
}

# --- the tray ------------------------------------------------------------------------------------

icon_x=
icon_y=
icon_shown() {
    shoot icon
    read -r icon_x icon_y < <(python3 "$screen" icon "$shots_last" "${arg[ico]}" "$icon_size" 2>"$work/screen.out")
}
icon_absent() {
    shoot no-icon
    local rc=0
    python3 "$screen" icon "$shots_last" "${arg[ico]}" "$icon_size" >/dev/null 2>"$work/screen.out" || rc=$?
    # 1 means no amber or cyan at all; anything else is an icon, or a failure to look.
    (( rc == 1 ))
}

wait_icon() {
    wait_until "${1:-30}" "tray icon with the amber and cyan design" icon_shown
    note "icon at $icon_x,$icon_y"
}

# The screen now equals the screenshot NAME.
screen_is() {
    shoot now
    ! python3 "$screen" changed "$work/shots/$1.png" "$shots_last" >/dev/null
}

changed_box=
screen_changed_from() {
    shoot "$2"
    read -r -a changed_box < <(python3 "$screen" changed "$work/shots/$1.png" "$shots_last")
}

# The screen is the same in two screenshots in a row: whatever was opening is fully drawn.
screen_settled() {
    local before=$shots_last
    shoot settled
    ! python3 "$screen" changed "$before" "$shots_last" >/dev/null
}

# check_text SHOT X0 Y0 X1 Y1 EXPECTED: reads the text if tesseract is installed.
check_text() {
    local rc=0 read
    read=$(python3 "$screen" text "$work/shots/$1.png" "$2" "$3" "$4" "$5" "$6" 2>&1) || rc=$?
    case $rc in
        0) note "reads \"$read\"" ;;
        3) note "tesseract is not installed: text not read" ;;
        *) fail "$read" ;;
    esac
}

check_tooltip() {
    mouse_away
    wait_until 10 "steady screen before hovering" screen_settled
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
    xdotool mousemove $((icon_x - 2)) "$icon_y" sleep 0.1 mousemove "$icon_x" "$icon_y"
    sleep 0.7
    screen_changed_from before-tooltip tooltip && screen_settled
}

menu_box=()
# open_menu BUTTON NAME: clicks the icon and waits for its menu, then checks it holds one item
# reading "Quit Quelvin". Leaves the screenshot as NAME and the menu's box in menu_box.
open_menu() {
    mouse_away
    wait_until 10 "steady screen before the click" screen_settled
    shoot before-menu
    xdotool mousemove "$icon_x" "$icon_y" click "$1"
    # Off the menu, so no item is highlighted in the screenshot.
    mouse_away
    wait_until 5 "menu after clicking the icon with button $1" menu_drawn "$2"
    menu_box=("${changed_box[@]}")
    local w=$((menu_box[2] - menu_box[0] + 1)) h=$((menu_box[3] - menu_box[1] + 1))
    note "menu at ${menu_box[*]} (${w}x$h)"
    # One item is about 23 pixels high at 96 DPI; a second would make it about 40.
    (( h >= 15 * dpi / 96 && h <= 32 * dpi / 96 && w >= 50 && w <= 300 * dpi / 96 )) \
        || fail "the menu is ${w}x$h pixels, not one item"
    (( menu_box[2] >= icon_x - 300 && menu_box[1] >= icon_y - 100 )) || fail "the menu is far from the icon"
    check_text "$2" $((menu_box[0] + 2)) $((menu_box[1] + 2)) $((menu_box[2] - 2)) $((menu_box[3] - 2)) "Quit Quelvin"
}
menu_drawn() { screen_changed_from before-menu "$1" && screen_settled; }

close_menu_elsewhere() {
    xdotool mousemove 300 300 click 1
    wait_until 5 "menu to close after a click elsewhere" screen_is before-menu
    note "menu closed"
}

choose_quit() {
    xdotool mousemove $(((menu_box[0] + menu_box[2]) / 2)) $(((menu_box[1] + menu_box[3]) / 2)) click 1
    note "chose Quit Quelvin"
}
