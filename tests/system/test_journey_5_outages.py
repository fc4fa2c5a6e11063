"""Journey: the box loses its way to the cloud and finds it again. It rides out of coverage for
ten minutes of its clock and back; the broker is down for five minutes and back; the rider's SIM
is pulled and put back. Each time the box gives up its session while there is no way through,
and comes back online by itself with a tidy record to the cloud.

The box reaches the broker through the gate (`--with gate`), so that "the broker is down" is a
refused connection for the box alone; the cloud's console still sees the broker."""

import json
import unittest

import worldlib

SCALE = 20
IMEI = "861234050000017"
BACK = 90.0          # host seconds for the box to be online again (a loaded machine)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class Outages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE, options=["--with", "gate"])
        cls.world.wait_console(r"onSubscribe_Success", timeout=40)

    # ---- what the test looks at ----------------------------------------------------------
    def data_call(self):
        with open(self.world.info["peers"]["modem"]["state"]) as f:
            return json.load(f)["data_call"]["state"]

    def gate(self, cmd="state"):
        return worldlib.reply_json(self.world.peer("gate", cmd))

    def modem(self, cmd):
        reply = self.world.peer("modem", cmd)
        self.assertTrue(reply.startswith("ok"), reply)

    def box_seconds(self):
        return self.world.loader_status()["uptime"]

    def wait_box_minutes(self, minutes):
        end = self.box_seconds() + 60 * minutes
        worldlib.wait_until(lambda: self.box_seconds() >= end, 60 * minutes / SCALE * 3 + 30,
                            "%d minutes of the box's clock" % minutes)

    def cfun(self):
        cmds = worldlib.reply_json(self.world.peer("modem", "commands"))
        return [c.strip() for c in cmds if c.upper().startswith("AT+CFUN=")]

    def back_online(self, watch, sessions):
        """The box has a new session through the gate and its next tidy record arrives."""
        worldlib.wait_until(lambda: (lambda g: g["open"] == 1 and g["sessions"] > sessions)(
            self.gate()), BACK, "the box's new session")
        n = len(watch.records("tidy"))
        watch.wait(lambda _: watch.records("tidy")[n:], BACK, "a tidy record after the outage")

    def watch(self):
        w = worldlib.CloudWatch(self.world.info_file(), IMEI, seconds=600)
        self.addCleanup(w.stop)
        return w

    # ---- the journey ---------------------------------------------------------------------
    def test_1_out_of_coverage_for_ten_minutes(self):
        cloud = self.watch()
        sessions = self.gate()["sessions"]
        self.modem("set registered 0")                      # into the tunnel
        try:
            worldlib.wait_until(lambda: self.data_call() == "down", 10, "the call dropped")
            # Without a network the box gives its session up and keeps away from the broker.
            worldlib.wait_until(lambda: self.gate()["open"] == 0, 30, "the session closed")
            self.wait_box_minutes(10)
            self.assertEqual(self.data_call(), "down")
            self.assertEqual(self.gate()["sessions"], sessions, "a session without a network")
            quiet = len(cloud.records("tidy"))
        finally:
            self.modem("set registered 1")                  # out of the tunnel
        worldlib.wait_until(lambda: self.data_call() == "up", BACK, "the call up again")
        self.back_online(cloud, sessions)
        self.assertGreater(len(cloud.records("tidy")), quiet)

    def test_2_the_broker_down_for_five_minutes(self):
        cloud = self.watch()
        w = self.world
        sessions = self.gate()["sessions"]
        self.modem("commands clear")
        mark = w.console_mark()
        self.gate("refuse on")
        try:
            w.wait_console(r"MQTT_Connect_Lost|onConnect_Failure", since=mark, timeout=30)
            self.wait_box_minutes(5)
            # The box kept trying, and after five failed reconnections restarted its radio.
            self.assertGreaterEqual(w.console()[mark:].count("onConnect_Failure"), 5)
            worldlib.wait_until(lambda: self.cfun()[:2] == ["AT+CFUN=0", "AT+CFUN=1"], 30,
                                "the radio restarted at the modem")
        finally:
            self.gate("refuse off")
        self.back_online(cloud, sessions)
        self.assertEqual(self.data_call(), "up")

    def test_3_the_sim_pulled_and_put_back(self):
        cloud = self.watch()
        sessions = self.gate()["sessions"]
        self.modem("set sim absent")
        try:
            worldlib.wait_until(lambda: self.data_call() == "down", 10, "the call dropped")
            worldlib.wait_until(lambda: self.gate()["open"] == 0, 30, "the session closed")
            self.wait_box_minutes(2)
            self.assertEqual(self.data_call(), "down")
            self.assertEqual(self.gate()["sessions"], sessions, "a session without a SIM")
        finally:
            self.modem("set sim ready")
        worldlib.wait_until(lambda: self.data_call() == "up", BACK, "the call up again")
        self.back_online(cloud, sessions)


if __name__ == "__main__":
    unittest.main()
