"""The MQTT session against a broker that misbehaves: keep-alive with a broker that stops
answering pings, the broker stopped and started again, and a box that is not activated.

The box's broker here is a real mosquitto of the test's own, reached through a loopback relay
that can swallow the broker's PINGRESP packets and that notes each PINGREQ left unanswered so and
when the box closed its connection. The keep-alive interval is small (MqttPing 3 s); the MQTT library
keeps it on the host's clock, so the world's time scale only speeds up the supervisor passes."""

import os
import select
import socket
import sys
import tempfile
import threading
import time
import unittest

import worldlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim"))
from peers import gate  # noqa: E402
from world import broker as broker_mod  # noqa: E402

SCALE = 10
PING = 3
IMEI = "861234050000017"
PINGREQ = 0xC0
PINGRESP = 0xD0
DISCONNECT = 0xE0


class Relay:
    """A loopback relay in front of the broker. Each accepted connection is a session; both
    streams are cut into MQTT packets so that, while swallow is set, the broker's PINGRESPs never
    reach the box: a broker that stops answering pings. The PINGREQs still reach the broker, so
    that it does not end the session itself for the box's silence (one and a half keep-alive
    intervals). events: (monotonic time, session number, "pingreq" | "closed"), a "pingreq" for
    each PINGREQ whose answer is swallowed."""

    def __init__(self, upstream_port):
        self.upstream = upstream_port
        self.swallow = False
        self.events = []
        self.lock = threading.Lock()
        self.sessions = 0
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.stopping = False
        threading.Thread(target=self._accept, daemon=True).start()

    def note(self, n, what):
        with self.lock:
            self.events.append((time.monotonic(), n, what))

    def of(self, what):
        with self.lock:
            return [e for e in self.events if e[2] == what]

    def closed_after_ping(self):
        """Sessions in which a PINGREQ was left unanswered and that have ended since."""
        ended = {e[1] for e in self.of("closed")}
        return sorted({e[1] for e in self.of("pingreq")} & ended)

    def close(self):
        self.stopping = True
        self.listener.close()

    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.listener.accept()
            except OSError:
                return
            self.sessions += 1
            threading.Thread(target=self._session, args=(c, self.sessions), daemon=True).start()

    def _session(self, c, n):
        try:
            u = socket.create_connection(("127.0.0.1", self.upstream), timeout=2)
        except OSError:
            c.close()                         # the broker is down: the box sees a refusal
            return
        pending, answers = b"", b""
        try:
            while True:
                r, _, _ = select.select([c, u], [], [], 30)
                if c in r:
                    data = c.recv(65536)
                    if not data:
                        break
                    pending += data
                    out, pending = self._packets(pending, n, from_box=True)
                    if out:
                        u.sendall(out)
                if u in r:
                    data = u.recv(65536)
                    if not data:
                        break                 # the broker closed: so does the relay
                    answers += data
                    out, answers = self._packets(answers, n, from_box=False)
                    if out:
                        c.sendall(out)
        except OSError:
            pass
        finally:
            # The session's end: the box's DISCONNECT, its close, or the broker's close.
            self.note(n, "closed")
            c.close()
            u.close()

    def _packets(self, buf, n, from_box):
        """Whole packets of buf passed on (PINGRESPs dropped while swallowing), and the rest."""
        out = b""
        packets, buf = gate.split_packets(buf)
        for packet in packets:
            if from_box and packet[0] == PINGREQ and self.swallow:
                self.note(n, "pingreq")
            if not from_box and packet[0] == PINGRESP and self.swallow:
                continue
            if from_box and packet[0] == DISCONNECT:
                self.note(n, "closed")
            out += packet
        return out, buf


