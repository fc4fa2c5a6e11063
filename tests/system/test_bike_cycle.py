"""The polling cycle as the bike sees it: its 78 frames in order, 300 ms apart, and the box
taking in every answer of the bike's nodes."""

import glob
import os
import re
import statistics
import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SCALE = 10
PERIOD = 0.3 / SCALE          # the poller's spacing under IOT_TIME_SCALE

BROADCASTS = [(0xF40B, 0xFF), (0xF435, 0xFF), (0xF409, 0xFF)]
LIGHT_LOCK = [(0x0119, 0x01), (0x011A, 0x01)]
GROUPS = [
    [(0x010D, 0x01), (0x1002, 0x01), (0x0117, 0x01)],
    [(0x0711, 0x01), (0x0710, 0x01), (0x0120, 0x01)],
    [(0xF106, 0x01)],
    [(0xF504, 0x05), (0xF505, 0x05), (0xF506, 0x05)],
    [(0xF507, 0x05), (0xF508, 0x05), (0xF523, 0x05)],
    [(0x1002, 0x05), (0xF507, 0x15), (0xF504, 0x15)],
    [(0xF505, 0x15), (0xF506, 0x15), (0xF508, 0x15)],
    [(0xF523, 0x15), (0x1002, 0x15), (0xF507, 0x25)],
    [(0xF504, 0x25), (0xF505, 0x25), (0xF506, 0x25)],
    [(0xF508, 0x25), (0xF523, 0x25), (0x1002, 0x25)],
]
CYCLE = [e for g in GROUPS for e in g + BROADCASTS + LIGHT_LOCK]
assert len(CYCLE) == 78
BROADCAST_LEN = {0xF40B: 1, 0xF435: 2, 0xF409: 2}


def library_has(world, text):
    """Whether the box's library carries a text (its printers exist once built)."""
    with open(world.path("/iot/lib/libIotSvr.so"), "rb") as f:
        return text.encode() in f.read()


def is_poll(f):
    """A frame of the cycle: source the box, a cycle entry, empty payload but for the
    broadcasts (lock and light commands carry a payload and are not poll frames)."""
    if f.src != lf.BOX or (f.msg_id, f.dst) not in CYCLE:
        return False
    return len(f.payload) == BROADCAST_LEN.get(f.msg_id, 0)


