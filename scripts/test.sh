#!/usr/bin/env bash
# Builds every variant of the box and runs its tests; the one command CI runs (.ci/run).
# On a fresh Debian 12 machine it first installs what it needs (scripts/install-deps.sh).
#
#   scripts/test.sh                 everything below
#   scripts/test.sh --quick         Release build, unit and system tests only
#   scripts/test.sh --only arm,seam only the named steps (see STEPS)
#   scripts/test.sh --skip tsan     everything except the named steps
#   options: --no-install (skip the package check), --jobs N, --fuzz-seconds N,
#            --prefix P (build directories P, P-asan, ...; default "build")
#
# STEPS (each prints a header; all run, then the script fails if any failed):
#   release  build/            Release, g++: unit tests, system tests, benchmark smoke runs
#   seam     build/            no object outside src/platform/ calls a guarded function, and
#                              every folder-to-folder use is one scripts/layers.txt allows
#   standalone (a fresh folder) the committed tree cloned where nothing is beside it: its own
#                              scripts/world.sh builds it and the box's first tidy record arrives
#   asan     build-asan/       Debug, AddressSanitizer+UBSan: unit tests and "smoke" system tests
#   tsan     build-tsan/       ThreadSanitizer: unit tests and every system test
#   arm      build-arm/        32-bit ARM cross build: unit tests under qemu-arm
#   device   build-arm-device/ the device build (IOT_DEVICE_BUILD=ON) for ARM: library only,
#                              compiled and never run; its stripped size against the budget and
#                              the seam check over its objects
#   fuzz     build-fuzz/       clang-14 libFuzzer targets, each run for --fuzz-seconds (20)
#
# The closing line counts the tests of every ctest run and check: "all: N passed, N failed, N
# skipped" (a system test file in which a test was skipped counts as skipped).
#
# Long runs are never run here: tests labelled "long", "soak" or "linetest" (ctest -L linetest
# in build/ runs the line tests).
set -uo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo"

ALL_STEPS=(release seam standalone asan tsan arm device fuzz)
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=20
prefix=build
install=1
only=""
skip=""
quick=0

usage() { sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --only) only=${2:?--only needs a list}; shift ;;
    --only=*) only=${1#*=} ;;
    --skip) skip=${2:?--skip needs a list}; shift ;;
    --skip=*) skip=${1#*=} ;;
    --no-install) install=0 ;;
    --jobs|-j) jobs=${2:?}; shift ;;
    --jobs=*) jobs=${1#*=} ;;
    --fuzz-seconds) fuzz_seconds=${2:?}; shift ;;
    --fuzz-seconds=*) fuzz_seconds=${1#*=} ;;
    --prefix) prefix=${2:?}; shift ;;
    --prefix=*) prefix=${1#*=} ;;
    -h|--help) usage; exit 0 ;;
    *) echo "test.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

steps=()
if [ "$quick" = 1 ]; then
  steps=(release)
elif [ -n "$only" ]; then
  IFS=', ' read -r -a steps <<<"$only"
else
  steps=("${ALL_STEPS[@]}")
fi
if [ -n "$skip" ]; then
  IFS=', ' read -r -a skipped <<<"$skip"
  kept=()
  for s in "${steps[@]}"; do
    keep=1
    for k in "${skipped[@]}"; do [ "$s" = "$k" ] && keep=0; done
    [ "$keep" = 1 ] && kept+=("$s")
  done
  steps=("${kept[@]}")
fi
for s in "${steps[@]}"; do
  case " ${ALL_STEPS[*]} " in *" $s "*) ;; *) echo "test.sh: unknown step '$s' (steps: ${ALL_STEPS[*]})" >&2; exit 2 ;; esac
done
want() { case " ${steps[*]} " in *" $1 "*) return 0 ;; esac; return 1; }

B_REL=$prefix
B_ASAN=$prefix-asan
B_TSAN=$prefix-tsan
B_ARM=$prefix-arm
B_DEV=$prefix-arm-device
B_FUZZ=$prefix-fuzz
LOGS=$repo/$prefix-logs
mkdir -p "$LOGS"

# ---------------------------------------------------------------------------------------------
# Bookkeeping: every check is recorded; counts of ctest runs are summed for the closing line.
results=()
total_pass=0
total_fail=0
total_skip=0
failed=0
t_start=$(date +%s)

header() { printf '\n######## %s\n' "$*"; }
record() {  # record NAME pass|fail|skip DETAIL
  results+=("$(printf '%-28s %-5s %s' "$1" "$2" "$3")")
  [ "$2" = fail ] && failed=1
  return 0
}
logname() { tr -c 'A-Za-z0-9_.+-' '-' <<<"$1" | sed 's/-*$//; s/--*/-/g'; }
elapsed() { echo "$(( $(date +%s) - $1 ))s"; }

