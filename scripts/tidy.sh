#!/usr/bin/env bash
# clang-tidy over the project's own C++ (cmd/ and tests/, with their headers; not GoogleTest), as
# compiled by the windows-clang preset: its compile_commands.json is all this needs, no build.
# Exits non-zero on any finding. Checks and why some are off: .clang-tidy, tests/.clang-tidy.
#   scripts/tidy.sh [FILE-REGEX...]   (default: every project source in the compile database;
#                                      scripts/test.sh passes /cmd/, the launcher's own code)
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/windows-clang
cmake --preset windows-clang >/dev/null
files=("$@")
if [[ ${#files[@]} -eq 0 ]]; then
    # Each source once (a file built into two targets is listed twice).
    mapfile -t files < <(python3 -c '
import json, os, sys
root = os.getcwd() + "/"
seen = {e["file"] for e in json.load(open(sys.argv[1])) if e["file"].startswith((root + "cmd/", root + "tests/"))}
print("\n".join(sorted(seen)))' "$build/compile_commands.json")
fi
echo "clang-tidy: ${#files[@]} files"
run-clang-tidy-19 -quiet -p "$build" -j "$(nproc)" "${files[@]}"
