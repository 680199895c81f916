#!/usr/bin/env bash
# Desktop scenarios for the launcher: scenarios.sh NAME key=value...  (see harness.sh)
# Each scenario is a function scenario_NAME (dashes in NAME become underscores). A scenario that is
# one of the harness's endings is run_ending KIND with the tree's end checked after it.
scenario=$1
shift
# shellcheck source=harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/harness.sh"

# The launcher exits 0 after one taskkill ended the server's tree, and takes its icon with it.
expect_whole_stop() {
    expect_exit_0
    assert_one_taskkill
    assert_ended_clean
    wait_until 5 "taskbar without the icon" icon_absent
}

# Chooses Quit in the open menu and expects the whole stop.
quit_and_expect_whole_stop() {
    choose_quit
    expect_whole_stop
}

# ending_scenario KIND: one of the harness's endings on a desktop of its own (run_ending checks
# what it leaves).
ending_scenario() {
    start_desktop
    run_ending "$1"
}

# The icon, its tooltip and menu by either button, closing the menu elsewhere, and Quit ending
# the server's tree with one taskkill before the launcher exits cleanly.
scenario_quit() {
    start_desktop
    attempt quit start_shown_checked quit_by_either_button
}
# The launcher's icon, checked pixel for pixel against the image for the slot.
start_shown_checked() {
    start_shown
    wait_icon
}
quit_by_either_button() {
    check_tooltip
    open_menu 1 menu-left
    local left=("${menu_box[@]}")
    mkdir -p "${arg[artifacts]}"
    convert "$work/shots/menu-left.ppm" "${arg[artifacts]}/tray-menu.png"
    close_menu_elsewhere
    open_menu 3 menu-right
    [[ ${menu_box[*]} == "${left[*]}" ]] || fail "right click opened a menu at ${menu_box[*]}, left at ${left[*]}"
    ! look changed "$work/shots/menu-left.ppm" "$work/shots/menu-right.ppm" \
        || fail "the right-click menu looks different from the left-click one"
    quit_and_expect_whole_stop
}

# Ending the session ends the server's tree with one taskkill.
scenario_session_end() { ending_scenario session-end; }

# Without a server beside it the launcher still shows its icon, and Quit just exits, at once:
# there is nothing to stop.
scenario_no_server() {
    start_desktop
    install_launcher without-server
    start_launcher
    wait_launcher_icon
    wait_icon
    open_menu 1 menu
    choose_quit
    expect_exit_0 3
    assert_no_taskkill
    assert_ended_clean
}

# A second Quit while the first stop still runs, then the session ending on top: one taskkill, no
# crash, and nothing left running. The stand-in taskkill hangs to hold the first stop open, and
# each action is shown to have landed while it still ran (see race in harness.sh).
scenario_quit_races() { ending_scenario quit-races; }

# icon_at_dpi DPI: the icon shows the image made for the slot at DPI, drawn 1:1 (wait_icon checks
# that every pixel of its cross's cyan is on the screen), and the menu still opens and quits.
icon_at_dpi() {
    start_desktop "$1"
    install_launcher without-server
    start_launcher
    wait_launcher_icon
    wait_icon
    look cyan "$shots_last" || fail "the icon went"
    note "the ${icon_size}-pixel icon shows $looked pixels of the cross's cyan"
    open_menu 1 menu
    choose_quit
    expect_exit_0 5
    assert_ended_clean
}

# 150 % scaling: a 24-pixel slot, which the icon file has no image for.
scenario_high_dpi() { icon_at_dpi 144; }
# 125 %, the most common laptop scaling: a 20-pixel slot.
scenario_dpi_120() { icon_at_dpi 120; }