# Runs a command as a child subreaper: whatever the tests leave running (a world whose test was
# killed at its time-out, a daemon) becomes our child and is ended when the command is done, so
# that no step slows down the next one and nothing outlives the run.
REAPER='
import ctypes, os, signal, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL)
for s in (signal.SIGINT, signal.SIGTERM):
    signal.signal(s, lambda n, f: p.send_signal(n))
rc = p.wait()
def children():
    me, out = os.getpid(), []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open("/proc/%s/stat" % d) as f:
                    st = f.read()
            except OSError:
                continue
            fields = st[st.rfind(")") + 2:].split()
            if int(fields[1]) == me and fields[0] != "Z":
                out.append((int(d), st[st.find("(") + 1:st.rfind(")")]))
    return out
left = children()
if left:
    print("test.sh: ending what the tests left running: %s" % ", ".join("%d (%s)" % c for c in left))
    for sig, wait in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 5.0)):
        for pid, _ in children():
            try:
                os.kill(pid, sig)
            except OSError:
                pass
        end = time.monotonic() + wait
        while time.monotonic() < end:
            try:
                while os.waitpid(-1, os.WNOHANG)[0] > 0:
                    pass
            except ChildProcessError:
                break
            if not children():
                break
            time.sleep(0.1)
sys.exit(rc if rc >= 0 else 128 - rc)
'
ctest_wrap=()
# skipped_count LOG: how many tests a ctest log lists as skipped.
skipped_count() {
  sed -n '/^The following tests did not run:/,/^$/p' "$1" | grep -cE '^[[:space:]]*[0-9]+ - .* \(Skipped\)$'
}

# ctest_run NAME BUILD_DIR NO_TESTS(error|ignore) CTEST_ARGS...: runs ctest, prints its output
# (with the output of failed tests), records its closing summary.
ctest_run() {
  local name=$1 dir=$2 no_tests=$3; shift 3
  local log="$LOGS/$(logname "$name").log" t0 rc
  header "$name (ctest $*)"
  t0=$(date +%s)
  "${ctest_wrap[@]}" python3 -c "$REAPER" ctest --test-dir "$dir" --output-on-failure --no-tests="$no_tests" "$@" 2>&1 |
    tee "$log"
  rc=${PIPESTATUS[0]}
  local summary
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$summary" ]; then
    local nfail nall nskip
    nfail=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
    nall=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")
    # ctest counts a skipped test among the passed ones; it lists each under "The following
    # tests did not run:" as "<n> - <name> (Skipped)".
    nskip=$(skipped_count "$log")
    total_pass=$((total_pass + nall - nfail - nskip))
    total_fail=$((total_fail + nfail))
    total_skip=$((total_skip + nskip))
    [ "$nskip" -gt 0 ] && summary="$summary, $nskip skipped"
  elif grep -q 'No tests were found' "$log"; then
    summary="no tests"
  fi
  if [ "$rc" = 0 ]; then
    record "$name" pass "${summary:-ok} ($(elapsed "$t0"))"
  else
    [ -z "$summary" ] && total_fail=$((total_fail + 1))
    record "$name" fail "${summary:-ctest exit $rc} ($(elapsed "$t0")); log: $log"
  fi
  [ "$rc" = 0 ]
}

# check_run NAME CMD...: a check that is not a ctest run (counts as one test).
check_run() {
  local name=$1; shift
  local log="$LOGS/$(logname "$name").log" t0 rc
  header "$name"
  t0=$(date +%s)
  "$@" 2>&1 | tee "$log"
  rc=${PIPESTATUS[0]}
  if [ "$rc" = 0 ]; then
    total_pass=$((total_pass + 1))
    record "$name" pass "$(tail -1 "$log" | cut -c1-100) ($(elapsed "$t0"))"
  else
    total_fail=$((total_fail + 1))
    record "$name" fail "exit $rc ($(elapsed "$t0")); log: $log"
  fi
  [ "$rc" = 0 ]
}

# A build directory made by another generator (or a half-made one) is configured afresh.
fresh_cache() {
  local dir=$1
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; then
    echo "test.sh: $dir was configured with another generator: configuring it afresh"
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
}

