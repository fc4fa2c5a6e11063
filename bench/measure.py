#!/usr/bin/env python3
"""System measurements of the box against its budgets; one line per budget, in one run.

    bench/measure.py                      all budgets
    bench/measure.py --only size          only the library size (what every CI run checks)
    bench/measure.py --only rss,wakeups   only the idle box in the world
    bench/measure.py --only fleet         a fleet of 1, 10 and 50 idle boxes (several minutes)
    bench/measure.py --only bus           the box with the bike's bus full (about a minute)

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
    fleet    (not in the default set) fleets of --fleet-sizes boxes (1,10,50) at idle, each on a
             broker of this script's, one after another: per box the CPU (the threads' run time
             from /proc/PID/task/*/schedstat over --window seconds) and the RSS of the box
             processes, of the loaders and of the world's peers apart, the servers' CPU, the
             messages a second the boxes publish, and the time from the world's start to every
             box's first tidy record; budgets: the box's own CPU and RSS per box at the largest
             fleet within FLEET_FACTOR (1.2) times those of one box, in the same run. A size
             the machine cannot start ends the series there (and says why).
    startup  (not in the default set) the loader's start of the box (the "since" of its status)
             to the box's first tidy record on a broker of this script's, against STARTUP_FACTOR
             (1.1) times the waits on that path: the report thread's first 15-s sleep and one
             tidy interval (TidyDataInterval, 30 s); the NV check and the data call run on
             threads of their own meanwhile and are not on it
    bus      (not in the default set) the box while the bike peer fills its line at 38400 baud
             (background frames at 0.9 of the line besides the box's polling): the box
             process's CPU against 2 % of a core, with its idle CPU and the CPU per frame

The idle measurements start the world (sim/world/iot-world) from --build-dir (a Release build:
scripts/test.sh --quick makes one) with a temporary root, read the box's pid from the loader's
control socket, and stop the world at the end. Each line reads
    <budget>: <value> of <limit> (<ratio>) PASS|FAIL
and the exit status is 1 when any budget fails, 2 when a measurement could not be made.
"""

import argparse
import contextlib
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
FLEET_FACTOR = 1.2         # a box among many against a box alone (CPU and RSS)
BUS_CPU_BUDGET = 0.02      # of a core, with the bike's bus full
TRAFFIC_FRAME = 14         # bytes of one background frame of the bike peer
REPORT_DELAY = 15.0        # the tidy report thread's sleep before its first pass
STARTUP_FACTOR = 1.1       # loader start -> first tidy record against the waits on that path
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


