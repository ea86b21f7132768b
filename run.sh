#!/usr/bin/env bash
# Builds Quorvel and starts the demo program.
#   ./run.sh                        the demo as a client on a virtual line, the bundled simulator on its other end
#   ./run.sh --port /dev/ttyUSB0    the demo alone, on real hardware (any demo arguments)
set -euo pipefail
cd "$(dirname "$0")"

build=build/run
./scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_REQUIRE_ALL=ON \
    >/dev/null
cmake --build "$build" --parallel "$(nproc)"

demo="$build/Examples/QuorvelDemo/QuorvelDemo"
# The demo is a desktop program: without a display say so, and what works instead.
# (--help and --version need none.)
text_only=0
for a in "$@"; do
    case "$a" in -h|-\?|--help|--help-all|-v|--version) text_only=1 ;; esac
done
if [ "$text_only" = 0 ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
    echo "run.sh: no display (DISPLAY is not set): run it on a desktop, or with QT_QPA_PLATFORM=offscreen, or use the command-line tool $build/Tools/QuorvelCli/quorvel instead." >&2
    exit 1
fi
if [ $# -gt 0 ]; then
    exec "$demo" "$@"
fi
# No arguments: try everything without hardware. Quitting the demo stops the rest.
# The simulator is a server, so the demo runs as a client for this session
# (--mode client), whatever mode its settings keep.
echo "Starting the demo as a client on a virtual line with the simulator (unit 1) on its other end."
exec ./scripts/with-virtual-line.sh "$build/Tools/QuorvelCli/quorvel" "$demo" --port "{port}" --mode client