def box_text(world):
    """The console and the log files of the box."""
    texts = [world.console()]
    for root, _, files in os.walk(os.path.join(world.root, "iot", "log")):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                texts.append(f.read().decode("latin-1"))
    return "\n".join(texts)


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class MisbehavingBroker(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.broker_dir = tempfile.mkdtemp(prefix="iot-broker-")
        cls.user, cls.password = "box", broker_mod.layout.new_password()
        cls.broker, cls.broker_port = broker_mod.start(cls.broker_dir, cls.user, cls.password)
        cls.addClassCleanup(lambda: cls.broker.stop())
        cls.relay = Relay(cls.broker_port)
        cls.addClassCleanup(cls.relay.close)
        cred = os.path.join(cls.broker_dir, "run", "broker", "credentials")
        ini = worldlib.settings_file(cls, "[IotCfg]\nWorkingMode=1\nMqttPing=%d\n" % PING)
        cls.world = worldlib.class_world(
            cls, time_scale=SCALE,
            options=["--broker", "127.0.0.1:%d" % cls.relay.port, "--broker-credentials", cred,
                     "--settings", ini])
        cls.world.wait_console(r"onSubscribe_Success", timeout=30)

    def test_a_unanswered_pings_close_after_one_interval_and_the_fourth_at_once(self):
        relay, w = self.relay, self.world
        mark = w.console_mark()
        relay.swallow = True
        try:
            try:
                worldlib.wait_until(
                    lambda: len(relay.closed_after_ping()) >= 4,
                    4 * (2 * PING + 3) + 10, "four unanswered PINGREQs and closes")
            except worldlib.WorldError as e:
                self.fail("%s; relay events %s" % (e, relay.events))
        finally:
            relay.swallow = False
        pings, closes = relay.of("pingreq")[:4], relay.of("closed")
        # Each PINGREQ on its own connection, each connection closed by the box.
        self.assertEqual(len({p[1] for p in pings}), 4, pings)
        waits = []
        for t, n, _ in pings:
            closed = [c[0] for c in closes if c[1] == n]  # the first end noted counts
            self.assertTrue(closed, "connection %d was not closed" % n)
            waits.append(closed[0] - t)
        # One interval after the first three (the library alone would wait one and a half);
        # the fourth without a PINGRESP in between, counted across connections, at once.
        for wait in waits[:3]:
            self.assertGreaterEqual(wait, PING - 0.3, waits)
            self.assertLess(wait, PING + 1.2, waits)
        self.assertLess(waits[3], 1.0, waits)
        text = w.console()[mark:]
        self.assertGreaterEqual(text.count("PINGRESP not received, closing"), 3)
        logs = box_text(w)
        self.assertIn("Error sending PINGREQ number 4disconnecting", logs)
        for n in (1, 2, 3, 4):
            self.assertIn("MQTTAsync_keepalive -- pingreq_cnt:%d." % n, logs)
        # Answered pings again: the box is back and the count starts over.
        w.wait_console(r"onSubscribe_Success", since=mark, count=4, timeout=20)
        worldlib.wait_until(lambda: "reset_pingreq_cnt" in box_text(w), 3 * PING + 10,
                            "a PINGRESP after the broker answers again")

    def test_b_the_broker_stopped_and_started_again(self):
        w = self.world
        w.wait_console(r"onSubscribe_Success", timeout=30)
        mark = w.console_mark()
        type(self).broker.stop()
        w.wait_console(r"MQTT_Connect_Lost|onConnect_Failure", since=mark, timeout=10)
        # Reconnections while the broker is away fail and are counted.
        w.wait_console(r"onConnect_Failure", since=mark, count=2, timeout=30)
        down = w.console_mark()
        type(self).broker, _ = broker_mod.start(self.broker_dir, self.user, self.password,
                                                port=self.broker_port)
        w.wait_console(r"onSubscribe_Success", since=down, timeout=30)
        # Subscribed again: the box answers a command.
        self.assertTrue(self._diagnose_round_trip())

    def _diagnose_round_trip(self):
        mqtt = worldlib.paho()
        sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
        import cloudrec
        got = threading.Event()
        base = "zq/ebike/devices/%s/cmd/" % IMEI
        c = mqtt.Client(client_id="st-session", protocol=mqtt.MQTTv311)
        c.username_pw_set(self.user, self.password)
        c.on_message = lambda cl, u, m: got.set()
        c.connect("127.0.0.1", self.broker_port)
        c.loop_start()
        try:
            c.subscribe(base + "response/+")
            for rid in ("7001", "7002", "7003"):
                time.sleep(0.5)
                c.publish(base + "request/" + rid,
                          cloudrec.to_text(cloudrec.cmd_request(9, 1001, b"\x0a\x0b")))
                if got.wait(3):
                    return True
            return False
        finally:
            c.loop_stop()
            c.disconnect()


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class NotActivated(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ini = worldlib.settings_file(cls, "[IotCfg]\nWorkingMode=0\n")
        cls.world = worldlib.class_world(cls, time_scale=SCALE, options=["--settings", ini])

    def test_a_box_not_activated_never_connects(self):
        w = self.world
        w.wait_console(r"waiting activity", count=30, timeout=30)
        text = w.console()
        self.assertNotIn("#service-->", text)
        self.assertNotIn("onSubscribe_Success", text)
        log = os.path.join(w.root, "run", "broker", "mosquitto.log")
        with open(log, errors="replace") as f:
            self.assertNotIn(IMEI, f.read())


if __name__ == "__main__":
    unittest.main()
