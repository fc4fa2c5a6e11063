"""Journey: the factory's test station on the bike's bus. With the box on the test bench it puts
the box into factory mode, reads its identity, radio, position and motion sensors, checks the
bus with an echo, writes the settings of this order and reads them back, and ends factory mode:
every service request of the station, in the order the station sends them, each answered to the
station (0xAA) on the bus."""

import struct
import unittest

import worldlib
from peers import linkframe as lf
from test_bike_service import ActivatedBox

IMEI = b"861234050000017"
SERIAL = b"LC10E2405110042"
ICCID = b"89860012345678901234"


def u32s(payload):
    return struct.unpack("<3i", payload)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class FactoryStation(ActivatedBox):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # The GNSS engine has a fix from the replayed capture (west of Greenwich).
        cls.world.wait_console(r"satellites_countv = [1-9]", timeout=30)

    def ask(self, msg_id, payload=b""):
        """The answer's payload (checked as the service tool's tests check every answer)."""
        return super().ask(msg_id, payload).payload

    def polls_since(self, since):
        return [f for _, f in self.bike.frames(since) if f.src == lf.BOX and f.dst != lf.TOOL]

    def test_the_station_runs_its_requests_in_order(self):
        ctrl_app = bytes.fromhex(self.bike("get ctrl.app")["value"])

        def still_and_level(p):
            x, y, z = u32s(p)
            return abs(z) > 5 * max(abs(x), abs(y), 1)

        def on_the_capture(p):
            lon, lat = struct.unpack("<II", p)
            return lon == 0 and 32000000 < lat < 33000000     # west: the longitude is 0

        # (what the station does, id, request payload, the answer's payload or a check of it)
        run = [
            ("factory mode on", 0xF41F, b"\x01", bytes([1, 0])),
            ("activated?", 0xF401, b"", bytes([1, 0])),
            ("IMEI", 0xF400, b"", IMEI),
            ("module serial number", 0xF417, b"", SERIAL),
            ("ICCID", 0xF408, b"", ICCID),
            ("application version", 0xF418, b"", bytes([1, 3, 5, 2])),
            ("model", 0xF41B, b"", b"Kelo71"),
            ("hardware version", 0xF442, b"", b"KL71QA"),
            ("controller MCU version", 0xF40D, b"", ctrl_app),
            ("serving cell MCC and MNC", 0xF419, b"", struct.pack("<HH", 460, 0)),
            ("LTE signal (CSQ)", 0xF40B, b"", bytes([17])),
            ("GNSS signal", 0xF409, b"", lambda p: len(p) == 2 and struct.unpack("<H", p)[0] > 0),
            ("satellites", 0xF420, b"", lambda p: len(p) == 2 and p[0] > 0 and p[1] == 0),
            ("position", 0xF40A, b"", on_the_capture),
            ("acceleration", 0xF424, b"", still_and_level),
            ("gyroscope", 0xF40C, b"", bytes(12)),
            ("bus echo", 0xF425, b"\x5a\xa5", b"\x5a\xa5"),
            ("report interval", 0xF428, b"\x3c\x00", b"\x3c\x00"),
            ("report interval?", 0xF428, b"", b"\x3c\x00"),
            ("tidy interval", 0xF429, b"\x1e\x00", b"\x1e\x00"),
            ("tidy interval?", 0xF429, b"", b"\x1e\x00"),
            ("battery interval", 0xF430, b"\x78\x00", b"\x78\x00"),
            ("battery interval?", 0xF430, b"", b"\x78\x00"),
            ("auto-lock", 0xF446, b"\x01\x00", b"\x01\x00"),
            ("auto-lock?", 0xF446, b"", b"\x01\x00"),
            ("backup battery capacity", 0xF42D, b"\xd0\x07", b"\xd0\x07"),
            ("backup battery capacity?", 0xF42D, b"", b"\xd0\x07"),
            ("low-power threshold", 0xF42C, b"\x10\x0e", b"\x10\x0e"),     # 3600 s
            ("low-power threshold?", 0xF42C, b"", b"\x10\x0e"),
            ("server profile?", 0xF41E, b"", bytes([0, 0])),               # the world's: test
            ("order number", 0x0158, b"ORD-2027-001", b"ORD-2027-001"),
            ("order number?", 0x0158, b"", b"ORD-2027-001".ljust(21, b"\0")),
            ("backup battery model", 0xF42B, b"BB-36V", b"BB-36V"),
            ("backup battery model?", 0xF42B, b"", b"BB-36V"),
            ("factory mode off", 0xF41F, b"\x00", bytes([0, 0])),
        ]
        polled_in_factory_mode = None
        for step, msg_id, payload, want in run:
            with self.subTest(step=step, id="%04X" % msg_id):
                got = self.ask(msg_id, payload)
                if callable(want):
                    self.assertTrue(want(got), "%s: %s" % (step, got.hex(" ")))
                else:
                    self.assertEqual(got.hex(" "), want.hex(" "), step)
            if step == "factory mode on":
                since = self.bike.seq()
            if step == "backup battery model?":
                polled_in_factory_mode = self.polls_since(since)
        # The poller rested while the station had the bus (but for the station's own relayed
        # read of the controller MCU), and takes up again after it.
        self.assertEqual([f for f in polled_in_factory_mode if f.msg_id != 0xF40D], [])
        since = self.bike.seq()
        self.assertTrue(self.bike.wait_frames(lambda f: f.src == lf.BOX and f.dst != lf.TOOL,
                                              since, timeout=3.0), "polling did not resume")
        ini = self.world.read_file("/iot/conf/iot.ini")
        for key, value in (("OrderNumber", "ORD-2027-001"), ("BackupBatteryModel", "BB-36V"),
                           ("BackupBatteryCapacity", "2000"), ("LowPowerThreshold", "3600"),
                           ("autoLock", "1")):
            self.assertRegex(ini, r"(?m)^%s=%s\s*$" % (key, value))


if __name__ == "__main__":
    unittest.main()
