# ctest-labels: soak
"""The soak: a fleet of five boxes on a broker of the test's own, at time scale 10, for
IOT_SOAK_SECONDS (1800: five box hours) with random faults one after another, seeded
(IOT_SOAK_SEED, printed at the start, repeats a run's sequence of faults): broker restarts, line noise and silent
nodes on the bike bus, the modem's data call dropped, a silent modem at boot, SIGKILLs of a box's
process (a power cut), also just after a settings write was asked for and in the middle of a
display update (a cloud OTA of the bike's HD52 display); and a cloud command every few seconds to
a random box.

Checked during and after: every command answered at most once (never carried out twice) and every
command to a box left alone answered; no box process ends but by the test's kills (the loaders'
lines "boot N pid P ended: ..."); after each kill the settings file reads whole with the old or
the new tidy interval and the slot file names a library copy that is there; after each fault the
box publishes a tidy record again within ONLINE_LIMIT; after a kill during a display update the
next start either flashes the display again from the kept image (the update answered once, with
success, the display in its application with a sound CRC) or answers the update as failed, and
the update record is gone: the display is never left in its bootloader without an outcome; each
box's RSS, descriptors and threads flat over the second half of its longest-lived process (the
slopes printed). The sanitizer builds' reports fail it at the world's stop. It prints a table of
the faults injected and survived, also into IOT_TEST_LOG_DIR (else <build dir>/test-logs/)
soak.log when it passes.

    IOT_SOAK_SECONDS=1800 ctest --test-dir build -L soak --output-on-failure
"""

import os
import random
import subprocess
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

import worldlib
from world import broker as broker_mod

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import cloudrec  # noqa: E402

try:
    import paho.mqtt.client as mqtt
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    import paho.mqtt.client as mqtt

SECONDS = float(os.environ.get("IOT_SOAK_SECONDS") or 1800)
SEED = int(os.environ.get("IOT_SOAK_SEED") or int(time.time()) % 100000)
BOXES = 5
SCALE = 10
ONLINE_LIMIT = 120.0     # real seconds from a fault's end to the box's next tidy record
ANSWER_WAIT = 30.0       # real seconds for a command's answer
INTERVALS = (20, 30, 40)  # tidy intervals the commands switch between
ENDED = re.compile(r"iot-loader: boot (\d+) pid (\d+) ended: (.*)")
TESTDATA = os.environ.get("IOT_TESTDATA", os.path.join(HERE, "..", "..", "testdata"))
DISPLAY_HEX = os.path.join(TESTDATA, "intel_hex", "dfu_test_app_hrm_s130.hex")  # 0x1C000 ..
DISPLAY_WINDOW = 0x8006000      # the HD52's first block
DISPLAY_RECORD = "/iot/conf/peripheral_update.rec"
DISPLAY_LIMIT = 180.0    # real seconds from the kill to the update's outcome (three starts)
SWITCHED = "switch_display_to_bootloader"
# The display's line during its update: the box's bootloader waits are scaled and the line is
# not, so the line is made as much faster as the time scale is above 2 (where a flash at 38400
# baud keeps the waits well above the line's round trip).
UPDATE_LINE = 38400 * SCALE // 2
KINDS = ("broker restart", "line noise", "silent node", "network drop", "silent modem at boot",
         "kill", "kill during a settings write", "kill during a display update")


def log_path():
    d = os.environ.get("IOT_TEST_LOG_DIR") or os.path.join(worldlib.build_dir(), "test-logs")
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, "soak.log")


