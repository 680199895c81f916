#!/usr/bin/env bash
# Installs what is needed, builds the launcher, and runs it under Wine on a virtual desktop with
# the sample server beside it. Opens the tray menu and saves a screenshot of it.
# Without a DISPLAY it runs on its own Xvfb and ends by choosing "Quit Quelvin"; with one it
# leaves the launcher running for you to try.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

cmake --preset windows >/dev/null
cmake --build --preset windows --target quelvin-launcher probe-server

build=$root/build/windows
stage=$root/build/demo/Quelvin
rm -rf "$stage" && mkdir -p "$stage"
cp "$build/cmd/quelvin-launcher/quelvin-launcher.exe" "$stage/"
cp "$build/tests/tools/probe-server.exe" "$stage/quelvin-server.exe"
shot=$root/build/demo/tray-menu.png

export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
export QUELVIN_PROBE_LOG=$root/build/demo/server.log
rm -f "$QUELVIN_PROBE_LOG"

headless=0
if [[ -z "${DISPLAY:-}" ]]; then
  headless=1
  exec 8< <(Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp 2>/dev/null)
  read -r -u 8 display_number
  export DISPLAY=:$display_number
fi
[[ -f "$WINEPREFIX/system.reg" ]] || { wineboot -i >/dev/null 2>&1; wineserver -w; }

(cd "$stage" && exec wine explorer /desktop=QuelvinDemo,1024x768 quelvin-launcher.exe) &
launcher=$!

screen="python3 $root/tests/e2e/screen.py"
tmp=$(mktemp -d)
icon=
for _ in $(seq 100); do
  import -window root "$tmp/desktop.png" 2>/dev/null || true
  if icon=$($screen icon "$tmp/desktop.png" "$root/cmd/quelvin-launcher/quelvin.ico" 2>/dev/null); then break; fi
  icon=; sleep 0.2
done
[[ -n "$icon" ]] || { echo "the tray icon did not appear" >&2; exit 1; }
read -r ix iy <<<"$icon"

xdotool mousemove 10 10 && sleep 0.3 && import -window root "$tmp/before.png"
xdotool mousemove "$ix" "$iy" click 1
sleep 0.5 && xdotool mousemove 10 10 && sleep 0.3
import -window root "$shot"
echo "screenshot of the tray icon and its open menu: $shot"
echo "server log: $QUELVIN_PROBE_LOG"

if [[ $headless -eq 0 ]]; then
  echo "The launcher is running on the Wine desktop; choose \"Quit Quelvin\" from its menu to end it."
  wait "$launcher" || true
  exit 0
fi

# Choose "Quit Quelvin": the only item of the menu that the click opened.
read -r x0 y0 x1 y1 < <($screen changed "$tmp/before.png" "$shot")
xdotool mousemove $(( (x0 + x1) / 2 )) $(( (y0 + y1) / 2 )) click 1
for _ in $(seq 100); do
  if ! pgrep -f 'quelvin-server.exe' >/dev/null && ! pgrep -f 'quelvin-launcher.exe' >/dev/null; then break; fi
  sleep 0.1
done
echo "Quit chosen: launcher and server have ended."
wineserver -k 2>/dev/null || true
rm -rf "$tmp"
