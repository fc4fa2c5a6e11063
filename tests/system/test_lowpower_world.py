"""Low power in the world. A bike that is off and still, put into low power by the console's
`low-power on` (fifteen idle minutes are the motion loop's own count, tested with its step
function): the box closes the controller link, so the bike sees the polling stop, and stops the
modem's GNSS engine. Switching the bike on from the console brings the polling and the engine
back within two seconds. At local midnight, still in low power, the box opens the link once for
three rounds of state-of-charge requests to the three packs and closes it again; a bike switched
on meanwhile is polled on after the reading. A cloud update of the controller MCU or a display
while parked opens the link for the update (a display gets its power through the key line), and
after the controller MCU's update the box is back in low power with the link closed."""
# ctest-classes: LowPowerWorld LowPowerUpdate

import calendar
import os
import time
import unittest

import worldlib
import test_update_motor as motor
import test_update_peripherals as ota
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

    def test_3_leaving_low_power_during_the_reading_leaves_the_link_polling(self):
        self.console_cmd("low-power", "off")      # out of the reading's low power before
        self.enter_low_power()
        # Switched on while the link is closed: the box sees it when the reading opens the link.
        self.bike("power 1")
        mark = self.world.console_mark()
        self.set_box_clock(calendar.timegm((2024, 5, 12, 23, 59, 30)))
        self.world.wait_console(r"lowPower_soc_loop \r", since=mark, timeout=8)
        self.world.wait_console(r" --- lowPower_disable --- ", since=mark, timeout=8)
        end = self.world.wait_console(r"exit lowPower_handle_loop\r", since=mark, timeout=8)
        text = self.world.console()[mark:]
        self.assertLess(text.index("lowPower_disable"), end.start(),
                        "the box left low power only after the reading")
        since = self.bike.seq()
        polled = self.bike.wait_frames(lambda f: f.src == lf.BOX and f.dst not in PACKS, since,
                                       timeout=5, count=5)
        self.assertGreaterEqual(len(polled), 5, "the link was closed after the reading")
        self.assertTrue(self.bike.wait_frames(lambda f: f.msg_id in POLL_IDS, since, 10),
                        "no new pass of the polling")
        self.assertNotIn("lowPower_enable", self.world.console()[mark:])


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(ota.shutil.which("srec_cat") and os.path.exists(ota.APP),
                     "srec_cat or images missing")
class LowPowerUpdate(unittest.TestCase):
    """Cloud updates of the bike's nodes while the box is in low power."""
    binary = motor.MotorOta.binary
    serve_motor = motor.MotorOta.serve

    @classmethod
    def setUpClass(cls):
        cls.scratch = ota.tempfile.mkdtemp(prefix="iot-lp-ota-")
        cls.addClassCleanup(ota.shutil.rmtree, cls.scratch, True)
        # The bootloader's 100-ms waits must stay well above the line's round trip.
        cls.world = worldlib.class_world(cls, time_scale=ota.SCALE)
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        cls.world_file = cls.world.info_file()
        cls.www = os.path.join(cls.world.root, "run", "http", "www")
        cls.url = cls.world.info["servers"]["http"]
        cls.world.wait_console(r"onSubscribe_Success", timeout=60)

    def console_cmd(self, name, arg):
        rc, out, err = worldlib.console_tool(self.world_file, "--timeout", "20", "cmd", IMEI, name,
                                             arg, timeout=40)
        self.assertEqual(rc, 0, "%s %s: %s %s" % (name, arg, out, err))

    def parked_in_low_power(self):
        """The bike off, and the box in low power once it has seen that (the GNSS thread takes
        it out again within a second of the box's time while it still sees the bike on)."""
        self.bike("power 0")
        self.bike("key 0")
        self.console_cmd("low-power", "off")

        def entered():
            mark = self.world.console_mark()
            self.console_cmd("low-power", "on")
            self.world.wait_console(r" --- lowPower_enable--- ", since=mark, timeout=10)
            time.sleep(3.0 / ota.SCALE)
            return " --- lowPower_disable --- " not in self.world.console()[mark:]
        worldlib.wait_until(entered, 60, "low power with the bike seen off")
        time.sleep(0.5)          # a frame in flight at the close may still land
        since = self.bike.seq()
        time.sleep(1.0)
        self.assertEqual(self.box_frames(since), [], "the link is open in low power")

    def box_frames(self, since):
        return [f for _, f in self.bike.frames(since) if f.src == lf.BOX]

    def ota(self, target, name, model=None):
        mark = self.world.console_mark()
        args = ["ota", IMEI, str(target), "%s/%s" % (self.url, name)]
        args += [str(model)] if model is not None else []
        rc, out, err = ota.tool(self.world_file, *args)
        self.assertTrue(out, "no OTA answer: %s" % err)
        return out[0]["result"], self.world.console()[mark:]

    def flashed(self, node, ref):
        f = worldlib.reply_json(self.world.peer("bike", "flash " + node))
        self.assertEqual(bytes.fromhex(f["hex"])[:len(ref)], ref)
        self.assertEqual(f["crc_computed"], f["crc_stored"])
        self.assertFalse(f["in_boot"])

    def test_controller_mcu_update_while_parked_then_low_power_again(self):
        self.parked_in_low_power()
        self.world.peer("bike", "flash ctrl GD32")
        ref = ota.PeripheralOta.serve(self, ota.APP, 0x8004000, "GD32.hex")
        mark = self.world.console_mark()
        result, console = self.ota(8, "GD32.hex")
        self.assertEqual(result, 1, console[-3000:])
        self.flashed("ctrl", ref)
        # still parked: back in low power, the link closed again
        self.assertNotIn("lowPower_disable", self.world.console()[mark:])
        time.sleep(0.5)
        since = self.bike.seq()
        time.sleep(1.0)
        self.assertEqual(self.box_frames(since), [], "the link stayed open after the update")

    def test_display_and_motor_updates_while_parked_raise_the_key_line(self):
        # (target, model, node, the image served and the bytes the node's flash must hold)
        cases = (
            (3, 0, "display", "HC19",
             lambda: ota.PeripheralOta.serve(self, ota.APP, 0x8004000, "HC19_CAN.hex"),
             "HC19_CAN.hex"),
            (1, 1, "motor", "MK26", lambda: self.serve_motor(ota.APP, "MK26", "MK26.hex"),
             "MK26.hex"),
        )
        for target, model, node, layout, serve, name in cases:
            with self.subTest(node):
                self.parked_in_low_power()
                self.world.peer("bike", "flash %s %s" % (node, layout))
                ref = serve()
                self.world.peer("ble", "mcu frames clear")
                result, console = self.ota(target, name, model)
                self.assertEqual(result, 1, console[-3000:])
                self.flashed(node, ref)
                keys = [int(f["payload"][:2], 16)
                        for f in worldlib.reply_json(self.world.peer("ble", "mcu frames"))
                        if f["id"] == 0xF403 and f["payload"]]
                self.assertEqual(keys, [1, 0])


if __name__ == "__main__":
    unittest.main()
