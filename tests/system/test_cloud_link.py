"""The cloud link with the real broker, the bike and the modem, seen through the operator console
iot-cloud: the tidy record against the bike's state, battery records and queries, a motor-lock
round trip, one answer per request id, and the secrets. A second world has its
account broken through the server-switch command: refusals, and the radio restart at the modem.
A third has its settings file edited by hand."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import worldlib
from world import layout

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "tools", "iot-cloud")
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import cloudrec  # noqa: E402

SCALE = 10
IMEI = "861234050000017"


def tool(world_file, *args, timeout=60):
    return worldlib.console_tool(world_file, *args, timeout=timeout)


def password_of(world):
    with open(world.info["broker"]["credentials"]) as f:
        return dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)["password"]


def start_world(cls):
    cls.world = worldlib.class_world(cls, time_scale=SCALE)
    cls.world_file = cls.world.info_file()
    cls.world.wait_console(r"onSubscribe_Success", timeout=30)
    # no GNSS fix (the modem's engine replays a moving capture otherwise)
    worldlib.control(cls.world.info["peers"]["modem"]["control"], "gnss fix off")
    # the bike as the cloud should see it, and one polling cycle for the box to take it in
    worldlib.control(cls.world.info["peers"]["bike"]["control"],
                     "set pack3.present 1 pack3.soc 33 motor.odo 777777 motor.range 125000")
    time.sleep(78 * 0.3 / SCALE + 2.0)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class CloudLink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_world(cls)
        cls.outputs = []

    def run_tool(self, *args, **kw):
        rc, out, err = tool(self.world_file, *args, **kw)
        self.outputs.append(json.dumps(out) + err)
        return rc, out, err

    def test_tidy_and_battery_records_match_the_bike(self):
        self.assertEqual(self.run_tool("cmd", IMEI, "interval", "battery", "20")[0], 0)
        rc, out, err = self.run_tool("--timeout", str(10 + 60 / SCALE), "watch", IMEI)
        kinds = {}
        for o in out:
            kinds.setdefault(o["kind"], []).append(o)
        self.assertIn("tidy", kinds, "no tidy record: %s %s" % (out, err))
        t = kinds["tidy"][-1]
        self.assertEqual(t["head"], 4)
        self.assertEqual(t["source"], "cell")          # no GNSS fix
        self.assertEqual(t["odometer"], 777777)
        self.assertEqual(t["range"], 13)
        self.assertEqual(t["soc"], [80, 64, 33])
        self.assertEqual((t["bike_on"], t["motor_locked"]), (1, 0))
        self.assertEqual(t["backup_voltage"], 4000)    # as the BLE MCU reports it
        self.assertIn("battery", kinds, "no battery record")
        packs = [b["address"] for b in kinds["battery"]]
        self.assertEqual(packs[:3], [0x05, 0x15, 0x25])
        self.assertEqual(kinds["battery"][0]["soc"], 80)

    def tidy_records(self, seconds):
        """The tidy records the console saw in about that many seconds."""
        rc, out, err = self.run_tool("--timeout", str(seconds), "watch", IMEI)
        return [o for o in out if o["kind"] == "tidy"]

    def test_fault_codes_reach_the_tidy_record(self):
        bike = self.world.info["peers"]["bike"]["control"]
        worldlib.control(bike, "set motor.error 0x1234 pack1.error 7")
        try:
            seen = []
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                seen += [t["error_codes"] for t in self.tidy_records(4 + 30 / SCALE)]
                if any(sorted(c) == [7, 0x1234] for c in seen):
                    break
            self.assertTrue(any(sorted(c) == [7, 0x1234] for c in seen),
                            "no tidy record carried both codes: %s" % seen)
        finally:
            worldlib.control(bike, "set motor.error 0 pack1.error 0")

    def test_a_19_digit_iccid_is_packed_with_a_trailing_0(self):
        modem = self.world.info["peers"]["modem"]["control"]
        cases = [("8986001234567890123", "89860012345678901230"),
                 ("89860012345678905678", "89860012345678905678")]
        try:
            for iccid, packed in cases:
                worldlib.control(modem, "set iccid " + iccid)
                rc, out, err = self.run_tool("query", IMEI, "extra")
                self.assertEqual(rc, 0, err)
                self.assertEqual(out[0]["iccid"].upper(), packed, iccid)
        finally:
            worldlib.control(modem, "set iccid 89860012345678901234")

    def test_motor_lock_round_trip(self):
        rc, out, _ = self.run_tool("cmd", IMEI, "lock")
        self.assertEqual((rc, out[0]["body"]), (0, "0100"))
        self.assertEqual(self.run_tool("cmd", IMEI, "unlock")[0], 0)
        # A motor that does not take the lock: 00 00 once the ten attempts of 1 s are over.
        bike = self.world.info["peers"]["bike"]["control"]
        worldlib.control(bike, "set motor.confirm_lock 2")
        try:
            t0 = time.monotonic()
            rc, out, _ = self.run_tool("--timeout", "30", "cmd", IMEI, "lock")
            took = time.monotonic() - t0
        finally:
            worldlib.control(bike, "set motor.confirm_lock 1")
        self.assertEqual((rc, out[0]["body"]), (1, "0000"))
        self.assertGreater(took, 10 * 0.8 / SCALE)

    def test_queries_and_unknown_commands(self):
        rc, out, _ = self.run_tool("query", IMEI, "extra")
        self.assertEqual(rc, 0)
        self.assertEqual(out[0]["model"], "Kelo71")
        self.assertEqual(out[0]["motor_sn"], "MC2405110000000000000042")
        rc, out, _ = self.run_tool("query", IMEI, "battery", "--quiet", "5")
        self.assertEqual([o["address"] for o in out], [0x05, 0x15, 0x25][:len(out)])
        self.assertGreaterEqual(len(out), 2)
        rc, _, err = self.run_tool("cmd", IMEI, "fly")
        self.assertEqual(rc, 64)
        self.assertIn("unknown command", err)

    def raw_requests(self, requests, answers, timeout=10):
        """Publishes (request id, record) pairs on the command topic as the cloud would; the
        (topic, decoded response) of each answer, once `answers` came and a second passed."""
        mqtt = worldlib.paho()
        b = self.world.info["broker"]
        got = []
        c = mqtt.Client(client_id="st-raw", protocol=mqtt.MQTTv311)
        c.username_pw_set(b["user"], password_of(self.world))
        c.on_message = lambda cl, u, m: got.append(
            (m.topic, cloudrec.decode(m.topic, m.payload, IMEI)))
        c.connect(b["host"], b["port"])
        c.loop_start()
        try:
            base = "zq/ebike/devices/%s/cmd/" % IMEI
            c.subscribe(base + "response/+")
            time.sleep(0.5)
            for rid, record in requests:
                c.publish(base + "request/" + rid, cloudrec.to_text(record))
            worldlib.wait_until(lambda: len(got) >= answers, timeout, "%d answers" % answers)
            time.sleep(1.0)
            return got
        finally:
            c.loop_stop()
            c.disconnect()

    def test_same_request_id_twice_is_answered_once(self):
        req = cloudrec.cmd_request(5, 1001, b"\x42")
        got = self.raw_requests([("9001", req), ("9001", req), ("9002", req)], 2)
        base = "zq/ebike/devices/%s/cmd/" % IMEI
        self.assertEqual(sorted(t for t, _ in got),
                         [base + "response/9001", base + "response/9002"])

    def test_settings_out_of_range_or_short_are_refused(self):
        ini = self.world.path("/iot/conf/iot.ini")
        keys = ("TidyDataInterval", "ReportingInterval", "BatteryReportInterval")
        before = {k: layout.read_ini_keys(ini).get(k) for k in keys}
        for which in ("tidy", "report", "battery"):
            with self.subTest(interval=which):
                rc, out, err = self.run_tool("cmd", IMEI, "interval", which, "0")
                self.assertEqual((rc, out[0]["body"] if out else err), (1, "0000"))
        # bodies shorter than the value: one byte of a 16-bit interval
        cases = [("9101", 1002, b"\x01"), ("9102", 1003, b"\x05"), ("9103", 1006, b"\x07")]
        got = self.raw_requests([(rid, cloudrec.cmd_request(7, cmd, body))
                                 for rid, cmd, body in cases], len(cases))
        self.assertEqual(sorted((t.rsplit("/", 1)[1], r["body"]) for t, r in got),
                         [(rid, "00") for rid, _, _ in cases])
        self.assertEqual({k: layout.read_ini_keys(ini).get(k) for k in keys}, before)

    def test_zz_password_is_never_shown(self):
        secret = password_of(self.world)
        texts = {"console": self.world.console(), "world": self.world.world_log(),
                 "tool": "".join(self.outputs)}
        for root, _, files in os.walk(os.path.join(self.world.root, "iot", "log")):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    texts[name] = f.read().decode("latin-1")
        for name, text in texts.items():
            self.assertNotIn(secret, text, "the password appears in %s" % name)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class WrongPassword(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_world(cls)

    def test_refused_account_restarts_the_radio_after_five_reconnects(self):
        b = self.world.info["broker"]
        mark = self.world.console_mark()
        rc, out, _ = tool(self.world_file, "cmd", IMEI, "server",
                          "127.0.0.1:%d,%s,wrong-password" % (b["port"], b["user"]))
        # The box restarts at once after storing the settings; its answer may be lost.
        self.world.wait_console(r"onConnect_Failure", since=mark, timeout=30)
        self.world.peer("modem", "commands clear")
        self.world.wait_console(r"mqtt_failed_count:0\.release lte", since=mark, timeout=60)

        def cfun():
            cmds = worldlib.reply_json(self.world.peer("modem", "commands"))
            return [c.strip() for c in cmds if c.upper().startswith("AT+CFUN=")]
        worldlib.wait_until(lambda: cfun()[:2] == ["AT+CFUN=0", "AT+CFUN=1"], 20 / SCALE + 5,
                            "AT+CFUN=0 then AT+CFUN=1 at the modem")
        self.assertNotIn("wrong-password", self.world.console())


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class HandEditedSettings(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_world(cls)

    def test_a_whole_last_line_without_line_end_is_kept(self):
        # The box's own write leaves a last good copy with 45; the operator then edits the file
        # by hand to 77, without a line end after the last line, and the box restarts.
        rc, out, err = tool(self.world_file, "cmd", IMEI, "interval", "tidy", "45")
        self.assertEqual(rc, 0, err)
        ini = self.world.path("/iot/conf/iot.ini")
        with open(ini) as f:
            lines = [l for l in f.read().splitlines() if not l.startswith("TidyDataInterval")]
        with open(ini, "w") as f:
            f.write("\n".join(lines + ["TidyDataInterval=77"]))
        boots = self.world.loader_status()["boots"]
        mark = self.world.console_mark()
        self.world.loader("reset")
        self.world.wait_boot(boots + 1, timeout=20.0)
        self.world.wait_console(r"onSubscribe_Success", since=mark, timeout=30)
        rc, out, err = tool(self.world_file, "--timeout", str(10 + 120 / SCALE), "watch", IMEI,
                            "--count", "4")
        tidy = [o["interval"] for o in out if o["kind"] == "tidy"]
        self.assertTrue(tidy, "no tidy record after the restart: %s" % err)
        self.assertEqual(tidy[-1], 77)
        self.assertNotIn("damaged", self.world.console()[mark:])


if __name__ == "__main__":
    unittest.main()