# build NAME DIR TARGET(or "all") CMAKE_ARGS...: configure and build; output to a log, its tail
# printed on failure.
build() {
  local name=$1 dir=$2 target=$3; shift 3
  local log="$LOGS/build-$(logname "$name").log" t0 rc
  header "build $name ($dir)"
  t0=$(date +%s)
  fresh_cache "$dir"
  (
    # A configuration that failed (a compiler or package not there yet) can leave a cache with
    # empty compiler flags that a later run would keep: it goes, and the next run starts afresh.
    cmake -S "$repo" -B "$dir" -G Ninja -DIOT_WERROR=ON "$@" ||
      { rc=$?; rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"; exit "$rc"; }
    if [ "$target" = all ]; then ninja -C "$dir" -j "$jobs"; else ninja -C "$dir" -j "$jobs" "$target"; fi
  ) >"$log" 2>&1
  rc=$?
  if [ "$rc" = 0 ]; then
    echo "built in $(elapsed "$t0") (log: $log)"
    record "build $name" pass "$(elapsed "$t0")"
  else
    tail -n 80 "$log"
    total_fail=$((total_fail + 1))
    record "build $name" fail "exit $rc ($(elapsed "$t0")); log: $log"
  fi
  [ "$rc" = 0 ]
}

# ---------------------------------------------------------------------------------------------
header "test.sh: steps: ${steps[*]}; ${jobs} jobs; build directories $prefix*"
echo "machine: $(nproc) cores, $(uname -m), $(. /etc/os-release 2>/dev/null; echo "${PRETTY_NAME:-unknown}")"

if [ "$install" = 1 ]; then
  arm_flag=()
  if want arm || want device; then arm_flag=(--arm); fi
  check_run "install-deps" "$repo/scripts/install-deps.sh" "${arm_flag[@]}" || {
    echo "test.sh: the packages could not be installed; nothing can be built" >&2
    exit 1
  }
fi

# Sanitizer run-time options. Leak checking stays on: the box's process-wide resources stay
# reachable from their module state, so they are not reported.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# Host tests run confined by the kernel or not at all (under qemu-arm the calls may be missing).
export IOT_REQUIRE_CONFINEMENT=${IOT_REQUIRE_CONFINEMENT:-1}

HOST_CC=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
LONG='^(long|soak|linetest)$'

if want release || want seam; then
  if build release "$B_REL" all -DCMAKE_BUILD_TYPE=Release -DIOT_BUILD_BENCH=ON "${HOST_CC[@]}"; then
    if want release; then
      ctest_run "release unit" "$B_REL" error -L '^unit$' -j "$jobs"
      ctest_run "release system" "$B_REL" ignore -L '^system$' -LE "$LONG" -j "$jobs"
      ctest_run "release bench" "$B_REL" ignore -L '^bench$'
    fi
    if want seam; then
      check_run "seam check" "$repo/scripts/check-seam.sh" "$B_REL"
      check_run "layer check" "$repo/scripts/check-layers.sh" "$B_REL"
    fi
  fi
fi

if want standalone; then
  check_run "standalone clone" "$repo/scripts/check-standalone.sh"
fi

if want asan; then
  if build asan "$B_ASAN" all -DCMAKE_BUILD_TYPE=Debug -DIOT_SANITIZE=address "${HOST_CC[@]}"; then
    ctest_run "asan unit+smoke" "$B_ASAN" error -L '^(unit|smoke)$' -LE "$LONG" -j "$jobs"
  fi
fi

if want tsan; then
  # With the loader, so that the system tests run the box itself under ThreadSanitizer: a race
  # report on its console fails the test (tests/system/worldlib.py).
  if build tsan "$B_TSAN" all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIOT_SANITIZE=thread \
       "${HOST_CC[@]}"; then
    # Without address-space randomisation, so that ThreadSanitizer's fixed shadow layout fits
    # also on kernels with many random mmap bits.
    ctest_wrap=(setarch "$(uname -m)" -R)
    ctest_run "tsan unit+system" "$B_TSAN" error -L '^(unit|system)$' -LE "$LONG" -j "$jobs"
    ctest_wrap=()
  fi
fi

if want arm; then
  if build arm "$B_ARM" all -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/armhf.cmake" -DIOT_BUILD_SIM=OFF; then
    IOT_REQUIRE_CONFINEMENT=0 ctest_run "arm unit (qemu-arm)" "$B_ARM" error -L '^unit$' -j "$jobs"
  fi
fi

if want device; then
  if build "arm device" "$B_DEV" IotSvr -DCMAKE_BUILD_TYPE=Release \
       -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/armhf.cmake" -DIOT_DEVICE_BUILD=ON; then
    check_run "library size (ARM device)" python3 "$repo/bench/measure.py" --only size \
      --lib "$B_DEV/src/libIotSvr.so"
    # The device build compiles code of its own behind IOT_DEVICE_BUILD: the seam holds there too.
    check_run "seam check (ARM device)" env NM=arm-linux-gnueabihf-nm "$repo/scripts/check-seam.sh" "$B_DEV"
  fi
fi

if want fuzz; then
  if build fuzz "$B_FUZZ" all -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIOT_BUILD_FUZZ=ON \
       -DIOT_BUILD_TESTS=OFF -DIOT_BUILD_SIM=OFF -DIOT_FUZZ_SECONDS="$fuzz_seconds" \
       -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14; then
    ctest_run "fuzz (${fuzz_seconds}s each)" "$B_FUZZ" error -L '^fuzz$' -j "$jobs"
  fi
fi

# ---------------------------------------------------------------------------------------------
header "summary ($(elapsed "$t_start") in all)"
for r in "${results[@]}"; do echo "$r"; done
echo
echo "all: $total_pass passed, $total_fail failed, $total_skip skipped"
exit "$failed"
