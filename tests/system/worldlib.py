"""A box in its world, for system tests.

    with World(time_scale=20) as w:
        w.wait_console(r"IoT Version:")
        w.loader("reset")
        w.peer("bike", "set bike.power 0")

World starts sim/world/iot-world with a root of its own (a new temporary directory unless one is
given), reads its JSON line (w.info), and stops it at the end; every wait is bounded and short by
default. IOT_BUILD_DIR names the build tree (ctest sets it).

A test class starts its world with class_world(cls, ...) in setUpClass: the world is stopped
after the class's tests, also when setUpClass fails after it started. A world started from the
main thread also ends when the test process dies.

Stopping a world checks what the box and the loader printed (the console, and iot-world's own
output): a sanitizer report there (AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer's
"runtime error:", ThreadSanitizer) makes stop() raise SanitizerReport with the reports' first
lines, so the test, or the class clean-up and with it the whole test file, fails.
"""

import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "sim"))
from peers.base import control_request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
CONSOLE = os.path.join(SOURCE, "tools", "iot-cloud")
WORLD = os.path.join(SOURCE, "sim", "world", "iot-world")
START_TIMEOUT = 30.0
POLL = 0.02
# What the last worlds of this test process printed, kept when a world stops as a list of
# (name, last lines) per world: runner.py shows them when a test of the file failed.
TAIL_LINES = {"console": 200, "other": 40}
TAIL_WORLDS = 3
world_tails = []


class WorldError(Exception):
    pass


class SanitizerReport(AssertionError):
    """The box's console held a sanitizer report; the message quotes its first lines."""


# The first line of a report, and the closing line every sanitizer prints after one.
_REPORT_START = re.compile(r"ERROR: (?:Address|Leak|Memory)Sanitizer|WARNING: ThreadSanitizer|"
                           r"ERROR: ThreadSanitizer|runtime error:")
_REPORT_SUMMARY = re.compile(r"SUMMARY: \w*Sanitizer")
REPORT_LINES = 12


def sanitizer_reports(text, lines=REPORT_LINES):
    """The sanitizer reports in a console's text, each as its first lines (at most `lines`). A
    report is counted once: from its first line to its SUMMARY line; a SUMMARY line whose start
    is missing (cut off) is a report of its own."""
    reports = []
    current = None
    for line in text.splitlines():
        if _REPORT_START.search(line):
            current = [line]
            reports.append(current)
        elif _REPORT_SUMMARY.search(line):
            if current is None:
                reports.append([line])
            elif len(current) < lines:
                current.append(line)
            current = None
        elif current is not None and len(current) < lines:
            current.append(line)
    return ["\n".join(r) for r in reports]


def check_sanitizer_reports(texts, max_reports=3):
    """Raises SanitizerReport when any of the (name, text) pairs holds a sanitizer report."""
    found = []
    for name, text in texts:
        found += [(name, r) for r in sanitizer_reports(text)]
    if found:
        shown = "\n\n".join("[%s]\n%s" % nr for nr in found[:max_reports])
        more = len(found) - max_reports
        raise SanitizerReport("%d sanitizer report%s in the box's output%s:\n%s"
                              % (len(found), "" if len(found) == 1 else "s",
                                 " (the first %d)" % max_reports if more > 0 else "", shown))


def _read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def paho():
    """The MQTT client module (Debian's python3-paho-mqtt, also under another interpreter)."""
    try:
        import paho.mqtt.client as mqtt
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        import paho.mqtt.client as mqtt
    return mqtt


def build_dir():
    return os.environ.get("IOT_BUILD_DIR") or os.path.join(SOURCE, "build")


def have_build():
    b = build_dir()
    lib = any(os.path.isfile(os.path.join(b, d, "libIotSvr.so")) for d in ("", "src"))
    loader = any(os.path.isfile(os.path.join(b, d, "iot-loader")) for d in ("", "sim"))
    return lib and loader


def control(path, line, timeout=5.0):
    """One command on a control socket; returns the reply line."""
    return control_request(path, line, timeout)


def reply_json(reply):
    """The JSON part of an "ok {...}" reply."""
    if not reply.startswith("ok "):
        raise WorldError("not an ok reply: %r" % reply)
    return json.loads(reply[3:])


def pid_alive(pid):
    """True while pid exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return False
    state = data[data.rfind(")") + 2:].split()[0]
    return state not in ("Z", "X")


def wait_until(cond, timeout, what="condition"):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() >= end:
            raise WorldError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(POLL)


def settings_file(test_class, text):
    """A settings file with text for a test class's world (--settings), removed after the
    class's tests."""
    fd, path = tempfile.mkstemp(prefix="iot-ini-", suffix=".ini")
    with os.fdopen(fd, "w") as f:
        f.write(text)
    test_class.addClassCleanup(os.unlink, path)
    return path