class Cloud:
    """The operator's side on the broker: requests out, answers and tidy records in."""

    def __init__(self, port, user, password):
        self.lock = threading.Lock()
        self.answers = {}     # request id -> number of answers
        self.ota = {}         # OTA request id -> [results]
        self.tidy = {}        # IMEI -> monotonic time of the last tidy record
        self.c = mqtt.Client(client_id="soak-%d" % os.getpid(), clean_session=True,
                             protocol=mqtt.MQTTv311)
        self.c.username_pw_set(user, password)
        self.c.on_connect = lambda c, u, f, rc: c.subscribe("zq/ebike/devices/#", 0)
        self.c.on_message = self._on_message
        self.c.reconnect_delay_set(0.2, 2)
        self.c.connect("127.0.0.1", port, keepalive=20)
        self.c.loop_start()

    def _on_message(self, client, userdata, msg):
        parts = msg.topic.split("/")
        if len(parts) < 5:
            return
        with self.lock:
            if parts[4] == "tidy":
                self.tidy[parts[3]] = time.monotonic()
            elif parts[4] == "cmd" and parts[5:6] == ["response"] and len(parts) > 6:
                self.answers[parts[6]] = self.answers.get(parts[6], 0) + 1
            elif parts[4] == "ota" and parts[5:6] == ["response"] and len(parts) > 6:
                try:
                    result = cloudrec.decode_ota_response(cloudrec.from_text(msg.payload))["result"]
                except (cloudrec.RecordError, ValueError):
                    result = "undecodable"
                self.ota.setdefault(parts[6], []).append(result)

    def command(self, imei, rid, name, arg=None):
        cmd_id, body = cloudrec.command_body(name, arg)
        rec = cloudrec.cmd_request(random.getrandbits(32), cmd_id, body)
        self.c.publish("zq/ebike/devices/%s/cmd/request/%s" % (imei, rid),
                       cloudrec.to_text(rec), qos=0)

    def update(self, imei, rid, target, url, model):
        rec = cloudrec.ota_request(random.getrandbits(32), target, url, model)
        self.c.publish("zq/ebike/devices/%s/ota/request/%s" % (imei, rid),
                       cloudrec.to_text(rec), qos=0)

    def ota_results(self, rid):
        with self.lock:
            return list(self.ota.get(rid, []))

    def last_tidy(self, imei):
        with self.lock:
            return self.tidy.get(imei, 0.0)

    def answered(self, rid):
        with self.lock:
            return self.answers.get(rid, 0)

    def close(self):
        self.c.disconnect()
        self.c.loop_stop()


class Box:
    def __init__(self, info):
        self.info = info
        self.imei = info["identity"]["imei"]
        self.root = info["root"]
        self.kills = 0
        self.intervals = {30}          # tidy intervals it may hold (asked for, or its first)
        self.samples = {}              # pid -> [(t, rss, fds, threads)]

    def ctl(self, peer, cmd):
        return worldlib.control(self.info["peers"][peer]["control"], cmd)

    def pid(self):
        st = worldlib.reply_json(worldlib.control(self.info["loader"]["control"], "status"))
        return int(st["pid"]) if st.get("running") else 0

    def console_text(self):
        return worldlib._read_text(self.info["console"])

    def endings(self):
        return [m.group(3) for m in ENDED.finditer(worldlib._read_text(self.info["console"]))]

    def sample(self):
        pid = self.pid()
        if not pid:
            return
        try:
            with open("/proc/%d/status" % pid) as f:
                status = dict(l.split(":", 1) for l in f if ":" in l)
            fds = len(os.listdir("/proc/%d/fd" % pid))
        except OSError:
            return
        self.samples.setdefault(pid, []).append(
            (time.monotonic(), int(status["VmRSS"].split()[0]), fds, int(status["Threads"])))

    def settings_whole(self, test):
        """The settings file after a kill: every line whole, the tidy interval old or new; the
        slot file names a library copy that is there."""
        with open(os.path.join(self.root, "iot", "conf", "iot.ini")) as f:
            text = f.read()
        keys = {}
        for ln in text.splitlines():
            s = ln.strip()
            if not s or s.startswith(("[", "#", ";")):
                continue
            test.assertIn("=", s, "a cut line in the settings of %s: %r" % (self.imei, s))
            k, v = s.split("=", 1)
            keys[k.strip()] = v.strip()
        test.assertIn("MqttHost", keys, "the settings of %s lost their keys" % self.imei)
        tidy = int(keys.get("TidyDataInterval", "30"))
        test.assertIn(tidy, self.intervals, "tidy interval of %s" % self.imei)
        self.intervals = {tidy}
        with open(os.path.join(self.root, "iot", "conf", "libiot.ini")) as f:
            slot = f.read().strip()
        test.assertIn(slot, ("/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so"))
        with open(self.root + slot, "rb") as f:
            test.assertEqual(f.read(4), b"\x7fELF", "the slot names no library: %s" % slot)


