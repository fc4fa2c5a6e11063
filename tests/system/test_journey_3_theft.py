"""Journey: theft. The bike is parked: the operator arms the theft alarm and locks the motor from
the cloud. Someone shakes the bike: the motor controller gets the theft notice (0xF433) and the
cloud the theft alarm; shaken on, the alarm comes again, at most once a minute of the box's
clock."""

import time
import unittest

import worldlib
from peers import linkframe as lf
from test_motion_alarms import IMEI, SCALE, SensorWorld

THEFT_NOTICE = bytes.fromhex("02010633f402000100")   # the frame without its CRC and end byte


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class Theft(SensorWorld, unittest.TestCase):
    def test_theft_while_locked_and_armed(self):
        # Parked, level and still; the operator arms the alarm and locks the motor.
        self.sensor("scenario still")
        time.sleep(8.0 / SCALE)             # two quiet windows of the motion loop
        self.console_cmd("stolen", "on")
        self.console_cmd("lock")
        worldlib.wait_until(lambda: self.bike("get bike.lock")["value"] == 1, 10,
                            "the motor to be locked")
        w = worldlib.CloudWatch(self.world_file, IMEI, seconds=120)
        self.addCleanup(w.stop)
        since = self.bike.seq()
        mark = self.world.console_mark()

        # Someone shakes the bike.
        self.sensor("scenario shake")
        self.world.wait_console(r"  stolen event \r", since=mark, timeout=10)
        self.world.wait_console(r" publish_move_alarm_msg", since=mark, timeout=5)
        worldlib.wait_until(lambda: self.theft_notices(since), 5, "the 0xF433 notice at the bike")
        notice = self.theft_notices(since)[0][1]
        self.assertEqual(notice.raw[:9], THEFT_NOTICE, notice.raw.hex())
        self.assertEqual(len(notice.raw), 12)
        self.assertTrue(lf.check(notice.raw))
        worldlib.wait_until(lambda: w.events("theft"), 10, "the theft event at the cloud")
        self.assertEqual(w.events("theft")[0]["type"], 2)

        # Shaken on, the alarm is raised again but published at most once a minute of the box's
        # clock (a loaded machine may take longer than that for the three alarms).
        self.world.wait_console(r"  stolen event \r", since=mark, timeout=30, count=3)
        times = [d["t"] for d, _ in self.theft_notices(since)]
        minute = 60.0 / SCALE
        for a, b in zip(times, times[1:]):
            self.assertGreater(b - a, 0.9 * minute, times)
        # The cloud's alarms, by the box's own clock in each record: a minute apart at least.
        alarms = w.wait(lambda _: w.events("theft")[1:] and w.events("theft"), 30,
                        "a second theft alarm at the cloud")
        stamps = [e["time"] for e in alarms]
        for a, b in zip(stamps, stamps[1:]):
            self.assertGreaterEqual(b - a, 59, stamps)


if __name__ == "__main__":
    unittest.main()
