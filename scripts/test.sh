#!/usr/bin/env bash
# Installs what is needed, checks every script with ShellCheck, then builds and runs every test:
# the portable core natively under ASan+UBSan and under TSan, by GCC and by clang, then the Windows
# build with all its tests under Wine 8 and Wine 10 in one CTest run (unit, server control, tools,
# icon, build, tray, DLL search, big trees, and the desktop, soak and fault tests on a virtual
# desktop), and again with undefined behaviour trapping for its unit, server, tool and tray tests;
# then the Windows build by clang with its unit and server tests, and clang-tidy. Prints each
# stage's time as it ends, and all of them with the total at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# stage NAME: ends the stage running (if any) and starts NAME; each stage's time is printed as it
# ends and again, with the total, on the way out, however the script ends.
stage_names=() stage_seconds=() stage_name='' stage_started=$SECONDS
stage() {
    if [[ -n $stage_name ]]; then
        stage_names+=("$stage_name") stage_seconds+=($((SECONDS - stage_started)))
        echo "== $stage_name took $((SECONDS - stage_started)) s"
    fi
    stage_name=${1-} stage_started=$SECONDS
}
stage_report() {
    local status=$? i
    stage
    echo "== stage times:"
    for i in "${!stage_names[@]}"; do printf '   %5d s  %s\n' "${stage_seconds[i]}" "${stage_names[i]}"; done
    printf '   %5d s  in all (exit %d)\n' "$SECONDS" "$status"
}
trap stage_report EXIT

stage install-deps
bash scripts/install-deps.sh

stage shellcheck
echo "== shellcheck"
scripts=(.ci/run)
while IFS= read -r -d '' script; do scripts+=("$script"); done < <(find . -path ./build -prune -o -name '*.sh' -print0)
shellcheck "${scripts[@]}"
echo "${#scripts[@]} scripts are ShellCheck clean"

# The benchmark's own judgement (its statistics, verdicts and reading of Wine's trace), and that
# the stop's constants it reads from the launcher's source are still stated there.
stage benchmark-judgement
python3 bench/measure_test.py

jobs=$(nproc)
for preset in host host-tsan host-clang host-clang-tsan; do
    stage "$preset (build and tests)"
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset"
done

# The Windows tests on both Wines from one build and one CTest run: the system's Wine 8 and Debian
# 13's Wine 10 (in the root scripts/wine10-root.sh makes). Each test that runs a Windows program is
# listed once per Wine, named NAME@wine8 or NAME@wine10, so a failure names its Wine; the few whose
# result cannot depend on the Wine are listed once (tests/CMakeLists.txt).
windows_failed=()
stage "windows (build)"
cmake --preset windows >/dev/null
for wine in 8 10; do
    version=$(QUELVIN_WINE=$wine bash -c 'source tests/desktop/wine-env.sh && wine_environment "$1/wineprefix" && wine --version' \
        bash "$PWD/build/windows" 2>/dev/null) || version="(its version could not be read)"
    echo "== Wine $wine: $version"
done
cmake --build --preset windows -j "$jobs"
stage "windows (tests on Wine 8 and Wine 10)"
if ctest --preset windows; then
    echo "== windows: every test passed on both Wines in $((SECONDS - stage_started)) s"
else
    while IFS=: read -r _ name; do
        windows_failed+=("$name")
    done <"build/windows/Testing/Temporary/LastTestsFailed.log"
    echo "== windows: tests failed after $((SECONDS - stage_started)) s"
fi
# The Windows half again with its undefined behaviour trapping (an illegal instruction under Wine):
# the tests that run its process and tray code (core, server control, the tools, the tray). The busy
# server's stops already hand the job's sweep dozens of members; the big trees (about 4 minutes
# more) and the desktop and soak tests run the same code and would add many minutes. The release
# build stays as it is.
stage "windows-ubtrap (build)"
echo "== windows-ubtrap (core, server control, tools, tray)"
cmake --preset windows-ubtrap >/dev/null
cmake --build --preset windows-ubtrap -j "$jobs" --target quelvin-launcher core-tests server-tests tools-tests tray-tests
stage "windows-ubtrap (tests)"
ctest --preset windows-ubtrap -R '^(core-tests|server-tests|server-stranger|tools-tests|tools-id-reuse|tray)@wine8$' ||
    windows_failed+=("windows-ubtrap: the trapping build's tests (above)")

# The second compiler's launcher: what loads with it and what it does to processes. The desktop
# tests exercise the same code through the GCC build and would add minutes.
stage "windows-clang (build)"
echo "== windows-clang (unit, server control, tools, imports)"
cmake --preset windows-clang >/dev/null
cmake --build --preset windows-clang -j "$jobs" --target quelvin-launcher core-tests server-tests tools-tests
stage "windows-clang (tests)"
ctest --preset windows-clang -R '^((core-tests|server-tests|server-long-path|server-stranger|tools-tests|tools-id-reuse)@wine8|build\.launcher-imports)$' ||
    windows_failed+=("windows-clang: the clang build's tests (above)")

# The launcher's own code only: the whole of cmd/ and tests/ takes about 10 CPU-minutes (GoogleTest's
# headers in every test), too much for every run; scripts/tidy.sh without arguments reads it all.
stage "clang-tidy (cmd/)"
echo "== clang-tidy (cmd/)"
bash scripts/tidy.sh /cmd/

if (( ${#windows_failed[@]} )); then
    printf 'FAILED: %s\n' "${windows_failed[@]}"
    exit 1
fi