def class_world(test_class, **kwargs):
    """A World(**kwargs) started for a test class (from its setUpClass) and stopped after the
    class's tests, also when setUpClass fails after this call."""
    w = World(**kwargs)
    test_class.addClassCleanup(w.stop)
    w.start()
    return w


class World:
    def __init__(self, root=None, options=(), env=None, time_scale=None, without=(),
                 fresh=False, start_timeout=START_TIMEOUT):
        self.given_root = root
        self.options = list(options)
        for name in without:
            self.options += ["--without", name]
        if time_scale is not None:
            self.options += ["--time-scale", str(time_scale)]
        if fresh:
            self.options.append("--fresh")
        self.env = dict(os.environ)
        self.env["IOT_BUILD_DIR"] = build_dir()
        self.env.update(env or {})
        # A test's world leaves its line as the newest world's in a folder of its own, never in
        # the place where the user's own world left its line.
        self._runtime = None
        if "XDG_RUNTIME_DIR" not in (env or {}):
            self._runtime = tempfile.mkdtemp(prefix="iot-st-run-")
            self.env["XDG_RUNTIME_DIR"] = self._runtime
        self.start_timeout = start_timeout
        self.proc = None
        self.info = None
        self.root = None
        self._scratch = None
        self._info_file = None
        self._stderr = []
        self._stderr_thread = None
        self._checked = False

    # ---- life ------------------------------------------------------------------------------
    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        if self.given_root:
            self.root = os.path.realpath(self.given_root)
        else:
            self._scratch = tempfile.mkdtemp(prefix="iot-st-")
            self.root = os.path.join(self._scratch, "box")
        argv = [sys.executable, WORLD, "--root", self.root] + self.options
        if threading.current_thread() is threading.main_thread():
            # The world ends with the thread that started it: only the main thread lives as
            # long as the test process.
            argv += ["--parent-pid", str(os.getpid())]
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=self.env,
                                     start_new_session=True)
        try:
            self._stderr_thread = threading.Thread(target=self._drain_stderr, daemon=True)
            self._stderr_thread.start()
            line = self._read_line(self.start_timeout)
            if not line:
                rc = self.proc.poll()
                self._halt()
                raise WorldError("iot-world gave no JSON line (status %s): %s"
                                 % (rc, self.world_log()))
            self.info = json.loads(line)
        except BaseException:
            self._halt()
            raise
        return self.info

    def _read_line(self, timeout):
        fd = self.proc.stdout.fileno()
        buf = b""
        end = time.monotonic() + timeout
        while b"\n" not in buf:
            left = end - time.monotonic()
            if left <= 0:
                return None
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                return None
            buf += chunk
        return buf.split(b"\n", 1)[0].decode()

    def _drain_stderr(self):
        for line in self.proc.stderr:
            self._stderr.append(line.decode("utf-8", "replace"))

    def world_log(self):
        """What iot-world wrote on stderr."""
        if self._stderr_thread and self.proc and self.proc.poll() is not None:
            self._stderr_thread.join(1.0)
        return "".join(self._stderr)

    def stop(self, timeout=15.0):
        """SIGTERM to the world, and its status. Raises SanitizerReport when the box's console
        or the world's output holds a sanitizer report (checked once, also when stop() is called
        again). The temporary root is removed."""
        texts = []
        try:
            rc = self._halt(timeout, texts)
        finally:
            if self._info_file:
                os.unlink(self._info_file)
                self._info_file = None
            if self._scratch:
                shutil.rmtree(self._scratch, ignore_errors=True)
                self._scratch = None
            if self._runtime:
                shutil.rmtree(self._runtime, ignore_errors=True)
                self._runtime = None
        if not self._checked:
            self._checked = True
            check_sanitizer_reports(texts)
        return rc

    def info_file(self):
        """The world's JSON line in a file, as the operator console's --world takes it; removed
        when the world stops."""
        if self._info_file is None:
            fd, path = tempfile.mkstemp(prefix="iot-world-", suffix=".json")
            with os.fdopen(fd, "w") as f:
                f.write(json.dumps(self.info) + "\n")
            self._info_file = path
        return self._info_file

    def _halt(self, timeout=15.0, texts=None):
        """Stops the world; appends (name, text) of what the box and the world printed to texts
        (when given) before the temporary root goes."""
        rc = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait(5)
            rc = self.proc.returncode
            if self._stderr_thread:
                self._stderr_thread.join(2.0)
            self.proc.stdout.close()
            self.proc.stderr.close()
        if texts is not None:
            for box in self.boxes():
                if box.get("console"):
                    texts.append(("console " + box["console"], _read_text(box["console"])))
            texts.append(("iot-world", "".join(self._stderr)))
            run = os.path.join(self.root or "", "run")
            logs = sorted(f for f in os.listdir(run) if f.endswith(".log")) \
                if self.root and os.path.isdir(run) else []
            peers = [("peer log " + f, _read_text(os.path.join(run, f))) for f in logs]
            tails = []
            for name, text in texts + peers:
                keep = TAIL_LINES["console" if name.startswith("console") else "other"]
                if text:
                    tails.append((name, "".join(text.splitlines(True)[-keep:])))
            world_tails.append(tails)
            del world_tails[:-TAIL_WORLDS]
        if self._scratch and texts is None:
            shutil.rmtree(self._scratch, ignore_errors=True)
            self._scratch = None
        return rc

    # ---- the box ---------------------------------------------------------------------------
    def path(self, device_path):
        """Where a path as the box knows it lies on this machine."""
        if device_path.startswith("/"):
            return self.root + device_path
        return os.path.join(self.root, device_path)

    def read_file(self, device_path, binary=False):
        with open(self.path(device_path), "rb") as f:
            data = f.read()
        return data if binary else data.decode("utf-8", "replace")

    def boxes(self):
        """The boxes' parts of the JSON line: a fleet's "boxes", or the lone box's line."""
        if not self.info:
            return []
        return self.info.get("boxes") or [self.info]

    def console(self):
        """The box's console so far (R/run/console.log)."""
        return _read_text(self.info["console"])

    def console_mark(self):
        """A position in the console; wait_console(..., since=mark) looks only after it."""
        return len(self.console())

    def wait_console(self, pattern, timeout=10.0, since=0, count=1):
        """Waits until the console (from since) matches pattern count times; returns the last
        match. Raises WorldError with the console's tail on time-out."""
        rx = re.compile(pattern, re.M)
        end = time.monotonic() + timeout
        while True:
            text = self.console()[since:]
            found = list(rx.finditer(text))
            if len(found) >= count:
                return found[count - 1]
            if time.monotonic() >= end:
                raise WorldError("console did not show %r (x%d) within %.1f s; its end:\n%s"
                                 % (pattern, count, timeout, text[-2000:]))
            time.sleep(POLL)

    def loader(self, cmd, timeout=15.0):
        """A command on the loader's control socket; the reply line ("reset" answers once the
        box has stopped, which a loaded machine stretches)."""
        return control(self.info["loader"]["control"], cmd, timeout)

    def loader_status(self):
        return reply_json(self.loader("status"))

    def box_pid(self):
        """The box's process id (0 while no boot runs)."""
        return int(self.loader_status()["pid"])

    def wait_boot(self, boots, timeout=10.0):
        """Waits until the loader has started boot number boots and it runs; its status."""
        def ok():
            st = self.loader_status()
            return st if st["boots"] >= boots and st["running"] else None
        return wait_until(ok, timeout, "boot %d" % boots)

    def peer(self, name, cmd):
        """A command on a peer's control socket; the reply line."""
        peers = self.info.get("peers", {})
        if name not in peers:
            raise WorldError("no peer %s in this world" % name)
        return control(peers[name]["control"], cmd)