def wait_box(control, timeout=10.0):
    """(pid, boots) of the box once its loader runs it."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return box_pid(control)
        except (OSError, MeasureError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.2)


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
        pid, boots = wait_box(control)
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


# ----- processes of a world ----------------------------------------------------------------------

def run_ns(pid):
    """The CPU time of every thread of a process so far, in nanoseconds (schedstat)."""
    total = 0
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # the thread ended meanwhile
    return total


def rss_bytes(pid):
    try:
        return int(proc_status("/proc/%d/status" % pid).get("VmRSS", "0 kB").split()[0]) * 1024
    except (OSError, ValueError):
        return 0


def pss_bytes(pid):
    """The proportional set size (shared pages divided among their users), or the RSS."""
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for raw in f:
                if raw.startswith("Pss:"):
                    return int(raw.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return rss_bytes(pid)


def descendants(pid):
    """Every process below pid: {pid: command line}."""
    parent, cmd = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                data = f.read().decode("ascii", "replace")
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd[int(name)] = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        parent[int(name)] = int(data[data.rfind(")") + 1:].split()[1])
    out, todo = {}, [pid]
    while todo:
        p = todo.pop()
        for child, par in parent.items():
            if par == p and child not in out:
                out[child] = cmd.get(child, "")
                todo.append(child)
    return out


def classify(world_pid, info):
    """{"box": [...], "loader": [...], "peer": [...], "server": [...]} pids of a world."""
    boxes = info.get("boxes") or [info]
    loaders = {b["loader"]["pid"] for b in boxes}
    box_pids = set()
    for b in boxes:
        box_pids.add(box_pid(b["loader"]["control"])[0])
    out = {"box": sorted(box_pids), "loader": sorted(loaders), "peer": [], "server": []}
    for pid, cmd in descendants(world_pid).items():
        if pid in box_pids or pid in loaders:
            continue
        if " -m peers." in cmd:
            out["peer"].append(pid)
        elif "http.server" in cmd or "chronyd" in cmd or "mosquitto" in cmd:
            out["server"].append(pid)
        # anything else is a passing shell command of a box
    return out


def sample(groups):
    return {g: {p: run_ns(p) for p in pids} for g, pids in groups.items()}


def cpu_shares(before, after, dt):
    """{group: [share of a core of each process]} between two samples dt seconds apart."""
    return {g: [(after[g].get(p, 0) - n) / 1e9 / dt for p, n in before[g].items()]
            for g in before}


def mean(xs):
    return sum(xs) / len(xs) if xs else 0.0


# ----- a fleet ---------------------------------------------------------------------------------

def paho_client():
    sys.path.insert(0, os.path.join(REPO, "tests", "system"))
    import worldlib
    return worldlib.paho()


class BrokerWatch:
    """A broker of this script's (mosquitto, loopback) and a subscriber to every box on it: the
    messages the boxes publish and each box's first tidy record."""

    def __init__(self, folder):
        import secrets
        import threading
        from world import broker as broker_mod
        self.password = secrets.token_urlsafe(18)
        self.proc, self.port = broker_mod.start(folder, "fleet", self.password)
        self.credentials = os.path.join(folder, "run", "broker", "credentials")
        self.lock = threading.Lock()
        self.count = 0
        self.first_tidy = {}       # IMEI -> monotonic time
        self.first_tidy_wall = {}  # IMEI -> Unix time
        mqtt = paho_client()
        self.client = mqtt.Client(client_id="measure-%d" % os.getpid(), clean_session=True,
                                  protocol=mqtt.MQTTv311)
        self.client.username_pw_set("fleet", self.password)
        self.client.on_message = self._on_message
        subscribed = threading.Event()
        self.client.on_subscribe = lambda *a: subscribed.set()
        self.client.on_connect = lambda c, u, f, rc: c.subscribe("zq/ebike/devices/#", 0)
        self.client.connect("127.0.0.1", self.port, keepalive=60)
        self.client.loop_start()
        if not subscribed.wait(10):
            self.close()
            raise MeasureError("fleet: no subscription on the measuring broker")

    def _on_message(self, client, userdata, msg):
        now = time.monotonic()
        parts = msg.topic.split("/")
        with self.lock:
            self.count += 1
            if len(parts) >= 5 and parts[4] == "tidy" and parts[5:6] == ["data"]:
                self.first_tidy.setdefault(parts[3], now)
                self.first_tidy_wall.setdefault(parts[3], time.time())

    def close(self):
        try:
            self.client.disconnect()
            self.client.loop_stop()
        finally:
            self.proc.stop()


@contextlib.contextmanager
def watched_world(args, extra):
    """A world (extra: its further arguments) on a broker of this script's, watched:
    (BrokerWatch, the world's process, its JSON line, monotonic time of its start)."""
    folder = tempfile.mkdtemp(prefix="iot-measure-")
    watch = BrokerWatch(folder)
    proc = None
    try:
        t0 = time.monotonic()
        proc, info = start_world(os.path.abspath(args.build_dir),
                                 extra + ["--broker", "127.0.0.1:%d" % watch.port,
                                          "--broker-credentials", watch.credentials]
                                 + args.world_arg)
        yield watch, proc, info, t0
    finally:
        if proc is not None:
            stop_world(proc)
        watch.close()
        shutil.rmtree(folder, ignore_errors=True)


