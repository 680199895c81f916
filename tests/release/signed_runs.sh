#!/usr/bin/env bash
# The signed release does the launcher's job under Wine as the unsigned build does: it starts the
# server's tree, shows its icon and menu, and Quit ends the tree with one taskkill before it exits 0.
#   signed_runs.sh key=value...  (the desktop harness's arguments, launcher= naming the signed one)
# shellcheck source=SCRIPTDIR/../e2e/harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../e2e/harness.sh" "$@"

# shellcheck disable=SC2154 # set by the harness
[[ -f ${arg[launcher]} ]] || fail "no signed launcher at ${arg[launcher]}"
quit_signed() {
    open_menu 1 menu
    choose_quit
    expect_exit_0
    assert_one_taskkill
    assert_ended_clean
}
start_desktop
attempt signed-release start_shown quit_signed
finish_run "signed release: started the server's tree and ended it on Quit"