def slope_per_minute(points):
    """Least-squares slope of (t, v) points, per minute."""
    n = len(points)
    if n < 3:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return 60.0 * sum((t - mt) * (v - mv) for t, v in points) / den if den else 0.0


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class Soak(unittest.TestCase):
    def setUp(self):
        sys.stdout.write("soak: seed %d, %.0f s, %d boxes, time scale %d\n"
                         % (SEED, SECONDS, BOXES, SCALE))
        sys.stdout.flush()
        # Two streams: the faults (kind, box, durations) repeat with the seed whatever the
        # timing; the commands between them take as many draws as the waits allow.
        self.frng = random.Random(SEED)
        self.rng = random.Random(SEED + 1)
        scratch = tempfile.mkdtemp(prefix="iot-soak-")
        self.addCleanup(shutil.rmtree, scratch, True)
        self.scratch = scratch
        self.password = "soak-%d" % os.getpid()
        self.broker, self.port = broker_mod.start(scratch, "soak", self.password)
        self.addCleanup(lambda: self.broker.stop())
        cred = os.path.join(scratch, "run", "broker", "credentials")
        self.world = worldlib.World(time_scale=SCALE, start_timeout=120, options=[
            "--boxes", str(BOXES), "--broker", "127.0.0.1:%d" % self.port,
            "--broker-credentials", cred])
        self.world.start()
        self.addCleanup(self.world.stop)
        self.cloud = Cloud(self.port, "soak", self.password)
        self.addCleanup(self.cloud.close)
        self.boxes = [Box(b) for b in self.world.info["boxes"]]
        for box in self.boxes:
            worldlib.wait_until(lambda: self.cloud.last_tidy(box.imei), 120,
                                "the first tidy record of %s" % box.imei)
        self.pending = []      # (request id, box, sent at, must be answered)
        self.next_rid = 1
        self.quiet = []        # the boxes no fault disturbs at the moment
        self.table = {}        # fault -> [injected, survived]
        self.outcomes = {}     # what the display updates ended with -> count
        self.updates = []      # (OTA request id, box) of the display updates
        self.logged = False
        self.addCleanup(self.log_if_stopped)
        self.display_url = self.serve_display_image()
        self.kinds = KINDS if self.display_url else KINDS[:-1]
        if not self.display_url:
            sys.stdout.write("soak: no srec_cat or display image: no kills during a display "
                             "update\n")

    def serve_display_image(self):
        """The test image moved into the HD52's window on the world's HTTP server; its URL."""
        if not shutil.which("srec_cat") or not os.path.exists(DISPLAY_HEX):
            return None
        www = os.path.join(self.world.info["root"], "run", "http", "www")
        subprocess.run(["srec_cat", DISPLAY_HEX, "-intel", "-offset",
                        hex(DISPLAY_WINDOW - 0x1C000), "-o", os.path.join(www, "HD52.hex"),
                        "-intel"], check=True, timeout=60)
        os.chmod(os.path.join(www, "HD52.hex"), 0o644)
        return self.world.info["servers"]["http"] + "/HD52.hex"

    # ---- the cloud's commands --------------------------------------------------------------
    def send_command(self, box, must_answer=True, settings=False):
        rid = "%d%06d" % (SEED, self.next_rid)
        self.next_rid += 1
        if settings or self.rng.random() < 0.5:
            tidy = self.rng.choice(INTERVALS)
            box.intervals.add(tidy)
            self.cloud.command(box.imei, rid, "interval", "tidy %d" % tidy)
        else:
            self.cloud.command(box.imei, rid, self.rng.choice(("lock", "unlock")))
        self.pending.append((rid, box, time.monotonic(), must_answer))
        return rid

    def check_answers(self, final=False):
        now = time.monotonic()
        keep = []
        for rid, box, sent, must in self.pending:
            n = self.cloud.answered(rid)
            self.assertLessEqual(n, 1, "command %s to %s answered %d times" % (rid, box.imei, n))
            if n == 0 and (now - sent < ANSWER_WAIT and not final):
                keep.append((rid, box, sent, must))
            elif n == 0 and must:
                self.fail("command %s to %s (left alone) not answered within %.0f s"
                          % (rid, box.imei, ANSWER_WAIT))
        self.pending = keep

    # ---- faults ----------------------------------------------------------------------------
    def kill(self, box):
        pid = box.pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
            box.kills += 1
            worldlib.wait_until(lambda: box.pid() not in (0, pid), 30, "a new boot")

    def fault(self, box):
        """Injects one fault on box (or the broker); (name, disturbed boxes)."""
        kind = self.frng.choice(self.kinds)
        if kind == "broker restart":
            self.broker.stop()
            time.sleep(self.frng.uniform(0.5, 3.0))
            self.broker, _ = broker_mod.start(self.scratch, "soak", self.password, port=self.port)
            return kind, self.boxes
        if kind == "line noise":
            box.ctl("bike", "noise %g" % self.frng.choice((0.001, 0.01)))
            time.sleep(self.frng.uniform(3, 10))
            box.ctl("bike", "noise 0")
        elif kind == "silent node":
            node = self.frng.choice(("display", "motor", "ctrl"))
            box.ctl("bike", "set %s.silent 1" % node)
            time.sleep(self.frng.uniform(3, 10))
            box.ctl("bike", "set %s.silent 0" % node)
        elif kind == "network drop":
            box.ctl("modem", "network drop")
        elif kind == "silent modem at boot":
            box.ctl("modem", "silent on")
            self.kill(box)
            time.sleep(self.frng.uniform(2, 6))
            box.ctl("modem", "silent off")
            box.settings_whole(self)
        elif kind == "kill during a display update":
            self.kill_during_display_update(box)
        elif kind == "kill":
            time.sleep(self.frng.uniform(0, 1))
            self.kill(box)
            box.settings_whole(self)
        else:
            self.send_command(box, must_answer=False, settings=True)
            time.sleep(self.frng.uniform(0.0, 0.2))
            self.kill(box)
            box.settings_whole(self)
        return kind, [box]

    def kill_during_display_update(self, box):
        """A cloud OTA of the box's display, the box killed among its blocks; then the next start
        flashes the display again from the kept image, or answers the update as failed."""
        after = self.frng.uniform(0.0, 0.4)     # drawn first: the seed's faults stay the same
        box.ctl("bike", "flash display HD52")
        box.ctl("bike", "pace %d" % UPDATE_LINE)
        try:
            self.display_update(box, after)
        finally:
            box.ctl("bike", "pace 38400")

    def display_update(self, box, after):
        rid = "%d%06d" % (SEED, self.next_rid)
        self.next_rid += 1
        mark = len(box.console_text())
        self.cloud.update(box.imei, rid, 3, self.display_url, 3)
        self.updates.append((rid, box))
        deadline = time.monotonic() + 60.0
        while SWITCHED not in box.console_text()[mark:]:
            if self.cloud.ota_results(rid):
                # Over before a block was sent (a failed download or bootloader): no kill.
                self.outcomes["answered before the kill"] = (
                    self.outcomes.get("answered before the kill", 0) + 1)
                return
            self.assertLess(time.monotonic(), deadline,
                            "the display of %s not switched to its bootloader within 60 s"
                            % box.imei)
            time.sleep(0.05)
        time.sleep(after)
        self.kill(box)
        box.settings_whole(self)
        killed = time.monotonic()
        while not self.cloud.ota_results(rid):
            self.assertLess(time.monotonic() - killed, DISPLAY_LIMIT,
                            "the display update of %s not answered %.0f s after the kill: %s"
                            % (box.imei, DISPLAY_LIMIT, box.console_text()[mark:][-2000:]))
            self.tick()
        results = self.cloud.ota_results(rid)
        self.assertEqual(len(results), 1, "the display update of %s answered %s"
                         % (box.imei, results))
        worldlib.wait_until(lambda: not os.path.exists(box.root + DISPLAY_RECORD), 30.0,
                            "the update record of %s gone after its answer" % box.imei)
        if results[0] == 1:
            f = worldlib.reply_json(box.ctl("bike", "flash display"))
            self.assertFalse(f["in_boot"], "the display of %s answered flashed is in its "
                             "bootloader" % box.imei)
            self.assertEqual(f["crc_computed"], f["crc_stored"], "display of %s" % box.imei)
            how = ("flashed again from the kept image"
                   if "flashed again from the kept image" in box.console_text()[mark:]
                   else "flashed before the kill")
        else:
            how = "answered as failed (%s)" % results[0]
        self.outcomes[how] = self.outcomes.get(how, 0) + 1

    def wait_online(self, boxes, since):
        for box in boxes:
            while self.cloud.last_tidy(box.imei) <= since:
                if time.monotonic() - since > ONLINE_LIMIT:
                    return False
                self.tick()
        return True

    def tick(self):
        """A command now and then, the answers checked, the boxes sampled."""
        time.sleep(self.rng.uniform(1.0, 4.0))
        if self.quiet:
            self.send_command(self.rng.choice(self.quiet))
        self.check_answers()
        for box in self.boxes:
            box.sample()

    # ---- the run ---------------------------------------------------------------------------
    def test_fleet_survives_random_faults(self):
        end = time.monotonic() + SECONDS
        while time.monotonic() < end:
            box = self.frng.choice(self.boxes)
            self.quiet = [b for b in self.boxes if b is not box]
            kind, disturbed = self.fault(box)
            if kind == "broker restart":
                self.quiet = []
            fault_end = time.monotonic()
            # Commands sent to a disturbed box meanwhile need not be answered.
            self.pending = [(r, b, t, m and b not in disturbed) for r, b, t, m in self.pending]
            entry = self.table.setdefault(kind, [0, 0])
            entry[0] += 1
            if self.wait_online(disturbed, fault_end):
                entry[1] += 1
            for _ in range(self.frng.randint(2, 6)):
                self.tick()
        self.quiet = []
        time.sleep(ANSWER_WAIT)
        self.check_answers(final=True)
        for rid, box in self.updates:
            results = self.cloud.ota_results(rid)
            self.assertLessEqual(len(results), 1, "the display update %s of %s answered %s"
                                 % (rid, box.imei, results))
        self.report()

    def fault_table(self):
        out = ["soak: seed %d: fault                        injected survived" % SEED]
        for kind, (n, ok) in sorted(self.table.items()):
            out.append("soak:   %-34s %5d %5d" % (kind, n, ok))
        for how, n in sorted(self.outcomes.items()):
            out.append("soak:   display update: %-42s %3d" % (how, n))
        return out

    def write_log(self, lines):
        text = "\n".join(lines) + "\n"
        sys.stdout.write(text)
        sys.stdout.flush()
        with open(log_path(), "w") as f:
            f.write(text)
        self.logged = True

    def log_if_stopped(self):
        """A run stopped by a failed check still leaves its table so far."""
        if not self.logged:
            self.write_log(self.fault_table() + ["soak: stopped early, by a failed check"])

    def report(self):
        out = self.fault_table()
        crashes = []
        grew = []
        for box in self.boxes:
            ends = box.endings()
            kills = [e for e in ends if e == "signal 9"]
            others = [e for e in ends if e != "signal 9" and "reboot" not in e]
            if others:
                crashes.append("%s: %s" % (box.imei, others))
            pid, points = max(box.samples.items(), key=lambda kv: len(kv[1]),
                              default=(0, []))
            points = points[len(points) // 2:]   # past the process's first minutes
            slopes = [slope_per_minute([(p[0], p[i]) for p in points]) for i in (1, 2, 3)]
            out.append("soak:   box %s: %d kills, %d boots ended (%d by kills), longest-lived "
                       "process, its second half (%d samples): RSS %+.1f KiB/min, "
                       "descriptors %+.2f/min, threads %+.2f/min"
                       % (box.imei, box.kills, len(ends), len(kills), len(points), *slopes))
            if len(points) >= 10:
                span = (points[-1][0] - points[0][0]) / 60.0
                for what, slope, limit in (("RSS", slopes[0], 512), ("descriptors", slopes[1], 3),
                                           ("threads", slopes[2], 2)):
                    if slope * span >= limit:
                        grew.append("%s of %s grew by %.1f" % (what, box.imei, slope * span))
        self.write_log(out)
        self.assertEqual(grew, [])
        self.assertEqual(crashes, [], "box processes that ended other than by a kill")
        for kind, (n, ok) in self.table.items():
            self.assertEqual(ok, n, "after a %s a box was not online within %.0f s"
                             % (kind, ONLINE_LIMIT))


if __name__ == "__main__":
    unittest.main()
