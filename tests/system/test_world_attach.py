"""The world as a peer sees it: a terminal of the test's own attached as the bike, a settings file
of the user's made complete for the broker, and the options' refusals."""

import os
import select
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import tty
import unittest

import worldlib
from peers import linkframe
from world import layout

ODOMETER_REQUEST = "02 01 06 0d 01 00 00 83 88 03"
BROKER_KEYS = ("MqttHost", "MqttPort", "MqttTestHost", "MqttTestPort", "MqttOfficialHost",
               "MqttOfficialPort", "MqttUserName", "MqttUserPass", "MqttPing")


def read_frames(fd, want, timeout):
    """Frames the box writes on the master fd until want(frame) holds for one; all of them."""
    asm = linkframe.Assembler()
    frames = []
    end = time.monotonic() + timeout
    os.set_blocking(fd, False)
    while time.monotonic() < end:
        r, _, _ = select.select([fd], [], [], max(0.0, end - time.monotonic()))
        if not r:
            continue
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            continue
        except OSError:  # EIO while the box has the port closed
            time.sleep(0.05)
            continue
        for f in asm.feed(data):
            frames.append(f)
            if want(f):
                return frames
    return frames


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class AttachedBike(unittest.TestCase):
    """The test is the bike: the box's controller UART is the test's own pseudo-terminal."""

    @classmethod
    def setUpClass(cls):
        cls.master, cls.slave = os.openpty()
        cls.addClassCleanup(os.close, cls.master)
        cls.addClassCleanup(os.close, cls.slave)
        tty.setraw(cls.slave)  # what a peer does once; the slave stays open all along
        cls.pts = os.ttyname(cls.slave)
        cls.world = worldlib.class_world(cls, time_scale=10,
                                         options=["--attach", "bike=" + cls.pts])

    def test_json_line_names_the_attached_device(self):
        bike = self.world.info["peers"]["bike"]
        self.assertEqual(bike["device"], self.pts)
        self.assertIs(bike["attached"], True)
        self.assertNotIn("control", bike)
        link = self.world.path("/dev/ttyHSL1")
        self.assertEqual(bike["link"], link)
        self.assertEqual(os.readlink(link), self.pts)
        self.assertIn("modem", self.world.info["peers"])  # the others run as usual

    def test_box_polls_the_attached_terminal(self):
        frames = read_frames(self.master, lambda f: f.msg_id == 0x010D, timeout=15.0)
        polls = [f for f in frames if f.msg_id == 0x010D]
        self.assertTrue(polls, "no odometer request on the attached terminal within 15 s; "
                        "frames seen: %r" % frames)
        self.assertEqual(polls[0].raw.hex(" "), ODOMETER_REQUEST)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class UserSettings(unittest.TestCase):
    """A settings file without any broker key gets every key the box needs to reach the world's
    broker; its own keys stay as they are."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="iot-st-settings-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.user_file = os.path.join(cls.tmp, "my.ini")
        with open(cls.user_file, "w") as f:
            f.write("[IotCfg]\nWorkingMode=1\nBikeModel=X7\n\n[Other]\nMqttPing=5\n")
        cls.world = worldlib.class_world(cls, options=["--settings", cls.user_file],
                                         without=("bike", "modem"))

    def test_every_broker_key_is_set(self):
        ini = self.world.path("/iot/conf/iot.ini")
        keys = layout.read_ini_keys(ini)
        broker = self.world.info["broker"]
        for key in BROKER_KEYS:
            self.assertTrue(keys.get(key), "%s missing in %r" % (key, keys))
        self.assertEqual(keys["MqttPing"], "60")  # [Other]'s key is not the box's
        for host, port in (("MqttHost", "MqttPort"), ("MqttTestHost", "MqttTestPort"),
                           ("MqttOfficialHost", "MqttOfficialPort")):
            self.assertEqual((keys[host], keys[port]), (broker["host"], str(broker["port"])))
        with open(broker["credentials"]) as f:
            cred = dict(line.strip().split("=", 1) for line in f if "=" in line)
        self.assertEqual((keys["MqttUserName"], keys["MqttUserPass"]),
                         (cred["user"], cred["password"]))
        self.assertEqual((keys["WorkingMode"], keys["BikeModel"]), ("1", "X7"))
        self.assertEqual(stat.S_IMODE(os.stat(ini).st_mode), 0o600)
        with open(self.user_file) as f:
            self.assertNotIn("MqttHost", f.read())  # the user's file itself is left alone

    def test_a_keep_alive_of_the_users_stays(self):
        with tempfile.TemporaryDirectory() as d:
            mine = os.path.join(d, "mine.ini")
            with open(mine, "w") as f:
                f.write("[IotCfg]\nMqttPing=25\nMqttHost=192.0.2.1\n")
            root = os.path.join(d, "box")
            layout.lay_out(root, worldlib.build_dir(), "127.0.0.1", 1883, settings=mine)
            keys = layout.read_ini_keys(os.path.join(root, "iot", "conf", "iot.ini"))
            self.assertEqual((keys["MqttPing"], keys["MqttHost"]), ("25", "127.0.0.1"))


class Refusals(unittest.TestCase):
    """Options that cannot work are refused before anything starts."""

    def test_refused_options(self):
        with tempfile.TemporaryDirectory() as d:
            plain = os.path.join(d, "plain")
            open(plain, "w").close()
            cases = [
                (["--attach", "bike"], "NAME=PATH"),
                (["--attach", "bike=" + os.path.join(d, "none")], "No such file"),
                (["--attach", "bike=" + plain], "not a character device"),
                (["--attach", "http=/dev/null"], "no peer of the world"),  # a server, no device
                (["--attach", "bike=/dev/null", "--without", "bike"], "exclude each other"),
                (["--attach", "bike=/dev/null", "--attach", "bike=/dev/null"], "twice"),
                (["--settings", os.path.join(d, "none.ini")], "no such file"),
            ]
            for argv, message in cases:
                with self.subTest(argv=argv):
                    p = subprocess.run([sys.executable, worldlib.WORLD, "--root",
                                        os.path.join(d, "box")] + argv,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, timeout=30)
                    self.assertEqual(p.returncode, 2, p.stderr)
                    self.assertIn(message, p.stderr)
                    self.assertEqual(p.stdout, "")
            self.assertFalse(os.path.exists(os.path.join(d, "box")))

    def test_help_names_attach_settings_and_the_refused_restart(self):
        p = subprocess.run([sys.executable, worldlib.WORLD, "--help"], stdout=subprocess.PIPE,
                           text=True, timeout=30)
        self.assertEqual(p.returncode, 0)
        for text in ("--attach NAME=PATH", "--settings FILE", "MqttPing", "R/run/refuse-reboot",
                     "IOT_REFUSE_REBOOT=1"):
            self.assertIn(text, p.stdout)


if __name__ == "__main__":
    unittest.main()
