#!/usr/bin/env bash
# The benchmark: builds the release launcher and the two floor programs, measures them under Wine on
# a virtual desktop of their own, prints the figures and writes docs/performance.md.
#   bash bench/run.sh
# QUELVIN_BENCH_REPS (default 5) sets the full runs of each, QUELVIN_BENCH_START_REPS (default 15)
# the runs that measure the start, QUELVIN_BENCH_IDLE_S (default 10) the idle window. Takes about
# 3 * (reps * (idle + 8) + start_reps * 5) seconds after the build, 8 minutes by default.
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

# Each program beside its own copy of the probe server, in folders without blanks so that all
# hand CreateProcessW the same shape of command line.
rm -rf "$work/launcher" "$work/floor" "$work/start-floor"
mkdir -p "$work/launcher" "$work/floor" "$work/start-floor"
# QUELVIN_BENCH_LAUNCHER measures another build of the launcher, such as an earlier commit's, in
# the same run and against the same floors.
cp "${QUELVIN_BENCH_LAUNCHER:-$build/cmd/quelvin-launcher/quelvin-launcher.exe}" "$work/launcher/quelvin-launcher.exe"
cp "$floor_build/quelvin-floor.exe" "$work/floor/"
cp "$floor_build/quelvin-start-floor.exe" "$work/start-floor/"
for folder in launcher floor start-floor; do cp "$build/tests/tools/probe-server.exe" "$work/$folder/quelvin-server.exe"; done

source "$root/tests/desktop/desktop.sh"
wine_environment "$work/wineprefix"
desktop_keeper=$build/tests/e2e/tray-poke.exe
desktop_up "$work"

python3 "$root/bench/measure.py" work="$work" source="$root" out="$root/docs/performance.md" \
    launcher="$work/launcher/quelvin-launcher.exe" floor="$work/floor/quelvin-floor.exe" \
    start_floor="$work/start-floor/quelvin-start-floor.exe" \
    standin="$build/tests/tools/standin" pslist="$build/tests/tools/pslist.exe" reps="${QUELVIN_BENCH_REPS:-5}" idle="${QUELVIN_BENCH_IDLE_S:-10}" \
    start_reps="${QUELVIN_BENCH_START_REPS:-15}"
