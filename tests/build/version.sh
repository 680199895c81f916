#!/usr/bin/env bash
# The executable carries the project's version in every place Windows shows or checks one: four
# numbers (missing ones 0) in FILEVERSION, PRODUCTVERSION, the FileVersion string and the manifest's
# assemblyIdentity, and the version as written in the ProductVersion string.
#   version.sh WINE_RUN VERSION_INFO_EXE EXE PROJECT_VERSION
set -euo pipefail
if (($# != 4)); then
    echo "usage: $0 WINE_RUN VERSION_INFO_EXE EXE PROJECT_VERSION" >&2
    exit 2
fi
wine_run=$1 version_info=$2 exe=$3 version=$4

IFS=. read -ra numbers <<<"$version"
while ((${#numbers[@]} < 4)); do numbers+=(0); done
four=$(IFS=.; echo "${numbers[*]}")

exe_dir=$(cd "$(dirname "$exe")" && pwd)
windows_exe="Z:${exe_dir//\//\\}\\$(basename "$exe")"
read_back=$(bash "$wine_run" "$version_info" "$windows_exe" | tr -d '\r') ||
    { echo "could not read the versions of $exe: $read_back" >&2; exit 1; }

expected="fixed-file=$four
fixed-product=$four
FileVersion=$four
ProductVersion=$version
manifest=$four"
if [[ $read_back != "$expected" ]]; then
    echo "$exe does not carry version $version as it should:" >&2
    diff <(echo "$expected") <(echo "$read_back") | grep '^[<>]' >&2 || true
    echo "(< expected, > read back)" >&2
    exit 1
fi
echo "$exe carries $version ($four) in its version resource and manifest"
