#!/usr/bin/env bash
# The benchmark: builds the release launcher and the floor program, measures both under Wine on a
# virtual desktop of their own, prints the figures and writes docs/performance.md.
#   bash bench/run.sh
# QUELVIN_BENCH_REPS (default 5) sets the full runs of each, QUELVIN_BENCH_START_REPS (default 15)
# the runs that measure the start, QUELVIN_BENCH_IDLE_S (default 10) the idle window. Takes about
# 2 * (reps * (idle + 8) + start_reps * 5) seconds after the build, 5 minutes by default.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench
floor_build=$root/build/bench-floor
work=$root/build/bench-run

cmake --preset windows -B "$build" >/dev/null
cmake --build "$build" -j2 --target quelvin-launcher probe-server taskkill-standin tray-poke
cmake -S bench -B "$floor_build" --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$floor_build" -j2

# Each program beside its own copy of the probe server, in folders without blanks so that both
# hand CreateProcessW the same shape of command line.
rm -rf "$work/launcher" "$work/floor"
mkdir -p "$work/launcher" "$work/floor"
cp "$build/cmd/quelvin-launcher/quelvin-launcher.exe" "$work/launcher/"
cp "$floor_build/quelvin-floor.exe" "$work/floor/"
cp "$build/tests/tools/probe-server.exe" "$work/launcher/quelvin-server.exe"
cp "$build/tests/tools/probe-server.exe" "$work/floor/quelvin-server.exe"

export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64 LC_ALL=C.UTF-8

xvfb_pid=
keeper_pid=
finish() {
    local status=$?
    set +e
    [[ -n $keeper_pid ]] && kill "$keeper_pid" 2>/dev/null
    # Only this prefix's wineserver: everything in it was started here.
    wineserver -k >/dev/null 2>&1
    wineserver -w >/dev/null 2>&1
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    exit "$status"
}
trap finish EXIT

Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$work/display" 2>"$work/xvfb.out" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "bench: Xvfb gave no display" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

wineserver -k >/dev/null 2>&1 || true
if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "bench: creating the Wine prefix (about half a minute)"
    wineboot -i >/dev/null 2>&1 || true
    wineserver -w
fi
# One desktop with a taskbar for every program of the prefix, as in the desktop tests.
if ! grep -qs '"EnableShell"=dword:00000001' "$WINEPREFIX/user.reg"; then
    key='HKCU\Software\Wine\Explorer'
    wine reg add "$key" /v Desktop /d Default /f >/dev/null
    wine reg add "$key\Desktops" /v Default /d 1024x768 /f >/dev/null
    wine reg add "$key\Desktops\Default" /v EnableShell /t REG_DWORD /d 1 /f >/dev/null
    wineserver -k || true
    wineserver -w
fi
wine "$build/tests/e2e/tray-poke.exe" idle >/dev/null 2>&1 &
keeper_pid=$!

python3 "$root/bench/measure.py" work="$work" source="$root" out="$root/docs/performance.md" \
    launcher="$work/launcher/quelvin-launcher.exe" floor="$work/floor/quelvin-floor.exe" \
    standin="$build/tests/tools/standin" reps="${QUELVIN_BENCH_REPS:-5}" idle="${QUELVIN_BENCH_IDLE_S:-10}" \
    start_reps="${QUELVIN_BENCH_START_REPS:-15}"
