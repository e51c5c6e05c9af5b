#!/usr/bin/env bash
# Builds the program in release mode (no tests) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
# The program is a window: without a desktop session to show it in (over ssh, on a text
# console) installing and building would only end in Qt's failure to connect to a display.
if [[ -z ${DISPLAY:-} && -z ${WAYLAND_DISPLAY:-} && -z ${QT_QPA_PLATFORM:-} ]]; then
  echo "scripts/run.sh opens the program's window and needs a desktop session (no DISPLAY or WAYLAND_DISPLAY is set): run it in a terminal on your desktop, or over ssh -X; scripts/test.sh needs no display." >&2
  exit 1
fi
scripts/install-deps.sh --run

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$build" --target kestrova
exec "$build/app/kestrova"
