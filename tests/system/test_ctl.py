"""iot-ctl against running worlds: it finds the newest world by itself, reaches every control
socket, lists each part's commands as the part itself knows them, reports every part's state,
and says plainly when a world is gone. The newest world's line is kept and removed by the world
that wrote it, never by an older one."""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import worldlib

CTL = os.path.join(worldlib.SOURCE, "tools", "iot-ctl")
SMALL = ["bike", "modem", "ble", "sensor", "power", "http", "ntp"]


def ctl(xdg, *args, timeout=30):
    env = dict(os.environ, XDG_RUNTIME_DIR=xdg)
    r = subprocess.run([sys.executable, CTL] + list(args), stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, text=True, timeout=timeout, env=env)
    return r.returncode, r.stdout, r.stderr


def last_file(xdg):
    return os.path.join(xdg, "iot-world", "last.json")


def private_dir(test):
    d = tempfile.mkdtemp(prefix="iot-ctl-")
    test.addCleanup(shutil.rmtree, d, True)
    return d


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class CtlWholeWorld(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xdg = tempfile.mkdtemp(prefix="iot-ctl-")
        cls.addClassCleanup(shutil.rmtree, cls.xdg, True)
        cls.world = worldlib.class_world(cls, time_scale=10, env={"XDG_RUNTIME_DIR": cls.xdg})
        worldlib.wait_until(lambda: cls.world.loader_status()["up"], 20, "the box's first boot")

    def test_the_newest_world_is_kept_privately(self):
        path = last_file(self.xdg)
        with open(path) as f:
            self.assertEqual(json.loads(f.read()), self.world.info)
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode), 0o700)

    def test_status_names_every_part_and_each_answers(self):
        rc, out, err = ctl(self.xdg, "status")
        self.assertEqual(rc, 0, out + err)
        rows = {line.split()[0]: line.split()[1] for line in out.splitlines()[1:]}
        want = ["broker", "http", "ntp", "loader"] + list(self.world.info["peers"])
        self.assertEqual(sorted(rows), sorted(want))
        self.assertEqual(set(rows.values()), {"ok"}, out)
        self.assertRegex(out, r"loader\s+ok\s+boot 1 up")

    def test_help_comes_from_each_part(self):
        # (part, a command of its own that its help must list)
        for name, usage in (("loader", "reset"), ("bike", "power 0|1"), ("modem", "nv ITEM"),
                            ("sensor", "scenario still"), ("power", "battery backup|main"),
                            ("ble", "app connect")):
            with self.subTest(part=name):
                rc, out, err = ctl(self.xdg, name, "help")
                self.assertEqual(rc, 0, err)
                lines = out.splitlines()
                self.assertTrue(any(l.startswith(usage) for l in lines), out)
                if name != "loader":
                    # what the part answers to its own help, one usage a line
                    table = worldlib.reply_json(self.world.peer(name, "help"))
                    self.assertEqual(sorted(lines), sorted(table.values()))

    def test_commands_reach_the_part_and_replies_tell_success(self):
        # (arguments, exit status, what the reply starts with)
        for args, status, start in (
                (["bike", "set", "bike.light", "1"], 0, "ok"),
                (["bike", "get", "bike.light"], 0, "ok {\"value\": 1}"),
                (["bike", "set", "bike.light", "0"], 0, "ok"),
                (["bike", "get", "bike.light"], 0, "ok {\"value\": 0}"),
                (["sensor", "ping"], 0, "ok pong"),
                (["loader", "status"], 0, "ok {"),
                (["bike", "no-such-command"], 1, "error unknown command"),
                (["loader", "no-such-command"], 1, "error unknown command")):
            with self.subTest(args=args):
                rc, out, err = ctl(self.xdg, *args)
                self.assertEqual(rc, status, out + err)
                self.assertTrue(out.startswith(start), out + err)

    def test_usage_errors_name_what_there_is(self):
        rc, out, err = ctl(self.xdg, "motor", "ping")
        self.assertEqual(rc, 64)
        self.assertIn("no part 'motor' in this world (parts: loader, modem, bike", err)
        rc, out, err = ctl(self.xdg, "bike")
        self.assertEqual(rc, 64)
        self.assertIn("iot-ctl bike help lists them", err)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class CtlWorldGone(unittest.TestCase):
    def test_a_stopped_world_leaves_nothing_to_find(self):
        xdg = private_dir(self)
        w = worldlib.World(without=SMALL, env={"XDG_RUNTIME_DIR": xdg})
        self.addCleanup(w.stop)
        w.start()
        saved = os.path.join(xdg, "saved.json")
        shutil.copy(last_file(xdg), saved)
        self.assertEqual(ctl(xdg, "loader", "status")[0], 0)
        w.stop()
        self.assertFalse(os.path.exists(last_file(xdg)))
        rc, out, err = ctl(xdg, "status")
        self.assertEqual(rc, 2)
        self.assertIn("no world is running", err)
        for args in (["loader", "status"], ["status"]):
            with self.subTest(args=args):
                rc, out, err = ctl(xdg, "--world", saved, *args)
                self.assertEqual(rc, 2, out + err)
                self.assertIn("is gone (its root %s no longer exists)" % w.root, err)

    def test_an_older_world_does_not_remove_the_newer_line(self):
        xdg = private_dir(self)
        old = worldlib.World(without=SMALL, env={"XDG_RUNTIME_DIR": xdg})
        new = worldlib.World(without=SMALL, env={"XDG_RUNTIME_DIR": xdg})
        self.addCleanup(old.stop)
        self.addCleanup(new.stop)
        old.start()
        new.start()
        old.stop()
        with open(last_file(xdg)) as f:
            self.assertEqual(json.loads(f.read())["root"], new.root)
        rc, out, err = ctl(xdg, "loader", "status")
        self.assertEqual(rc, 0, err)
        new.stop()
        self.assertFalse(os.path.exists(last_file(xdg)))

    def test_a_folder_that_is_not_private_is_not_written(self):
        xdg = private_dir(self)
        elsewhere = os.path.join(xdg, "elsewhere")
        os.mkdir(elsewhere)
        os.symlink(elsewhere, os.path.join(xdg, "iot-world"))
        with worldlib.World(without=SMALL, env={"XDG_RUNTIME_DIR": xdg}) as w:
            worldlib.wait_until(lambda: "not kept" in w.world_log(), 10, "the world's note")
            self.assertEqual(os.listdir(elsewhere), [])
            self.assertIn("is not a private folder of this user", w.world_log())


if __name__ == "__main__":
    unittest.main()
