"""Motion alarms in the world: the sensor peer pitches the box, the motion loop filters the angle
and compares it over three-second windows. A fall reaches the cloud as a fall event (decoded by
the console); unlocked, a shake raises no theft alarm (a theft while locked and armed is a journey
of its own: test_journey_3_theft.py)."""

import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SCALE = 10
IMEI = "861234050000017"


class SensorWorld:
    """A class's world at SCALE, online at the broker, with the sensor peer and the console at
    hand (the motion tests and the theft journey)."""
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        cls.world_file = cls.world.info_file()
        cls.world.wait_console(r"onSubscribe_Success", timeout=30)

    def sensor(self, line):
        reply = self.world.peer("sensor", line)
        self.assertTrue(reply.startswith("ok"), reply)

    def console_cmd(self, name, arg=None):
        rc, out, err = worldlib.console_tool(self.world_file, "--timeout", "10", "cmd", IMEI, name,
                                             *([arg] if arg else []), timeout=30)
        self.assertEqual(rc, 0, "%s %s: %s %s" % (name, arg, out, err))

    def watch(self, seconds=60):
        w = worldlib.CloudWatch(self.world_file, IMEI, seconds)
        self.addCleanup(w.stop)
        return w

    def upright(self):
        """Back to level and quiet for two windows, so that the next scenario starts fresh."""
        self.sensor("scenario still")
        time.sleep(8.0 / SCALE)

    def theft_notices(self, since):
        """The (record, frame) pairs of the box's theft notices to the motor controller."""
        return [(d, f) for d, f in self.bike.frames(since)
                if f.msg_id == 0xF433 and f.dst == lf.MOTOR and f.src == lf.BOX]


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class MotionAlarms(SensorWorld, unittest.TestCase):
    def test_1_a_fall_reaches_the_cloud_as_a_fall_event(self):
        w = self.watch()
        # A fall that starts late in a window is seen as movement twice over; the next one
        # (after the box is set upright again) falls into another phase of the windows.
        for _ in range(12):
            mark = self.world.console_mark()
            self.upright()
            self.sensor("scenario fall")
            try:
                self.world.wait_console(r" publish_fall_alarm_msg", since=mark, timeout=1.0)
                break
            except worldlib.WorldError:
                continue
        self.world.wait_console(r"angle_offset > 45,   = (8[0-9]|9[0-9]|1[0-9][0-9])\.",
                                since=mark, timeout=1.0)
        worldlib.wait_until(lambda: w.events("fall"), 10, "the fall event at the cloud")
        ev = w.events("fall")[0]
        self.assertEqual(ev["type"], 1, ev)
        self.assertFalse(w.events("theft"), w.lines)

    def test_3_unlocked_a_shake_is_only_movement(self):
        self.upright()
        self.console_cmd("stolen", "on")
        self.console_cmd("unlock")
        worldlib.wait_until(lambda: self.bike("get bike.lock")["value"] == 0, 10,
                            "the motor to be unlocked")
        time.sleep(2.0)          # the box has taken the motor's lock state from the link
        w = self.watch()
        since = self.bike.seq()
        mark = self.world.console_mark()
        self.sensor("scenario shake")
        # a loaded machine slows the motion loop: give the three lines time
        self.world.wait_console(r"  angle_offset > 3,  = ", since=mark, timeout=30, count=3)
        time.sleep(1.0)
        self.assertNotIn("stolen event", self.world.console()[mark:])
        self.assertFalse(self.theft_notices(since))
        self.assertFalse(w.events("theft"), w.lines)
        self.upright()


if __name__ == "__main__":
    unittest.main()
