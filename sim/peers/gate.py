"""The gate: a loopback relay between the box and the world's broker, for a broker that goes
down or stops answering the keep-alive.

The world starts it with `--with gate`; the box's settings then name the gate's port instead of
the broker's (tools and the operator view still reach the broker itself). Each connection the
box opens is relayed to the broker (IOT_BROKER_HOST, IOT_BROKER_PORT) byte for byte, cut into
MQTT packets on the box's side so that single packets can be held back.

Control commands (besides ping and help):
  state              ok {"port", "refuse", "swallow", "sessions", "open", "swallowed"}
  refuse on|off      on: the broker is down: the gate's port is closed (a connection is refused
                     by the kernel) and the open sessions are cut; off: the port is open again
  swallow on|off     on: the box's PINGREQs never reach the broker (so it never answers them)
  cut                the open sessions end (the broker's side and the box's side are closed)
"""

import os
import select
import socket
import threading

from . import base

PINGREQ = 0xC0


def split_packets(buf):
    """The whole MQTT packets at the start of buf, and the rest."""
    packets = []
    while len(buf) >= 2:
        length, mult, i = 0, 1, 1
        while True:
            if i >= len(buf) or i > 4:
                return packets, buf
            b = buf[i]
            length += (b & 0x7F) * mult
            mult *= 128
            i += 1
            if not b & 0x80:
                break
        if len(buf) < i + length:
            break
        packets.append(buf[:i + length])
        buf = buf[i + length:]
    return packets, buf


class Gate(base.Peer):
    NAME = "gate"

    @classmethod
    def add_arguments(cls, parser):
        parser.add_argument("--port", type=int, default=0,
                            help="the gate's loopback port (default: a free one)")

    def setup(self):
        self.upstream = (os.environ.get("IOT_BROKER_HOST") or "127.0.0.1",
                         int(os.environ.get("IOT_BROKER_PORT") or 1883))
        self.lock = threading.Lock()
        self.refuse = False
        self.swallow = False
        self.sessions = 0
        self.swallowed = 0
        self.open = {}           # session number -> (box socket, broker socket)
        self.listener = None
        self.gate_port = None
        self._listen_tcp(self.args.port)
        self.gate_port = self.listener.getsockname()[1]
        for word, fn, usage in (
                ("state", lambda a: self.state(), "state"),
                ("refuse", self.cmd_refuse, "refuse on|off"),
                ("swallow", self.cmd_swallow, "swallow on|off"),
                ("cut", lambda a: {"cut": self.cut()}, "cut")):
            self.command(word, fn, usage)

    def ready_info(self):
        return {"host": "127.0.0.1", "port": self.gate_port, "broker": "%s:%d" % self.upstream}

    def on_stop(self):
        self._close_listener()
        self.cut()

    # ---- commands ----------------------------------------------------------------------------
    def state(self):
        with self.lock:
            return {"port": self.gate_port, "refuse": self.refuse, "swallow": self.swallow,
                    "sessions": self.sessions, "open": len(self.open),
                    "swallowed": self.swallowed}

    @staticmethod
    def _on_off(a, what):
        a = a.strip()
        if a not in ("on", "off"):
            raise base.CommandError("usage: %s on|off" % what)
        return a == "on"

    def cmd_refuse(self, a):
        on = self._on_off(a, "refuse")
        with self.lock:
            self.refuse = on
        if on:
            self._close_listener()
            self.cut()
        elif self.listener is None:
            self._listen_tcp(self.gate_port)
        return self.state()

    def cmd_swallow(self, a):
        on = self._on_off(a, "swallow")
        with self.lock:
            self.swallow = on
        return self.state()

    def cut(self):
        with self.lock:
            pairs = list(self.open.values())
        for pair in pairs:
            for s in pair:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        return len(pairs)

    # ---- the relay ---------------------------------------------------------------------------
    def _listen_tcp(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", port))
        s.listen(8)
        self.listener = s
        threading.Thread(target=self._accept, args=(s,), daemon=True).start()

    def _close_listener(self):
        s, self.listener = self.listener, None
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self, listener):
        while True:
            try:
                c, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.sessions += 1
                n = self.sessions
            threading.Thread(target=self._session, args=(c, n), daemon=True).start()

    def _session(self, c, n):
        try:
            u = socket.create_connection(self.upstream, timeout=2)
        except OSError:
            c.close()                 # the broker itself is down
            return
        u.settimeout(None)
        with self.lock:
            self.open[n] = (c, u)
        pending = b""
        try:
            while True:
                r, _, _ = select.select([c, u], [], [])
                if c in r:
                    data = c.recv(65536)
                    if not data:
                        break
                    packets, pending = split_packets(pending + data)
                    out = b""
                    for p in packets:
                        if p[0] == PINGREQ and self.swallow:
                            with self.lock:
                                self.swallowed += 1
                            continue
                        out += p
                    if out:
                        u.sendall(out)
                if u in r:
                    data = u.recv(65536)
                    if not data:
                        break
                    c.sendall(data)
        except (OSError, ValueError):
            pass
        finally:
            with self.lock:
                self.open.pop(n, None)
            c.close()
            u.close()
            self.log("session %d ended" % n)


if __name__ == "__main__":
    base.main(Gate)
