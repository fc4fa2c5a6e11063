"""Cloud OTA of the motor controllers (K14, MK26) with real HEX images: the box raises the key
line through the BLE MCU for the whole task, asks the display to become bus slave, flashes the
motor controller through its bootloader, then puts the display back to master and releases the
key line. The flashed image read back from the bike equals the HEX content. A motor controller
that never confirms the switch to its application is answered with failure after the sequence's
three attempts, and the display and the key line are restored all the same."""

import json
import os
import re
import unittest

import worldlib
from test_update_peripherals import APP, SMALL, SRC_BASE, IMEI, OtaWorld, srec, tool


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

    def test_motor_controllers_are_flashed_with_the_hex_content(self):
        # (model byte, layout, file, loader's CRC line, the sequence's success line)
        cases = ((0, "K14", "K14.hex", "MC_firmware_crc -> %x", "OTA MC OK"),
                 (1, "MK26", "MK26.hex", "MK26_firmware_crc -> %x", "OTA MK26 OK"))
        for model, lay, name, crc_line, ok_line in cases:
            with self.subTest(lay):
                self.setUp()
                self.bike("flash motor " + lay)
                ref = self.serve(APP, lay, name)
                result, console, keys, modes = self.ota(name, model)
                self.assertEqual(result, 1, console[-3000:])
                self.assertIn(ok_line, console)
                self.assertIn("ota_motor_end = 1", console)
                self.assertEqual(keys, [1, 0])
                self.assertEqual(modes[0], "0100")           # slave for the update
                self.assertEqual(modes[-1], "0000")          # master again afterwards
                self.assertNotIn("set_key_line_failed", console)
                f = self.bike("flash motor")
                flash = bytes.fromhex(f["hex"])
                self.assertEqual(flash[:len(ref)], ref)
                self.assertEqual(flash[len(ref):-4], b"\xFF" * (len(flash) - len(ref) - 4))
                self.assertEqual(f["crc_computed"], f["crc_stored"])
                self.assertIn(crc_line % f["crc_stored"], console)
                blocks = f["size"] // 2048
                self.assertEqual(f["written"], list(range(-(-len(ref) // 2048))) + [blocks - 1])
                self.assertFalse(f["in_boot"])
                self.assertEqual(self.bike("get key")["value"], 0)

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
