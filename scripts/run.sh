#!/usr/bin/env bash
# Installs what is missing, builds the program and the local service (nothing else), and starts
# both: Pelmar Companion on the current display, or on a virtual one when there is none.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/setup.sh" run
echo "==> building the program and the local service (the first time takes about 9 minutes on two cores; later runs only what changed)"
cmake --preset run -S "$root" > /dev/null
cmake --build --preset run
build="$root/build/run"

# The local service on 127.0.0.1:8787, the address this build talks to. Another program on the
# port is never mistaken for it.
source "$root/scripts/service-port.sh"
cleanup=()
trap 'for pid in "${cleanup[@]}"; do kill "$pid" 2> /dev/null || true; done' EXIT
case $(service_on_port 8787) in
  ours) echo "The local service already runs on 127.0.0.1:8787; using it." ;;
  free)
    "$build/service/pelmar-service" --port 8787 &
    cleanup+=($!)
    for _ in $(seq 50); do [[ $(service_on_port 8787) == ours ]] && break; sleep 0.1; done
    ;;
  *)
    echo "error: another program answers on 127.0.0.1:8787, and it is not the Pelmar local service." >&2
    echo "       Stop it ('ss -ltnp sport = :8787' shows which one), then run this command again." >&2
    exit 1
    ;;
esac

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  number=99
  while [[ -e /tmp/.X11-unix/X$number ]]; do number=$((number + 1)); done
  export DISPLAY=":$number"
  echo "No display found: starting Pelmar Companion on the virtual display $DISPLAY (Xvfb)."
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp &
  cleanup+=($!)
  for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$number ]] && break; sleep 0.1; done
fi

cat << 'NEXT'

Pelmar Companion is starting (stop it with Ctrl+C). To pair it:
  1. open http://127.0.0.1:8787/pets in a browser;
  2. type the code the pet window shows, and press Pair.
Then create a pet there and give it tasks; hold Ctrl+Super anywhere to dictate.
The program's menu is its icon in the notification area (or a right click on the pet window).

NEXT
"$build/src/pelmar-companion"
