#!/usr/bin/env bash
# Installs what is needed, checks every script with ShellCheck, then builds and runs every test:
# the portable core natively under ASan+UBSan and under TSan, then the Windows build with all its
# tests under Wine (unit, server control, icon, and the end-to-end tests on a virtual desktop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

echo "== shellcheck"
scripts=(.ci/run)
while IFS= read -r -d '' script; do scripts+=("$script"); done < <(find . -path ./build -prune -o -name '*.sh' -print0)
shellcheck "${scripts[@]}"
echo "${#scripts[@]} scripts are ShellCheck clean"

jobs=$(nproc)
for preset in host host-tsan windows; do
    echo "== $preset"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset"
done
