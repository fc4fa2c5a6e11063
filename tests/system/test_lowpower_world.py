"""Low power in the world. A bike that is off and still, put into low power by the console's
`low-power on` (fifteen idle minutes are the motion loop's own count, tested with its step
function): the box closes the controller link, so the bike sees the polling stop, and stops the
modem's GNSS engine. Switching the bike on from the console brings the polling and the engine
back within two seconds. At local midnight, still in low power, the box opens the link once for
three rounds of state-of-charge requests to the three packs and closes it again."""

import calendar
import os
import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SCALE = 10
IMEI = "861234050000017"
PACKS = [0x05, 0x15, 0x25]
POLL_IDS = (0x010D,)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class LowPowerWorld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Without a time server the box's clock is only what a test sets.
        cls.world = worldlib.class_world(cls, time_scale=SCALE, without=("ntp",))
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        cls.modem = cls.world.info["peers"]["modem"]["control"]
        cls.world_file = cls.world.info_file()
        if not cls.bike.wait_frames(lambda f: f.msg_id == 0x010D, timeout=15.0):
            raise AssertionError("the box never polled the bike")
        cls.world.wait_console(r"onSubscribe_Success", timeout=30)

    def console_cmd(self, name, arg=None):
        rc, out, err = worldlib.console_tool(self.world_file, "--timeout", "10", "cmd", IMEI, name,
                                             *([arg] if arg else []), timeout=30)
        self.assertEqual(rc, 0, "%s %s: %s %s" % (name, arg, out, err))

    def engine_started(self):
        return worldlib.reply_json(worldlib.control(self.modem, "gnss"))["started"]

    def box_frames(self, since):
        return [f for _, f in self.bike.frames(since) if f.src == lf.BOX]

    def enter_low_power(self):
        """The bike off (the box has taken it from the link), then `low-power on`; returns the
        console mark after the entry."""
        self.bike("power 0")
        time.sleep(1.5)          # the display's broadcasts tell the box that the bike is off
        mark = self.world.console_mark()
        self.console_cmd("low-power", "on")
        self.world.wait_console(r" --- lowPower_enable--- ", since=mark, timeout=5)
        return mark

    def set_box_clock(self, box_unix_seconds):
        """The box's clock as the seam keeps it: box µs and host µs at the moment of setting."""
        path = self.world.path("/run/clock")
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d %d\n" % (int(box_unix_seconds * 1e6), int(time.time() * 1e6)))
        os.replace(tmp, path)

    def test_1_entry_stops_polling_and_gnss_and_power_on_brings_them_back(self):
        self.assertTrue(self.engine_started())
        mark = self.enter_low_power()
        self.world.wait_console(r" --- Stop GPS --- ", since=mark, timeout=5)
        worldlib.wait_until(lambda: not self.engine_started(), 5, "the engine to stop")
        # Quiet on the bus: a frame in flight at the close may still land, then nothing.
        time.sleep(0.5)
        since = self.bike.seq()
        time.sleep(2.0)          # twenty box seconds: about 60 polls at the usual rhythm
        self.assertEqual(self.box_frames(since), [])
        # Still in low power: the GNSS thread does not take the box out while the bike is off.
        self.assertNotIn("lowPower_disable", self.world.console()[mark:])

        self.bike("power 1")
        since = self.bike.seq()
        mark = self.world.console_mark()
        start = time.monotonic()
        self.console_cmd("power", "on")
        self.world.wait_console(r" --- lowPower_disable --- ", since=mark, timeout=5)
        polled = self.bike.wait_frames(lambda f: f.msg_id in POLL_IDS, since=since, timeout=5)
        self.assertTrue(polled, "no polling after the bike was switched on")
        worldlib.wait_until(self.engine_started, 5, "the engine to start again")
        self.assertLess(time.monotonic() - start, 2.0 + 1.0)   # the console's round trip
        self.world.wait_console(r" --- Start GPS --- ", since=mark, timeout=1)

    def test_2_midnight_reading_of_the_three_packs(self):
        self.enter_low_power()
        time.sleep(0.5)
        since = self.bike.seq()
        mark = self.world.console_mark()
        # 23:59:30 box time: three real seconds before local (UTC) midnight.
        self.set_box_clock(calendar.timegm((2024, 5, 11, 23, 59, 30)))
        self.world.wait_console(r"lowPower_soc_loop \r", since=mark, timeout=8)
        self.world.wait_console(r"exit lowPower_handle_loop\r", since=mark, timeout=8)
        frames = self.box_frames(since)
        soc = [f for f in frames if f.msg_id == 0xF507]
        self.assertEqual([f.dst for f in soc], PACKS * 3, [f.raw.hex() for f in frames])
        for f in soc:
            self.assertEqual(len(f.raw), 10)
            self.assertEqual(f.raw[:7], bytes([0x02, f.dst, 0x06, 0x07, 0xF5, 0x00, 0x00]))
            self.assertTrue(lf.check(f.raw))
        # The reading opens the link only for its requests: no polling alongside, and after
        # it the link is closed again (nothing more on the bus); the rest of the ten-second window starts no second one.
        self.assertEqual([f for f in frames if f.msg_id != 0xF507], [])
        time.sleep(1.5)
        self.assertEqual(self.world.console()[mark:].count("lowPower_soc_loop \r"), 1)
        self.assertEqual(len(self.box_frames(since)), 9)


if __name__ == "__main__":
    unittest.main()
