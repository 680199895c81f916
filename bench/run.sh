#!/usr/bin/env bash
# The benchmark: builds the release launcher and the floor programs, measures them under Wine on a
# virtual desktop of its own, prints the figures and writes docs/performance.md.
#   bash bench/run.sh            the full run, for the page: about 25 minutes after the build on a
#                                quiet machine
#   bash bench/run.sh --quick    a check that it all works (13 minutes on a busy machine): few samples, and
#                                the page goes to build/bench-run/performance.md only
# QUELVIN_BENCH_BLOCKS (default 32, quick 3) sets the blocks of runs, QUELVIN_BENCH_REPS (default 5,
# quick 2) the first blocks that also measure idling and run the floors that do less,
# QUELVIN_BENCH_IDLE_S (default 10, quick 2) the idle window, QUELVIN_BENCH_STOP_REPS (default 3,
# quick 1) the stops of each size of tree and kind of taskkill, QUELVIN_BENCH_SEED the order's seed
# (drawn at random otherwise). Each run is judged alone: runs are never pooled.
# Everything built and run comes from a clean worktree of the commit checked out (build/bench-src,
# removed at the end), so uncommitted edits in the checkout are never measured.
# docs/performance.md is written only by a full run of that commit's launcher on a machine that
# settled; otherwise the page goes to build/bench-run/performance.md, and a full run exits 3 saying
# why.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/bench
floor_build=$root/build/bench-floor
work=$root/build/bench-run

quick=0
case ${1-} in
    --quick) quick=1 ;;
    "") ;;
    *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
esac
if (( quick )); then reps=2 blocks=3 idle=2 stop_reps=1 settle=2; else reps=5 blocks=32 idle=10 stop_reps=3 settle=20; fi

# What is measured is built from the commit checked out, in a worktree of its own: what the page
# names is exactly what ran. The build folders start empty, so nothing of another tree's build is kept.
commit=$(git -C "$root" rev-parse HEAD)
src=$root/build/bench-src
remove_worktree() { git -C "$root" worktree remove --force "$src" 2>/dev/null || rm -rf "$src"; git -C "$root" worktree prune; }
remove_worktree
trap remove_worktree EXIT
git -C "$root" worktree add --detach --quiet "$src" "$commit"
rm -rf "$build" "$floor_build"

# The benchmark's own judgement first: which tree may write the page, and when a goal is met.
python3 "$src/bench/measure_test.py"

# The page's figures are of the commit it names: say so when what the benchmark builds has changed since.
page_commit=$(sed -n 's/^- Commit: \([0-9a-f]*\) .*/\1/p' "$root/docs/performance.md")
if [[ -z $page_commit ]]; then
    echo "warning: docs/performance.md names no commit" >&2
elif ! git -C "$root" cat-file -e "$page_commit^{commit}" 2>/dev/null; then
    echo "warning: docs/performance.md names commit $page_commit, which this repository does not have" >&2
elif ! git -C "$root" diff --quiet "$page_commit" HEAD -- CMakeLists.txt CMakePresets.json cmake cmd bench tests; then
    echo "warning: docs/performance.md measured $page_commit; what the benchmark builds has changed since:" >&2
    git -C "$root" diff --stat "$page_commit" HEAD -- CMakeLists.txt CMakePresets.json cmake cmd bench tests >&2
fi

# The worktree's state before the build: an edit made in it while it builds is still caught.
mkdir -p "$work"
python3 "$src/bench/measure.py" work="$work" source="$src" save_state="$work/tree-before.json"

(cd "$src" && cmake --preset windows -B "$build" >/dev/null)
cmake --build "$build" -j2 --target quelvin-launcher probe-server taskkill-standin tray-poke pslist
cmake -S "$src/bench" -B "$floor_build" --toolchain "$src/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=MinSizeRel >/dev/null
cmake --build "$floor_build" -j2

# Each program beside its own copy of the probe server, in folders without blanks so that all
# hand CreateProcessW the same shape of command line.
programs=(launcher threaded-floor job-floor floor start-floor)
for folder in "${programs[@]}"; do
    rm -rf "${work:?}/$folder"
    mkdir -p "$work/$folder"
    cp "$build/tests/tools/probe-server.exe" "$work/$folder/quelvin-server.exe"
done
# QUELVIN_BENCH_LAUNCHER measures another build of the launcher, such as an earlier commit's, in
# the same run and against the same floors; its figures are not this tree's, so no page is written.
launcher_from_tree=1
[[ -z ${QUELVIN_BENCH_LAUNCHER-} ]] || launcher_from_tree=0
cp "${QUELVIN_BENCH_LAUNCHER:-$build/cmd/quelvin-launcher/quelvin-launcher.exe}" "$work/launcher/quelvin-launcher.exe"
for floor in threaded-floor job-floor floor start-floor; do cp "$floor_build/quelvin-$floor.exe" "$work/$floor/"; done

source "$src/tests/desktop/desktop.sh"
# The desktop's tear-down takes over the exit trap; the worktree goes with it.
on_exit remove_worktree
wine_environment "$work/wineprefix"
desktop_keeper=$build/tests/e2e/tray-poke.exe
desktop_up "$work"

status=0
python3 "$src/bench/measure.py" work="$work" source="$src" out="$root/docs/performance.md" \
    tree_before="$work/tree-before.json" build="$build" floor_build="$floor_build" \
    launcher="$work/launcher/quelvin-launcher.exe" threaded_floor="$work/threaded-floor/quelvin-threaded-floor.exe" \
    job_floor="$work/job-floor/quelvin-job-floor.exe" \
    floor="$work/floor/quelvin-floor.exe" start_floor="$work/start-floor/quelvin-start-floor.exe" \
    launcher_from_tree="$launcher_from_tree" quick="$quick" \
    standin="$build/tests/tools/standin" pslist="$build/tests/tools/pslist.exe" \
    reps="${QUELVIN_BENCH_REPS:-$reps}" idle="${QUELVIN_BENCH_IDLE_S:-$idle}" \
    start_reps="${QUELVIN_BENCH_BLOCKS:-$blocks}" stop_reps="${QUELVIN_BENCH_STOP_REPS:-$stop_reps}" \
    settle="$settle" seed="${QUELVIN_BENCH_SEED-}" || status=$?
# 3: all measured, but the page could not be written (measure.py said why). Nothing failed on the
# desktop, so it is taken down here, without the dump of its processes that a failure gets.
(( status != 3 )) || desktop_down
exit "$status"
