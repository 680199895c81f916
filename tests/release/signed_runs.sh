#!/usr/bin/env bash
# The signed release does the launcher's job under Wine as the unsigned build does: it starts the
# server's tree, shows its icon and menu, and Quit ends the tree with one taskkill before it exits 0.
#   signed_runs.sh key=value...  (the desktop harness's arguments, launcher= naming the signed one)
# shellcheck source=SCRIPTDIR/../e2e/harness.sh disable=SC2119
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/harness.sh" "$@"

# shellcheck disable=SC2154 # set by the harness
[[ -f ${arg[launcher]} ]] || fail "no signed launcher at ${arg[launcher]}"
start_desktop
install_launcher with-server
start_launcher
wait_icon
wait_server_tree
open_menu 1 menu
choose_quit
wait_launcher_exit 15
# shellcheck disable=SC2154 # set by the harness
(( launcher_status == 0 )) || fail "the signed launcher exited with $launcher_status"
assert_one_taskkill
assert_tree_gone
assert_no_crash
finish_run "signed release: started the server's tree and ended it on Quit"