def fleet_run(args, n):
    """One fleet of n idle boxes: its figures (a dict), or raises MeasureError."""
    with watched_world(args, ["--boxes", str(n)]) as (watch, proc, info, t0):
        started = time.monotonic() - t0
        boxes = info.get("boxes") or [info]
        imeis = [b.get("identity", {}).get("imei", "861234050000017") for b in boxes]
        deadline = time.monotonic() + 120 + n
        while True:
            with watch.lock:
                seen = [watch.first_tidy.get(i) for i in imeis]
            if all(seen):
                break
            if time.monotonic() > deadline:
                raise MeasureError("fleet %d: %d boxes published no tidy record within %.0f s"
                                   % (n, seen.count(None), time.monotonic() - t0))
            if proc.poll() is not None:
                raise MeasureError("fleet %d: the world ended (status %s)" % (n, proc.returncode))
            time.sleep(0.2)
        first_all = max(seen) - t0
        first_one = min(seen) - t0
        # Half a window more: the boxes' reports do not fall on the window's ends.
        time.sleep(args.idle + args.window / 2)
        groups = classify(proc.pid, info)
        boots = [box_pid(b["loader"]["control"]) for b in boxes]
        groups["broker"] = [watch.proc.pid]
        before = sample(groups)
        with watch.lock:
            c0 = watch.count
        t1 = time.monotonic()
        time.sleep(args.window)
        after = sample(groups)
        dt = time.monotonic() - t1
        with watch.lock:
            c1 = watch.count
        if [box_pid(b["loader"]["control"]) for b in boxes] != boots:
            raise MeasureError("fleet %d: a box restarted while measured" % n)
        cpu = cpu_shares(before, after, dt)
        rss = {g: [rss_bytes(p) for p in pids] for g, pids in groups.items()}
        pss = {g: [pss_bytes(p) for p in pids] for g, pids in groups.items()}
        return {"n": n, "started": started, "first_one": first_one, "first_all": first_all,
                "box_cpu": mean(cpu["box"]), "box_cpu_max": max(cpu["box"]),
                "box_rss": mean(rss["box"]), "box_rss_max": max(rss["box"]),
                "loader_cpu": sum(cpu["loader"]) / n, "loader_rss": sum(rss["loader"]) / n,
                "peer_cpu": sum(cpu["peer"]) / n, "peer_rss": sum(rss["peer"]) / n,
                "peer_pss": sum(pss["peer"]) / n, "box_pss": mean(pss["box"]),
                "message_count": c1 - c0,
                "peers": len(groups["peer"]), "server_cpu": sum(cpu["server"]),
                "broker_cpu": cpu["broker"][0], "broker_rss": rss["broker"][0],
                "messages": (c1 - c0) / dt}


def measure_fleet(args):
    sizes = [int(x) for x in args.fleet_sizes.split(",") if x.strip()]
    if not sizes or sizes[0] != 1:
        raise MeasureError("fleet: --fleet-sizes starts with 1 (the box alone)")
    runs = []
    for n in sizes:
        print("fleet: %d box%s ..." % (n, "" if n == 1 else "es"))
        sys.stdout.flush()
        try:
            runs.append(fleet_run(args, n))
        except MeasureError as e:
            print("fleet: stops before %d boxes: %s" % (n, e))
            break
        r = runs[-1]
        mib = 1048576.0
        print("fleet %3d: box %.3f %% CPU (max %.3f), RSS %.2f MiB (max %.2f, PSS %.2f); per box: "
              "peers %.2f %% CPU, RSS %.1f MiB, PSS %.1f MiB (%d processes in all), loader "
              "%.3f %% %.2f MiB; broker %.2f %% CPU %.1f MiB, HTTP and NTP %.2f %% CPU; "
              "%.2f messages/s (%d); world started in "
              "%.1f s; first tidy %.1f s, every box's %.1f s"
              % (n, 100 * r["box_cpu"], 100 * r["box_cpu_max"], r["box_rss"] / mib,
                 r["box_rss_max"] / mib, r["box_pss"] / mib, 100 * r["peer_cpu"],
                 r["peer_rss"] / mib, r["peer_pss"] / mib, r["peers"], 100 * r["loader_cpu"],
                 r["loader_rss"] / mib, 100 * r["broker_cpu"], r["broker_rss"] / mib,
                 100 * r["server_cpu"], r["messages"],
                 r["message_count"], r["started"], r["first_one"], r["first_all"]))
        sys.stdout.flush()
    if len(runs) < 2:
        raise MeasureError("fleet: no fleet beside the box alone could be measured")
    one, big = runs[0], runs[-1]
    print("fleet: first tidy of every box of %d at %.1f s against %.1f s for one box (%.2f)"
          % (big["n"], big["first_all"], one["first_all"], big["first_all"] / one["first_all"]))
    ok = True
    for key, unit, scale in (("box_cpu", "% of a core", 100.0), ("box_rss", "MiB", 1 / 1048576.0)):
        limit = FLEET_FACTOR * one[key]
        ok &= line("fleet-%s" % key.split("_")[1],
                   "%.3f %s per box of %d" % (big[key] * scale, unit, big["n"]),
                   "%.2f x %.3f (one box)" % (FLEET_FACTOR, one[key] * scale),
                   big[key] / limit, big[key] <= limit)
    return ok


