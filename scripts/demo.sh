#!/usr/bin/env bash
# Installs what is needed, builds the launcher, and runs it under Wine on a virtual desktop with a
# sample server beside it (the tests' probe server, which starts a child and a grandchild and
# waits). Finds the tray icon, opens its menu and saves a screenshot of it.
# Without a DISPLAY it runs on an Xvfb of its own, chooses "Quit Quelvin" and checks that the
# launcher and the server's whole tree have ended. With one, the Wine desktop opens there and the
# launcher runs until you choose Quit (or press Ctrl+C). Either way everything it started is ended
# when it ends, and it exits non-zero if any step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

cmake --preset windows >/dev/null
cmake --build --preset windows --target quelvin-launcher probe-server tray-poke

build=$root/build/windows
demo=$root/build/demo
stage=$demo/Quelvin
shot=$demo/tray-menu.png
rm -rf "$stage" "$demo/shots" "$shot"
mkdir -p "$stage"
cp "$build/cmd/quelvin-launcher/quelvin-launcher.exe" "$stage/"
cp "$build/tests/tools/probe-server.exe" "$stage/quelvin-server.exe"

source "$root/tests/desktop/desktop.sh"
fail() {
    note "demo FAILED: $*" >&2
    exit 1
}
wine_environment "$demo/wineprefix"
desktop_keeper=$build/tests/e2e/tray-poke.exe
desktop_ico=("$root/cmd/quelvin-launcher/quelvin.ico" "$root/cmd/quelvin-launcher/quelvin-tray-sizes.ico")
probe_log=$demo/server.log
: >"$probe_log"

# Looked for from /proc, in this prefix only: other Wine programs on the machine may have the same names.
nothing_of_ours_runs() { ! is_running quelvin-launcher.exe quelvin-server.exe; }

if [[ -n ${DISPLAY:-} ]]; then
    desktop_up "$demo" 96 shared
else
    desktop_up "$demo" 96 own
fi

(
    cd "$stage"
    QUELVIN_PROBE_LOG=$(winpath "$probe_log")
    export QUELVIN_PROBE_LOG
    exec wine quelvin-launcher.exe
) >"$demo/launcher.out" 2>&1 &
launcher_pid=$!
track "$launcher_pid"
note "launcher started from $stage"
wait_icon 60
wait_server_tree
open_menu 1 menu
convert "$menu_shot" "$shot"
note "screenshot of the tray icon and its open menu: $shot"
note "the server's log: $probe_log"

# Quit ends the server's tree: Wine 8's own taskkill has no /T, so there the launcher ends the tree
# itself, as it does on Windows when taskkill fails; Wine 10's (QUELVIN_WINE=10) ends it.
if [[ -n $display_own ]]; then
    choose_quit
    wait_launcher_exit 20
else
    close_menu_elsewhere
    note "the launcher is running on the Wine desktop: choose \"Quit Quelvin\" from its menu to end it (Ctrl+C ends everything)"
    wait_launcher_exit 86400
fi
(( launcher_status == 0 )) || fail "the launcher exited with $launcher_status"
(( ${#skipped[@]} == 0 )) || fail "these checks could not run: ${skipped[*]}"
wait_until 10 "end of the launcher and the server's tree" nothing_of_ours_runs
note "Quit chosen: the launcher exited with 0, and it and the server's tree of $(grep -c . "$probe_log") processes have ended"
