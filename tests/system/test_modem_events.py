"""The modem peer's event socket (R/run/modem/events.sock): each stand-in names the kinds of event
it takes on its first line and gets only those, so that one stand-in's thread does not wake for
another's events (the NMEA bursts come every second); a connection that names none gets all."""

import os
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "sim"))
from peers import modem  # noqa: E402


def connect(path, want=None):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)
    s.settimeout(0.2)
    if want is not None:
        s.sendall(("want %s\n" % want).encode())
    return s


def received(s):
    data = b""
    while True:
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            return data.decode()
        if not chunk:
            return data.decode()
        data += chunk


class EventSocket(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "events.sock")
        self.events = modem._NetworkEvents(self.path)
        self.addCleanup(self.events.sock.close)

    def wait_connections(self, n, wanted):
        end = time.monotonic() + 5
        while time.monotonic() < end:
            with self.events.lock:
                kinds = [k for _, k in self.events.conns]
            if len(kinds) == n and sum(k is not None for k in kinds) == wanted:
                return
            time.sleep(0.01)
        self.fail("connections not registered: %r" % kinds)

    def test_each_connection_gets_the_kinds_it_names(self):
        dsi = connect(self.path, "dsi")
        qmi = connect(self.path, "ind down up")
        everything = connect(self.path)
        for s in (dsi, qmi, everything):
            self.addCleanup(s.close)
        self.wait_connections(3, 2)
        self.events.send_all(["loc nmea %24GPRMC", "loc position lat=1"])
        self.events.send("dsi 1.1 1")
        self.events.send("ind nas 36 1")
        self.events.send("down nas")
        self.assertEqual(received(dsi), "dsi 1.1 1\n")
        self.assertEqual(received(qmi), "ind nas 36 1\ndown nas\n")
        self.assertEqual(received(everything), "loc nmea %24GPRMC\nloc position lat=1\n"
                                               "dsi 1.1 1\nind nas 36 1\ndown nas\n")

    def test_a_mixed_burst_keeps_only_its_kind(self):
        loc = connect(self.path, "loc")
        self.addCleanup(loc.close)
        self.wait_connections(1, 1)
        self.events.send_all(["loc nmea A", "dsi 1.1 2", "loc nmea B"])
        self.assertEqual(received(loc), "loc nmea A\nloc nmea B\n")

    def test_a_closed_connection_is_dropped(self):
        gone = connect(self.path, "dsi")
        self.wait_connections(1, 1)
        gone.close()
        for _ in range(3):  # the first write may still be taken by the kernel
            self.events.send("dsi 1.1 2")
            time.sleep(0.05)
        with self.events.lock:
            self.assertEqual(self.events.conns, [])


if __name__ == "__main__":
    unittest.main()
