#!/usr/bin/env bash
# Runs capture_start_bench on a PulseAudio server of its own, whose default source makes a
# tone in real time and, like a microphone's hardware source, delivers it in whatever
# fragments a recorder asks for. (A null sink's monitor would not: it hands out audio in the
# sink's own blocks, up to 2 s, whatever the recorder asks.)
#   bash bench/capture-start.sh [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$root/build/dev/bench/capture_start_bench"
[[ -x $bench ]] || cmake --build --preset dev --target capture_start_bench
runtime=$(mktemp -d)
trap 'kill "$server" 2>/dev/null || true; rm -rf "$runtime"' EXIT
export XDG_RUNTIME_DIR=$runtime HOME=$runtime
pulseaudio --daemonize=no --exit-idle-time=-1 -n --log-target=stderr \
  --load=module-native-protocol-unix \
  '--load=module-sine-source source_name=testmic rate=48000 frequency=440' 2>/dev/null &
server=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source testmic
"$bench" "${1:-20}"
