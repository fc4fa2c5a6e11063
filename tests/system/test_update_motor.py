"""Cloud OTA of the motor controllers (K14, MK26) with real HEX images (the update itself, the
flashed image read back from the bike equal to the HEX content, is a step of the firmware
journey: test_journey_6_firmware.py). A motor controller that never confirms the switch to its
application is answered with failure after the sequence's three attempts, and the display and
the key line are restored all the same."""

import json
import os
import re
import unittest

import worldlib
from test_update_peripherals import SMALL, SRC_BASE, IMEI, OtaWorld, srec, tool


def swap_units(data):
    """data with the bytes of each 16-bit unit exchanged."""
    out = bytearray(data)
    out[0::2], out[1::2] = data[1::2], data[0::2]
    return bytes(out)


def word_hex(binary, word_base):
    """An Intel HEX text for a loader of 16-bit units: the offsets are word addresses, the
    counts bytes (16 bytes, 8 words a record), extended linear address records as needed."""
    def rec(kind, offset, data):
        body = bytes([len(data), offset >> 8, offset & 0xFF, kind]) + data
        return ":%s%02X\n" % (body.hex().upper(), -sum(body) & 0xFF)
    lines, upper = [], None
    for at in range(0, len(binary), 16):
        word = word_base + at // 2
        if word >> 16 != upper:
            upper = word >> 16
            lines.append(rec(4, 0, upper.to_bytes(2, "big")))
        lines.append(rec(0, word & 0xFFFF, binary[at:at + 16]))
    lines.append(rec(1, 0, b""))
    return "".join(lines)


class MotorOta(OtaWorld):
    """A world for motor-controller updates and their steps (no tests of its own: also for
    test_journey_6_firmware.py and test_lowpower_world.py)."""
    SCRATCH_PREFIX = "iot-ota-motor-"

    def ble(self, cmd):
        reply = self.world.peer("ble", cmd)
        return None if reply == "ok" else worldlib.reply_json(reply)

    def binary(self, src):
        """The image bytes of a HEX file from its lowest address on."""
        ref = os.path.join(self.scratch, os.path.basename(src) + ".bin")
        srec(src, "-intel", "-offset", hex(-SRC_BASE[src]), "-o", ref, "-binary")
        with open(ref, "rb") as f:
            return f.read()

    def serve(self, src, layout, name):
        """src placed into the model's window, served as name; the bytes the motor controller's
        flash must hold from its first block on."""
        ref = self.binary(src)
        path = os.path.join(self.www, name)
        if layout == "K14":
            with open(path, "w") as f:
                f.write(word_hex(ref, 0x3E8000))
            flash = swap_units(ref)          # units sent low byte first, file order high first
        else:
            srec(src, "-intel", "-offset", hex(0x8005000 - SRC_BASE[src]), "-o", path, "-intel")
            flash = ref
        os.chmod(path, 0o644)
        if os.path.getsize(path) < 10240:
            # The box takes no download under 10240 bytes: blank lines after the end record,
            # which the loader never reads.
            with open(path, "ab") as f:
                f.write(b"\r\n" * 5200)
        return flash

    def ota(self, name, model):
        """One motor-controller OTA; (result, console, key-line levels the box asked for, the
        display modes it asked for)."""
        mark = self.world.console_mark()
        self.ble("mcu frames clear")
        seq = self.bike("seq")
        rc, out, err = tool(self.world_file, "ota", IMEI, "1", "%s/%s" % (self.url, name),
                            str(model))
        self.assertTrue(out, "no OTA answer: %s" % err)
        keys = [int(f["payload"][:2], 16) for f in self.ble("mcu frames")
                if f["id"] == 0xF403 and f["payload"]]
        modes = [f["payload"] for f in self.bike("frames %d" % seq)
                 if f["id"] == 0xFF12 and f["dst"] == 0x03]
        return out[0]["result"], self.world.console()[mark:], keys, modes

    def setUp(self):
        # The bike is parked (power off): the key line raised by the box brings the motor
        # controller up for the update.
        self.bike("power 0")
        self.bike("key 0")


class MotorOtaFailure(MotorOta):
    def test_a_motor_controller_that_never_confirms_fails_and_restores_the_bike(self):
        self.bike("flash motor MK26")
        self.serve(SMALL, "MK26", "small_mk26.hex")
        self.bike("set motor.stay_boot 1")
        try:
            result, console, keys, modes = self.ota("small_mk26.hex", 1)
        finally:
            self.bike("set motor.stay_boot 0")
        self.assertEqual(result, 0, console[-3000:])
        self.assertEqual(len(re.findall(r"switch_to_app err", console)), 3, console[-3000:])
        self.assertNotIn("OTA MK26 OK", console)
        self.assertIn("ota_motor_end = 0", console)
        self.assertEqual(keys, [1, 0])
        self.assertEqual(modes[-1], "0000")
        self.assertEqual(self.bike("get key")["value"], 0)
        self.assertTrue(self.bike("flash motor")["in_boot"])


if __name__ == "__main__":
    unittest.main()