# A restarted shell announces itself with "TaskbarCreated": the lost icon comes back with its menu,
# and a repeated announcement does not add a second icon.
scenario_taskbar_created() {
    start_desktop
    attempt taskbar-created start_shown_checked icon_back_after_taskbar_created
}
icon_back_after_taskbar_created() {
    poke remove || fail "could not remove the icon as a restarting shell would"
    wait_until 5 "taskbar without the icon" icon_absent
    note "icon removed"
    poke taskbar-created || fail "could not broadcast TaskbarCreated"
    wait_icon 5
    wait_settled 5 "steady screen"
    shoot before-repeat
    local before_x=$icon_x before_y=$icon_y
    poke taskbar-created || fail "could not broadcast TaskbarCreated"
    # A second icon would be drawn as soon as the shell took it: the screen must settle. The icon
    # still there, the launcher's add fails and its modify redraws the icon. A second icon takes a
    # slot of its own and moves the first one; a redraw changes at most the icon's own box: Wine 10
    # draws each icon on a window of its own that has no background, so a redraw blends the icon's
    # soft edge over itself (Wine 8 draws all icons on the tray's window, background first).
    wait_settled 5 "steady screen"
    if screen_changed_from before-repeat after-repeat; then
        local half=$((icon_size / 2))
        local x0=$((before_x - half)) y0=$((before_y - half))
        local x1=$((x0 + icon_size - 1)) y1=$((y0 + icon_size - 1))
        (( changed_box[0] >= x0 && changed_box[1] >= y0 && changed_box[2] <= x1 && changed_box[3] <= y1 )) ||
            fail "a repeated TaskbarCreated changed the taskbar at ${changed_box[*]}, outside the icon's box $x0 $y0 $x1 $y1"
        icon_shown || fail "after a repeated TaskbarCreated the taskbar shows not the one icon: $why"
        [[ $icon_x == "$before_x" && $icon_y == "$before_y" ]] ||
            fail "a repeated TaskbarCreated moved the icon from $before_x,$before_y to $icon_x,$icon_y"
        note "a repeated TaskbarCreated redrew the icon within its box (changed ${changed_box[*]}), and added none"
    fi
    open_menu 1 menu
    quit_and_expect_whole_stop
}

# Quit with the system's own taskkill, found on the Windows PATH as on a user's machine rather than
# the stand-in, on every Wine: the launcher runs it once, as "taskkill /T /F /PID <server>", exits
# 0 within the stop's deadline, and the tree is gone. Wine 10's taskkill ends the tree itself; Wine
# 8's rejects /T and ends nothing, and the launcher ends the tree on its own (soak.fault.taskkill-fails
# tells which on the very tree).
scenario_system_taskkill() {
    start_desktop
    attempt system-taskkill start_with_system_taskkill quit_with_system_taskkill
}
start_with_system_taskkill() { start_shown WINEPATH=; }
quit_with_system_taskkill() {
    open_menu 1 menu
    local chosen
    chosen=$(now_us)
    choose_quit
    wait_stop_within_deadline "$chosen"
    assert_one_taskkill
    assert_ended_clean
    wait_until 5 "taskbar without the icon" icon_absent
}

# The server starts before the launcher maps any window library. Wine's loader trace of the
# launcher's own process shows, in order, each DLL it loads and each process it creates: before the
# server's creation only the C runtime and KERNEL32 (with the executable, ntdll and kernelbase) may
# appear, and user32 must come after it. Then the tray works as usual.
scenario_start_order() {
    start_desktop
    attempt start-order start_traced loaded_in_order
}
start_traced() { start_shown WINEDEBUG=+pid,+loaddll,+process; }
loaded_in_order() {
    local trace=$work/launcher.out order
    # Lines read "<pid>:<tid>:trace:<channel>:..."; the launcher's pid is the one that loads it.
    order=$(awk -F: '
        /trace:loaddll:.*Loaded L".*\\quelvin-launcher\.exe"/ && !pid { pid = $1 }
        pid && $1 == pid && /trace:loaddll:.*Loaded L"/ {
            dll = $0; sub(/.*Loaded L"/, "", dll); sub(/".*/, "", dll); sub(/.*\\/, "", dll); print tolower(dll)
        }
        pid && $1 == pid && /trace:process:CreateProcessInternalW app .*quelvin-server\.exe/ { print "<server>" }
    ' "$trace")
    [[ $order == *"<server>"* ]] || fail "the trace shows no start of the server: $(head -c 2000 "$trace")"
    local before=${order%%"<server>"*} after=${order#*"<server>"} dll
    for dll in $before; do
        case $dll in
            quelvin-launcher.exe | ntdll.dll | kernelbase.dll | kernel32.dll | msvcrt.dll) ;;
            *) fail "$dll was loaded before the server was started (loaded first: ${before//$'\n'/ })" ;;
        esac
    done
    grep -qx user32.dll <<<"$after" || fail "user32.dll is not loaded after the server's start: ${after//$'\n'/ }"
    note "before the server's start: ${before//$'\n'/ }; user32 after it"
    open_menu 1 menu
    quit_and_expect_whole_stop
}

