#!/usr/bin/env bash
# The launcher's load-time imports are KERNEL32 and the C runtime only; USER32 is reached through
# its delay-import table, so no window library is mapped before the launcher asks for it.
#   launcher_imports.sh LAUNCHER_EXE OBJDUMP
set -euo pipefail
exe=$1 objdump=$2

imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | sort | tr '\n' ' ')
[[ $imports == "KERNEL32.dll msvcrt.dll " ]] || { echo "load-time imports: $imports(want KERNEL32.dll msvcrt.dll)" >&2; exit 1; }

# The delay-import descriptor names the DLL and each function the tray needs; GNU ld does not enter
# the table in the PE header's data directory, so look for the names themselves.
for name in USER32.dll CreateWindowExW GetMessageW TrackPopupMenuEx; do
    grep -qaF "$name" "$exe" || { echo "no delay import of $name" >&2; exit 1; }
done
echo "load-time imports: $imports; USER32.dll delay-loaded"