def one_cycle(client, timeout, since=0):
    """The box's frames of the first whole cycle that starts after sequence since, from an
    odometer request on: [(dict, Frame)]."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        polls = [(d, f) for d, f in client.frames(since) if is_poll(f)]
        starts = [i for i, (_, f) in enumerate(polls) if (f.msg_id, f.dst) == CYCLE[0]]
        for i in starts:
            if len(polls) - i >= len(CYCLE):
                return polls[i:i + len(CYCLE)]
        time.sleep(0.1)
    raise AssertionError("no whole polling cycle within %.0f s" % timeout)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class PollingCycle(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        # the bike as the box should see it: three packs, pack 3 with values of its own
        cls.bike("set pack3.present 1 pack3.soc 33 pack3.voltage 35100 motor.odo 777777 "
                 "motor.range 125000 motor.error 0 pack1.error 0")
        # The box discards what waited on the line before it opened the port: the markers go
        # once it polls.
        worldlib.wait_until(lambda: any(is_poll(f) for _, f in cls.bike.frames(0)), 30,
                            "the box polling the bike")
        # unique frames that mark where in the box's dumps the bike's frames begin
        cls.markers = [cls.bike("send ff 01 0121 %s" % os.urandom(4).hex()) for _ in range(3)]
        cls.cycle = one_cycle(cls.bike, 4 * len(CYCLE) * PERIOD + 20.0, cls.bike.seq())
        cls.after_cycle = cls.world.console_mark()

    def test_order_is_the_cycle(self):
        got = [(f.msg_id, f.dst) for _, f in self.cycle]
        self.assertEqual(["%04X>%02X" % e for e in got], ["%04X>%02X" % e for e in CYCLE])
        for _, f in self.cycle:
            if f.msg_id == 0xF435:
                self.assertEqual(f.payload[1], 0, "second byte of the GNSS status is 0")

    def test_spacing_is_300_ms(self):
        times = [d["t"] for d, _ in self.cycle]
        gaps = [b - a for a, b in zip(times, times[1:])]
        ratio = statistics.median(gaps) / PERIOD
        # a busy machine stretches sleeps, it never shortens them much
        self.assertGreater(ratio, 0.9, "median spacing %.1f ms" % (statistics.median(gaps) * 1e3))
        self.assertLess(ratio, 1.5, "median spacing %.1f ms" % (statistics.median(gaps) * 1e3))
        whole = (times[-1] - times[0]) / ((len(times) - 1) * PERIOD)
        self.assertLess(whole, 1.5, "the whole cycle took %.2f s" % (times[-1] - times[0]))

    def test_box_takes_in_every_answer(self):
        first = self.cycle[0][0]["seq"]
        last = self.cycle[-1][0]["seq"]
        start = self.markers[-1]["seq"]
        # The answer to the cycle's last poll comes before the next cycle's first poll (a
        # broadcast of the bike may come between that poll and its answer).
        after = self.bike.wait_frames(lambda f: True, since=last, timeout=5.0)
        bound = after[0][0]["seq"] if after else float("inf")
        sent = [d for d in self.bike("sent %d" % start) if d["seq"] < bound]
        answers = [d for d in sent if d["origin"] == "answer" and d["seq"] > first]
        # every poll request except the broadcasts is answered by the nodes: 28 + 20
        self.assertEqual(len(answers), 48)
        time.sleep(1.0)
        dumps = [raw for _, raw in lf.hexdump_frames(self.world.console(),
                                                        "--->>> GD32_recv <<<---")]
        anchors = [i for i, d in enumerate(dumps)
                   if d.hex() in [m["hex"] for m in self.markers]]
        self.assertTrue(anchors, "the box took in none of the bike's marker frames")
        dumps = dumps[anchors[-1] + 1:]
        # the box's threads dump concurrently: a dump broken by another one hides its frame
        garbled = sum(1 for d in dumps if not lf.check(d))
        dumps = [d for d in dumps if lf.check(d)]
        # Each answer must be among the box's dumps: the box loses no frame, but its threads
        # dumping at once may break a dump (the line test measures it).
        left = list(dumps)
        missing = []
        for a in answers:
            raw = bytes.fromhex(a["hex"])
            if raw in left:
                left.remove(raw)
            else:
                missing.append(a["hex"])
        self.assertLessEqual(len(missing), garbled,
                             "answers the box did not take in: %s" % missing)

    def test_state_of_charge_is_logged_per_pack(self):
        logs = ""
        for path in glob.glob(os.path.join(self.world.root, "iot", "log", "*", "*.log")):
            with open(path, "rb") as f:
                logs += f.read().decode("utf-8", "replace")
        for name, soc in (("BatterySoC", 80), ("Battery2SoC", 64), ("Battery3SoC", 33)):
            self.assertRegex(logs, r"## battery_info\.%s = %d \r" % (name, soc))

    def test_tidy_record_carries_the_bike_state(self):
        # The tidy record is printed before it is published, once the cloud link is built.
        if not library_has(self.world, "tidyData_post:"):
            self.skipTest("the box does not print its tidy records yet (cloud link not built)")
        m = self.world.wait_console(r"tidyData_post: ([0-9A-Fa-f]{84})", since=self.after_cycle,
                                    timeout=(15 + 30) / SCALE + 10.0)
        rec = bytes.fromhex(m.group(1))
        self.assertEqual(int.from_bytes(rec[19:23], "little"), 777777)
        self.assertEqual(int.from_bytes(rec[23:25], "little"), 13)   # 125000 / 10000, rounded
        self.assertEqual(rec[27] & 0x0B, 0x01)                       # on, unlocked, light off
        self.assertEqual(list(rec[38:41]), [80, 64, 33])

if __name__ == "__main__":
    unittest.main()
