#!/usr/bin/env bash
# Installs what is missing, builds, and starts Pelmar Companion on the current display, or on
# a virtual display when there is none.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  number=99
  while [[ -e /tmp/.X11-unix/X$number ]]; do number=$((number + 1)); done
  export DISPLAY=":$number"
  echo "No display found: starting Pelmar Companion on the virtual display $DISPLAY (Xvfb)."
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp &
  xvfb=$!
  trap 'kill $xvfb 2> /dev/null || true' EXIT
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$number ]] && break; sleep 0.1; done
fi

# The local service on 127.0.0.1:8787, the address the development build talks to.
if curl -s -o /dev/null "http://127.0.0.1:8787/pets" 2> /dev/null; then
  echo "A service already answers on 127.0.0.1:8787; using it."
else
  "$root/build/dev/service/pelmar-service" --port 8787 &
  service=$!
  trap 'kill $service 2> /dev/null || true; kill ${xvfb:-} 2> /dev/null || true' EXIT
  echo "Local service: pair the desktop at http://127.0.0.1:8787/pets with the code the pet window shows."
fi

# Chromium's sandbox cannot run as root; the browser engine then runs without it.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

echo "Starting Pelmar Companion (stop it with Ctrl+C)."
"$root/build/dev/src/pelmar-companion"
