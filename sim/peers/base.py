"""What every simulated peer of the box needs, so that each peer is one short module.

A peer is a subclass of Peer with a setup() that opens its ports and registers its commands,
run by main():

    from peers import base

    class Modem(base.Peer):
        NAME = "modem"              # control socket R/run/modem.sock, log R/run/modem.log
        DEVICE = "/dev/smd7"        # default --device, as the box knows it
        BAUD = 115200               # default --baud

        @classmethod
        def add_arguments(cls, parser):    # optional: options of this peer
            parser.add_argument("--imei", default="860000000000001")

        def setup(self):
            self.port = self.open_port(self.args.device, on_data=self.on_data)
            self.command("set", self.cmd_set, "set KEY VALUE")
            self.every(1.0, self.tick)             # a timer on the peer's loop

        def on_data(self, data):                   # bytes the box wrote (after line noise)
            self.port.write(b"\\r\\nOK\\r\\n")     # queued; paced when --pace is given

        def cmd_set(self, args):                   # the text after the command word
            key, value = args.split(None, 1)
            return {"key": key}                    # -> "ok {json}"; a str -> "ok <str>";
                                                   # raise base.CommandError("...") -> "error ..."

    if __name__ == "__main__":
        base.main(Modem)

The world starts it as `python3 -m peers.modem --root R --device /dev/smd7 --control
R/run/modem.sock ...` and waits for its ready line, one JSON object on stdout:
{"device": "R/dev/smd7", "control": "R/run/modem.sock"} (ready_info() may add keys). After the
ready line the peer's stdout goes where its stderr goes (R/run/<name>.log in the world).

Threads: one loop thread runs every data handler, command handler and timer, so a peer needs no
locks for its own state. Another thread hands work to the loop with call_soon(fn, *args).
Each port has a writer thread that paces the bytes; Port.write() only queues them.

Ports (open_port): a pseudo-terminal whose slave is linked at R + device (R/dev/ttyHSL1 ->
/dev/pts/N), set to raw mode once and kept open by the peer for its whole life (a default
terminal echoes and rewrites line ends, and the master reports a hang-up while the box has the
port closed). Options per port, also switched at run time:
  - pacing: --pace paces writes at --baud (8N1: 10 bits per byte, ~260 us per byte at 38400),
    handed on in pieces of at most RX_PIECE bytes, each when its last byte has crossed the line;
  - line noise: --bit-error-rate P flips each bit with probability P, in both directions;
  - cut line: bytes are dropped both ways.

Built-in control commands (each command is one line, each reply one line, "ok ..." or
"error ..."); a peer may register its own under the same word to replace one:
  ping                      ok pong
  help                      ok {"command": "usage", ...}
  cut on|off                cut the line or mend it
  noise RATE [rx|tx|both]   bit error rate (0 = clean line)
  pace BAUD|on|off          pacing of what the peer writes
  inject HEX                write raw bytes to the box (through noise and pacing)
  received [clear]          ok HEX: raw bytes the box wrote since the last clear (up to 256 KiB)
  stats                     ok {"rx": N, "tx": N, "rx_flips": N, "tx_flips": N, ...}
"""

import argparse
import collections
import heapq
import json
import math
import os
import random
import select
import signal
import socket
import sys
import termios
import threading
import time
import traceback

RECEIVED_LIMIT = 256 * 1024
MAX_COMMAND_LINE = 64 * 1024
MAX_CLIENTS = 16
# The most bytes a paced port hands the box at once: the receive FIFO of the box's UART.
RX_PIECE = 32


