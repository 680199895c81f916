#!/usr/bin/env bash
# Installs what is needed, checks every script with ShellCheck, then builds and runs every test:
# the portable core natively under ASan+UBSan and under TSan, by GCC and by clang, then the Windows
# build with all its tests under Wine 8 and again under Wine 10 (unit, server control, icon, and
# the end-to-end tests on a virtual desktop), and again with undefined behaviour trapping for its
# unit, server, tool and tray tests; then the Windows build by clang with its unit and server
# tests, and clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

echo "== shellcheck"
scripts=(.ci/run)
while IFS= read -r -d '' script; do scripts+=("$script"); done < <(find . -path ./build -prune -o -name '*.sh' -print0)
shellcheck "${scripts[@]}"
echo "${#scripts[@]} scripts are ShellCheck clean"

jobs=$(nproc)
for preset in host host-tsan host-clang host-clang-tsan; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset"
done

# The Windows tests on both Wines, one after the other (together they would share the two cores the
# timed tests need): the system's Wine 8 (windows) and Debian 13's Wine 10 (windows-wine10, in the
# root scripts/wine10-root.sh makes). Both run whatever the first finds; each failure is named with
# its Wine.
windows_failed=()
for preset in windows windows-wine10; do
    cmake --preset "$preset" >/dev/null
    wine=$(QUELVIN_WINE=$(sed -n 's/^QUELVIN_WINE:STRING=//p' "build/$preset/CMakeCache.txt") bash -c \
        'source tests/desktop/wine-env.sh && wine_environment "$1/wineprefix" && wine --version' bash "$PWD/build/$preset" 2>/dev/null) ||
        wine="the Wine of $preset (its version could not be read)"
    echo "== $preset: $wine"
    cmake --build --preset "$preset" -j "$jobs"
    started=$SECONDS
    if ctest --preset "$preset"; then
        echo "== $preset: every test passed on $wine in $((SECONDS - started)) s"
    else
        while IFS=: read -r _ name; do
            windows_failed+=("$name on $wine")
        done <"build/$preset/Testing/Temporary/LastTestsFailed.log"
        echo "== $preset: tests failed on $wine after $((SECONDS - started)) s"
    fi
done
# The Windows half again with its undefined behaviour trapping (an illegal instruction under Wine):
# the tests that run its process and tray code (core, server control, the tools, the tray). The busy
# server's stops already hand the job's sweep dozens of members; the big trees (about 4 minutes
# more) and the desktop and soak tests run the same code and would add many minutes. The release
# build stays as it is.
echo "== windows-ubtrap (core, server control, tools, tray)"
cmake --preset windows-ubtrap >/dev/null
cmake --build --preset windows-ubtrap -j "$jobs" --target quelvin-launcher core-tests server-tests tools-tests tray-tests
ctest --preset windows-ubtrap -R '^(core-tests|server-tests|server-stranger|tools-tests|tools-id-reuse|tray)$' ||
    windows_failed+=("windows-ubtrap: the trapping build's tests (above)")

# The second compiler's launcher: what loads with it and what it does to processes. The desktop
# tests exercise the same code through the GCC build and would add minutes.
echo "== windows-clang (unit, server control, tools, imports)"
cmake --preset windows-clang >/dev/null
cmake --build --preset windows-clang -j "$jobs" --target quelvin-launcher core-tests server-tests tools-tests
ctest --preset windows-clang -R '^(core-tests|server-tests|server-long-path|server-stranger|tools-tests|tools-id-reuse|build\.launcher-imports)$' ||
    windows_failed+=("windows-clang: the clang build's tests (above)")

# The launcher's own code only: the whole of cmd/ and tests/ takes about 10 CPU-minutes (GoogleTest's
# headers in every test), too much for every run; scripts/tidy.sh without arguments reads it all.
echo "== clang-tidy (cmd/)"
bash scripts/tidy.sh /cmd/

if (( ${#windows_failed[@]} )); then
    printf 'FAILED: %s\n' "${windows_failed[@]}"
    exit 1
fi
