#!/usr/bin/env bash
# Brings a Debian 12 machine to the point where the program builds and every test suite runs:
# installs the missing Debian packages, the page's npm packages (pinned by package-lock.json)
# and builds the development preset. Both commands of the README start with this.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

packages=(
  # C++ toolchain and libraries
  g++ cmake ninja-build pkg-config libgl-dev libgtest-dev libbenchmark-dev libx11-dev libxi-dev libxtst-dev libxfixes-dev
  libpulse-dev pulseaudio pulseaudio-utils libsamplerate0-dev libspeexdsp-dev libsoxr-dev
  libsqlite3-dev libwebp-dev libpocketsphinx-dev pocketsphinx-en-us espeak-ng
  qt6-base-dev qt6-qpa-plugins qt6-webengine-dev libqt6webenginecore6-bin qt6-webchannel-dev qt6-websockets-dev
  qt6-httpserver-dev
  # fuzzing
  clang-14 libclang-rt-14-dev
  # browser tests and the real-host tests: Chromium, a virtual display, X11 tools, a window manager,
  # a tray panel
  curl chromium xvfb xauth xdotool x11-utils openbox wmctrl trayer xclip xterm sox fonts-dejavu-core fonts-symbola
)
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

echo "==> building"
cmake --preset dev -S "$root" > /dev/null
cmake --build --preset dev
