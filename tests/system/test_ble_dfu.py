# ctest-classes: Packages CloudAtLineSpeed BadInput
"""The BLE module update over serial DFU in the world: the box switches the BLE MCU into its
bootloader and sends each image of a DFU package (init packet, then firmware objects with their CRC
checks) over SLIP. The ble peer's bootloader keeps what it received: it must hold exactly the
package's .dat and .bin bytes, in the order SoftDevice+bootloader, SoftDevice, bootloader,
application, with the box's 5-s wait after every image but the application of a two-image
package. Updates come from local storage (the service tool's 0xF434 with the BLE target) and from
the cloud (iot-cloud ota, target 7, the package on the world's HTTP server). Broken packages and
misbehaving bootloaders end with their error lines, and the normal BLE link comes back after every
update.

Packages runs the package sweep on a line ten times faster than the BLE UART (the box's time-outs
are scaled, the line is not); CloudAtLineSpeed transfers the large SoftDevice package once at
38400 baud (about 50 s of line time)."""

import hashlib
import json
import os
import re
import shutil
import tempfile
import time
import unittest
import zipfile

import worldlib
from peers import bike, ble

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = os.environ.get("IOT_TESTDATA",
                          os.path.join(HERE, "..", "..", "testdata"))
PKG_DIR = os.path.join(TESTDATA, "nordic_dfu")        # the real DFU packages
PACKAGE = "/iot/conf/ble_dfu_package.zip"
IMEI = "861234050000017"
FAST_LINE = 384000
RESTART_WAIT_S = 5.0                 # the box's wait after an image that restarts the module

# package file: the images in the order they must arrive
PACKAGES = {
    "ble_app_hrs_s140.zip": ["application"],
    "ble_app_buttonless_dfu_s132.zip": ["application"],
    "blinky_mbr_sdk160.zip": ["application"],
    "hrs_application_s140_sdk160.zip": ["application"],
    "bootloader_secure_ble_s132.zip": ["bootloader"],
    "softdevice_bootloader_secure_ble_s132.zip": ["softdevice_bootloader"],
    "bootloader_secure_ble_app_buttonless_dfu_s132.zip": ["bootloader", "application"],
    "test_package.zip": ["application"],      # its manifest has CRLF line ends
}
MANIFEST_KEYS = {"application": "application", "bootloader": "bootloader",
                 "softdevice": "softdevice", "softdevice_bootloader": "softdevice_bootloader"}


def package_images(path):
    """{image kind: (dat bytes, bin bytes)} as the package's manifest names them."""
    with zipfile.ZipFile(path) as z:
        manifest = json.loads(z.read("manifest.json").decode())["manifest"]
        return {kind: (z.read(entry["dat_file"]), z.read(entry["bin_file"]))
                for kind, entry in manifest.items()}


def have_packages():
    return all(os.path.exists(os.path.join(PKG_DIR, p)) for p in PACKAGES)


