#!/usr/bin/env bash
# with_display.sh COMMAND...: runs COMMAND with a display of its own, since Wine creates no window
# (and so no tray window or menu) without one. Ends the display and the Wine prefix's programs on
# every path, and exits with COMMAND's status.
set -euo pipefail
dir=$(mktemp -d /tmp/quelvin-display.XXXXXX)
xvfb=
finish() {
    local status=$?
    set +e
    # Programs of this prefix hold the display; end them before it. Only this test uses the prefix.
    [[ -n ${WINEPREFIX:-} ]] && { wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1; }
    [[ -n $xvfb ]] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$dir"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The X server picks a free display itself, so parallel jobs cannot collide.
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$dir/display" 2>"$dir/xvfb.out" &
xvfb=$!
for ((i = 0; i < 100; i++)); do
    [[ -s $dir/display ]] && break
    sleep 0.1
done
[[ -s $dir/display ]] || { echo "Xvfb did not start: $(cat "$dir/xvfb.out")" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$dir/display")
# A prefix whose programs were left from a run killed by its timeout still talks to a dead display.
[[ -n ${WINEPREFIX:-} ]] && { wineserver -k >/dev/null 2>&1 || true; }
"$@"
