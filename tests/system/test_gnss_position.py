"""Positioning in the world: the modem's engine replays a moving capture through the location
client, the box parses it once a second, and the tidy record the cloud receives carries the
capture's position; sentences a test injects are parsed as the box's own; with the fix taken
away the record falls back to the serving cell; at every change of fix the service tool and the
cloud get one fix whole, never the latitude of one with the longitude of another."""

import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import worldlib
from peers import bike

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "iot-cloud")
SCALE = 10
IMEI = "861234050000017"
TESTDATA = os.environ.get("IOT_TESTDATA", os.path.join(HERE, "..", "..", "testdata"))


def nmea(body):
    crc = 0
    for ch in body.encode():
        crc ^= ch
    return "$%s*%02X" % (body, crc)


def box_fixes(path):
    """The fixes the box takes from a capture's GGA sentences (valid checksum, fix quality not 0,
    more than two satellites), each as the box stores it: latitude and longitude in millionths of
    a degree (rounded, signed by their hemisphere) and the altitude in whole metres."""
    out = []
    with open(path, "rb") as f:
        for raw in f:
            line = raw.rstrip(b"\r\n").decode("latin-1")
            m = re.match(r"\$(GPGGA,[^*]*)\*([0-9A-Fa-f]{2})", line)
            if not m or nmea(m.group(1)) != line[:len(m.group(1)) + 4].upper():
                continue
            p = m.group(1).split(",")
            if len(p) < 10 or p[6] in ("", "0") or int(p[7] or 0) <= 2 or not p[2] or not p[4]:
                continue
            def micro(text, digits):
                return int("%.0f" % ((int(text[:digits]) + float(text[digits:]) / 60.0) * 1e6))
            lat = micro(p[2], 2) * (-1 if p[3] == "S" else 1)
            lon = micro(p[4], 3) * (-1 if p[5] == "W" else 1)
            out.append((lat, lon, int(re.match(r"-?\d*", p[9]).group(0) or 0)))
    return out


def as_service_tool(fix):
    """(longitude, latitude) as the service tool's position read answers them: degrees times
    1 000 000 truncated, a negative coordinate as 0."""
    def u32(micro):
        x = micro / 1e6 * 1e6
        return int(x) if x > 0 else 0
    return (u32(fix[1]), u32(fix[0]))


