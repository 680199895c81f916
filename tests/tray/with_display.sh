#!/usr/bin/env bash
# with_display.sh COMMAND...: runs COMMAND with an X display of its own, since Wine creates no window
# (and so no tray window or menu) without one; WINEPREFIX names the prefix. The display and the
# prefix's programs are ended on every path, and the exit status is COMMAND's.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../desktop/desktop.sh"
wine_environment "${WINEPREFIX:?WINEPREFIX names the prefix}"
work=$(mktemp -d /tmp/quelvin-display.XXXXXX)
remove_work() { rm -rf "$work"; }
on_exit remove_work
display_up "$work"
"$@"
