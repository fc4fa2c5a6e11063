"""Cloud OTA of the bike's nodes with real HEX images: iot-cloud asks the box, the box downloads
the image from the world's HTTP server and flashes it through the bike's bootloaders. The flashed
image read back from the bike equals the HEX content, the CRC the bootloader checked is the one
the box's loader computed, and erased blocks are never sent. The failure paths (a silent
bootloader, a wrong image CRC, a refused block) are answered with failure after the sequence's three attempts.
What is not one whole image for the node (an error page, a cut or damaged file, an image for
another window, a 404 answer) is refused before the node is touched. A power cut in the middle
of a flash is mended at the next start, from the image the box kept.
The motor controllers are flashed in test_update_motor.py."""

import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import worldlib
from peers import bike as bike_peer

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


class NotFoundServer:
    """An HTTP server on loopback that answers every request with 404 and a body: a whole HEX
    image, so that only the status line says it is no image."""

    def __init__(self, body):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(404)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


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

    def ota(self, target, name, model=None, url=None):
        mark = self.world.console_mark()
        args = ["ota", IMEI, str(target), "%s/%s" % (url or self.url, name)]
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


    @staticmethod
    def damaged(text):
        """The image text with one checksum changed, in a data record in its middle."""
        lines = text.split(b"\n")
        i = len(lines) // 2
        while lines[i][7:9] != b"00":
            i += 1
        rec = lines[i].rstrip(b"\r")
        bad = (int(rec[-2:], 16) + 1) & 0xFF
        lines[i] = rec[:-2] + b"%02X" % bad + lines[i][len(rec):]
        return b"\n".join(lines), i + 1

    def test_what_is_not_a_whole_image_is_never_flashed(self):
        # (target, model, node, layout, window, file, block, loader's CRC line)
        nodes = ((3, 0, "display", "HC19", 0x8004000, "HC19_CAN.hex", 2048, "crcROM2 = %x"),
                 (8, None, "ctrl", "GD32", 0x8004000, "GD32.hex", 1024, "mcu_hex_crc = %x"))
        for target, model, node, lay, window, name, block, crc_line in nodes:
            self.bike("flash %s %s" % (node, lay))
            ref = self.serve(APP, window, name)
            with open(os.path.join(self.www, name), "rb") as f:
                whole = f.read()
            self.serve(APP, 0x8040000, "elsewhere.hex")
            with open(os.path.join(self.www, "elsewhere.hex"), "rb") as f:
                elsewhere = f.read()
            bad, bad_line = self.damaged(whole)
            page = (b"<!DOCTYPE html>\n<html><head><title>Moved</title></head><body>\n"
                    + b"<p>The image you asked for has moved.</p>\n" * 300 + b"</body></html>\n")
            not_found = NotFoundServer(whole)
            self.addCleanup(not_found.close)
            # (case, what is served, a different server, the console's reason)
            cases = (("html page", page, None, r"line 1: not a record"),
                     ("cut in half", whole[:len(whole) // 2], None,
                      r"line \d+: (record length differs from its byte count|not a record"
                      r"|no end-of-file record)"),
                     ("one bad checksum", bad, None, r"line %d: bad checksum" % bad_line),
                     ("another window", elsewhere, None,
                      r"line \d+: data at 0x8040000 outside the window"),
                     ("404 answer", None, not_found.url, r"status 404 failed"))
            for case, text, server, reason in cases:
                with self.subTest(node=lay, case=case):
                    if text is not None:
                        with open(os.path.join(self.www, name), "wb") as f:
                            f.write(text)
                    seq = self.bike("seq")
                    result, console = self.ota(target, name, model, url=server)
                    self.assertEqual(result, 0, console[-3000:])
                    self.assertRegex(console, reason)
                    if text is not None:
                        self.assertRegex(console, r"/iot/conf/%s is not a whole image, line \d+: "
                                         % re.escape(name))
                    # The node was never asked into its bootloader: its flash is untouched.
                    f = self.bike("flash " + node)
                    self.assertFalse(f["in_boot"])
                    self.assertEqual(f["written"], [])
                    self.assertEqual(f["erases"], 0)
                    self.assertEqual(set(bytes.fromhex(f["hex"])), {0xFF})
                    self.assertEqual([x for x in self.bike("frames %d" % seq)
                                      if x["id"] == 0x0007 and x["dst"] in (0x03, 0x08)], [])
            # The whole image afterwards flashes as before.
            with self.subTest(node=lay, case="whole"):
                with open(os.path.join(self.www, name), "wb") as f:
                    f.write(whole)
                result, console = self.ota(target, name, model)
                self.assertEqual(result, 1, console[-3000:])
                self.check_flash(node, ref, block, console, crc_line)


class CutDuringFlash(OtaWorld):
    """A power cut (SIGKILL of the box) in the middle of a controller-MCU flash: the node is left
    in its bootloader, and the box's next start flashes it again from the image it kept and
    gives the outcome to whoever still waits for it: the cloud's OTA request, or the service
    tool's update from local storage."""
    SCRATCH_PREFIX = "iot-ota-cut-"

    def start_cloud(self, ref_name):
        ota = subprocess.Popen([sys.executable, TOOL, "--world", self.world_file, "--timeout",
                                "200", "ota", IMEI, "8", "%s/%s" % (self.url, ref_name)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: ota.poll() is None and ota.kill())

        def answer():
            out, err = ota.communicate(timeout=260)
            answers = [json.loads(l) for l in out.splitlines() if l.strip()]
            self.assertTrue(answers, "no OTA answer: %s" % err)
            return answers[0]["result"]
        return answer

    def start_tool(self, ref_name):
        shutil.copyfile(os.path.join(self.www, ref_name), self.world.path("/iot/conf/GD32.hex"))
        tool = bike_peer.Client(self.world.info["peers"]["bike"]["control"], attempts=1)
        self.assertEqual(tool.ask(0xF41F, b"\x01", timeout=10.0).payload, bytes([1, 0]))
        seq = tool.seq()
        tool("tool F434 08")

        def answer():
            found = tool.wait_frames(lambda f: f.msg_id == 0xF434 and f.dst == 0xAA, since=seq,
                                     timeout=240.0)
            self.assertTrue(found, "no update answer to the service tool")
            return found[0][1].payload[0]
        return answer

    def test_a_cut_flash_is_flashed_again_at_the_next_start(self):
        w = self.world
        # Erases answered a little later: the cut falls well inside the erase of the sectors.
        self.bike("set ctrl.erase_ms 80")
        self.addCleanup(self.bike, "set ctrl.erase_ms 0")
        ref = PeripheralOta.serve(self, APP, 0x8004000, "GD32.hex")
        for how, start in (("cloud OTA", self.start_cloud), ("service tool", self.start_tool)):
            with self.subTest(how):
                self.bike("flash ctrl GD32")
                mark = w.console_mark()
                boots = w.loader_status()["boots"]
                answer = start("GD32.hex")
                w.wait_console(r"erase_gd32_sector 20 ", timeout=120, since=mark)
                os.kill(w.box_pid(), signal.SIGKILL)
                # The node stays in its bootloader, its application area half erased.
                self.assertTrue(self.bike("flash ctrl")["in_boot"])
                w.wait_boot(boots + 1, timeout=60)
                # The next start finds the node in its bootloader and flashes it again; the
                # update is answered with the outcome.
                result = answer()
                console = w.console()[mark:]
                self.assertEqual(result, 1, console[-3000:])
                self.assertIn("GD32: the node is in its bootloader, flashed again from the kept "
                              "image", console)
                self.assertIn("resumed update of node 8: result 1", console)
                f = self.bike("flash ctrl")
                self.assertFalse(f["in_boot"])
                self.assertEqual(bytes.fromhex(f["hex"])[:len(ref)], ref)
                self.assertEqual(f["crc_computed"], f["crc_stored"])
                # Nothing is left of the update: neither its record nor its image.
                self.assertFalse(os.path.exists(w.path("/iot/conf/peripheral_update.rec")))
                self.assertFalse(os.path.exists(w.path("/iot/conf/GD32.hex")))

if __name__ == "__main__":
    unittest.main()
