#!/usr/bin/env bash
# The project on its own: clones the committed tree into a fresh folder with nothing beside it,
# starts the world there with scripts/world.sh (which builds into the clone), and waits for the
# box's first tidy record on the broker. Fails when the world does not start, or when no tidy
# record arrives in time: a clone that reads anything outside itself fails here.
#
#   scripts/check-standalone.sh [--keep]
# Environment: STANDALONE_TIMEOUT (seconds for the first tidy record after the world's line, 120).
set -uo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep=1 ;;
    *) echo "check-standalone: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
timeout_s=${STANDALONE_TIMEOUT:-120}
IMEI=861234050000017

base=$(mktemp -d "${TMPDIR:-/tmp}/iot-standalone.XXXXXX")
tree=$base/tree
world_pid=""
cleanup() {
  if [ -n "$world_pid" ] && kill -0 "$world_pid" 2>/dev/null; then
    kill -TERM "$world_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$world_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$world_pid" 2>/dev/null
  fi
  if [ "$keep" = 1 ]; then echo "check-standalone: kept $base"; else rm -rf "$base"; fi
}
trap cleanup EXIT

git clone -q --no-hardlinks "$repo" "$tree" || { echo "check-standalone: clone failed" >&2; exit 1; }
echo "check-standalone: clone of $(git -C "$tree" rev-parse --short HEAD) in $tree (nothing beside it)"

cd "$tree" || exit 1
WORLD_NO_INSTALL=1 IOT_BUILD_DIR="$tree/build" setsid scripts/world.sh --time-scale 5 \
  >"$base/world.json" 2>"$base/world.err" &
world_pid=$!

# The world's JSON line comes after the build.
for _ in $(seq 1800); do
  [ -s "$base/world.json" ] && break
  kill -0 "$world_pid" 2>/dev/null || break
  sleep 1
done
if ! [ -s "$base/world.json" ]; then
  echo "check-standalone: the world did not start; its last lines:" >&2
  tail -n 30 "$base/world.err" >&2
  exit 1
fi
echo "check-standalone: world up: $(head -c 200 "$base/world.json")"

# The first tidy record: the console's watch, ended at the first one.
timeout "$timeout_s" python3 "$tree/tools/iot-cloud" --world "$base/world.json" watch "$IMEI" \
  2>"$base/watch.err" | grep -m1 '"kind": *"tidy"' >"$base/tidy.json"
if [ -s "$base/tidy.json" ]; then
  echo "check-standalone: first tidy record: $(head -c 200 "$base/tidy.json")"
  exit 0
fi
echo "check-standalone: no tidy record within ${timeout_s}s; the world's last lines:" >&2
tail -n 30 "$base/world.err" >&2
cat "$base/watch.err" >&2
exit 1
