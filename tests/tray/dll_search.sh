#!/usr/bin/env bash
# dll_search.sh LAUNCHER PROBE PLANTED POKE WINE-RUN: a launcher run from a folder that holds a
# planted uxtheme.dll and dwmapi.dll must not load them. Wine prefers its own builtin copies of
# system DLLs, so the plant is made to win as it would on Windows ("native, then builtin" for those
# two); the probe, which loads both by name, shows that it does.
set -euo pipefail
launcher=$1 probe=$2 planted=$3 poke=$4 wine_run=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

work=$(mktemp -d /tmp/quelvin-dll-search.XXXXXX)
launcher_pid=
finish() {
    local status=$?
    set +e
    [[ -n $launcher_pid ]] && kill "$launcher_pid" 2>/dev/null && wait "$launcher_pid" 2>/dev/null
    rm -rf "$work"
    exit "$status"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

app="$work/Downloads"
mkdir -p "$app"
cp "$launcher" "$app/quelvin-launcher.exe"
cp "$probe" "$app/dll-probe.exe"
cp "$planted" "$app/uxtheme.dll"
cp "$planted" "$app/dwmapi.dll"
export QUELVIN_PLANT_LOG="Z:${work//\//\\}\\planted.log"
log=$work/planted.log

# The project's Wine environment with two more overrides, so wine itself rather than wine-run.sh;
# that only makes the prefix if it is missing (the poke finds no launcher yet).
"$wine_run" "$poke" find >/dev/null 2>&1 || true
source "$here/../desktop/wine-env.sh"
wine_environment "$WINEPREFIX"
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;uxtheme,dwmapi=n,b"

timeout -k 5 60 wine "$app/dll-probe.exe" || fail "the probe could not load uxtheme.dll and dwmapi.dll"
grep -q 'dll-probe.exe' "$log" 2>/dev/null || fail "this Wine did not load the planted DLL even for the probe"
echo "the probe loaded the planted DLL: $(grep -c 'dll-probe.exe' "$log") time(s)"

# No server beside it: the launcher only shows its tray, and a close ends it at once.
wine "$app/quelvin-launcher.exe" &
launcher_pid=$!
deadline=$((SECONDS + 30))
until timeout -k 5 20 wine "$poke" find >/dev/null 2>&1; do
    (( SECONDS < deadline )) || fail "the launcher's window did not appear"
    sleep 0.2
done
# Its window exists, so user32 and everything the window brings are loaded.
timeout -k 5 20 wine "$poke" close || fail "could not close the launcher"
deadline=$((SECONDS + 15))
while kill -0 "$launcher_pid" 2>/dev/null && [[ $(ps -o stat= -p "$launcher_pid") != Z* ]]; do
    (( SECONDS < deadline )) || fail "the launcher did not exit within 15 s of its close"
    sleep 0.2
done
status=0
wait "$launcher_pid" || status=$?
launcher_pid=
(( status == 0 )) || fail "the launcher exited with $status"
if grep -q 'quelvin-launcher.exe' "$log"; then fail "the launcher loaded the planted DLL"; fi
echo "the launcher did not load the planted DLL"
