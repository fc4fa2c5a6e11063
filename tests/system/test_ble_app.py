"""The rider's side of the box in its world: the phone app on the BLE MCU reads the box's identity,
signal and position, changes a report interval and reads it back; the cloud's power commands
raise the key line through the BLE MCU, the bike powers on or off, the command answers success
and the key line is released; sn_list.txt carries the BLE MAC; the MCU sees the box's polls; the
app switches the MQTT server and the box restarts onto it."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import worldlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "iot-cloud")
SCALE = 10
IMEI = "861234050000017"


def tool(world_file, *args, timeout=60):
    return worldlib.console_tool(world_file, *args, timeout=timeout)


class App:
    """The ble peer's control socket: the phone app and the BLE MCU."""

    def __init__(self, world):
        self.control = world.info["peers"]["ble"]["control"]

    def __call__(self, line):
        return worldlib.reply_json(worldlib.control(self.control, line))

    def ask(self, msg_id, payload="", timeout=5.0, attempts=3):
        """The app sends a request to the box and waits for the answer with msg_id (asking again
        after a pause, as an app does, when a write of the box cut the request short)."""
        for _ in range(attempts):
            self("app received clear")
            self("app send %04X %s" % (msg_id, payload or "-"))
            end = time.monotonic() + timeout / attempts
            while time.monotonic() < end:
                for f in self("app received"):
                    if f["id"] == msg_id:
                        return f
                time.sleep(worldlib.POLL * 5)
        raise AssertionError("no answer to %04X" % msg_id)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class BleApp(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.world_file = cls.world.info_file()
        cls.world.wait_console(r"onSubscribe_Success", timeout=30)
        cls.app = App(cls.world)
        cls.app("app connect")

    def test_app_reads_identity_signal_and_position(self):
        f = self.app.ask(0xF400)
        self.assertEqual(bytes.fromhex(f["payload"]).decode(), IMEI)
        self.assertEqual((f["src"], f["dst"]), (0x06, 0x04))
        f = self.app.ask(0xF418)
        self.assertEqual(f["payload"], "01030502")
        f = self.app.ask(0xF41B)
        self.assertEqual(bytes.fromhex(f["payload"]), b"Kelo71")
        f = self.app.ask(0xF40B)
        self.assertEqual(len(f["payload"]), 2)
        self.assertGreater(int(f["payload"], 16), 0)
        f = self.app.ask(0xF40A)
        self.assertEqual(len(bytes.fromhex(f["payload"])), 8)

    def test_app_reads_the_satellites_of_the_fix(self):
        # The world's modem replays a moving capture: once the box has a fix, the used satellites
        # come as (system, PRN, SNR) triples, at most 18; without a fix the answer is empty.
        got = {}

        def listed():
            got["f"] = self.app.ask(0xF431)
            return len(got["f"]["payload"]) > 0
        worldlib.wait_until(listed, 30, "a satellite list")
        sats = bytes.fromhex(got["f"]["payload"])
        self.assertEqual(len(sats) % 3, 0, sats.hex())
        self.assertLessEqual(len(sats), 54)
        modem = self.world.info["peers"]["modem"]["control"]
        worldlib.control(modem, "gnss fix off")
        try:
            worldlib.wait_until(lambda: self.app.ask(0xF431)["payload"] == "", 30,
                                "an empty list without a fix")
        finally:
            worldlib.control(modem, "gnss fix on")

    def test_app_changes_an_interval_and_reads_it_back(self):
        f = self.app.ask(0xF430, "5A00", timeout=10.0)  # flushed to storage before the answer
        self.assertEqual(f["payload"], "5a00")
        f = self.app.ask(0xF430)
        self.assertEqual(f["payload"], "5a00")
        ini = self.world.read_file("/iot/conf/iot.ini")
        self.assertRegex(ini, r"(?m)^\w*[Bb]attery\w*=90\s*$")

    def test_app_talks_to_the_display_through_the_box(self):
        # The app's read of the controller MCU's version is passed on and answered to the app.
        f = self.app.ask(0xF40D, timeout=8.0)
        self.assertEqual(f["dst"], 0x04)

    def test_mcu_is_polled_and_reports_its_battery(self):
        def polled():
            ids = {f["id"] for f in self.app("mcu frames") if f["src"] == 0x06}
            return {0xF41A, 0xF402, 0xF404, 0xF416} <= ids
        worldlib.wait_until(polled, 8 * 4 / SCALE + 5, "the four polls")

    def test_sn_list_carries_the_mac(self):
        text = self.world.read_file("/iot/conf/sn_list.txt")
        fields = text.split(";")
        self.assertEqual(len(fields), 5, text)
        self.assertEqual(fields[3], "C4:7F:51:0A:1B:2C")
        self.assertTrue(any(c["what"] == "mac" for c in self.app("mcu carets")))

    def test_cloud_power_commands_raise_and_release_the_key_line(self):
        bike = self.world.info["peers"]["bike"]["control"]
        for word, power in (("off", 0), ("on", 1)):
            with self.subTest(word):
                rc, out, err = tool(self.world_file, "--timeout", "40", "cmd", IMEI, "power", word)
                self.assertEqual(rc, 0, "%s %s" % (out, err))
                self.assertEqual(out[0]["body"][:2], "01")
                state = worldlib.reply_json(worldlib.control(bike, "get"))
                self.assertEqual(state["bike"]["power"], power)
                self.assertEqual(self.app("state")["key"], 0)
                keys = [f["payload"][:2] for f in self.app("mcu frames") if f["id"] == 0xF403]
                self.assertIn("01", keys)
                self.assertEqual(keys[-1], "00")
                self.app("mcu frames clear")


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class BleServerSwitch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.world.wait_console(r"onSubscribe_Success", timeout=30)
        cls.app = App(cls.world)
        cls.app("app connect")

    def test_same_server_no_restart_then_another_server_restarts(self):
        f = self.app.ask(0xF42E)
        current = bytes.fromhex(f["payload"]).decode()
        host, port = current.rsplit(":", 1)
        boots = self.world.loader_status()
        mark = self.world.console_mark()
        f = self.app.ask(0xF42E, current.encode().hex())
        self.assertEqual(bytes.fromhex(f["payload"]).decode(), current)
        self.world.wait_console(r"No_need_to_switch", since=mark)
        # The port is read from at most four digits: another server on port 1884.
        new = "%s:1884" % host
        mark = self.world.console_mark()
        self.app("app send F42E %s" % new.encode().hex())
        self.world.wait_console(r"ready to restart", since=mark, timeout=10)
        ini_ok = lambda: "=1884" in self.world.read_file("/iot/conf/iot.ini")
        worldlib.wait_until(ini_ok, 10, "the new port stored")
        self.world.wait_boot(boots["boots"] + 1, timeout=20)
        # The new boot connects to the server it was given (none listens there in this world).
        self.world.wait_console(r"1884", since=mark, timeout=20)