# ----- start-up --------------------------------------------------------------------------------

def settings_int(root, key, default):
    try:
        with open(os.path.join(root, "iot", "conf", "iot.ini")) as f:
            for raw in f:
                k, _, v = raw.strip().partition("=")
                if k.strip() == key and v.strip().isdigit():
                    return int(v.strip())
    except OSError:
        pass
    return default


def measure_startup(args):
    """The loader's start of the box to its first tidy record on the broker, against the waits
    on that path: the report thread's first sleep and one tidy interval."""
    with watched_world(args, []) as (watch, proc, info, _):
        status = json.loads(control_request(info["loader"]["control"], "status")[3:])
        since = float(status["since"])
        deadline = time.monotonic() + 180
        while True:
            with watch.lock:
                got = list(watch.first_tidy_wall.values())
            if got:
                break
            if time.monotonic() > deadline or proc.poll() is not None:
                raise MeasureError("startup: no tidy record within 180 s")
            time.sleep(0.05)
        took = got[0] - since
        interval = settings_int(info["root"], "TidyDataInterval", 30)
        mandated = REPORT_DELAY + interval
        return line("startup", "%.2f s from the loader's start to the first tidy record" % took,
                    "%.1f x %.0f s (%.0f s report delay + %d s tidy interval)"
                    % (STARTUP_FACTOR, mandated, REPORT_DELAY, interval),
                    took / (STARTUP_FACTOR * mandated), took <= STARTUP_FACTOR * mandated)


# ----- the saturated bus -----------------------------------------------------------------------

def measure_bus(args):
    proc, info = start_world(os.path.abspath(args.build_dir), args.world_arg)
    try:
        control = info["loader"]["control"]
        bike = info["peers"]["bike"]["control"]
        pid, boots = wait_box(control)
        time.sleep(args.idle)

        def window():
            s0 = json.loads(control_request(bike, "stats")[3:])
            c0, t0 = run_ns(pid), time.monotonic()
            time.sleep(args.bus_window)
            c1, t1 = run_ns(pid), time.monotonic()
            s1 = json.loads(control_request(bike, "stats")[3:])
            return (c1 - c0) / 1e9 / (t1 - t0), (s1["seq"] - s0["seq"]) / (t1 - t0), \
                (s1["tx"] - s0["tx"]) / (t1 - t0)
        idle, idle_frames, _ = window()
        rate = 0.9 * 38400 / 10.0 / TRAFFIC_FRAME
        control_request(bike, "traffic %g" % rate)
        time.sleep(2.0)
        full, frames, tx = window()
        control_request(bike, "traffic 0")
        if box_pid(control) != (pid, boots):
            raise MeasureError("bus: the box restarted while measured")
        per_frame = (full - idle) / max(frames - idle_frames, 1.0) * 1e6
        print("bus: %.0f frames/s from the bike (%.0f B/s of 3840), idle %.2f %% of a core with "
              "%.1f frames/s; %.0f us of CPU per added frame"
              % (frames, tx, 100 * idle, idle_frames, per_frame))
        return line("bus", "%.2f %% of a core (%.0f frames/s)" % (100 * full, frames),
                    "%.0f %%" % (100 * BUS_CPU_BUDGET), full / BUS_CPU_BUDGET,
                    full <= BUS_CPU_BUDGET)
    finally:
        stop_world(proc)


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
    p.add_argument("--fleet-sizes", default="1,10,50",
                   help="fleet: the fleets measured one after another, the first of 1 box")
    p.add_argument("--bus-window", type=float, default=20.0,
                   help="bus: seconds of each window (idle, then the line full)")
    args = p.parse_args(argv)
    want = [w.strip() for w in args.only.split(",") if w.strip()]
    for w in want:
        if w not in ("size", "rss", "wakeups", "fleet", "bus", "startup"):
            p.error("unknown budget %r" % w)

    ok = True
    try:
        if "size" in want:
            ok &= measure_size(args.lib or default_lib(), args.strip)
        if "rss" in want or "wakeups" in want:
            ok &= measure_idle(args, want)
        if "startup" in want:
            ok &= measure_startup(args)
        if "bus" in want:
            ok &= measure_bus(args)
        if "fleet" in want:
            ok &= measure_fleet(args)
    except (MeasureError, OSError, subprocess.SubprocessError, ValueError, KeyError) as e:
        print("measure: %s" % e)
        return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
