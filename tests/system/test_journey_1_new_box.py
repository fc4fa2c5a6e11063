"""Journey: a new box. It comes from the factory not activated: it serves the bike's bus but keeps
away from the cloud. The service tool on the bus tries the test mode and activates it; the box
restarts, comes online and its first tidy record reaches the cloud."""

import unittest

import worldlib
from peers import bike, linkframe as lf
from world import layout

SCALE = 10
IMEI = "861234050000017"


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class NewBox(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ini = worldlib.settings_file(cls, "[IotCfg]\nWorkingMode=0\n")  # as it leaves the factory
        cls.world = worldlib.class_world(cls, time_scale=SCALE, options=["--settings", ini])
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)

    def subscribed(self):
        with open(self.world.info["broker"]["log"], errors="replace") as f:
            return "%s 0 zq/ebike/devices/%s/cmd/request/+" % (IMEI, IMEI) in f.read()

    def test_activated_by_the_service_tool_it_restarts_and_reports(self):
        w, tool = self.world, self.bike
        # 1. The new box serves the bike, says it is not activated and waits.
        since = tool.seq()
        self.assertTrue(tool.wait_frames(lambda f: f.msg_id == 0x010D, since, 15.0),
                        "the box never polled the bike")
        self.assertEqual(tool.ask(0xF401).payload, bytes([0, 0]))
        w.wait_console(r"waiting activity", count=3, timeout=30)
        self.assertFalse(self.subscribed(), "a box that is not activated reached the cloud")

        # 2. The technician tries the test mode; the poller goes on in it.
        self.assertEqual(tool.ask(0xF41D, b"\x01").payload, bytes([1, 0]))
        self.assertEqual(tool.ask(0xF41D).payload, bytes([3, 0]))
        since = tool.seq()
        self.assertTrue(tool.wait_frames(lambda f: f.src == lf.BOX and f.dst != lf.TOOL,
                                         since, timeout=2.0), "no polling in test mode")
        self.assertEqual(tool.ask(0xF41D, b"\x00").payload, bytes([0, 0]))

        # 3. ... and activates the box: it answers, keeps the mode and restarts.
        cloud = worldlib.CloudWatch(w.info_file(), IMEI, seconds=180)
        self.addCleanup(cloud.stop)
        mark = w.console_mark()
        answer = tool.ask(0xF401, b"\x01")
        self.assertIsNotNone(answer, "no answer to the activation")
        self.assertEqual(answer.raw, lf.build(lf.TOOL, lf.BOX, 0xF401, bytes([1, 0])))
        w.wait_console(r"iot-loader: boot 2 pid", timeout=20.0, since=mark)
        w.wait_boot(2, timeout=20.0)
        keys = layout.read_ini_keys(w.path("/iot/conf/iot.ini"))
        self.assertEqual(str(keys.get("WorkingMode")), "1")
        since = tool.seq()
        self.assertTrue(tool.wait_frames(lambda f: f.msg_id == 0x010D, since, 15.0),
                        "the bike lost the box after its restart")
        self.assertEqual(tool.ask(0xF401).payload, bytes([1, 0]))

        # 4. It comes online: its request topics are subscribed at the broker.
        worldlib.wait_until(self.subscribed, 40, "the box's subscriptions at the broker")

        # 5. Its first tidy record reaches the cloud, with the bike in it.
        tidy = cloud.wait(lambda lines: [r for r in lines if r.get("kind") == "tidy"], 60,
                          "the first tidy record")[0]
        self.assertEqual(tidy["odometer"], int(tool("get motor.odo")["value"]))
        self.assertEqual(tidy["bike_on"], 1)


if __name__ == "__main__":
    unittest.main()
