#!/usr/bin/env bash
# Runs the Windows backends' tests (build/mingw/tests/win32/win32_tests.exe) under Wine on a
# desktop of their own: an Xvfb display with a window manager, a PulseAudio server with a
# stereo 48 kHz source "Test-Microphone" carrying a 1 kHz tone in real time, a fresh Wine
# prefix in the build tree, and one wineserver kept for the whole run, stopped at the end.
# Extra arguments go to the test executable (e.g. --gtest_filter=...). Exits with its status.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/mingw"
exe="$build/tests/win32/win32_tests.exe"
[[ -f $exe ]] || { echo "error: $exe is not built (cmake --preset mingw && cmake --build --preset mingw)" >&2; exit 1; }

work=$(mktemp -d /tmp/pelmar-wine.XXXXXX)
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/home/.config"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export WINEPREFIX="$build/wine-prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset PULSE_SERVER
# Where the tests' Linux commands leave their exit status.
export PELMAR_WINE_RUNS="$work/runs"
mkdir -p "$PELMAR_WINE_RUNS"

pids=()
cleanup() {
  wineserver -k > /dev/null 2>&1
  for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null; done
  wait 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, with a window manager to activate windows.
display_number=$((100 + RANDOM % 400))
while [[ -e /tmp/.X11-unix/X$display_number ]]; do display_number=$((display_number + 1)); done
export DISPLAY=":$display_number"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdpyinfo > /dev/null 2>&1 && break; sleep 0.05; done
openbox > /dev/null 2>&1 &
pids+=($!)

# The sound server and its test microphone.
pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=stderr \
  --load=module-native-protocol-unix \
  '--load=module-null-sink sink_name=micsink rate=48000 channels=2' \
  '--load=module-sine sink=micsink frequency=1000' \
  '--load=module-remap-source master=micsink.monitor source_name=testmic source_properties=device.description=Test-Microphone' \
  > "$work/pulse.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info > /dev/null 2>&1 && break; sleep 0.05; done
pactl set-default-source testmic

# A fresh prefix, and one wineserver for every process of the run.
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineserver -p
wineboot -i > "$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log"; echo "error: wineboot failed" >&2; exit 1; }

wine "$exe" "$@"
status=$?
exit $status
