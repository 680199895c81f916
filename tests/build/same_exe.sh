#!/usr/bin/env bash
# Builds the launcher again from a copy of the source in another folder, with the same toolchain
# and build type, and checks that the executable is byte for byte the reference build's.
#   same_exe.sh SOURCE_DIR REFERENCE_EXE BUILD_TYPE TOOLCHAIN_FILE GENERATOR [CMAKE]
set -euo pipefail
if (($# < 5)); then
    echo "usage: $0 SOURCE_DIR REFERENCE_EXE BUILD_TYPE TOOLCHAIN_FILE GENERATOR [CMAKE]" >&2
    exit 2
fi
source_dir=$1 reference=$2 build_type=$3 toolchain=$4 generator=$5 cmake=${6:-cmake}
if [[ ! -f "$reference" ]]; then
    echo "no reference executable at $reference: build the launcher first" >&2
    exit 1
fi

# Another parent, other names and other path lengths than the reference build's.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quelvin-elsewhere.XXXXXX")
builder=
cleanup() {
    # The build runs in a session of its own, so its whole tree (make, compilers) ends with it.
    if [[ -n "$builder" ]]; then
        kill -TERM -- "-$builder" 2>/dev/null || true
        wait "$builder" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

run() {
    local status=0
    setsid "$@" &
    builder=$!
    wait "$builder" || status=$?
    builder=
    return "$status"
}

# The working tree as the reference was built from it, without build trees or Git metadata.
mkdir "$scratch/src-copy"
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$scratch/src-copy" -xf -

out="$scratch/second-build"
run "$cmake" -S "$scratch/src-copy" -B "$out" -G "$generator" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE="$build_type" >"$scratch/configure.log" 2>&1 ||
    { cat "$scratch/configure.log" >&2; echo "configuring the second build failed" >&2; exit 1; }
run "$cmake" --build "$out" --target quelvin-launcher -j 2 >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/build.log" >&2; echo "the second build failed" >&2; exit 1; }

second="$out/cmd/quelvin-launcher/quelvin-launcher.exe"
describe() { printf '%s: %s bytes, sha256 %s\n' "$1" "$(stat -c %s "$2")" "$(sha256sum <"$2" | cut -d' ' -f1)"; }
describe "reference ($reference)" "$reference"
describe "built in $out" "$second"
if ! cmp -s "$reference" "$second"; then
    echo "the executables differ; first differing bytes (offset, octal values):" >&2
    cmp -l "$reference" "$second" | head -20 >&2 || true
    exit 1
fi
echo "identical"
