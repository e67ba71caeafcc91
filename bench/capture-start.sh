#!/usr/bin/env bash
# Runs capture_start_bench on a PulseAudio server of its own. The microphone is the monitor of
# a null sink that a silent player keeps running in 10 ms periods, the way a sound card's
# hardware period paces a real microphone: audio comes in real time, in fragments as small as a
# recorder asks for. (Left alone, a null sink renders in blocks of up to 2 s, and nothing can
# arrive sooner than that.)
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
  '--load=module-null-sink sink_name=micsink rate=48000 channels=2' \
  '--load=module-remap-source master=micsink.monitor source_name=testmic' 2>/dev/null &
server=$!
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source testmic
pacat --playback --device=micsink --latency-msec=10 --raw --format=s16le --rate=48000 --channels=2 </dev/zero &
player=$!
trap 'kill "$player" "$server" 2>/dev/null || true; rm -rf "$runtime"' EXIT
sleep 0.5
"$bench" "${1:-20}"