def control_request(path, line, timeout=3.0):
    """Sends one line command to a control socket (a peer's or the loader's) and returns its
    one reply line."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((line + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    return buf.decode("utf-8", "replace").strip()


class CommandError(Exception):
    """Raised by a command handler: the reply is "error <message>"."""


def bits_per_byte():
    return 10  # 8N1: start bit, 8 data bits, stop bit


def set_raw(fd):
    """Raw mode as cfmakeraw sets it: no echo, no line editing, no CR/LF rewriting, 8 bits."""
    attr = termios.tcgetattr(fd)
    iflag, oflag, cflag, lflag = attr[0], attr[1], attr[2], attr[3]
    iflag &= ~(termios.IGNBRK | termios.BRKINT | termios.PARMRK | termios.ISTRIP |
               termios.INLCR | termios.IGNCR | termios.ICRNL | termios.IXON | termios.IXOFF)
    oflag &= ~termios.OPOST
    lflag &= ~(termios.ECHO | termios.ECHONL | termios.ICANON | termios.ISIG | termios.IEXTEN)
    cflag &= ~(termios.CSIZE | termios.PARENB)
    cflag |= termios.CS8 | termios.CREAD | termios.CLOCAL
    attr[0], attr[1], attr[2], attr[3] = iflag, oflag, cflag, lflag
    attr[6][termios.VMIN] = 1
    attr[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, attr)


class Noise:
    """Bit errors at a rate, as gaps drawn from a geometric distribution (no per-bit loop)."""

    def __init__(self, rng):
        self.rng = rng
        self.rate = 0.0
        self.skip = 0      # clean bits before the next error
        self.flips = 0

    def set_rate(self, rate):
        if not 0.0 <= rate < 1.0:
            raise CommandError("bit error rate must be at least 0 and below 1")
        self.rate = rate
        self.skip = self._gap() if rate > 0 else 0

    def _gap(self):
        # Clean bits before the next flipped one: geometric with success probability rate.
        if self.rate <= 0:
            return 0
        return int(math.log(1.0 - self.rng.random()) / math.log1p(-self.rate))

    def apply(self, data):
        if self.rate <= 0 or not data:
            return data
        nbits = len(data) * 8
        if self.skip >= nbits:
            self.skip -= nbits
            return data
        out = bytearray(data)
        pos = self.skip
        while pos < nbits:
            out[pos // 8] ^= 1 << (pos % 8)
            self.flips += 1
            pos += 1 + self._gap()
        self.skip = pos - nbits
        return bytes(out)


class Port:
    """One serial line of the box: a pseudo-terminal linked at a device path under the root."""

    def __init__(self, peer, device, on_data=None, baud=38400, pace=False, bit_error_rate=0.0):
        self.peer = peer
        self.device = device
        self.on_data = on_data
        self.baud = int(baud)
        self.pace = bool(pace)
        self.cut = False
        self.rx_count = 0
        self.tx_count = 0
        self.received = bytearray()
        rng = random.Random(peer.args.seed)
        self.rx_noise = Noise(rng)
        self.tx_noise = Noise(rng)
        self.rx_noise.set_rate(bit_error_rate)
        self.tx_noise.set_rate(bit_error_rate)

        self.master, self.slave = os.openpty()
        os.set_blocking(self.master, False)
        os.set_inheritable(self.master, False)
        os.set_inheritable(self.slave, False)
        set_raw(self.slave)
        self.pts = os.ttyname(self.slave)
        self.link = peer.host_path(device)
        os.makedirs(os.path.dirname(self.link), exist_ok=True)
        if os.path.lexists(self.link):
            os.unlink(self.link)
        os.symlink(self.pts, self.link)

        self._queue = collections.deque()
        self._cv = threading.Condition()
        self._busy = False
        self._closed = False
        self._writer = threading.Thread(target=self._write_loop, name="writer " + device,
                                        daemon=True)
        self._writer.start()

    # ---- writing (peer -> box) ---------------------------------------------------------------
    def write(self, data):
        """Queues bytes for the box. Dropped while the line is cut."""
        if not data or self.cut:
            return
        with self._cv:
            self._queue.append(bytes(data))
            self._cv.notify()

    def flush(self, timeout=None):
        """Waits until every queued byte was written; False on time-out."""
        end = None if timeout is None else time.monotonic() + timeout
        with self._cv:
            while self._queue or self._busy:
                left = None if end is None else end - time.monotonic()
                if left is not None and left <= 0:
                    return False
                self._cv.wait(left)
        return True

    def byte_time(self):
        return bits_per_byte() / float(self.baud) if self.baud > 0 else 0.0

    def _write_loop(self):
        while True:
            with self._cv:
                while not self._queue and not self._closed:
                    self._busy = False
                    self._cv.notify_all()
                    self._cv.wait()
                if self._closed:
                    return
                data = self._queue.popleft()
                self._busy = True
            if self.cut:
                continue
            data = self.tx_noise.apply(data)
            if self.pace and self.baud > 0:
                self._paced(data)
            else:
                self._write_all(data)

    def _paced(self, data):
        """Bytes reach the box as a UART's receiver hands them on: in pieces of at most
        RX_PIECE bytes, each when its last byte has crossed the line, so a short frame arrives
        whole (one wake-up of the box's reader) and a long transfer keeps the line's rate."""
        bt = self.byte_time()
        start = time.monotonic()
        sent = 0
        while sent < len(data) and not self.cut and not self._closed:
            piece = data[sent:sent + RX_PIECE]
            delay = start + (sent + len(piece)) * bt - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self._write_all(piece)
            sent += len(piece)

    def _write_all(self, data):
        view = memoryview(data)
        while view and not self._closed:
            try:
                n = os.write(self.master, view)
                self.tx_count += n
                view = view[n:]
            except BlockingIOError:
                # The box does not read: wait until the line takes bytes again.
                select.select([], [self.master], [], 0.5)
            except OSError:
                return

    # ---- reading (box -> peer), on the peer's loop ------------------------------------------
    def _readable(self):
        try:
            data = os.read(self.master, 65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            return
        if not data or self.cut:
            return
        data = self.rx_noise.apply(data)
        self.rx_count += len(data)
        self.received += data
        if len(self.received) > RECEIVED_LIMIT:
            del self.received[:len(self.received) - RECEIVED_LIMIT]
        if self.on_data:
            self.on_data(data)

    def set_noise(self, rate, direction="both"):
        if direction in ("rx", "both"):
            self.rx_noise.set_rate(rate)
        if direction in ("tx", "both"):
            self.tx_noise.set_rate(rate)

    def set_cut(self, cut):
        self.cut = bool(cut)
        if self.cut:
            with self._cv:
                self._queue.clear()
            try:
                termios.tcflush(self.slave, termios.TCIOFLUSH)
            except termios.error:
                pass

    def stats(self):
        return {"device": self.device, "rx": self.rx_count, "tx": self.tx_count,
                "rx_flips": self.rx_noise.flips, "tx_flips": self.tx_noise.flips,
                "cut": self.cut, "pace": self.pace, "baud": self.baud,
                "noise_rx": self.rx_noise.rate, "noise_tx": self.tx_noise.rate}

    def close(self):
        with self._cv:
            self._closed = True
            self._cv.notify_all()
        self._writer.join(1.0)
        try:
            if os.path.islink(self.link) and os.readlink(self.link) == self.pts:
                os.unlink(self.link)
        except OSError:
            pass
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


class Timer:
    def __init__(self, due, interval, fn, args):
        self.due, self.interval, self.fn, self.args = due, interval, fn, args
        self.cancelled = False

    def cancel(self):
        self.cancelled = True


class Peer:
    NAME = None       # defaults to the module's last name
    DEVICE = None     # default --device
    BAUD = 38400      # default --baud

    def __init__(self, args):
        self.args = args
        self.root = os.path.realpath(args.root)
        self.name = args.name
        self.time_scale = float(os.environ.get("IOT_TIME_SCALE") or 1.0) or 1.0
        self.ports = []
        self.port = None
        self.commands = {}
        self.usage = {}
        self._timers = []
        self._seq = 0
        self._soon = collections.deque()
        self._wake_r, self._wake_w = os.pipe()
        os.set_blocking(self._wake_r, False)
        os.set_blocking(self._wake_w, False)
        self._stop = False
        self._listener = None
        self._clients = {}
        self._register_builtins()

    # ---- for subclasses ----------------------------------------------------------------------
    @classmethod
    def add_arguments(cls, parser):
        pass

    def setup(self):
        """Opens the ports and registers commands and timers."""

    def on_stop(self):
        """Called on the loop before the ports close."""

    def ready_info(self):
        """Further keys of the ready line."""
        return {}

    def host_path(self, device_path):
        """Where a path as the box knows it lies on this machine (R + path)."""
        if not device_path.startswith("/"):
            return os.path.join(self.root, device_path)
        return self.root + device_path

    def open_port(self, device, on_data=None, baud=None, pace=None, bit_error_rate=None):
        port = Port(self, device, on_data=on_data,
                    baud=self.args.baud if baud is None else baud,
                    pace=self.args.pace if pace is None else pace,
                    bit_error_rate=(self.args.bit_error_rate if bit_error_rate is None
                                    else bit_error_rate))
        self.ports.append(port)
        if self.port is None:
            self.port = port
        return port

    def command(self, word, fn, usage=None):
        """Registers fn(args_text) for the control command word."""
        self.commands[word] = fn
        self.usage[word] = usage or word

    def after(self, delay, fn, *args):
        """Runs fn(*args) on the loop once, delay seconds from now. Returns a Timer."""
        return self._add_timer(delay, None, fn, args)

    def every(self, interval, fn, *args):
        """Runs fn(*args) on the loop every interval seconds. Returns a Timer."""
        if interval <= 0:
            raise ValueError("interval must be positive")
        return self._add_timer(interval, interval, fn, args)

    def call_soon(self, fn, *args):
        """From any thread: runs fn(*args) on the loop."""
        self._soon.append((fn, args))
        try:
            os.write(self._wake_w, b"x")
        except BlockingIOError:
            pass

    def stop(self):
        self._stop = True
        try:
            os.write(self._wake_w, b"x")
        except BlockingIOError:
            pass

    def log(self, text):
        sys.stderr.write("%s: %s\n" % (self.name, text))
        sys.stderr.flush()

    # ---- built-in commands -------------------------------------------------------------------
    def _register_builtins(self):
        self.command("ping", lambda a: "pong", "ping")
        self.command("help", lambda a: dict(self.usage), "help")
        self.command("cut", self._cmd_cut, "cut on|off")
        self.command("noise", self._cmd_noise, "noise RATE [rx|tx|both]")
        self.command("pace", self._cmd_pace, "pace BAUD|on|off")
        self.command("inject", self._cmd_inject, "inject HEX")
        self.command("received", self._cmd_received, "received [clear]")
        self.command("stats", self._cmd_stats, "stats")

    def _need_port(self):
        if self.port is None:
            raise CommandError("this peer has no serial line")
        return self.port

    def _cmd_cut(self, a):
        a = a.strip()
        if a not in ("on", "off", "1", "0"):
            raise CommandError("usage: cut on|off")
        for p in self.ports:
            p.set_cut(a in ("on", "1"))
        return "cut " + ("on" if a in ("on", "1") else "off")

    def _cmd_noise(self, a):
        parts = a.split()
        if not parts or len(parts) > 2 or (len(parts) == 2 and parts[1] not in ("rx", "tx", "both")):
            raise CommandError("usage: noise RATE [rx|tx|both]")
        try:
            rate = float(parts[0])
        except ValueError:
            raise CommandError("not a rate: %s" % parts[0])
        for p in self.ports:
            p.set_noise(rate, parts[1] if len(parts) == 2 else "both")
        return "noise %g" % rate

    def _cmd_pace(self, a):
        a = a.strip()
        for p in self.ports:
            if a == "off":
                p.pace = False
            elif a == "on":
                p.pace = True
            elif a.isdigit() and int(a) > 0:
                p.baud = int(a)
                p.pace = True
            else:
                raise CommandError("usage: pace BAUD|on|off")
        return "pace " + a

    def _cmd_inject(self, a):
        text = "".join(a.split())
        try:
            data = bytes.fromhex(text)
        except ValueError:
            raise CommandError("not hexadecimal bytes")
        if not data:
            raise CommandError("usage: inject HEX")
        self._need_port().write(data)
        return "%d bytes" % len(data)

    def _cmd_received(self, a):
        port = self._need_port()
        data = bytes(port.received).hex()
        if a.strip() == "clear":
            port.received.clear()
        elif a.strip():
            raise CommandError("usage: received [clear]")
        return data

    def _cmd_stats(self, a):
        if len(self.ports) == 1:
            return self.ports[0].stats()
        return {"ports": [p.stats() for p in self.ports]}

    # ---- the loop ----------------------------------------------------------------------------
    def _add_timer(self, delay, interval, fn, args):
        t = Timer(time.monotonic() + delay, interval, fn, args)
        self._seq += 1
        heapq.heappush(self._timers, (t.due, self._seq, t))
        return t

    def _run_timers(self):
        now = time.monotonic()
        while self._timers and self._timers[0][0] <= now:
            _, _, t = heapq.heappop(self._timers)
            if t.cancelled:
                continue
            self._guard(t.fn, *t.args)
            if t.interval and not t.cancelled:
                t.due += t.interval
                if t.due < now:
                    t.due = now + t.interval
                self._seq += 1
                heapq.heappush(self._timers, (t.due, self._seq, t))

    def _guard(self, fn, *args):
        try:
            return fn(*args)
        except Exception:
            self.log("error in %s:\n%s" % (getattr(fn, "__name__", fn), traceback.format_exc()))

    def _listen(self, path):
        if len(path.encode()) > 107:
            raise SystemExit("%s: control socket path too long: %s" % (self.name, path))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if os.path.lexists(path):
            os.unlink(path)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        old = os.umask(0o077)
        try:
            s.bind(path)
        finally:
            os.umask(old)
        s.listen(8)
        s.setblocking(False)
        self._listener = s

    def _reply(self, result):
        if result is None:
            return "ok"
        if isinstance(result, (dict, list)):
            return "ok " + json.dumps(result)
        text = str(result).replace("\r", " ").replace("\n", " ")
        if text == "ok" or text.startswith("ok ") or text == "error" or text.startswith("error "):
            return text
        return "ok " + text

    def handle_command(self, line):
        line = line.strip()
        if not line:
            return "error empty command"
        word, _, rest = line.partition(" ")
        fn = self.commands.get(word)
        if fn is None:
            return "error unknown command %s (help lists them)" % word
        try:
            return self._reply(fn(rest))
        except CommandError as e:
            return "error " + str(e).replace("\n", " ")
        except Exception as e:
            self.log("command %r failed:\n%s" % (line, traceback.format_exc()))
            return "error %s: %s" % (type(e).__name__, str(e).replace("\n", " "))

    def _client_readable(self, conn):
        buf = self._clients[conn]
        try:
            data = conn.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if not data:
            self._drop(conn)
            return
        buf += data
        while b"\n" in buf:
            line, _, rest = bytes(buf).partition(b"\n")
            buf[:] = rest
            reply = self.handle_command(line.decode("utf-8", "replace").rstrip("\r"))
            try:
                conn.setblocking(True)
                conn.settimeout(2.0)
                conn.sendall((reply + "\n").encode())
                conn.setblocking(False)
            except OSError:
                self._drop(conn)
                return
        if len(buf) > MAX_COMMAND_LINE:
            self._drop(conn)

    def _drop(self, conn):
        self._clients.pop(conn, None)
        try:
            conn.close()
        except OSError:
            pass

    def serve(self):
        by_fd = {}
        while not self._stop:
            while self._soon:
                fn, args = self._soon.popleft()
                self._guard(fn, *args)
            self._run_timers()
            if self._stop:
                break
            rlist = [self._wake_r, self._listener] + list(self._clients)
            by_fd = {p.master: p for p in self.ports}
            rlist += list(by_fd)
            timeout = None
            if self._timers:
                timeout = max(0.0, self._timers[0][0] - time.monotonic())
            if self._soon:
                timeout = 0
            try:
                ready, _, _ = select.select(rlist, [], [], timeout)
            except InterruptedError:
                continue
            for r in ready:
                if r == self._wake_r:
                    try:
                        while os.read(self._wake_r, 4096):
                            pass
                    except BlockingIOError:
                        pass
                elif r is self._listener:
                    try:
                        conn, _ = self._listener.accept()
                    except OSError:
                        continue
                    if len(self._clients) >= MAX_CLIENTS:
                        conn.close()
                        continue
                    conn.setblocking(False)
                    self._clients[conn] = bytearray()
                elif r in self._clients:
                    self._client_readable(r)
                elif r in by_fd:
                    by_fd[r]._readable()

    def close(self):
        self._guard(self.on_stop)
        for p in self.ports:
            p.close()
        for conn in list(self._clients):
            self._drop(conn)
        if self._listener is not None:
            self._listener.close()
            try:
                os.unlink(self.args.control)
            except OSError:
                pass


def make_parser(peer_class, name):
    p = argparse.ArgumentParser(prog="peers." + name,
                                description=(peer_class.__doc__ or "").strip().split("\n")[0])
    p.add_argument("--root", default=os.environ.get("IOT_SYSROOT"),
                   help="the box's root (default: $IOT_SYSROOT)")
    p.add_argument("--device", default=peer_class.DEVICE,
                   help="the serial line as the box knows it (default: %(default)s)")
    p.add_argument("--control", default=None, help="control socket (default: R/run/NAME.sock)")
    p.add_argument("--baud", type=int, default=peer_class.BAUD,
                   help="line rate for pacing (default: %(default)s)")
    p.add_argument("--pace", action="store_true", help="pace what the peer writes at --baud")
    p.add_argument("--bit-error-rate", type=float, default=0.0, metavar="P",
                   help="line noise: probability of a flipped bit, both directions")
    p.add_argument("--seed", type=int, default=None, help="seed of the line noise")
    peer_class.add_arguments(p)
    return p


def main(peer_class, argv=None):
    """Parses the options, sets the peer up, prints the ready line and serves until
    SIGTERM/SIGINT."""
    name = peer_class.NAME or peer_class.__module__.rsplit(".", 1)[-1]
    args = make_parser(peer_class, name).parse_args(argv)
    if not args.root or not os.path.isdir(args.root) or os.path.realpath(args.root) == "/":
        sys.stderr.write("%s: --root (or IOT_SYSROOT) must name the box's root directory\n"
                         % name)
        return 2
    args.name = name
    if args.control is None:
        args.control = os.path.join(os.path.realpath(args.root), "run", name + ".sock")
    peer = peer_class(args)

    def on_signal(signum, frame):
        peer.stop()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)

    try:
        peer._listen(args.control)
        peer.setup()
        ready = {"control": args.control}
        if peer.port is not None:
            ready["device"] = peer.port.link
        elif args.device:
            ready["device"] = peer.host_path(args.device)
        ready.update(peer.ready_info() or {})
        sys.stdout.write(json.dumps(ready) + "\n")
        sys.stdout.flush()
        # From here on the peer's output goes with its diagnostics.
        os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
        peer.serve()
    finally:
        peer.close()
    return 0
