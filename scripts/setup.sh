#!/usr/bin/env bash
# Brings a Debian 12 machine to the point where the program builds (`setup.sh run`) or where
# every test suite runs as well (`setup.sh test`): installs the missing Debian packages and the
# page's npm packages (pinned by package-lock.json). Building is left to the caller.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

purpose=${1:-test}
case $purpose in
  run | test) ;;
  *) echo "usage: setup.sh [run|test]" >&2; exit 2 ;;
esac

# What the program and the local service need to build and run, and a virtual display for
# machines without one.
packages=(
  g++ cmake ninja-build pkg-config libgl-dev libx11-dev libxext-dev libxi-dev libxtst-dev libxfixes-dev libxres-dev libpulse-dev
  libsqlite3-dev libwebp-dev libpocketsphinx-dev pocketsphinx-en-us
  qt6-base-dev libqt6opengl6-dev qt6-declarative-dev qt6-qpa-plugins qt6-webengine-dev libqt6webenginecore6-bin qt6-webchannel-dev qt6-websockets-dev
  qt6-httpserver-dev qtkeychain-qt6-dev fonts-symbola curl xvfb xauth
)
if [[ $purpose == test ]]; then
  packages+=(
    # unit tests and benchmarks (the resamplers the resampler is measured against)
    libgtest-dev libbenchmark-dev libsamplerate0-dev libspeexdsp-dev libsoxr-dev
    # fuzzing
    clang-14 libclang-rt-14-dev
    # speech and a sound server for the dictation tests
    pulseaudio pulseaudio-utils espeak-ng sox
    # a Secret Service for the pairing secrets: a session bus and GNOME Keyring
    dbus gnome-keyring libsecret-tools
    # browser tests and the real-host tests: Chromium, X11 tools, a window manager, a tray panel
    chromium xdotool x11-utils openbox wmctrl trayer xclip xterm fonts-dejavu-core
    # real paste targets: terminals, a GTK and a Qt editor, and a clipboard manager
    rxvt-unicode mlterm stterm mousepad featherpad copyq
    # screen pictures (xwd, netpbm), a desktop colour (xsetroot) and a compositing manager
    # (xcompmgr) for the windows' shapes
    x11-apps netpbm xcompmgr x11-xserver-utils
    # the Debian packages: dependencies from the binaries, and their check
    dpkg-dev lintian appstream desktop-file-utils
    # the Windows backends: built with MinGW-w64 (GoogleTest from its sources), run under Wine
    g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev googletest wine wine64
  )
fi
# Node.js and npm from Debian unless the machine already has them.
command -v node > /dev/null || packages+=(nodejs)
command -v npm > /dev/null || packages+=(npm)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2> /dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "==> installing Debian packages: ${missing[*]}"
  sudo=""
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo > /dev/null || { echo "error: installing packages needs root (or sudo)" >&2; exit 1; }
    sudo="sudo"
  fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

page="$root/page"
if [[ ! -d "$page/node_modules" || "$page/package-lock.json" -nt "$page/node_modules/.package-lock.json" ]]; then
  echo "==> installing the page's npm packages"
  (cd "$page" && npm ci --no-audit --no-fund)
fi
