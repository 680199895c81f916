#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the demo need, then makes (once) the
# Debian 13 root with Wine 10 that the Windows tests also run on (scripts/wine10-root.sh).
set -euo pipefail
packages=(
    cmake make g++ python3                             # build system, native core build, icon checks
    g++-mingw-w64-x86-64-posix mingw-w64 binutils-mingw-w64-x86-64   # the Windows cross compiler
    clang-19 lld-19 libclang-rt-19-dev clang-tidy-19   # the second compiler, its sanitizers, the analyser
    googletest                                         # GoogleTest sources, built with each toolchain
    wine64 wine                                        # runs the Windows programs
    xvfb xauth xdotool imagemagick x11-utils           # a desktop for the tray, clicks, screenshots
    tesseract-ocr tesseract-ocr-eng                    # reads the tooltip and menu text off screenshots
    shellcheck                                         # checks every script, first thing in the tests
    libfaketime                                        # steps the clock of Wine's server alone (clock-step)
    debootstrap                                        # makes the Debian 13 root for Wine 10
    git openssl osslsigncode ca-certificates           # the release: committed tree, signing, checks
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
    sudo=; [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
bash "$(dirname "$0")/wine10-root.sh"
