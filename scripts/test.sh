#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: the portable core natively under
# ASan+UBSan and under TSan, then the Windows build with all its tests under Wine (unit, server
# control, icon, and the end-to-end tests on a virtual desktop).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=$(nproc)
for preset in host host-tsan windows; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset"
done
