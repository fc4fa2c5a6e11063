"""Journey: parking. The rider switches the bike off and leaves it standing: after fifteen quiet
minutes of the box's clock the box goes to low power (the controller link closed, the GNSS
engine stopped) and reports every 120 s. Switched on, the box is back to normal within two
seconds. Parked again overnight, at local midnight it opens the link once to read the three
packs' state of charge."""

import calendar
import time
import unittest

import worldlib
import test_lowpower_world as lowpower

IMEI = lowpower.IMEI
PACKS = lowpower.PACKS
POLL_IDS = lowpower.POLL_IDS
IDLE_SAMPLES = 9000          # motionless samples, 100 ms apart, before low power


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class Parking(lowpower.ParkedBike, unittest.TestCase):
    SCALE = 20

    def low_power_tidy(self, watch):
        return [r for r in watch.records("tidy") if r["low_power"] == 1]

    def test_1_parked_off_and_still_it_goes_to_low_power_and_reports_every_120_s(self):
        self.assertTrue(self.engine_started())
        watch = worldlib.CloudWatch(self.world_file, IMEI, seconds=300)
        self.addCleanup(watch.stop)
        mark = self.world.console_mark()
        self.world.peer("sensor", "scenario still")
        self.bike("power 0")                          # the rider switches off and walks away
        self.world.wait_console(r" --- lowPower_enable--- ", since=mark,
                                timeout=IDLE_SAMPLES * 0.1 / self.SCALE * 3 + 30)
        self.world.wait_console(r" --- Stop GPS --- ", since=mark, timeout=5)
        worldlib.wait_until(lambda: not self.engine_started(), 5, "the engine to stop")
        # Quiet on the bus: a frame in flight at the close may still land, then nothing.
        time.sleep(0.5)
        since = self.bike.seq()
        time.sleep(2.0)          # 40 box seconds: over a hundred polls at the usual rhythm
        self.assertEqual(self.box_frames(since), [])
        # Still in low power: the GNSS thread does not take the box out while the bike is off.
        self.assertNotIn("lowPower_disable", self.world.console()[mark:])
        # The cloud hears from the parked bike every 120 s of the box's clock.
        reports = watch.wait(lambda _: self.low_power_tidy(watch)[2:] and
                             self.low_power_tidy(watch), 3 * 120 / self.SCALE * 3 + 30,
                             "three tidy records in low power")
        stamps = [r["time"] for r in reports]
        for a, b in zip(stamps[1:], stamps[2:]):      # the first may still be of the old rhythm
            self.assertGreaterEqual(b - a, 119, stamps)
            self.assertLessEqual(b - a, 126, stamps)

    def test_2_switched_on_it_is_normal_within_two_seconds(self):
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

    def test_3_overnight_the_midnight_reading_of_the_three_packs(self):
        self.enter_low_power()
        time.sleep(0.5)
        since = self.bike.seq()
        mark = self.world.console_mark()
        # 23:59:30 box time: a second and a half before local (UTC) midnight.
        self.set_box_clock(calendar.timegm((2024, 5, 11, 23, 59, 30)))
        self.world.wait_console(r"lowPower_soc_loop \r", since=mark, timeout=8)
        self.world.wait_console(r"exit lowPower_handle_loop\r", since=mark, timeout=8)
        frames = self.box_frames(since)
        soc = [f for f in frames if f.msg_id == 0xF507]
        self.assertEqual([f.dst for f in soc], PACKS * 3, [f.raw.hex() for f in frames])
        for f in soc:
            self.assertEqual(len(f.raw), 10)
            self.assertEqual(f.raw[:7], bytes([0x02, f.dst, 0x06, 0x07, 0xF5, 0x00, 0x00]))
            self.assertTrue(lowpower.lf.check(f.raw))
        # The reading opens the link only for its requests: no polling alongside, and after
        # it the link is closed again (nothing more on the bus); the rest of the ten-second
        # window starts no second one.
        self.assertEqual([f for f in frames if f.msg_id != 0xF507], [])
        time.sleep(1.5)
        self.assertEqual(self.world.console()[mark:].count("lowPower_soc_loop \r"), 1)
        self.assertEqual(len(self.box_frames(since)), 9)


if __name__ == "__main__":
    unittest.main()
