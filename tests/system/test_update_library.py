"""The box's own library by cloud OTA (the new copy that lands in the copy the slot file does not
name, and the box restarting onto it, are a step of the firmware journey:
test_journey_6_firmware.py). A corrupt image is answered with failure and leaves the slot and the
boot alone. A partial copy left by a cut is removed at the next start."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import worldlib

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "iot-cloud")
IMEI = "861234050000017"
SCALE = 10


def tool(world_file, *args, timeout=120):
    return worldlib.console_tool(world_file, *args, timeout=timeout)


def built_library():
    for d in ("src", ""):
        p = os.path.join(worldlib.build_dir(), d, "libIotSvr.so")
        if os.path.isfile(p):
            return p
    return None


@unittest.skipUnless(worldlib.have_build() and built_library(), "the library is not built")
class LibraryOta(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="iot-ota-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.world = worldlib.World(time_scale=SCALE)
        self.addCleanup(self.world.stop)
        self.world.start()
        self.world_file = self.world.info_file()
        self.www = os.path.join(self.world.root, "run", "http", "www")
        self.world.wait_console(r"onSubscribe_Success", timeout=60)

    def serve(self, name, data):
        with open(os.path.join(self.www, name), "wb") as f:
            f.write(data)
        return "%s/%s" % (self.world.info["servers"]["http"], name)

    def slot(self):
        return self.world.read_file("/iot/conf/libiot.ini")

    def test_corrupt_image_leaves_the_slot(self):
        boots = self.world.loader_status()["boots"]
        before = self.world.read_file("/iot/lib/libIotSvrEx.so", binary=True)
        rc, out, err = tool(self.world_file, "ota", IMEI, "6",
                            self.serve("bad.so", b"\x7fELF" + os.urandom(20000)))
        self.assertEqual(out and out[0]["result"], 0, err)
        self.assertEqual(self.slot(), "/iot/lib/libIotSvr.so")
        self.assertEqual(self.world.read_file("/iot/lib/libIotSvrEx.so", binary=True), before)
        self.assertEqual(self.world.loader_status()["boots"], boots)

    def test_partial_copy_left_by_a_cut_is_removed_at_start(self):
        # A power cut in the middle of a download (or of a slot switch) leaves the fresh file
        # beside the copy; the next start removes it and keeps the copies and the slot.
        with open(built_library(), "rb") as f:
            half = f.read()[:65536]
        partial = ("/iot/lib/libIotSvrEx.so.new", "/iot/conf/libiot.ini.new")
        kept = {p: self.world.read_file(p, binary=True)
                for p in ("/iot/lib/libIotSvr.so", "/iot/lib/libIotSvrEx.so",
                          "/iot/conf/libiot.ini")}
        for p in partial:
            with open(self.world.path(p), "wb") as f:
                f.write(half)
        boots = self.world.loader_status()["boots"]
        self.world.loader("reset")  # the box is killed as by a power cut, then starts again
        self.world.wait_boot(boots + 1, timeout=30)
        worldlib.wait_until(lambda: not any(os.path.exists(self.world.path(p)) for p in partial),
                            30, "the partial files removed")
        for p, content in kept.items():
            self.assertEqual(self.world.read_file(p, binary=True), content, p)


if __name__ == "__main__":
    unittest.main()
