"""Journey: firmware. The operator's cloud updates the bike's motor controllers; the box updates
its own library and comes back on the new copy; an image that is not whole is refused, the node
untouched; a library that crashes at its start is rolled back by the loader to the copy before,
which comes back online.

One world for the whole journey, at the line rate of the bike's bus (the motor's flash takes as
long as on a real 38400-baud line)."""

import os
import re
import shutil
import subprocess
import unittest

import worldlib
import test_update_library as library
import test_update_motor as motor
import test_update_peripherals as ota

IMEI = ota.IMEI
CRASHING_LIBRARY = r"""
#include <signal.h>
#include <stdio.h>
void call_iotmain(const char* path) {
  printf("crashing copy: call_iotmain(%s)\n", path);
  fflush(stdout);
  raise(SIGSEGV);
}
"""


def compiler():
    return shutil.which("cc") or shutil.which("gcc")


@unittest.skipUnless(worldlib.have_build() and library.built_library(), "the library is not built")
@unittest.skipUnless(shutil.which("srec_cat") and os.path.exists(ota.APP),
                     "srec_cat or images missing")
class Firmware(motor.MotorOta):
    SCRATCH_PREFIX = "iot-journey-fw-"

    def serve_bytes(self, name, data):
        with open(os.path.join(self.www, name), "wb") as f:
            f.write(data)
        return "%s/%s" % (self.url, name)

    def slot(self):
        return self.world.read_file("/iot/conf/libiot.ini")

    def test_1_the_cloud_updates_the_motor_controllers(self):
        # (model byte, layout, file, loader's CRC line, the sequence's success line)
        cases = ((0, "K14", "K14.hex", "MC_firmware_crc -> %x", "OTA MC OK"),
                 (1, "MK26", "MK26.hex", "MK26_firmware_crc -> %x", "OTA MK26 OK"))
        for model, lay, name, crc_line, ok_line in cases:
            with self.subTest(lay):
                self.setUp()
                self.bike("flash motor " + lay)
                ref = self.serve(ota.APP, lay, name)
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

    def test_2_the_box_updates_itself_and_comes_back_on_the_new_copy(self):
        with open(library.built_library(), "rb") as f:
            image = f.read() + b"new copy\n"    # bytes after the ELF's sections change nothing
        boots = self.world.loader_status()["boots"]
        self.assertEqual(self.slot(), "/iot/lib/libIotSvr.so")
        rc, out, err = motor.tool(self.world_file, "ota", IMEI, "6", self.serve_bytes("lib.so", image))
        self.assertEqual(out and out[0]["result"], 1, err + self.world.console()[-3000:])
        self.assertEqual(self.world.read_file("/iot/lib/libIotSvrEx.so", binary=True), image)
        self.assertEqual(self.slot(), "/iot/lib/libIotSvrEx.so")
        self.world.wait_boot(boots + 1, timeout=30)
        worldlib.wait_until(lambda: self.world.loader_status()["lib"] == "/iot/lib/libIotSvrEx.so",
                            10, "the boot of the new copy")
        # The backup after an update runs at the next boot, through the stubs only.
        self.world.wait_console(r"OPENCPU: backup_system_(success|failed)", timeout=30)
        # (the command runner names the box's paths under its root)
        stubs = self.world.read_file("/run/stubs.log").replace(self.world.root, "")
        self.assertIn("mount -t ubifs /dev/ubi0_0 /sdcard", stubs)
        self.assertIn("umount /sdcard/", stubs)

    def test_3_an_image_that_is_not_whole_is_refused_and_the_node_untouched(self):
        self.serve(ota.APP, "MK26", "MK26.hex")
        with open(os.path.join(self.www, "MK26.hex"), "rb") as f:
            bad, bad_line = ota.PeripheralOta.damaged(f.read())
        with open(os.path.join(self.www, "MK26.hex"), "wb") as f:
            f.write(bad)
        before = self.bike("flash motor")
        seq = self.bike("seq")
        result, console, keys, _ = self.ota("MK26.hex", 1)
        self.assertEqual(result, 0, console[-3000:])
        self.assertRegex(console, r"/iot/conf/MK26.hex is not a whole image, line %d: bad checksum"
                         % bad_line)
        # The motor controller was never asked into its bootloader: its flash is as it was.
        after = self.bike("flash motor")
        self.assertFalse(after["in_boot"])
        self.assertEqual(after["hex"], before["hex"])
        self.assertEqual(after["erases"], before["erases"])
        self.assertEqual([x for x in self.bike("frames %d" % seq)
                          if x["id"] == 0x0007 and x["dst"] == 0x01], [])
        self.assertEqual(self.bike("get key")["value"], 0)

    @unittest.skipUnless(compiler(), "no C compiler for the crashing copy")
    def test_4_a_copy_that_crashes_at_its_start_is_rolled_back_by_the_loader(self):
        w = self.world
        good = w.loader_status()["lib"]
        other = "/iot/lib/libIotSvr.so" if good.endswith("Ex.so") else "/iot/lib/libIotSvrEx.so"
        src = os.path.join(self.scratch, "crash.c")
        lib = os.path.join(self.scratch, "crash.so")
        with open(src, "w") as f:
            f.write(CRASHING_LIBRARY)
        subprocess.run([compiler(), "-shared", "-fPIC", "-o", lib, src], check=True, timeout=60)
        with open(lib, "rb") as f:
            image = f.read()
        image += b"\0" * max(0, 12000 - len(image))   # the box takes no download under 10240 bytes
        mark = w.console_mark()
        boots = w.loader_status()["boots"]
        rc, out, err = motor.tool(self.world_file, "ota", IMEI, "6",
                                  self.serve_bytes("crash.so", image))
        self.assertEqual(out and out[0]["result"], 1, err + w.console()[-3000:])
        self.assertEqual(w.read_file(other, binary=True), image)
        # The box restarts onto the new copy, which crashes at once, three times in a row ...
        w.wait_console(r"crashing copy: call_iotmain\(%s\)" % re.escape(other), since=mark,
                       count=3, timeout=60)
        # ... and the loader goes back to the copy before, which comes back online.
        back = w.wait_console(r"iot-loader: %s crashed three times soon after its start, "
                              r"falling back to %s" % (re.escape(other), re.escape(good)),
                              since=mark, timeout=30)
        self.assertEqual(self.slot(), good)
        worldlib.wait_until(lambda: (lambda st: st["lib"] == good and st["running"]
                                     and st["boots"] >= boots + 4)(w.loader_status()),
                            30, "the boot of the copy before")
        w.wait_console(r"onSubscribe_Success", since=mark + back.end(), timeout=60)


if __name__ == "__main__":
    unittest.main()
