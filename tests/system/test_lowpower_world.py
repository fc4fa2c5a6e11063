"""Low power in the world (the parked bike's way into low power, back out of it and the midnight
reading are a journey of their own: test_journey_4_parking.py). A bike that is off and still, put
into low power by the console's `low-power on`, and switched on while the link is closed: at
local midnight the box sees it when the reading opens the link, and polls on after the reading.
A cloud update of the controller MCU or a display while parked opens the link for the update (a
display gets its power through the key line), and after the controller MCU's update the box is
back in low power with the link closed."""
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


class ParkedBike:
    """A box in a world whose clock only a test sets, with the bike on its bus; the steps of
    parking it (for test classes, also test_journey_4_parking.py)."""
    SCALE = SCALE

    @classmethod
    def setUpClass(cls):
        # Without a time server the box's clock is only what a test sets.
        cls.world = worldlib.class_world(cls, time_scale=cls.SCALE, without=("ntp",))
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


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class LowPowerWorld(ParkedBike, unittest.TestCase):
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