# Without its window libraries (user32 disabled for the launcher alone, in Wine's settings for its
# file name) the launcher still starts the server, then stays, invisible and without a crash, as a
# launcher whose tray could not be created does, until it is ended from outside. Wine's module
# warnings show when the launcher has been refused user32: from then on it cannot show an icon.
scenario_no_window_libraries() {
    start_desktop
    launcher_file=quelvin-launcher-without-windows.exe
    install_launcher with-server
    local key="HKCU\\Software\\Wine\\AppDefaults\\$launcher_file\\DllOverrides"
    timeout -k 5 60 wine reg add "$key" /v user32 /d disabled /f >/dev/null 2>&1 || fail "could not disable user32 for the launcher"
    start_launcher WINEDEBUG=+pid,warn+module
    wait_server_tree
    launcher_windows_pid
    launcher_hex=$(printf '%04x' "$launcher_win_id")
    wait_until 30 "refusal of user32 to the launcher in Wine's trace" user32_refused
    note "Wine refused the launcher user32: $(grep -m1 "^$launcher_hex:.*$refused" "$work/launcher.out" | cut -c1-120)"
    ! has_ended "$launcher_pid" || fail "the launcher ended without its window libraries: $(tail -n 5 "$work/launcher.out")"
    icon_absent || fail "an icon appeared"
    assert_no_crash
    note "server tree up; the launcher runs on without a window"
    timeout -k 5 60 wine reg delete "${key%\\DllOverrides}" /f >/dev/null 2>&1 || true
}
refused='warn:module:load_dll Failed to load module L"user32.dll"'
launcher_hex=
# The trace's lines read "<hex pid>:<hex tid>:class:channel:...", the children's too.
user32_refused() { grep -q "^$launcher_hex:.*$refused" "$work/launcher.out"; }

# Closed from outside, as taskkill without /F (and Restart Manager) close a program: WM_CLOSE to
# its window. The window's end stops the server's tree, as Quit would.
scenario_closed_from_outside() { ending_scenario closed-from-outside; }

# A WM_QUIT posted to the launcher's main thread ends its message loop without the window's end;
# the launcher then takes the window down itself, which stops the server's tree.
scenario_stray_quit() { ending_scenario stray-quit; }

# An installer closes the launcher through Restart Manager while the session goes on: the two
# session messages, both with ENDSESSION_CLOSEAPP. The launcher ends the server's tree once, then
# exits 0 by itself with its icon gone, so the installer need not wait or report files in use.
scenario_installer_close() {
    start_desktop
    attempt installer-close start_shown closed_as_by_an_installer
}
closed_as_by_an_installer() {
    poke close-app || fail "the launcher did not agree to close, or could not be asked"
    note "closed as Restart Manager closes a program"
    expect_whole_stop
}

