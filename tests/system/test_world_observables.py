"""What the world lets a test (or a person) see and steer besides the box's own output: the data
call in the modem peer's state file, the broker's record of subscriptions, the gate in front of
the broker (refused connections, swallowed PINGREQs) and the loader's `command TEXT`.

One world with the gate; the keep-alive is short (MqttPing 3 s, kept by the MQTT library on the
host's clock)."""

import json
import os
import re
import unittest

import worldlib

IMEI = "861234050000017"
PING = 3
REQUEST_TOPICS = ("cmd", "ota", "battery", "extra_data")


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class Observables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ini = worldlib.settings_file(
            cls, "[IotCfg]\nWorkingMode=1\nMqttPing=%d\nLteApnUser=rider7\n" % PING)
        cls.w = worldlib.class_world(cls, time_scale=10,
                                     options=["--with", "gate", "--settings", ini])
        cls.w.wait_console(r"onSubscribe_Success", timeout=40)

    def modem_state(self):
        with open(self.w.info["peers"]["modem"]["state"]) as f:
            return json.load(f)

    def data_call(self):
        return self.modem_state()["data_call"]

    def gate(self, cmd="state"):
        return worldlib.reply_json(self.w.peer("gate", cmd))

    def broker_log(self):
        with open(self.w.info["broker"]["log"], errors="replace") as f:
            return f.read()

    def wait_online(self, since):
        self.w.wait_console(r"onSubscribe_Success", since=since, timeout=40)

    def subscriptions(self):
        """How often the box has subscribed its command topic."""
        return self.broker_log().count("%s 0 zq/ebike/devices/%s/cmd/request/+" % (IMEI, IMEI))

    def wait_back(self, sessions, subscribed):
        """Waits until the box has a session through the gate newer than the first `sessions`
        and has subscribed again on it."""
        worldlib.wait_until(lambda: (lambda g: g["open"] == 1 and g["sessions"] > sessions)(
            self.gate()), 40, "a new session through the gate")
        worldlib.wait_until(lambda: self.subscriptions() > subscribed, 20,
                            "the new subscription in the broker's log")

    def test_a_data_call_in_the_state_file(self):
        w = self.w
        # The SIM's operator decides the APN and whether the operator's user goes with it; each
        # case is a boot with that SIM.
        for operator, apn, user in (("46000", "cmnet", ""), ("46011", "CTNET", "rider7")):
            with self.subTest(operator=operator):
                w.peer("modem", "network operator " + operator)
                mark = w.console_mark()
                w.loader("reset")
                self.wait_online(mark)
                worldlib.wait_until(lambda: self.data_call().get("apn") == apn
                                    and self.data_call().get("state") == "up", 20,
                                    "the call on %s up" % apn)
                # The module restarts with the boot (the peer sees it up to a second late, often
                # after the new box's call is up): the new box's call stays.
                boots = w.loader_status()["boots"]
                worldlib.wait_until(lambda: self.modem_state()["boots"] == boots, 10,
                                    "the module's restart with boot %d" % boots)
                self.assertEqual(self.data_call(),
                                 {"connected": True, "state": "up", "apn": apn, "profile": 1,
                                  "user": user, "ip_version": 4})
        # The network drops the call: the file says so at once, with the call's facts.
        mark = w.console_mark()
        w.peer("modem", "network drop")
        dropped = worldlib.wait_until(lambda: (lambda c: c if c["state"] != "up" else None)(
            self.data_call()), 10, "the dropped call")
        self.assertFalse(dropped["connected"])
        self.assertEqual(dropped["apn"], "CTNET")
        # The box dials again.
        try:
            worldlib.wait_until(lambda: self.data_call()["state"] == "up", 40, "the call again")
        except worldlib.WorldError as e:
            # What the cellular side of the box did since the drop, each line after the box's
            # last clock stamp, and what the modem and its file say.
            lines, stamp = [], ""
            for line in w.console()[mark:].splitlines():
                m = re.match(r"-\[(\d+)l\[", line)
                if m:
                    stamp = m.group(1)
                elif re.search(r"invalid_count|dial|DSI_EVT|APN|airplane|wwan|lte|mqtt|MQTT",
                                line):
                    lines.append("[%s] %s" % (stamp, line))
            raise worldlib.WorldError("%s; the modem's calls: %s; its file's call: %s; the "
                                      "cellular lines since the drop (%d, the last 120):\n%s" % (
                                          e, w.peer("modem", "network"), self.data_call(),
                                          len(lines), "\n".join(lines[-120:]))) from e
        w.peer("modem", "network operator 46000")

    def test_b_the_broker_records_subscriptions(self):
        log = self.broker_log()
        for topic in REQUEST_TOPICS:
            self.assertRegex(log, r"\d+: %s 0 zq/ebike/devices/%s/%s/request/\+\n"
                             % (IMEI, IMEI, topic))

    def test_c_the_gate_refuses_and_lets_in_again(self):
        w = self.w
        worldlib.wait_until(lambda: self.gate()["open"] == 1, 40, "the box's session")
        mark = w.console_mark()
        before = self.gate()["sessions"]
        subscribed = self.subscriptions()
        self.assertTrue(self.gate("refuse on")["refuse"])
        try:
            w.wait_console(r"MQTT_Connect_Lost|onConnect_Failure", since=mark, timeout=20)
            w.wait_console(r"onConnect_Failure", since=mark, count=2, timeout=40)
            # Refused by the kernel: no session reached the gate.
            self.assertEqual(self.gate()["sessions"], before)
            self.assertEqual(self.gate()["open"], 0)
        finally:
            self.gate("refuse off")
        self.wait_back(before, subscribed)

    def test_d_swallowed_pingreqs_end_the_session(self):
        w = self.w
        self.wait_online(0)
        before = self.gate()
        subscribed = self.subscriptions()
        mark = w.console_mark()
        self.gate("swallow on")
        try:
            w.wait_console(r"PINGRESP not received, closing", since=mark, timeout=4 * PING + 20)
        finally:
            self.gate("swallow off")
        self.assertGreater(self.gate()["swallowed"], before["swallowed"])
        # Answered pings again: the box is back on a new session.
        self.wait_back(before["sessions"], subscribed)

    def test_e_loader_command_runs_execute_command(self):
        w = self.w
        for text, result, shown in (
                ("execute_start", 0, r"\d+/execute_command -{17}"),
                ("set_imei 861234050000099", 1, r"imei -+ \[861234050000099\] -+\[861234050000099\]"),
                ("set_imei 12ab", 0, r"imei -+ invalid -+"),
                ("force_reboot_bt", 0, r"reboot_bt_device -+ok"),
                ("no_such_word", 0, None)):
            with self.subTest(text=text):
                mark = w.console_mark()
                self.assertEqual(w.loader("command " + text), 'ok {"result": %d}' % result)
                if shown:
                    w.wait_console(shown, since=mark, timeout=5)
        self.assertEqual(w.loader("command"), "error usage: command TEXT")
        # The box's shell commands never see the command socket.
        pid = w.box_pid()
        fds = os.listdir("/proc/%d/fd" % pid)
        self.assertIn("3", fds)
        self.assertTrue(re.match(r"socket:", os.readlink("/proc/%d/fd/3" % pid)))
        with open("/proc/%d/fdinfo/3" % pid) as f:
            flags = int(re.search(r"flags:\s+(\d+)", f.read()).group(1), 8)
        self.assertTrue(flags & 0o2000000, "fd 3 is not closed on exec")


if __name__ == "__main__":
    unittest.main()
