"""Cloud updates run beside the cloud's commands: with a display update whose image server takes
the connection and never answers, the box answers a diagnosis, a motor lock and an extra-data
query while the download hangs; a second update sent meanwhile is refused with result 0 (one
update at a time), the hanging update's own failure answer still comes afterwards, and an update
sent as soon as that answer is seen is taken and run, not refused."""

import os
import re
import socket
import sys
import threading
import time
import unittest

import worldlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import cloudrec  # noqa: E402

IMEI = "861234050000017"
# The box gives a silent server 2 s per try, three tries with a second between them: at the
# box's own pace, that is the window in which the commands must be answered.
SCALE = 1
BASE = "zq/ebike/devices/%s/" % IMEI
REFUSED = " ## ota refused: an update is running"
# Box seconds a command may take to be answered while the download hangs; a silent server holds
# one try for 2 s.
ANSWER_WITHIN = 1.5


class SilentServer:
    """Takes every connection on a loopback port, reads what comes, never answers; a connection
    stays open until the box closes it."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.accepted = 0
        self.open = []
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.accepted += 1
                self.open.append(c)
            threading.Thread(target=self._hold, args=(c,), daemon=True).start()

    def _hold(self, c):
        try:
            while c.recv(4096):
                pass
        except OSError:
            pass
        with self.lock:
            if c in self.open:
                self.open.remove(c)
        c.close()

    def count(self):
        with self.lock:
            return self.accepted

    def close(self):
        self.stopping = True
        self.sock.close()
        with self.lock:
            for c in self.open:
                c.close()
            self.open = []


class Cloud:
    """The operator's side on the world's broker: publishes requests and keeps every answer of
    the box with the time it arrived."""

    def __init__(self, world):
        mqtt = worldlib.paho()
        b = world.info["broker"]
        with open(b["credentials"]) as f:
            cred = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)
        self.cond = threading.Condition()
        self.answers = {}
        self.subscribed = threading.Event()
        self.c = mqtt.Client(client_id="st-update-beside", protocol=mqtt.MQTTv311)
        self.c.username_pw_set(cred.get("user", b.get("user")), cred["password"])
        self.c.on_message = self._on_message
        self.c.on_subscribe = lambda *a: self.subscribed.set()
        self.c.connect(b["host"], b["port"])
        self.c.loop_start()
        self.c.subscribe(BASE + "+/response/+")
        if not self.subscribed.wait(10):
            raise AssertionError("the broker did not confirm the subscription")

    def _on_message(self, client, userdata, msg):
        got = cloudrec.decode(msg.topic, bytes(msg.payload), IMEI)
        with self.cond:
            self.answers.setdefault(got["id"], []).append((time.monotonic(), got))
            self.cond.notify_all()

    def send(self, kind, rid, record):
        self.c.publish(BASE + "%s/request/%s" % (kind, rid), cloudrec.to_text(record))
        return time.monotonic()

    def answer(self, rid, timeout):
        """(arrival time, decoded answer) of the first answer to rid; fails after timeout."""
        with self.cond:
            if not self.cond.wait_for(lambda: rid in self.answers, timeout):
                raise AssertionError("no answer to %s within %.0f s" % (rid, timeout))
            return self.answers[rid][0]

    def close(self):
        self.c.loop_stop()
        self.c.disconnect()


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class UpdateBesideCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.world.wait_console(r"onSubscribe_Success", timeout=60)
        cls.server = SilentServer()
        cls.addClassCleanup(cls.server.close)
        cls.cloud = Cloud(cls.world)
        cls.addClassCleanup(cls.cloud.close)

    def test_commands_are_answered_while_a_download_hangs(self):
        w, cloud = self.world, self.cloud
        mark = w.console_mark()
        url = "http://127.0.0.1:%d/HC19_CAN.hex" % self.server.port
        cloud.send("ota", "8101", cloudrec.ota_request(81, 3, url, 0))
        worldlib.wait_until(lambda: self.server.count() >= 1, 30, "the box's download")

        # (what, topic kind, request id, record, check of the answer)
        cases = (
            ("diagnosis", "cmd", "8102", cloudrec.cmd_request(82, 1001, b"\x0a\x0b\x0c"),
             lambda a: self.assertEqual(a["body"], "0a0b0c")),
            ("motor lock", "cmd", "8103", cloudrec.cmd_request(83, 2, b"\x01\x00"),
             lambda a: self.assertEqual(a["body"], "0100")),
            ("extra data", "extra_data", "8104", cloudrec.query_request(84),
             lambda a: self.assertEqual(a["serial"], 84)),
            ("a second update", "ota", "8105",
             cloudrec.ota_request(85, 7, "http://127.0.0.1:%d/p.zip" % self.server.port),
             lambda a: self.assertEqual((a["target"], a["result"]), (7, 0))),
        )
        for what, kind, rid, record, check in cases:
            with self.subTest(what):
                sent = cloud.send(kind, rid, record)
                at, got = cloud.answer(rid, 30)
                check(got)
                self.assertNotIn("8101", cloud.answers,
                                 "%s answered %.1f s after it was sent, after the update's "
                                 "answer" % (what, at - sent))
                # Its own handler's time (milliseconds here), far from the download's seconds.
                self.assertLess((at - sent) * SCALE, ANSWER_WITHIN, what)
        self.assertEqual(w.console()[mark:].count(REFUSED), 1)

        # The hanging update still answers: its download failed, nothing was flashed.
        _, got = cloud.answer("8101", 60)
        self.assertEqual((got["target"], got["result"]), (3, 0))
        console = w.console()[mark:]
        self.assertEqual(len(re.findall(r"## download failed", console)), 3, console[-3000:])
        self.assertNotIn("## ready_to_upgrade", console)

        # An update sent on that answer is taken (its download is tried), not refused.
        after = w.console_mark()
        accepted = self.server.count()
        cloud.send("ota", "8106", cloudrec.ota_request(86, 3, url, 0))
        worldlib.wait_until(lambda: self.server.count() > accepted, 30, "the next download")
        _, got = cloud.answer("8106", 60)
        self.assertEqual(got["result"], 0)
        console = w.console()[after:]
        self.assertNotIn(REFUSED, console)
        self.assertIn(" ## OTA_Display", console)


if __name__ == "__main__":
    unittest.main()