def as_tidy(fix):
    """(latitude, longitude, altitude) as the tidy record carries them."""
    return (int(fix[0] / 1e6 * 1e6), int(fix[1] / 1e6 * 1e6), fix[2])


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class GnssPosition(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.modem = cls.world.info["peers"]["modem"]["control"]
        cls.world_file = cls.world.info_file()
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)

    def gnss(self, line=""):
        return worldlib.control(self.modem, ("gnss " + line).strip())

    def tidy(self):
        r = subprocess.run([sys.executable, TOOL, "--world", self.world_file, "--timeout",
                            str(10 + 60 / SCALE), "watch", IMEI], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=90)
        recs = [json.loads(l) for l in r.stdout.splitlines() if l.strip()]
        tidy = [t for t in recs if t.get("kind") == "tidy"]
        self.assertTrue(tidy, "no tidy record: %s %s" % (recs, r.stderr))
        return tidy[-1]

    def test_1_replayed_capture_reaches_the_tidy_record(self):
        self.world.wait_console(r" --- Start GPS --- ", timeout=20)
        # garmin15x: 3238.91xx N, 10822.44xx W, 8 satellites, about 1577 m
        self.world.wait_console(r"check_gps_gga:lat_pV:N/latitudeV:326485\d\d/longi_pV:W/"
                                r"longitudeV:1083741\d\d/satellites_countV:8/altitudeV:157\d",
                                timeout=20)
        self.world.wait_console(r"onSubscribe_Success", timeout=30)
        t = self.tidy()
        self.assertEqual(t["source"], "gnss", t)
        self.assertAlmostEqual(t["latitude"], 32.6486, delta=0.001)
        self.assertAlmostEqual(t["longitude"], -108.3742, delta=0.001)

    def test_2_injected_sentences_and_fix_lost(self):
        self.gnss("replay off")
        try:
            mark = self.world.console_mark()
            self.gnss("inject " + nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,"
                                       "M,,"))
            self.world.wait_console(r"check_gps_gga:lat_pV:N/latitudeV:48117300/longi_pV:E/"
                                    r"longitudeV:11516667/satellites_countV:8/altitudeV:545",
                                    since=mark, timeout=10)
            self.gnss("fix off")
            mark = self.world.console_mark()
            self.world.wait_console(r"satellites_countv = 0", since=mark, timeout=10)
            self.assertEqual(self.tidy()["source"], "cell")
        finally:
            self.gnss("fix on")
            self.gnss("replay on")

    def test_3_every_change_of_fix_is_read_whole(self):
        # A capture whose coordinates are both positive (the service tool answers a negative one
        # as 0) and that loses its fix at the start of every loop: the box goes from no fix to a
        # fix and back every eight seconds, its position changing with each fix in between.
        before = worldlib.reply_json(self.gnss())["file"]
        capture = os.path.join(TESTDATA, "nmea", "bt451.log")
        fixes = box_fixes(capture)
        self.assertGreater(len(fixes), 10)
        old = box_fixes(before)
        tool_ok = {as_service_tool(f) for f in fixes + old} | {(0, 0)}
        tidy_ok = {as_tidy(f) for f in fixes + old}
        tool_new, tidy_new = {as_service_tool(f) for f in fixes}, {as_tidy(f) for f in fixes}
        self.world.wait_console(r"onSubscribe_Success", timeout=30)
        watch = subprocess.Popen([sys.executable, TOOL, "--world", self.world_file, "watch", IMEI],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        records = []
        reader = threading.Thread(target=lambda: records.extend(
            json.loads(l) for l in watch.stdout if l.strip()), daemon=True)
        reader.start()

        def tidy():
            """The tidy records with a position, as (latitude, longitude, altitude)."""
            return [(round(t["latitude"] * 1e6), round(t["longitude"] * 1e6), t["altitude"])
                    for t in list(records) if t.get("kind") == "tidy" and t["source"] == "gnss"]

        self.gnss("file " + capture)
        try:
            answers, changes, seen = [], 0, set()
            end = time.monotonic() + 120
            # Read as fast as the bus answers until the box went from no fix to a fix of the
            # capture several times, showed most of its positions and reported two of them.
            while time.monotonic() < end and (changes < 4 or len(seen) < 5 or
                                              len(set(tidy()) & tidy_new) < 2):
                a = self.bike.ask(0xF40A, timeout=10.0)
                self.assertIsNotNone(a, "no answer to the position read")
                lon = int.from_bytes(a.payload[0:4], "little")
                lat = int.from_bytes(a.payload[4:8], "little")
                answers.append((lon, lat))
                self.assertIn((lon, lat), tool_ok, "a position of no fix, after %s" %
                              answers[-6:-1])
                if (lon, lat) in tool_new:
                    if len(answers) > 1 and answers[-2] == (0, 0) and seen:
                        changes += 1
                    seen.add((lon, lat))
            self.assertGreaterEqual(changes, 4, "fix regained %d times in %d reads" %
                                    (changes, len(answers)))
            self.assertGreaterEqual(len(seen), 5, "positions of the capture read")
        finally:
            self.gnss("file " + before)
            watch.terminate()
            watch.wait(timeout=30)
            reader.join(timeout=30)
            watch.stdout.close()
        got = tidy()
        for g in got:
            self.assertIn(g, tidy_ok, "a tidy record of no fix")
        self.assertGreaterEqual(len(set(got) & tidy_new), 2, "tidy records of the capture")

if __name__ == "__main__":
    unittest.main()
