"""Positioning in the world: the modem's engine replays a moving capture through the location
client, the box parses it once a second, and the tidy record the cloud receives carries the
capture's position; sentences a test injects are parsed as the box's own; with the fix taken
away the record falls back to the serving cell."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

import worldlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "iot-cloud")
SCALE = 10
IMEI = "861234050000017"


def nmea(body):
    crc = 0
    for ch in body.encode():
        crc ^= ch
    return "$%s*%02X" % (body, crc)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class GnssPosition(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.modem = cls.world.info["peers"]["modem"]["control"]
        cls.world_file = cls.world.info_file()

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


if __name__ == "__main__":
    unittest.main()
