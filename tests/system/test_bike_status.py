"""Status supervision seen from the bike: events when the bike's power, light, lock and the
auto-lock setting change, and the staleness rules when the display or a pack falls silent."""

import re
import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SCALE = 20
SECOND = 1.0 / SCALE            # one supervisor pass
CYCLE = 78 * 0.3 / SCALE        # one polling cycle

EVENT_POST = re.compile(r"event_post: ([0-9A-Fa-f]{22})")
# Until the cloud link publishes events, its placeholder is expected to name the call and type.
EVENT_PLACEHOLDER = re.compile(r"post_iot_event_trigger_message\D{0,16}(\d+)")


def library_has(world, text):
    """Whether the box's library carries a text (its printers exist once built)."""
    with open(world.path("/iot/lib/libIotSvr.so"), "rb") as f:
        return text.encode() in f.read()


def events(console):
    """(type, value or None) of every event the box raised, in order."""
    out = []
    for m in re.finditer(EVENT_POST.pattern + "|" + EVENT_PLACEHOLDER.pattern, console):
        if m.group(1):
            rec = bytes.fromhex(m.group(1))
            out.append((rec[6], int.from_bytes(rec[9:11], "little")))
        else:
            out.append((int(m.group(2)), None))
    return out


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class StatusEvents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        if not cls.bike.wait_frames(lambda f: f.msg_id == 0x010D, timeout=15.0):
            raise AssertionError("the box never polled the bike")
        time.sleep(20 * SECOND)      # the start-up events (bike on) are through

    def setUp(self):
        if not library_has(self.world, "event_post:"):
            self.skipTest("the box does not print its event records yet (cloud link not built)")

    def wait_event(self, etype, value, since, timeout):
        end = time.monotonic() + timeout
        while True:
            got = events(self.world.console()[since:])
            for t, v in got:
                if t == etype and v in (value, None):
                    return got
            if time.monotonic() > end:
                self.fail("no event %d (value %d) within %.1f s; events seen: %s"
                          % (etype, value, timeout, got))
            time.sleep(0.05)

    def test_changes_raise_events(self):
        auto = self.bike.ask(0xF446)
        self.assertIsNotNone(auto, "no answer to the auto-lock read")
        auto = auto.payload[0] & 1
        cases = [
            # (what the bike or the tool does, event type, value)
            ("set light 1", 5, 1),
            ("set light 0", 5, 0),
            ("set lock 1", 8, 1),
            ("set lock 0", 8, 0),
            ("tool f446 %02x00" % (1 - auto), 7, 1 - auto),
            ("tool f446 %02x00" % auto, 7, auto),
            ("power 0", 4, 0),
            ("power 1", 4, 1),
        ]
        for action, etype, value in cases:
            with self.subTest(action=action):
                mark = self.world.console_mark()
                if action.startswith("tool "):
                    # the setting is written through the service tool, which asks again
                    # when its request got no answer
                    _, msg_id, payload = action.split()
                    # (a settings write is flushed to storage before its answer)
                    self.assertIsNotNone(self.bike.ask(int(msg_id, 16), bytes.fromhex(payload),
                                                       timeout=10.0),
                                         "no answer to %s" % action)
                else:
                    self.bike(action)
                # the light and lock reads come 7 times a cycle, power within a broadcast
                got = self.wait_event(etype, value, mark, CYCLE + 30 * SECOND + 5.0)
                self.assertEqual(len([1 for t, _ in got if t == etype]), 1,
                                 "one change, one event: %s" % got)

    def test_silent_display_turns_the_bike_off_for_the_box(self):
        seq = self.bike.seq()
        time.sleep(3 * SECOND)           # a status broadcast or two after seq
        mark = self.world.console_mark()
        self.bike("set display.silent 1")
        try:
            # No system status for 10 s: the box takes the bike as off. The silence is counted
            # from the last status the display sent (a loaded machine may have delayed it by
            # more than a broadcast period before the display fell silent).
            sent = [d["t_end"] for d in self.bike("sent %d" % seq)
                    if lf.Frame(bytes.fromhex(d["hex"])).msg_id == 0xF107]
            t0 = max(sent) if sent else time.monotonic()
            self.wait_event(4, 0, mark, 30 * SECOND + 5.0)
            self.assertGreater(time.monotonic() - t0, 9 * SECOND,
                               "the bike counted as off before 10 s of silence")
        finally:
            mark = self.world.console_mark()
            self.bike("set display.silent 0")
        self.wait_event(4, 1, mark, 10 * SECOND + 5.0)

    def test_silent_packs_age_out_of_the_tidy_record(self):
        # The tidy record is printed before it is published, once the cloud link is built.
        if not library_has(self.world, "tidyData_post:"):
            self.skipTest("the box does not print its tidy records yet (cloud link not built)")
        self.bike("set pack1.present 0 pack2.present 0")
        try:
            time.sleep(125 * SECOND + CYCLE)     # 120 s without a state of charge, one 0x0120
            m = self.world.wait_console(r"tidyData_post: ([0-9A-Fa-f]{84})", timeout=30 * SECOND
                                        + 10.0, since=self.world.console_mark())
            rec = bytes.fromhex(m.group(1))
            self.assertEqual(list(rec[38:41]), [0xFF, 0xFF, 0xFF])
            self.assertEqual(rec[23:25], b"\xff\xff", "no pack present: no range")
        finally:
            self.bike("set pack1.present 1 pack2.present 1")

if __name__ == "__main__":
    unittest.main()