# The clock set back between the server's start and its child's (a time sync after resume, a
# dual-boot clock kept in local time): the child and the grandchild then read older than the
# server. They are in the server's job, so Quit still ends the whole tree with one taskkill and the
# launcher exits 0. Wine's server stamps each process's creation time from its own clock, so
# libfaketime preloaded into it alone steps what the launcher reads, and nothing else: the desktop's
# wineserver is replaced by one started so, before the desktop's keeper starts again. The step is
# proven from the probes' own creation times.
clock_dir=
remove_clock_dir() { [[ -z $clock_dir ]] || rm -rf "$clock_dir"; }
# set_clock OFFSET: the server's clock offset, replaced whole: libfaketime reads the file at every
# look at the clock and ends the process on one it cannot parse, such as a file half rewritten.
set_clock() {
    echo "$1" >"$clock_dir/offset.new"
    mv -f "$clock_dir/offset.new" "$clock_dir/offset"
}
scenario_clock_step() {
    local faketime=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
    [[ -r $faketime ]] || fail "no $faketime (scripts/install-deps.sh installs libfaketime)"
    start_desktop
    clock_dir=$(mktemp -d /tmp/quelvin-clock.XXXXXX)
    on_exit remove_clock_dir
    set_clock +0
    wineserver -k >/dev/null 2>&1 || true
    timeout 30 wineserver -w || fail "the desktop's wineserver did not end within 30 s"
    wait "$keeper_pid" 2>/dev/null || true
    # It returns once its socket is up, so that no program of the prefix starts a server of its own.
    # The Wine's own wineserver command (its -p overrides the -p0 that Debian's adds), so the server
    # is the one of the Wine the tests run on.
    LD_PRELOAD=$faketime FAKETIME_TIMESTAMP_FILE=$clock_dir/offset FAKETIME_NO_CACHE=1 FAKETIME_DONT_FAKE_MONOTONIC=1 \
        timeout 30 wineserver -p || fail "could not start a wineserver with libfaketime"
    desktop_keep_up
    # The replaced server is the one every ending must find still running.
    record_wine_server
    local wineserver_pid=${wine_server_proc%:*}
    grep -qs libfaketime "/proc/$wineserver_pid/maps" || fail "the prefix's wineserver ($wineserver_pid) runs without libfaketime"
    note "the prefix's wineserver ($wineserver_pid) runs with libfaketime"
    attempt clock-step start_across_a_clock_step quit_and_expect_whole_stop_from_menu
}
start_across_a_clock_step() {
    set_clock +0
    install_launcher with-server
    start_launcher QUELVIN_PROBE_CHILD_GATE="$(winpath "$work/child-gate")"
    rm -f "$work/child-gate"
    wait_until 30 "the server's start" is_running quelvin-server.exe
    set_clock -3600
    note "the prefix's clock set back an hour; the server may start its child"
    : >"$work/child-gate"
    wait_launcher_icon
    wait_icon
    wait_server_tree
    local server_created child_created grandchild_created
    server_created=$(log_values "$probe_log" role=server created)
    child_created=$(log_values "$probe_log" role=child created)
    grandchild_created=$(log_values "$probe_log" role=grandchild created)
    # A creation time the probe could not read is logged as 0, which would read as a step.
    (( server_created > 0 && child_created > 0 && grandchild_created > 0 )) ||
        fail "a probe logged no creation time: created server '$server_created', child '$child_created', grandchild '$grandchild_created'"
    (( child_created < server_created && grandchild_created < server_created )) ||
        fail "the clock did not step: created server $server_created, child $child_created, grandchild $grandchild_created"
    note "the child reads $(( (server_created - child_created) / 10000000 )) s older than the server"
    # The tests' own idea of a stranger must be the launcher's, or they would expect no taskkill.
    local id
    for id in $(probe_pids); do
        ! cut -f1 <<<"$strangers_at_start" | grep -qx "$id" ||
            fail "pslist --older-under takes the server's own processes for strangers: $(tr '\t\n' ' ;' <<<"$strangers_at_start")"
    done
    note "pslist --older-under lists none of the server's own processes"
}
quit_and_expect_whole_stop_from_menu() {
    open_menu 1 menu
    quit_and_expect_whole_stop
}

declare -F "scenario_${scenario//-/_}" >/dev/null || { echo "scenarios.sh: no scenario '$scenario'" >&2; exit 2; }
"scenario_${scenario//-/_}"
finish_run "$scenario"
