"""Journey: the rider and the bike. The bike stands locked; the rider unlocks it from the cloud
(the operator's app), rides off, locks it again and switches the light on and off; each command
is answered, the bike's motor and light follow, the cloud gets the events, and the phone app
reads the same state through the box."""

import json
import unittest

import worldlib
from peers import bike

SCALE = 10
IMEI = "861234050000017"
MOTOR, DISPLAY = 0x01, 0x03


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class Rider(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        cls.world.wait_console(r"onSubscribe_Success", timeout=40)

    def cloud(self, *words):
        rc, out, err = worldlib.console_tool(self.world.info_file(), "--timeout", "15", "cmd",
                                             IMEI, *words)
        self.assertEqual(rc, 0, "%s: %s %s" % (" ".join(words), out, err))
        return out[0]

    def app(self, line):
        return worldlib.reply_json(self.world.peer("ble", line))

    def app_reads(self, msg_id, node):
        """The app asks a node of the bike through the box; the answer's payload."""
        for _ in range(3):
            self.app("app received clear")
            self.app("app send %04X - %02X" % (msg_id, node))
            try:
                return worldlib.wait_until(
                    lambda: [f["payload"] for f in self.app("app received")
                             if f["id"] == msg_id], 3, "the answer to %04X" % msg_id)[0]
            except worldlib.WorldError:
                continue
        self.fail("the app got no answer to %04X from node %02X" % (msg_id, node))

    def bike_value(self, name):
        return self.bike("get " + name)["value"]

    def test_unlock_lock_and_light_from_the_cloud_the_app_reads_the_state(self):
        # The bike stands locked (the rider's key); the cloud hears of it from the box.
        watch = worldlib.CloudWatch(self.world.info_file(), IMEI, seconds=240)
        self.addCleanup(watch.stop)
        self.bike("set lock 1")
        watch.wait(lambda _: [e for e in watch.events("motor-lock") if e["value"] == 1], 30,
                   "the locked bike's event at the cloud")
        self.app("app connect")

        # (what the rider asks the cloud for, the bike's field and value after it, the event and
        #  its value, the app's read of the state: request, node, payload)
        steps = [
            (("unlock",), "bike.lock", 0, "motor-lock", 0, (0x011A, MOTOR, "0000")),
            (("lock",), "bike.lock", 1, "motor-lock", 1, (0x011A, MOTOR, "0100")),
            (("light", "on"), "bike.light", 1, "light", 1, (0x0119, DISPLAY, "0100")),
            (("light", "off"), "bike.light", 0, "light", 0, (0x0119, DISPLAY, "0000")),
        ]
        for words, field, value, event, event_value, (msg_id, node, payload) in steps:
            with self.subTest(step=" ".join(words)):
                seen = len(watch.events(event))
                answer = self.cloud(*words)
                self.assertEqual(answer["kind"], "cmd-response", answer)
                self.assertEqual(answer["body"][:2], "01", json.dumps(answer))
                worldlib.wait_until(lambda: self.bike_value(field) == value, 10,
                                    "%s = %d at the bike" % (field, value))
                ev = watch.wait(lambda _: [e for e in watch.events(event)[seen:]
                                           if e["value"] == event_value], 30,
                                "the %s event (%d) at the cloud" % (event, event_value))
                self.assertEqual(ev[0]["value"], event_value)
                self.assertEqual(self.app_reads(msg_id, node), payload)

        # The next tidy record tells the cloud the same: locked, light off.
        n = len(watch.records("tidy"))
        tidy = watch.wait(lambda _: watch.records("tidy")[n:], 60, "a tidy record")[0]
        self.assertEqual((tidy["motor_locked"], tidy["light"]), (1, 0))


if __name__ == "__main__":
    unittest.main()