class CloudWatch:
    """`iot-cloud watch IMEI` in the background for at most `seconds`: lines holds what it
    printed (one decoded record each), from its subscription on (the constructor waits for it,
    so nothing the box publishes after it returns is missed)."""

    def __init__(self, world_file, imei, seconds=120):
        self.proc = subprocess.Popen([sys.executable, CONSOLE, "--world", world_file,
                                      "--timeout", str(seconds), "watch", imei],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.errors = []
        self.subscribed = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err_reader = threading.Thread(target=self._read_errors, daemon=True)
        self.err_reader.start()
        # Nothing the box publishes from here on is missed.
        if not self.subscribed.wait(15):
            self.stop()
            raise AssertionError("the console did not subscribe: %s" % self.errors)

    def _read(self):
        for line in self.proc.stdout:
            if line.strip():
                self.lines.append(json.loads(line))

    def _read_errors(self):
        for line in self.proc.stderr:
            self.errors.append(line)
            if line.startswith("watching "):
                self.subscribed.set()

    def events(self, name):
        return [r for r in list(self.lines) if r.get("kind") == "event" and r.get("name") == name]

    def records(self, kind):
        """The records of one kind ("tidy", "battery", "event", "cmd", ...) so far."""
        return [r for r in list(self.lines) if r.get("kind") == kind]

    def wait(self, cond, timeout, what):
        """Waits until cond(lines) is true; its value."""
        try:
            return wait_until(lambda: cond(list(self.lines)), timeout, what)
        except WorldError as e:
            raise WorldError("%s; the console printed %s" % (e, [r.get("kind") for r in self.lines]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
        self.reader.join(5)
        self.err_reader.join(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def console_tool(world_file, *args, timeout=60):
    """Runs the operator console against the world of world_file: (exit status, the JSON objects
    it printed, its error output)."""
    r = subprocess.run([sys.executable, CONSOLE, "--world", world_file] + list(args),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                       timeout=timeout)
    return r.returncode, [json.loads(l) for l in r.stdout.splitlines() if l.strip()], r.stderr
