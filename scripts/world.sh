#!/usr/bin/env bash
# Starts one box in its simulated world on this machine. On a fresh Debian 12 machine it first
# installs what it needs (scripts/install-deps.sh) and builds the Release variant into build/;
# then it runs sim/world/iot-world with the arguments given here, e.g.
#
#   scripts/world.sh                      the box with every peer and server
#   scripts/world.sh --without bike       leave the bike out (no device at all)
#   scripts/world.sh --attach bike=/dev/pts/7   be the bike on a pseudo-terminal of your own
#   scripts/world.sh --time-scale 10      the box's clock ten times faster
#   scripts/world.sh --help               every option of the world
#   scripts/world.sh --demo               the world and a short story in it (tools/iot-demo)
#
# The world prints one JSON line with its endpoints and runs until Ctrl-C.
# Environment: IOT_BUILD_DIR (default build), WORLD_NO_INSTALL=1 skips the package check.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"
build=${IOT_BUILD_DIR:-build}

if [ "${WORLD_NO_INSTALL:-0}" != 1 ]; then
  scripts/install-deps.sh >&2
fi
if [ -f "$build/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
fi
# The same settings as the Release build of scripts/test.sh, so the two share build/.
cmake -S . -B "$build" -G Ninja -DIOT_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DIOT_BUILD_BENCH=ON \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ >&2
ninja -C "$build" >&2

IOT_BUILD_DIR=$(cd "$build" && pwd)
export IOT_BUILD_DIR
if [ "${1:-}" = --demo ]; then
  shift
  exec python3 tools/iot-demo --build-dir "$IOT_BUILD_DIR" "$@"
fi
exec python3 sim/world/iot-world --build-dir "$IOT_BUILD_DIR" "$@"
