#!/usr/bin/env python3
"""System measurements of the box against its budgets; one line per budget, in one run.

    bench/measure.py                      all budgets
    bench/measure.py --only size          only the library size (what every CI run checks)
    bench/measure.py --only rss,wakeups   only the idle box in the world

Budgets:
    size     the stripped 32-bit ARM libIotSvr.so (a copy stripped with arm-linux-gnueabihf-strip)
             against 600 KiB; --lib picks the library (default: the device build's, else the ARM
             world build's)
    rss      the box process's resident memory (VmRSS) after --idle seconds in the world, against
             8 MiB
    wakeups  the idle box's wake-ups per second: the voluntary context switches of all its
             threads (/proc/PID/task/*/status; each is a thread going to sleep, so one wake-up)
             over --window seconds (30), against 1.25 times the
             mandated rhythm (the sum of the periodic loops in MANDATED_LOOPS, with the box's
             keep-alive), or --wakeup-budget

The idle measurements start the world (sim/world/iot-world) from --build-dir (a Release build:
scripts/test.sh --quick makes one) with a temporary root, read the box's pid from the loader's
control socket, and stop the world at the end. Each line reads
    <budget>: <value> of <limit> (<ratio>) PASS|FAIL
and the exit status is 1 when any budget fails, 2 when a measurement could not be made.
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))
from peers.base import control_request  # noqa: E402
SIZE_BUDGET = 600 * 1024
RSS_BUDGET = 8 * 1024 * 1024
# The periodic loops the box runs by design while idle (bike on, online, GNSS feeding), with their
# periods in seconds; their sum of wake-ups a second is the mandated rhythm, and the idle box may
# wake at most WAKEUP_FACTOR times that, measured in the same run. A wait "of at most N seconds
# whose time-out leads on" is such a loop: idle, it wakes every N seconds. The report intervals
# and the keep-alive are read from the world box's settings.
MANDATED_LOOPS = [
    ("controller poller", 0.3),
    ("controller reader's silence wait", 2.0),
    ("controller handler's wait", 2.0),
    ("supervisor pass", 1.0),
    ("motion sampling", 0.1),
    ("NMEA burst", 1.0),
    ("GNSS thread pass", 1.0),
    ("BLE poller", 2.0),
    ("BLE reader's silence wait", 2.0),
    ("BLE handler's wait", 2.0),
    ("BLE data buffer wait", 2.0),
    ("cloud receive wait", 2.0),
    ("tidy report pass", 1.0),
    ("battery report pass", 1.0),
    # The MQTT client library the session is built on runs two threads of its own on fixed
    # cycles that no option of the library changes: the send thread waits at most 1 s, the
    # receive thread waits at most 1 s for the socket and then pauses 0.1 s (two wake-ups in
    # each 1.1 s).
    ("MQTT client's send thread", 1.0),
    ("MQTT client's receive wait", 1.1),
    ("MQTT client's receive pause", 1.1),
]
WAKEUP_FACTOR = 1.25


def mandated_rhythm(root):
    """The loops above plus the MQTT keep-alive (MqttPing of the box's iot.ini): (sum, lines)."""
    loops = list(MANDATED_LOOPS)
    ping = 0
    try:
        with open(os.path.join(root, "iot", "conf", "iot.ini")) as f:
            for raw in f:
                key, _, value = raw.strip().partition("=")
                if key.strip() == "MqttPing" and value.strip().isdigit():
                    ping = int(value.strip())
    except OSError:
        pass
    if ping > 0:
        loops.append(("MQTT keep-alive", float(ping)))
    return sum(1.0 / period for _, period in loops), loops


class MeasureError(Exception):
    pass


def line(name, value_text, limit_text, ratio, ok):
    print("%s: %s of %s (%.2f) %s" % (name, value_text, limit_text, ratio, "PASS" if ok else "FAIL"))
    sys.stdout.flush()
    return ok


# ----- library size ----------------------------------------------------------------------------

def default_lib():
    for d in ("build-arm-device", "build-arm"):
        p = os.path.join(REPO, d, "src", "libIotSvr.so")
        if os.path.exists(p):
            return p
    return os.path.join(REPO, "build-arm-device", "src", "libIotSvr.so")


def measure_size(lib, strip_tool):
    if not os.path.exists(lib):
        raise MeasureError("size: %s does not exist (build the ARM device library first)" % lib)
    if shutil.which(strip_tool) is None:
        raise MeasureError("size: %s not found (scripts/install-deps.sh --arm)" % strip_tool)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "libIotSvr.so")
        subprocess.run([strip_tool, "-o", out, lib], check=True)
        size = os.stat(out).st_size
    return line("size", "%d bytes (%.1f KiB, stripped %s)" % (size, size / 1024.0, os.path.relpath(lib, REPO)),
                "%d KiB" % (SIZE_BUDGET // 1024), size / SIZE_BUDGET, size <= SIZE_BUDGET)


# ----- the idle box ----------------------------------------------------------------------------

def box_pid(control):
    reply = control_request(control, "status")
    if not reply.startswith("ok "):
        raise MeasureError("loader status: %r" % reply)
    st = json.loads(reply[3:])
    if not st.get("running") or not st.get("pid"):
        raise MeasureError("the box is not running: %r" % reply)
    return int(st["pid"]), int(st.get("boots", 0))


def proc_status(path):
    out = {}
    with open(path) as f:
        for raw in f:
            k, _, v = raw.partition(":")
            out[k] = v.strip()
    return out


def switches(pid, kind="voluntary"):
    """{tid: context switches of the kind} of every thread of the process. A voluntary switch is
    a thread going to sleep (in a read, a select, a wait), so each is one wake-up; involuntary ones
    are the scheduler preempting a running thread, which wakes nothing."""
    out = {}
    task = "/proc/%d/task" % pid
    for tid in os.listdir(task):
        try:
            st = proc_status(os.path.join(task, tid, "status"))
        except OSError:
            continue  # the thread ended meanwhile
        out[tid] = int(st.get(kind + "_ctxt_switches", 0))
    return out


def thread_name(pid, tid):
    try:
        with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
            return f.read().strip()
    except OSError:
        return "?"


def start_world(build_dir, extra):
    exe = os.path.join(REPO, "sim", "world", "iot-world")
    if not os.path.exists(exe):
        raise MeasureError("the world (sim/world/iot-world) is not there")
    argv = [sys.executable, exe, "--build-dir", build_dir] + extra
    env = dict(os.environ)
    env.pop("IOT_TIME_SCALE", None)  # the box's real rhythms
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env,
                            start_new_session=True)
    first = proc.stdout.readline()
    if not first:
        proc.wait(10)
        raise MeasureError("the world did not start (exit %s)" % proc.returncode)
    return proc, json.loads(first)


def stop_world(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)


def measure_idle(args, want):
    proc, info = start_world(os.path.abspath(args.build_dir), args.world_arg)
    ok = True
    try:
        control = info["loader"]["control"]
        deadline = time.monotonic() + 10
        while True:
            try:
                pid, boots = box_pid(control)
                break
            except (OSError, MeasureError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        print("idle: box pid %d in %s; waiting %.0f s" % (pid, info.get("root", "?"), args.idle))
        sys.stdout.flush()
        time.sleep(args.idle)
        if box_pid(control) != (pid, boots):
            raise MeasureError("the box restarted while idle (see its console in the world's root)")
        if "rss" in want:
            rss_kib = int(proc_status("/proc/%d/status" % pid)["VmRSS"].split()[0])
            rss = rss_kib * 1024
            ok &= line("rss", "%.2f MiB (VmRSS)" % (rss / 1048576.0), "%d MiB" % (RSS_BUDGET // 1048576),
                       rss / RSS_BUDGET, rss <= RSS_BUDGET)
        if "wakeups" in want:
            before = switches(pid)
            pre_before = switches(pid, "nonvoluntary")
            t0 = time.monotonic()
            time.sleep(args.window)
            after = switches(pid)
            pre_after = switches(pid, "nonvoluntary")
            dt = time.monotonic() - t0
            if box_pid(control) != (pid, boots):
                raise MeasureError("the box restarted while measured")
            # Threads that started during the window count all their switches.
            total = sum(n - before.get(tid, 0) for tid, n in after.items())
            rate = total / dt
            budget = args.wakeup_budget
            if budget is None:
                rhythm, loops = mandated_rhythm(info.get("root", ""))
                print("mandated rhythm: %.2f/s (%s)" % (
                    rhythm, ", ".join("%s %g s" % l for l in loops)))
                budget = WAKEUP_FACTOR * rhythm
            if args.threads:
                for tid, n in sorted(after.items(), key=lambda kv: before.get(kv[0], 0) - kv[1]):
                    print("  thread %s %-16s %.2f/s" % (tid, thread_name(pid, tid),
                                                      (n - before.get(tid, 0)) / dt))
            preempted = sum(n - pre_before.get(tid, 0) for tid, n in pre_after.items()) / dt
            print("preemptions (not counted): %.1f/s" % preempted)
            ok &= line("wakeups", "%.1f/s (%d threads, %.0f s)" % (rate, len(after), dt),
                       "%.1f/s" % budget, rate / budget, rate <= budget)
    finally:
        stop_world(proc)
    return ok


def main(argv=None):
    p = argparse.ArgumentParser(description="The box's system measurements against its budgets.")
    p.add_argument("--only", default="size,rss,wakeups",
                   help="comma-separated budgets: size, rss, wakeups (default: all)")
    p.add_argument("--lib", default=None, help="the ARM libIotSvr.so to measure (size)")
    p.add_argument("--strip", default="arm-linux-gnueabihf-strip", help="the strip tool (size)")
    p.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                   help="the host build the world runs (rss, wakeups; default: build)")
    p.add_argument("--idle", type=float, default=30.0,
                   help="seconds of idle before measuring (every thread of the idle box runs by then: "
                        "the battery reports start 20 s after the box is online)")
    p.add_argument("--window", type=float, default=30.0,
                   help="seconds of wake-up counting (default: one tidy report interval, so that "
                        "every window holds the same work)")
    p.add_argument("--wakeup-budget", type=float, default=None,
                   help="wake-ups per second allowed (default: %.2f times the mandated rhythm "
                        "of the loops in MANDATED_LOOPS)" % WAKEUP_FACTOR)
    p.add_argument("--threads", action="store_true",
                   help="wakeups: also print each thread's wake-ups a second")
    p.add_argument("--world-arg", action="append", default=[], metavar="ARG",
                   help="an extra argument for iot-world (repeatable), e.g. --world-arg=--without=ble")
    args = p.parse_args(argv)
    want = [w.strip() for w in args.only.split(",") if w.strip()]
    for w in want:
        if w not in ("size", "rss", "wakeups"):
            p.error("unknown budget %r" % w)

    ok = True
    try:
        if "size" in want:
            ok &= measure_size(args.lib or default_lib(), args.strip)
        if "rss" in want or "wakeups" in want:
            ok &= measure_idle(args, want)
    except (MeasureError, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        print("measure: %s" % e)
        return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
