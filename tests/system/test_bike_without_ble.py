"""A box whose BLE UART is absent (nothing at /dev/ttyHSL2) serves the bike's bus all the same:
it polls the bike, answers the service tool, flashes the controller MCU, takes the commands of a
library update over the link and answers the cloud's power command, as a box with its BLE MCU
does. When the port appears later, the box opens it and polls the BLE MCU."""
# ctest-classes: BusWithoutBle BleUartLater

import os
import pty
import select
import shutil
import struct
import tempfile
import time
import tty
import unittest

import worldlib
import test_update_peripherals as ota
from peers import bike, bootloader, linkframe as lf

IMEI = "861234050000017"


def world_without_ble(cls, scale):
    cls.world = worldlib.class_world(cls, time_scale=scale, without=("ble",))
    cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
    if not cls.bike.wait_frames(lambda f: f.msg_id == 0x010D, timeout=30.0):
        raise AssertionError("the box without its BLE UART never polled the bike")


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(shutil.which("srec_cat") and os.path.exists(ota.APP),
                     "srec_cat or images missing")
class BusWithoutBle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="iot-noble-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        # The bootloader's 100-ms waits must stay well above the line's round trip.
        world_without_ble(cls, ota.SCALE)
        cls.world_file = cls.world.info_file()
        cls.www = os.path.join(cls.world.root, "run", "http", "www")
        cls.url = cls.world.info["servers"]["http"]
        cls.world.wait_console(r"onSubscribe_Success", timeout=60)

    def ask(self, msg_id, payload=b""):
        # A settings write is flushed to storage before its answer: time for a loaded machine.
        answer = self.bike.ask(msg_id, payload, timeout=10.0)
        self.assertIsNotNone(answer, "no answer to %04X %s" % (msg_id, payload.hex()))
        self.assertEqual((answer.dst, answer.src, answer.msg_id), (lf.TOOL, lf.BOX, msg_id))
        return answer.payload

    def test_the_ble_failure_is_logged(self):
        self.world.wait_console(r"## init_mcu_usart failed", timeout=1)

    def test_the_bike_is_polled(self):
        since = self.bike.seq()
        polls = self.bike.wait_frames(lambda f: f.src == lf.BOX and f.dst != lf.TOOL, since,
                                      timeout=10.0, count=10)
        self.assertGreaterEqual(len(polls), 10, "the polling stopped")
        self.assertTrue(self.bike.wait_frames(lambda f: f.msg_id == 0x010D, since, 30.0),
                        "no new pass of the poll cycle")

    def test_service_tool_requests_are_answered(self):
        cases = [
            # (id, request payload, answer payload)
            (0xF418, b"", bytes([1, 3, 5, 2])),
            (0xF401, b"", bytes([1, 0])),            # activated
            (0x0007, b"", bytes([1, 0])),            # running the application
            (0xF425, b"\xab\xcd", b"\xab\xcd"),
            (0xF41F, b"\x01", bytes([1, 0])),        # factory mode
            (0xF41F, b"\x00", bytes([0, 0])),        # and out of it
        ]
        for msg_id, req, want in cases:
            with self.subTest(id="%04X" % msg_id, payload=req.hex()):
                self.assertEqual(self.ask(msg_id, req).hex(" "), want.hex(" "))

    def test_cloud_power_on_is_answered(self):
        self.bike("power 1")
        rc, out, err = worldlib.console_tool(self.world_file, "--timeout", "20", "cmd", IMEI,
                                             "power", "on", timeout=40)
        self.assertEqual(rc, 0, "%s %s" % (out, err))
        self.assertEqual(out[0]["body"][:2], "01", out)

    def test_controller_mcu_is_flashed(self):
        self.bike("flash ctrl GD32")
        ref = ota.PeripheralOta.serve(self, ota.APP, 0x8004000, "GD32.hex")
        mark = self.world.console_mark()
        rc, out, err = ota.tool(self.world_file, "ota", IMEI, "8", "%s/GD32.hex" % self.url)
        self.assertTrue(out, "no OTA answer: %s" % err)
        console = self.world.console()[mark:]
        self.assertEqual(out[0]["result"], 1, console[-3000:])
        flash = worldlib.reply_json(self.world.peer("bike", "flash ctrl"))
        self.assertEqual(bytes.fromhex(flash["hex"])[:len(ref)], ref)
        self.assertEqual(flash["crc_computed"], flash["crc_stored"])
        self.assertFalse(flash["in_boot"])

    def test_library_update_commands_over_the_link(self):
        # Start, 2048 bytes in blocks of 128 (only the last answered), finish: the stream's
        # CRC is right, but it is no library of the box, so it is not installed (8).
        image = os.urandom(2044)
        stream = image + struct.pack("<I", bootloader.crc32_msb(image))
        slot = self.world.read_file("/iot/conf/libiot.ini")
        try:
            self.assertEqual(self.ask(0x0007, b"\x20\x00"), bytes([0, 0]))
            for at in range(0, len(stream), 128):
                block = stream[at:at + 128]
                payload = b"\x08" + struct.pack("<IH", len(stream), len(block)) + block
                since = self.bike.seq()
                self.bike("tool 0007 %s 06" % payload.hex())
                answered = self.bike.wait_frames(
                    lambda f: f.dst == lf.TOOL and f.msg_id == 0x0007, since,
                    timeout=10.0 if at + 128 == len(stream) else 0.3)
                if at + 128 < len(stream):
                    self.assertEqual(answered, [], "block at %d answered" % at)
                else:
                    self.assertTrue(answered, "2048 bytes not answered")
                    self.assertEqual(answered[0][1].payload, bytes([2, 0]))
            self.assertEqual(self.ask(0x0007, b"\x10\x00"), bytes([8, 0]))
            self.world.wait_console(r"## FirmWareCRC OK", timeout=5)
            self.assertEqual(self.world.read_file("/iot/conf/libiot.ini"), slot)
        finally:
            self.ask(0xF41F, b"\x00")   # the update mode ends; the polling resumes


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class BleUartLater(unittest.TestCase):
    """The BLE UART appears after the start (a pseudo-terminal linked at R/dev/ttyHSL2): within
    a minute or so of the box's time it is opened and the BLE MCU is polled on it."""
    SCALE = 20

    @classmethod
    def setUpClass(cls):
        world_without_ble(cls, cls.SCALE)

    def test_a_port_that_appears_later_is_opened_and_polled(self):
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        tty.setraw(slave)
        mark = self.world.console_mark()
        os.symlink(os.ttyname(slave), self.world.path("/dev/ttyHSL2"))
        # A retry every minute of the box's time: three seconds here, generously bounded.
        asm = lf.Assembler()
        polls = []
        end = time.monotonic() + 30.0
        while not polls and time.monotonic() < end:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                polls = [f for f in asm.feed(os.read(master, 4096))
                         if f.dst == 0x07 and f.src == lf.BOX]
        self.assertTrue(polls, "the box never polled the BLE MCU on the new port")
        self.assertIn(polls[0].msg_id, (0xF41A, 0xF402, 0xF404, 0xF416))
        self.world.wait_console(r"OpenMCUCom open com success :/dev/ttyHSL2", since=mark,
                                timeout=5)
        # the bike's bus is still served
        since = self.bike.seq()
        self.assertTrue(self.bike.wait_frames(lambda f: f.msg_id == 0x010D, since, 10.0))


if __name__ == "__main__":
    unittest.main()
