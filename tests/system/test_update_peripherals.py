"""Cloud OTA of the bike's nodes with real HEX images: iot-cloud asks the box, the box downloads
the image from the world's HTTP server and flashes it through the bike's bootloaders. The flashed
image read back from the bike equals the HEX content, the CRC the bootloader checked is the one
the box's loader computed, and erased blocks are never sent. The failure paths (a silent
bootloader, a wrong image CRC, a refused block) are answered with failure after the sequence's three attempts.
The motor controllers are flashed in test_update_motor.py."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import worldlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "iot-cloud")
TESTDATA = os.environ.get("IOT_TESTDATA",
                          os.path.join(HERE, "..", "..", "testdata"))
HEX_DIR = os.path.join(TESTDATA, "intel_hex")
IMEI = "861234050000017"
# The box's waits of 100 ms must stay well above the line's round trip: a small time scale.
SCALE = 2

APP = os.path.join(HEX_DIR, "dfu_test_app_hrm_s130.hex")      # 0x1C000 .. 0x2102C
SMALL = os.path.join(HEX_DIR, "m328p_extclock.hex")           # 0x7A00 .. 0x7FDA
SRC_BASE = {APP: 0x1C000, SMALL: 0x7A00}


def srec(*args):
    subprocess.run(["srec_cat"] + list(args), check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def tool(world_file, *args, timeout=300):
    return worldlib.console_tool(world_file, *args, timeout=timeout)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(shutil.which("srec_cat") and os.path.exists(APP), "srec_cat or images missing")
class OtaWorld(unittest.TestCase):
    """One online world with its HTTP server and a scratch folder for the images, shared by the
    update tests of the bike's nodes (here and in test_update_motor.py)."""
    SCRATCH_PREFIX = "iot-ota-"

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix=cls.SCRATCH_PREFIX)
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.world_file = cls.world.info_file()
        cls.www = os.path.join(cls.world.root, "run", "http", "www")
        cls.url = cls.world.info["servers"]["http"]
        cls.world.wait_console(r"onSubscribe_Success", timeout=60)

    def bike(self, cmd):
        reply = self.world.peer("bike", cmd)
        return None if reply == "ok" else worldlib.reply_json(reply)


class PeripheralOta(OtaWorld):

    def serve(self, src, window, name):
        """src moved to the window's start, served as name; the reference bytes (from offset 0)."""
        srec(src, "-intel", "-offset", hex(window - SRC_BASE[src]), "-o",
             os.path.join(self.www, name), "-intel")
        os.chmod(os.path.join(self.www, name), 0o644)
        ref = os.path.join(self.scratch, name + ".bin")
        srec(src, "-intel", "-offset", hex(-SRC_BASE[src]), "-o", ref, "-binary")
        with open(ref, "rb") as f:
            return f.read()

    def ota(self, target, name, model=None):
        mark = self.world.console_mark()
        args = ["ota", IMEI, str(target), "%s/%s" % (self.url, name)]
        if model is not None:
            args.append(str(model))
        rc, out, err = tool(self.world_file, *args)
        self.assertTrue(out, "no OTA answer: %s" % err)
        return out[0]["result"], self.world.console()[mark:]

    def check_flash(self, node, ref, block, console, crc_line):
        f = self.bike("flash " + node)
        flash = bytes.fromhex(f["hex"])
        self.assertEqual(flash[:len(ref)], ref)
        self.assertEqual(flash[len(ref):-4], b"\xFF" * (len(flash) - len(ref) - 4))
        self.assertEqual(f["crc_computed"], f["crc_stored"])
        self.assertIn(crc_line % f["crc_stored"], console)
        blocks = f["size"] // block
        used = -(-len(ref) // block)
        self.assertEqual(f["written"], list(range(used)) + [blocks - 1])
        self.assertFalse(f["in_boot"])

    def test_display_and_controller_mcu_are_flashed_with_the_hex_content(self):
        # (target, model, node, layout, window, file, block, loader's CRC line)
        cases = ((3, 0, "display", "HC19", 0x8004000, "HC19_CAN.hex", 2048, "crcROM2 = %x"),
                 (3, 3, "display", "HD52", 0x8006000, "HD52_CAN.hex", 2048, "crcROM2 = %x"),
                 (8, None, "ctrl", "GD32", 0x8004000, "GD32.hex", 1024, "mcu_hex_crc = %x"))
        for target, model, node, lay, window, name, block, crc_line in cases:
            with self.subTest(lay):
                self.bike("flash %s %s" % (node, lay))
                ref = self.serve(APP, window, name)
                result, console = self.ota(target, name, model)
                self.assertEqual(result, 1, console[-3000:])
                self.check_flash(node, ref, block, console, crc_line)
                self.assertRegex(console, r"block \d+ of %d" % (self.bike("flash " + node)["size"]
                                                                 // block))

    def test_display_type_1_is_not_flashed(self):
        # The display type 1 (HC17) selects no update sequence: its file is downloaded, nothing
        # is sent to the display and the answer is failure.
        self.bike("flash display HC17")
        self.serve(APP, 0x8006000, "HC17_CAN.hex")
        seq = self.bike("seq")
        result, console = self.ota(3, "HC17_CAN.hex", 1)
        self.assertEqual(result, 0, console[-3000:])
        self.assertIn("ota_display_end = 0", console)
        self.assertEqual([f for f in self.bike("frames %d" % seq) if f["dst"] == 0x03
                          and f["id"] in (0x0003, 0x0007)], [])
        self.assertEqual(self.bike("flash display")["written"], [])

    def test_failures_are_answered_after_three_attempts(self):
        # (fault, the step's error line, how often the whole sequence was tried)
        cases = (("boot_silent 1", "check_correct_bootloader_state err"),
                 ("crc_fault 1", "check_display_crc_cmd err"),
                 ("refuse_block 0", "send_display_firmware err"))
        ref = self.serve(SMALL, 0x8004000, "small.hex")
        self.assertTrue(ref)
        # The box takes no download under 10240 bytes: blank lines after the end record, which
        # the loader never reads.
        with open(os.path.join(self.www, "small.hex"), "ab") as f:
            f.write(b"\r\n" * 4000)
        for fault, err in cases:
            with self.subTest(fault):
                self.bike("flash display HC19")
                self.bike("set display." + fault)
                try:
                    result, console = self.ota(3, "small.hex", 0)
                finally:
                    name = fault.split()[0]
                    self.bike("set display.%s %s" % (name, "0xFFFF" if name == "refuse_block"
                                                     else "0"))
                self.assertEqual(result, 0, console[-3000:])
                self.assertEqual(len(re.findall(re.escape(err), console)), 3, console[-3000:])
                self.assertNotIn("OTA Display OK", console)
                self.assertIn("ota_display_end = 0", console)
                if fault.startswith("refuse_block"):
                    # five tries of the block in each of the three attempts
                    self.assertEqual(self.bike("flash display")["refused"], 15)


if __name__ == "__main__":
    unittest.main()
