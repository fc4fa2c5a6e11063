# ctest-classes: FleetOfThree TwoFleetsOneBroker
"""Fleets: three boxes of one world against its broker, each with its own identity, bike and
records, each answering the cloud's commands as itself; and two worlds of two boxes each on one
broker of their own (a mosquitto this test starts), as fleets of two machines on one broker."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import worldlib
from world import broker as broker_mod

SCALE = 10
RECORD_WAIT = 60.0          # the first tidy record of every box (box start-up, a loaded machine)


class Watch:
    """iot-cloud watch --all in the background: the records of every box, by IMEI."""

    def __init__(self, world_file):
        self.records = {}
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([sys.executable, worldlib.CONSOLE, "--world", world_file,
                                      "watch", "--all"], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.subscribed = threading.Event()
        threading.Thread(target=self._read_err, daemon=True).start()
        threading.Thread(target=self._read_out, daemon=True).start()

    def _read_err(self):
        for line in self.proc.stderr:
            if line.startswith("watching "):
                self.subscribed.set()

    def _read_out(self):
        for line in self.proc.stdout:
            obj = json.loads(line)
            with self.cond:
                self.records.setdefault(obj["imei"], []).append(obj)
                self.cond.notify_all()

    def wait(self, cond, timeout, what):
        with self.cond:
            if not self.cond.wait_for(lambda: cond(self.records), timeout):
                raise AssertionError("timed out after %.0f s waiting for %s; records by IMEI: %s"
                                     % (timeout, what, {k: [r["kind"] for r in v]
                                                        for k, v in self.records.items()}))

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def start_fleet(cls, boxes, options=()):
    world = worldlib.class_world(cls, time_scale=SCALE,
                                 options=["--boxes", str(boxes)] + list(options))
    for box in world.info["boxes"]:
        wait_text(box["console"], "onSubscribe_Success", 60)
    return world


def wait_text(path, text, timeout):
    worldlib.wait_until(lambda: text in worldlib._read_text(path), timeout,
                        "%r in %s" % (text, path))


def commands_everywhere(world_files_and_boxes, name="lock"):
    """The command to every box at once; {IMEI: (status, answers, error output)}."""
    results = {}

    def one(world_file, imei):
        results[imei] = worldlib.console_tool(world_file, "cmd", imei, name)

    threads = [threading.Thread(target=one, args=(f, box["identity"]["imei"]))
               for f, boxes in world_files_and_boxes for box in boxes]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    return results


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class FleetOfThree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = start_fleet(cls, 3)
        cls.boxes = cls.world.info["boxes"]
        cls.world_file = cls.world.info_file()

    def bike(self, box, cmd):
        return worldlib.reply_json(worldlib.control(box["peers"]["bike"]["control"], cmd))

    def test_boxes_have_roots_and_identities_of_their_own(self):
        info = self.world.info
        self.assertEqual(len(self.boxes), 3)
        for key in ("root", "console"):
            self.assertEqual(len({b[key] for b in self.boxes}), 3, key)
        for key in ("imei", "iccid", "imsi", "serial", "mac"):
            self.assertEqual(len({b["identity"][key] for b in self.boxes}), 3, key)
        for box in self.boxes:
            self.assertEqual(box["broker"], info["broker"])
            self.assertEqual(box["servers"], info["servers"])
            self.assertTrue(box["root"].startswith(info["root"] + os.sep))
            self.assertEqual(len({p["control"] for p in box["peers"].values()}),
                             len(box["peers"]))
        for box in self.boxes:
            ident = box["identity"]
            with self.subTest(box=ident["imei"]):
                wait_text(box["console"], "#imei--> %s" % ident["imei"], 10)
                sn_list = os.path.join(box["root"], "iot", "conf", "sn_list.txt")
                worldlib.wait_until(lambda: worldlib._read_text(sn_list).startswith(
                    ident["iccid"] + ";"), 30, "the ICCID of box %s" % ident["imei"])
                self.assertIn(";%s;" % ident["imei"], worldlib._read_text(sn_list))
                state = worldlib.reply_json(worldlib.control(box["peers"]["modem"]["control"],
                                                             "state"))
                self.assertEqual({k: state[k] for k in ("imei", "iccid", "imsi", "serial")},
                                 {k: ident[k] for k in ("imei", "iccid", "imsi", "serial")})

    def test_each_box_publishes_its_own_bike_under_its_imei(self):
        odometers, before = {}, {}
        for n, box in enumerate(self.boxes, 1):
            imei = box["identity"]["imei"]
            before[imei] = self.bike(box, "get motor.odo")["value"]
            odometers[imei] = 100000 * n + 7
            worldlib.control(box["peers"]["bike"]["control"], "set motor.odo %d" % odometers[imei])
        watch = Watch(self.world_file)
        try:
            self.assertTrue(watch.subscribed.wait(30), "watch --all never subscribed")

            def every_box_seen(records):
                return all(any(r["kind"] == "tidy" and r.get("odometer") == odo
                               for r in records.get(imei, []))
                           for imei, odo in odometers.items())
            watch.wait(every_box_seen, RECORD_WAIT, "a tidy record of every box with its "
                       "own odometer")
        finally:
            watch.stop()
        for imei, records in watch.records.items():
            self.assertIn(imei, odometers, "a record of a box the world did not start")
            for r in records:
                self.assertIn("/%s/" % imei, r["topic"])
                if r["kind"] == "tidy":
                    # its own bike's, before or after the change (or none read yet)
                    self.assertIn(r["odometer"], (odometers[imei], before[imei], 0, 0xFFFFFFFF),
                                  "box %s published another bike's odometer" % imei)

    def test_each_box_answers_commands_as_itself(self):
        target = self.boxes[1]
        rc, out, err = worldlib.console_tool(self.world_file, "cmd",
                                             target["identity"]["imei"], "lock")
        self.assertEqual((rc, out[0]["body"] if out else None), (0, "0100"), err)
        worldlib.wait_until(lambda: self.bike(target, "get bike.lock")["value"] == 1, 10,
                            "the lock on the bike of the box commanded")
        for box in self.boxes:
            if box is not target:
                self.assertEqual(self.bike(box, "get bike.lock")["value"], 0,
                                 "another box's bike was locked")
        results = commands_everywhere([(self.world_file, self.boxes)], "unlock")
        for imei, (rc, out, err) in sorted(results.items()):
            self.assertEqual((imei, rc, out[0]["body"] if out else None),
                             (imei, 0, "0100"), err)   # result 1: done
        for box in self.boxes:
            worldlib.wait_until(lambda: self.bike(box, "get bike.lock")["value"] == 0, 10,
                                "every bike unlocked")


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(shutil.which("mosquitto", path=os.environ.get("PATH", "") + ":/usr/sbin"),
                     "no mosquitto")
class TwoFleetsOneBroker(unittest.TestCase):
    """Two worlds (as on two machines) of two boxes each, numbered apart, on one broker."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="iot-st-broker-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        password = "fleet-%d" % os.getpid()
        cls.broker, cls.port = broker_mod.start(cls.scratch, "fleet", password)
        cls.addClassCleanup(cls.broker.stop)
        cred = os.path.join(cls.scratch, "run", "broker", "credentials")
        common = ["--broker", "127.0.0.1:%d" % cls.port, "--broker-credentials", cred]
        cls.worlds = [start_fleet(cls, 2, common),
                      start_fleet(cls, 2, common + ["--first-box", "3"])]

    def test_both_fleets_answer_commands_on_one_broker(self):
        imeis = [b["identity"]["imei"] for w in self.worlds for b in w.info["boxes"]]
        self.assertEqual(len(set(imeis)), 4, imeis)
        for w in self.worlds:
            self.assertEqual(w.info["broker"]["port"], self.port)
        results = commands_everywhere([(w.info_file(), w.info["boxes"]) for w in self.worlds])
        self.assertEqual(sorted(results), sorted(imeis))
        for imei, (rc, out, err) in sorted(results.items()):
            self.assertEqual((imei, rc, out[0]["body"] if out else None),
                             (imei, 0, "0100"), err)
        for w in self.worlds:
            for box in w.info["boxes"]:
                reply = worldlib.reply_json(worldlib.control(box["peers"]["bike"]["control"],
                                                             "get bike.lock"))
                self.assertEqual(reply["value"], 1, box["identity"]["imei"])


if __name__ == "__main__":
    unittest.main()