class DfuWorld(unittest.TestCase):
    """A world whose BLE MCU can be updated; helpers for both update paths."""
    SCALE = 4
    LINE = FAST_LINE

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="iot-dfu-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        cls.world = worldlib.class_world(cls, time_scale=cls.SCALE)
        cls.world_file = cls.world.info_file()
        cls.tool = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        cls.ble_control = cls.world.info["peers"]["ble"]["control"]
        if cls.LINE != 38400:
            worldlib.control(cls.ble_control, "pace %d" % cls.LINE)
        cls.world.wait_console(r"OpenMCUCom open com success", timeout=60)
        # The tests ask once; the box's start-up (slow under sanitizers) must be over by then:
        # the tool asks here as often as a real one would until the box answers.
        if cls.tool.ask(0xF41F, b"\x00", timeout=30.0, attempts=10) is None:
            raise AssertionError("the box does not answer the service tool")

    def ble(self, line):
        return ble.request(self.ble_control, line, timeout=10.0)

    def setUp(self):
        self.ble("dfu fault none")
        self.ble("dfu images clear")
        self.wait_app()

    def wait_app(self, timeout=30.0):
        worldlib.wait_until(lambda: self.ble("dfu state")["mode"] == "app", timeout,
                            "the BLE MCU back in its application")

    def box_seconds(self, real):
        return real * self.SCALE

    def local_update(self, src, timeout=120.0):
        """The service tool's update from local storage; (answer byte, console of the update)."""
        shutil.copyfile(src, self.world.path(PACKAGE))
        # The tool's requests get time for a loaded machine (the world is the only thing slow here).
        asked = self.world.console_mark()
        entered = self.tool.ask(0xF41F, b"\x01", timeout=10.0)  # factory mode
        self.assertIsNotNone(entered, "no answer to the factory mode; the console since: %s"
                             % self.world.console()[asked:][-3000:])
        self.assertEqual(entered.payload, bytes([1, 0]))
        mark = self.world.console_mark()
        try:
            answer = self.tool.ask(0xF434, b"\x07", timeout=timeout)
        finally:
            self.tool.ask(0xF41F, b"\x00", timeout=10.0)
        self.assertIsNotNone(answer, "no update answer: %s" % self.world.console()[mark:][-3000:])
        self.world.wait_console(r"ota_ble (success|failed)", timeout=10, since=mark)
        return answer.payload[0], self.world.console()[mark:]

    def ble_port_descriptors(self):
        """How many descriptors of the box's process are open on the BLE UART."""
        pts = os.path.realpath(self.world.path("/dev/ttyHSL2"))
        fd_dir = "/proc/%d/fd" % self.world.box_pid()
        count = 0
        for fd in os.listdir(fd_dir):
            try:
                count += os.readlink(os.path.join(fd_dir, fd)) == pts
            except OSError:
                pass
        return count

    def check_link_back(self, since_console):
        """The normal BLE link reopened, the DFU and boot-switch ports closed, and the box's
        polls reach the MCU's application."""
        self.assertIn("OpenMCUCom open com success", since_console)
        self.assertEqual(self.ble_port_descriptors(), 1, "the box holds the BLE UART once")
        self.wait_app()
        self.ble("mcu frames clear")
        worldlib.wait_until(lambda: any(f["src"] == 0x06 for f in self.ble("mcu frames")),
                            30.0, "a poll of the box at the BLE MCU after the update")

    def check_images(self, package, kinds):
        images = self.ble("dfu images")
        want = package_images(package)
        self.assertEqual([i["type"] for i in images], kinds)
        for img in images:
            dat, bin_ = want[MANIFEST_KEYS[img["type"]]]
            with self.subTest(image=img["type"]):
                self.assertEqual(img["result"], "activated")
                self.assertEqual(bytes.fromhex(img["dat_hex"]), dat)
                self.assertEqual((img["bin_len"], img["bin_sha256"]),
                                 (len(bin_), hashlib.sha256(bin_).hexdigest()))
                self.assertTrue(img["hash_ok"])
                # MTU 131: at most 64 data bytes per write request
                self.assertLessEqual(max(int(k) for k in img["writes"]), 64)
        return images


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(have_packages(), "the DFU packages are missing")
class Packages(DfuWorld):
    """Every real package from local storage, on a fast line."""

    def test_every_package_transfers_completely_in_order(self):
        for name, kinds in PACKAGES.items():
            with self.subTest(package=name):
                self.setUp()
                src = os.path.join(PKG_DIR, name)
                result, console = self.local_update(src)
                self.assertEqual(result, 1, console[-3000:])
                self.assertIn("dfu_send_package___ err_code:0", console)
                self.assertIn("check_mcu_boot_mode success", console)
                images = self.check_images(src, kinds)
                lines = re.findall(r"Sending (\S+) image\.", console)
                self.assertEqual(len(lines), len(kinds))
                if len(images) == 2:
                    # the module restarted after the first image: the box waited before the next
                    gap = images[1]["start"] - images[0]["end"]
                    self.assertGreaterEqual(gap, RESTART_WAIT_S * 0.95, images)
                # the package file is removed after the update
                self.assertFalse(os.path.exists(self.world.path(PACKAGE)))
                n = -(-len(package_images(src)[MANIFEST_KEYS[kinds[-1]]][1]) // 4096)
                self.assertRegex(console, r"object %d of %d, \d+ of \d+ bytes" % (n, n))
        self.check_link_back(self.world.console()[-20000:])

    def test_application_listed_first_goes_last(self):
        # The two-image package repacked with the application first in its manifest: the
        # bootloader still goes first, then the box waits while the module restarts.
        src = os.path.join(PKG_DIR, "bootloader_secure_ble_app_buttonless_dfu_s132.zip")
        with zipfile.ZipFile(src) as z:
            entries = {n: z.read(n) for n in z.namelist() if not n.startswith("__MACOSX")}
        manifest = json.loads(entries["manifest.json"])["manifest"]
        entries["manifest.json"] = json.dumps(
            {"manifest": {"application": manifest["application"],
                          "bootloader": manifest["bootloader"]}}, indent=1).encode()
        self.assertLess(entries["manifest.json"].index(b"application"),
                        entries["manifest.json"].index(b"bootloader"))
        path = os.path.join(self.scratch, "app_first.zip")
        write_zip(path, entries)
        result, console = self.local_update(path)
        self.assertEqual(result, 1, console[-3000:])
        self.assertEqual(re.findall(r"Sending (\S+) image\.", console),
                         ["Bootloader", "Application"])
        images = self.check_images(path, ["bootloader", "application"])
        self.assertGreaterEqual(images[1]["start"] - images[0]["end"], RESTART_WAIT_S * 0.95)

    def test_small_mtu_writes_31_bytes(self):
        self.ble("dfu set mtu 65")
        try:
            src = os.path.join(PKG_DIR, "blinky_mbr_sdk160.zip")
            result, console = self.local_update(src)
        finally:
            self.ble("dfu set mtu 131")
        self.assertEqual(result, 1, console[-3000:])
        images = self.ble("dfu images")
        self.assertEqual(len(images), 1)
        self.assertEqual(max(int(k) for k in images[0]["writes"]), 31)
        self.assertEqual(images[0]["mtu"], 65)
        self.assertTrue(images[0]["hash_ok"])


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(have_packages(), "the DFU packages are missing")
class CloudAtLineSpeed(DfuWorld):
    """The large package from the cloud, at the BLE UART's real speed."""
    SCALE = 2
    LINE = 38400

    def test_cloud_update_of_the_softdevice_package(self):
        name = "softdevice_bootloader_secure_ble_s132.zip"
        src = os.path.join(PKG_DIR, name)
        www = os.path.join(self.world.root, "run", "http", "www")
        shutil.copyfile(src, os.path.join(www, "ble.zip"))
        os.chmod(os.path.join(www, "ble.zip"), 0o644)
        self.world.wait_console(r"onSubscribe_Success", timeout=60)
        mark = self.world.console_mark()
        t0 = time.monotonic()
        rc, out, err = worldlib.console_tool(
            self.world_file, "ota", IMEI, "7", "%s/ble.zip" % self.world.info["servers"]["http"],
            timeout=300)
        took = time.monotonic() - t0
        console = self.world.console()[mark:]
        self.assertTrue(out, "no OTA answer: %s %s" % (err, console[-3000:]))
        self.assertEqual(out[0]["result"], 1, console[-3000:])
        self.assertIn(" ## OTA_BLE ", console)
        self.assertIn("ota_ble_end = 1", console)
        self.check_images(src, ["softdevice_bootloader"])
        # 178004 bytes in 64-byte writes at 38400 baud take about 48 s of line time
        self.assertGreater(took, 45.0)
        self.assertRegex(console, r"SoftDevice\+Bootloader: object 44 of 44, 178004 of 178004 bytes")
        self.assertFalse(os.path.exists(self.world.path(PACKAGE)))
        self.check_link_back(self.world.console()[mark:])


def write_zip(path, entries, compress=zipfile.ZIP_STORED):
    with zipfile.ZipFile(path, "w", compress) as z:
        for name, data in entries.items():
            z.writestr(name, data)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(have_packages(), "the DFU packages are missing")
class BadInput(DfuWorld):
    """Broken packages and misbehaving bootloaders: each ends with its error, and the normal BLE
    link comes back."""

    def package(self, name, **changes):
        """The application package with entries replaced (None removes one)."""
        entries, names = self.base_package()
        for k, v in changes.items():
            k = names[k]
            if v is None:
                entries.pop(k)
            else:
                entries[k] = v
        path = os.path.join(self.scratch, name)
        write_zip(path, entries, zipfile.ZIP_DEFLATED)
        return path

    def base_package(self):
        """The entries of the small application package and their names by role."""
        with zipfile.ZipFile(os.path.join(PKG_DIR, "blinky_mbr_sdk160.zip")) as z:
            entries = {n: z.read(n) for n in z.namelist()}
        image = json.loads(entries["manifest.json"])["manifest"]["application"]
        return entries, {"manifest": "manifest.json", "dat": image["dat_file"],
                         "bin": image["bin_file"]}

    def run_case(self, src, error, code=1):
        result, console = self.local_update(src)
        self.assertEqual(result, 0, console[-3000:])
        self.assertIn(error, console)
        self.assertIn("dfu_send_package___ err_code:%d" % code, console)
        self.assertIn("ota_ble failed", console)
        self.check_link_back(console)

    def test_broken_packages(self):
        names = self.base_package()[1]
        not_zip = os.path.join(self.scratch, "not_zip.zip")
        with open(not_zip, "wb") as f:
            f.write(b"this is no archive\n" * 100)
        four = {"manifest": {k: {"bin_file": "a.bin", "dat_file": "a.dat"}
                             for k in ("application", "bootloader", "softdevice")}}
        text = json.dumps(four)[:-2] + ', "application": {"bin_file": "b", "dat_file": "c"}}}'
        cases = (
            ("not a ZIP", not_zip, "Cannot open ZIP package file!"),
            ("no manifest", self.package("nm.zip", manifest=None),
             "Cannot open package manifest file!"),
            ("no init packet", self.package("nd.zip", dat=None), "Cannot open package DAT file!"),
            ("no firmware", self.package("nb.zip", bin=None), "Cannot open package BIN file!"),
            ("too large", self.package("big.zip", bin=bytes(1048577)),
             "Cannot read package BIN file!"),
            ("fourth image", self.package("four.zip", manifest=text.encode()),
             "No data storage for json DFU image object!"),
            ("dat before bin", self.package("order.zip", manifest=json.dumps(
                {"manifest": {"application": {"dat_file": names["dat"],
                                              "bin_file": names["bin"]}}}).encode()),
             "Cannot find json DFU image object!"),
        )
        for what, src, error in cases:
            with self.subTest(what):
                self.run_case(src, error)
                self.assertEqual(self.ble("dfu images"), [], "a broken package reached the MCU")

    def test_misbehaving_bootloaders(self):
        src = os.path.join(PKG_DIR, "blinky_mbr_sdk160.zip")
        cases = (
            ("crc", "Invalid CRC (0x", 2),
            ("offset", "Invalid offset (139 -> 140)!", 2),
            ("flood", "UART buffer overflow!", 1),
            ("unended", "Read no data from UART!", 1),
            ("silent", "Read no data from UART!", 1),
        )
        for fault, error, code in cases:
            with self.subTest(fault):
                self.ble("dfu fault %s" % fault)
                try:
                    self.run_case(src, error, code)
                finally:
                    self.ble("dfu fault none")
        # the silent bootloader was asked three times before the transfer was tried anyway
        self.assertIn("check_mcu_boot_mode failed", self.world.console())

    def test_restart_longer_than_the_wait_between_images(self):
        self.ble("dfu fault restart")
        src = os.path.join(PKG_DIR, "bootloader_secure_ble_app_buttonless_dfu_s132.zip")
        self.run_case(src, "Read no data from UART!")
        images = self.ble("dfu images")
        self.assertEqual([i["type"] for i in images], ["bootloader"])
        self.assertEqual(images[0]["result"], "activated")


if __name__ == "__main__":
    unittest.main()
