"""iot-world: one box, or a fleet of boxes, in a simulated world on this machine.

Lays out the box's root R, starts the broker, the registered peers and the loader, prints one
JSON line with every endpoint on stdout, and runs until SIGINT or SIGTERM (or, with --parent-pid,
until the process that started it ends); then it stops everything it started (loader first, then
peers, then servers) and leaves no process behind.

    iot-world [--root DIR [--fresh]] [--build-dir DIR] [--without NAME]... [--attach NAME=PATH]...
              [--settings FILE] [--broker HOST:PORT] [--time-scale N] [--console] [--lpm]
              [--parent-pid PID] [--boxes N]

A fleet (--boxes N, N > 1): the folder (--root, or a new temporary one) holds a root per box,
box01 ... boxNN, each box with its own identity (IMEI, ICCID, IMSI, serial number, BLE MAC:
world/identity.py) and its own peers and loader; the broker, the HTTP and the NTP server are
one for all, their files in the folder's run/. The JSON line then is {"root": FOLDER, "broker":
..., "servers": ..., "boxes": [...]}, each entry of the one-box shape plus "identity".

Diagnostics go to stderr, prefixed "iot-world: ". The box's console (the loader's and the
library's output) is R/run/console.log.
"""

import argparse
import concurrent.futures
import json
import os
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

from . import broker as broker_mod
from . import identity
from . import lastworld
from . import layout
from . import ntp as ntp_mod
from . import procs
from . import registry
from .procs import note
from peers.base import control_request

SIM_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER_READY_TIMEOUT = 15.0
LOADER_READY_TIMEOUT = 10.0
FLEET_MARKER = ".iot-world-fleet"
FLEET_STARTERS = 8   # boxes of a fleet started at the same time


class Stop(Exception):
    pass


class StartError(Exception):
    pass


EPILOG = """\
Being a peer yourself: --without NAME leaves the peer out and its device absent; --attach
NAME=PATH leaves it out too and links the box's device for it (R/dev/ttyHSL1 for the bike,
R/dev/smd7 for the modem) to PATH, the slave side of a pseudo-terminal you opened, e.g. the
/dev/pts/N that `socat -d -d pty,raw,echo=0 -` prints, or os.ttyname() of the slave that
python's pty.openpty() returns (set it raw with tty.setraw, and keep the slave open while the
world runs). The JSON line names it: "peers": {"bike": {"device": PATH, "attached": true}}.

Settings: --settings FILE makes FILE the box's iot.ini (copied, mode 0600); the world then sets
in it every key the box needs to reach its broker: MqttHost, MqttPort, MqttTestHost,
MqttTestPort, MqttOfficialHost, MqttOfficialPort, MqttUserName, MqttUserPass (the account the
world's broker is given), and MqttPing (60) when the file has none.

The kernel restart: the box's reboot ends the library with status 100 and the loader starts it
again. It is refused instead (reboot(2) fails with EPERM, as on a box without the permission,
and the box falls back to the modem's reset) while R/run/refuse-reboot exists (create or remove
it at any time) or when iot-world runs with IOT_REFUSE_REBOOT=1 in its environment.
"""


def default_build_dir():
    env = os.environ.get("IOT_BUILD_DIR")
    if env:
        return env
    return os.path.normpath(os.path.join(SIM_DIR, "..", "build"))


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="iot-world",
        description="Start one box (or a fleet: --boxes N) with its simulated peers and servers "
        "on this machine.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--root", help="the box's root directory, kept across runs "
                   "(default: a new temporary directory, removed at the end)")
    p.add_argument("--fresh", action="store_true",
                   help="lay the root out anew (wipes an existing box root first)")
    p.add_argument("--keep", action="store_true",
                   help="keep the temporary root at the end (without --root)")
    p.add_argument("--build-dir", default=None,
                   help="where libIotSvr.so and iot-loader are (default: $IOT_BUILD_DIR or "
                   "the build directory of the source tree)")
    p.add_argument("--without", action="append", default=[], metavar="NAME",
                   help="leave a peer or server out: %s (repeatable)" % ", ".join(registry.names()))
    p.add_argument("--with", dest="with_", action="append", default=[], metavar="NAME",
                   help="start an optional part: %s (repeatable; gate: a relay in front of the "
                   "broker that can refuse the box or swallow its PINGREQs, see "
                   "sim/peers/gate.py)" % ", ".join(registry.optional()))
    p.add_argument("--attach", action="append", default=[], metavar="NAME=PATH",
                   help="be the peer NAME yourself: its device is linked to PATH, the slave of "
                   "a pseudo-terminal of yours (repeatable; see below)")
    p.add_argument("--settings", metavar="FILE",
                   help="the box's iot.ini: FILE, with the broker's keys set in it (see below)")
    p.add_argument("--broker", metavar="HOST:PORT", help="use an existing broker (loopback)")
    p.add_argument("--broker-credentials", metavar="FILE",
                   help="with --broker: the box's account there (lines user=..., password=...)")
    p.add_argument("--time-scale", type=float, default=None, metavar="N",
                   help="IOT_TIME_SCALE for the box and the peers")
    p.add_argument("--console", action="store_true", help="also copy the box's console to stderr")
    p.add_argument("--lpm", action="store_true", help="the loader calls init_lpm after each boot")
    p.add_argument("--loader-pause-ms", type=int, default=None, metavar="MS",
                   help="the loader's pause before it starts the library again (default 1000)")
    p.add_argument("--parent-pid", type=int, default=None, metavar="PID",
                   help="stop the world when PID (the process that started it) ends")
    p.add_argument("--boxes", type=int, default=1, metavar="N",
                   help="a fleet of N boxes against one broker, HTTP and NTP server (default 1)")
    p.add_argument("--first-box", type=int, default=None, metavar="K",
                   help="the fleet's boxes are K to K+N-1 (their identities; default 1): fleets "
                   "of several machines on one broker each take their own numbers")
    a = p.parse_args(argv)
    if not 1 <= a.boxes <= identity.MAX_BOXES:
        p.error("--boxes takes 1 to %d" % identity.MAX_BOXES)
    if a.first_box is not None and not 1 <= a.first_box <= identity.MAX_BOXES - a.boxes + 1:
        p.error("--first-box takes 1 to %d with --boxes %d"
                % (identity.MAX_BOXES - a.boxes + 1, a.boxes))
    if a.boxes > 1 and a.attach:
        p.error("--attach makes you the peer of one box; it does not go with --boxes")
    known = registry.names()
    for name in a.without:
        if name not in known:
            p.error("--without %s: not a part of the world (%s)" % (name, ", ".join(known)))
    for name in a.with_:
        if name not in registry.optional():
            p.error("--with %s: not an optional part of the world (%s)"
                    % (name, ", ".join(registry.optional())))
        if name == "gate" and ("broker" in a.without):
            p.error("--with gate needs a broker")
    a.attached = {}
    devices = {e.name: e.device for e in registry.PEERS if e.device}
    for item in a.attach:
        name, sep, path = item.partition("=")
        if not sep or not name or not path:
            p.error("--attach wants NAME=PATH, got %r" % item)
        if name not in devices:
            p.error("--attach %s: no peer of the world with a device of the box (%s)"
                    % (name, ", ".join(devices)))
        if name in a.without:
            p.error("--attach %s and --without %s exclude each other" % (name, name))
        if name in a.attached:
            p.error("--attach %s given twice" % name)
        real = os.path.realpath(path)
        try:
            st = os.stat(real)
        except OSError as e:
            p.error("--attach %s: %s: %s" % (name, path, e.strerror))
        if not stat.S_ISCHR(st.st_mode):
            p.error("--attach %s: %s is not a character device (a terminal)" % (name, path))
        a.attached[name] = real
    if a.settings and not os.path.isfile(a.settings):
        p.error("--settings %s: no such file" % a.settings)
    if a.broker and "broker" in a.without:
        p.error("--broker and --without broker exclude each other")
    if a.time_scale is not None and a.time_scale <= 0:
        p.error("--time-scale must be positive")
    return a


def broker_keys(host, port):
    """The box's settings that name its broker."""
    return {"MqttHost": host, "MqttPort": port, "MqttTestHost": host, "MqttTestPort": port,
            "MqttOfficialHost": host, "MqttOfficialPort": port}


def parse_host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise StartError("--broker wants HOST:PORT, got %r" % text)
    return host.strip("[]"), int(port)


class Box:
    """One box of the world: its root, its peers and its loader."""

    def __init__(self, world, root, number=None, ident=None):
        self.world = world
        self.args = world.args
        self.root = root
        self.number = number      # None for a lone box
        self.identity = ident     # None for a lone box: the peers' own defaults
        self.loader = None
        self.peers = []           # (Peer, Proc)
        self.attached_links = []  # the box's devices linked to terminals of the user
        self.info = {}

    @property
    def name(self):
        return "box %d" % self.number if self.number else "the box"

    def lay_out(self, host, port, user, password):
        """Lays out the root; returns (user, password) of the box's broker account."""
        a = self.args
        R = self.root
        if len(os.path.join(R, "run", "loader.sock")) > 100:
            raise StartError("the root's path is too long for its control sockets: %s" % R)
        user, password = layout.lay_out(R, self.world.build_dir, host, port, fresh=a.fresh,
                                        user=user, password=password, settings=a.settings)
        layout.check_account(user, password)
        if not a.fresh and layout.library_differs(R, self.world.build_dir):
            note("keeping the box's own library copies in %s/iot/lib (--fresh lays out anew)" % R)
        return user, password

    def env(self):
        R = self.root
        env = dict(os.environ)
        env.update({"IOT_SYSROOT": R, "HOME": R, "TMPDIR": os.path.join(R, "tmp"),
                    "PYTHONDONTWRITEBYTECODE": "1"})
        if self.args.time_scale is not None:
            env["IOT_TIME_SCALE"] = ("%g" % self.args.time_scale)
        env.setdefault("TZ", "UTC")
        return env

    def start(self, loader_exe, broker, servers, address):
        """Points the box at the broker (address: its (host, port), also when the world has
        none) and the servers, starts its peers and its loader; returns its part of the JSON
        line."""
        a = self.args
        R = self.root
        ini = os.path.join(R, "iot", "conf", "iot.ini")
        host, port = address
        layout.set_ini_keys(ini, broker_keys(host, port))
        if "ntp" in servers:
            layout.set_ini_keys(ini, {"SntpServer1": servers["ntp"]})
        base_env = self.env()

        peer_env = dict(base_env)
        peer_env["PYTHONPATH"] = os.pathsep.join(
            [SIM_DIR] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        peer_env["IOT_LOADER_CONTROL"] = os.path.join(R, "run", "loader.sock")
        if broker:
            peer_env["IOT_BROKER_HOST"] = str(broker["host"])
            peer_env["IOT_BROKER_PORT"] = str(broker["port"])
            if "credentials" in broker:
                peer_env["IOT_BROKER_CREDENTIALS"] = broker["credentials"]
        extra = identity.peer_args(self.identity) if self.identity else {}
        peers = {}
        for entry in registry.PEERS:
            if entry.name in a.without or (entry.optional and entry.name not in a.with_):
                continue
            self.world.check_stopping()
            if entry.name in a.attached:
                peers[entry.name] = self.attach_peer(entry, a.attached[entry.name])
                continue
            peers[entry.name] = self.start_peer(entry, peer_env, extra.get(entry.name, ()))
        gate = peers.get("gate")
        if gate and "port" in gate:
            # The box reaches its broker through the gate.
            layout.set_ini_keys(ini, broker_keys(gate["host"], gate["port"]))

        # The loader, with the box's console in R/run/console.log.
        self.world.check_stopping()
        console = os.path.join(R, "run", "console.log")
        if os.path.exists(console):
            os.replace(console, console + ".1")
        control = os.path.join(R, "run", "loader.sock")
        argv = [loader_exe, "--root", R, "--control", control]
        if a.lpm:
            argv.append("--lpm")
        if a.loader_pause_ms is not None:
            argv += ["--pause-ms", str(a.loader_pause_ms)]
        self.loader = procs.Proc.start("loader", argv, log_path=console, env=base_env, cwd=R)
        self.wait_loader(control)

        info = {"root": R, "loader": {"pid": self.loader.pid, "control": control}}
        if broker:
            info["broker"] = broker
        info["servers"] = servers
        info["peers"] = peers
        info["console"] = console
        if self.identity:
            info["identity"] = dict(self.identity)
        self.info = info
        return info

    def attach_peer(self, entry, path):
        """The box's device of a peer the user is: a link to the user's terminal."""
        link = os.path.join(self.root, entry.device.lstrip("/"))
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            if os.path.isdir(link) and not os.path.islink(link):
                raise StartError("%s is a directory; it cannot become the device of %s"
                                 % (link, entry.name))
            os.unlink(link)
        os.symlink(path, link)
        self.attached_links.append(link)
        return {"device": path, "attached": True, "link": link}

    def start_peer(self, entry, env, extra_args=()):
        module = os.path.join(SIM_DIR, "peers", entry.name + ".py")
        package = os.path.join(SIM_DIR, "peers", entry.name, "__main__.py")
        if not os.path.isfile(module) and not os.path.isfile(package):
            raise StartError("peer %s is registered but %s is missing" % (entry.name, module))
        R = self.root
        control = os.path.join(R, "run", entry.name + ".sock")
        argv = [sys.executable, "-m", "peers." + entry.name, "--root", R, "--control", control]
        if entry.device:
            argv += ["--device", entry.device]
        if entry.baud:
            argv += ["--baud", str(entry.baud)]
        argv += list(entry.args) + list(extra_args)
        log = os.path.join(R, "run", entry.name + ".log")
        proc = procs.Proc.start(entry.name, argv, log_path=log, env=env, cwd=R,
                                stdout=subprocess.PIPE)
        self.peers.append((entry, proc))
        fd = proc.popen.stdout.fileno()
        buf = b""
        deadline = time.monotonic() + PEER_READY_TIMEOUT
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise StartError("peer %s of %s gave no ready line within %.0f s; its log: %s"
                                 % (entry.name, self.name, PEER_READY_TIMEOUT, proc.tail()))
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                proc.popen.wait(2)
                raise StartError("peer %s of %s ended before it was ready (status %s); its log: "
                                 "%s" % (entry.name, self.name, proc.poll(), proc.tail()))
            buf += chunk
        proc.popen.stdout.close()
        line = buf.split(b"\n", 1)[0].decode("utf-8", "replace")
        try:
            ready = json.loads(line)
        except ValueError:
            raise StartError("peer %s: ready line is not JSON: %r" % (entry.name, line))
        if not isinstance(ready, dict):
            raise StartError("peer %s: ready line is not a JSON object" % entry.name)
        ready.setdefault("control", control)
        return ready

    def wait_loader(self, control):
        deadline = time.monotonic() + LOADER_READY_TIMEOUT
        while time.monotonic() < deadline:
            if self.loader.poll() is not None:
                raise StartError("the loader of %s ended at once (status %s): %s"
                                 % (self.name, self.loader.poll(), self.loader.tail()))
            try:
                if control_request(control, "status", 1.0).startswith("ok"):
                    return
            except OSError:
                pass
            time.sleep(0.03)
        raise StartError("the loader's control socket %s did not answer" % control)

    def procs(self):
        return ([self.loader] if self.loader else []) + [p for _, p in self.peers]

    def unlink_attached(self):
        for link in self.attached_links:
            try:
                if os.path.islink(link):
                    os.unlink(link)  # a kept root must not point at someone's later terminal
            except OSError:
                pass


class World:
    def __init__(self, args):
        self.args = args
        self.build_dir = os.path.abspath(args.build_dir or default_build_dir())
        self.root = None         # the box's root; a fleet's folder of box roots
        self.temp_root = False
        self.boxes = []
        self.servers = []        # Procs
        self.broker_proc = None
        self.info = {}
        self.stopping = threading.Event()
        self.starters = None     # the threads that start a fleet's boxes
        self.stop_console = threading.Event()
        self.console_thread = None

    def check_stopping(self):
        if self.stopping.is_set():
            raise Stop()

    # ---- start -----------------------------------------------------------------------------
    def start(self):
        a = self.args
        loader_exe = layout.find_built(self.build_dir, "iot-loader", ("", "sim"))
        if loader_exe is None:
            raise StartError("no iot-loader in %s (build it first, or give --build-dir)"
                             % self.build_dir)
        if a.root:
            self.root = os.path.realpath(a.root)
        else:
            self.root = os.path.realpath(tempfile.mkdtemp(prefix="iot-box-" if a.boxes == 1
                                                          else "iot-fleet-"))
            self.temp_root = True
        if a.boxes == 1:
            # A lone box: the peers' own identity unless it is given a number.
            ident = identity.of_box(a.first_box) if a.first_box else None
            self.boxes = [Box(self, self.root, a.first_box, ident)]
        else:
            self.make_fleet_folder()
            first = a.first_box or 1
            width = max(2, len(str(first + a.boxes - 1)))
            self.boxes = [Box(self, os.path.join(self.root, "box%0*d" % (width, n)), n,
                              identity.of_box(n)) for n in range(first, first + a.boxes)]
        # The servers' files: in the box's root, or beside a fleet's boxes.
        S = self.root

        user = password = None
        if a.broker and a.broker_credentials:
            cred = broker_mod.read_credentials(a.broker_credentials)
            user, password = cred.get("user"), cred.get("password")
            if not user or not password:
                raise StartError("%s has no user= and password= lines" % a.broker_credentials)
        if a.broker:
            host, port = parse_host_port(a.broker)
            if not (host == "localhost" or host.startswith("127.") or host == "::1"):
                note("the box only connects to loopback brokers; %s will be refused" % host)
        else:
            host, port = "127.0.0.1", broker_mod.free_port()
        for box in self.boxes:   # one account for every box of a fleet
            user, password = box.lay_out(host, port, user, password)

        # Servers: the broker first.
        env = self.boxes[0].env() if a.boxes == 1 else self.server_env()
        broker = None
        if "broker" not in a.without and not a.broker:
            self.broker_proc, port = broker_mod.start(S, user, password, env=env)
            self.servers.append(self.broker_proc)
            broker = {"host": "127.0.0.1", "port": port, "user": user,
                      "credentials": os.path.join(S, "run", "broker", "credentials"),
                      "log": os.path.join(S, "run", "broker", "mosquitto.log")}
        elif a.broker:
            broker = {"host": host, "port": port}
            if a.broker_credentials:
                cred = os.path.join(S, "run", "broker", "credentials")
                os.makedirs(os.path.dirname(cred), exist_ok=True)
                broker_mod.write_credentials(cred, user, password)
                broker.update({"user": user, "credentials": cred})
        servers = {}
        for name, starter in registry.SERVERS.items():
            if starter is None or name in a.without:
                continue
            proc, endpoint = starter(S, env)
            self.servers.append(proc)
            servers[name] = endpoint

        if a.boxes == 1:
            info = self.boxes[0].start(loader_exe, broker, servers, (host, port))
        else:
            info = {"root": self.root}
            if broker:
                info["broker"] = broker
            info["servers"] = servers
            info["boxes"] = self.start_fleet(loader_exe, broker, servers, (host, port))
        if a.console:
            self.console_thread = threading.Thread(target=self.copy_consoles, daemon=True)
            self.console_thread.start()
        self.info = info
        return info

    def make_fleet_folder(self):
        F = self.root
        os.makedirs(F, exist_ok=True)
        marker = os.path.join(F, FLEET_MARKER)
        if os.listdir(F) and not os.path.exists(marker):
            raise StartError("%s is not empty and does not hold a fleet; give an empty or new "
                             "directory" % F)
        open(marker, "a").close()
        os.makedirs(os.path.join(F, "run"), exist_ok=True)
        os.makedirs(os.path.join(F, "tmp"), exist_ok=True)

    def server_env(self):
        env = dict(os.environ)
        env.update({"HOME": self.root, "TMPDIR": os.path.join(self.root, "tmp"),
                    "PYTHONDONTWRITEBYTECODE": "1"})
        env.setdefault("TZ", "UTC")
        return env

    def start_fleet(self, loader_exe, broker, servers, address):
        """Starts the boxes a few at a time (each box's peers one after another); their parts
        of the JSON line in the boxes' order."""
        self.starters = concurrent.futures.ThreadPoolExecutor(
            max_workers=min(len(self.boxes), FLEET_STARTERS), thread_name_prefix="box-start")
        jobs = [self.starters.submit(box.start, loader_exe, broker, servers, address)
                for box in self.boxes]
        try:
            return [job.result() for job in jobs]
        except BaseException:
            self.stopping.set()
            raise

    def copy_consoles(self):
        """The boxes' consoles to stderr; a fleet's lines each with the box's name before it."""
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGCHLD})
        fleet = len(self.boxes) > 1
        state = [[os.path.join(b.root, "run", "console.log"), 0, b"",
                  ("[box%d] " % b.number).encode() if fleet else b""] for b in self.boxes]
        while not self.stop_console.is_set():
            copied = False
            for st in state:
                path, pos, partial, prefix = st
                try:
                    with open(path, "rb") as f:
                        f.seek(pos)
                        data = f.read()
                except OSError:
                    data = b""
                if not data:
                    continue
                copied = True
                st[1] = pos + len(data)
                if prefix:
                    lines = (partial + data).split(b"\n")
                    st[2] = lines.pop()
                    data = b"".join(prefix + l + b"\n" for l in lines)
                sys.stderr.buffer.write(data)
                sys.stderr.flush()
            if not copied:
                self.stop_console.wait(0.1)

    # ---- run -------------------------------------------------------------------------------
    def serve(self):
        sigs = {signal.SIGINT, signal.SIGTERM, signal.SIGCHLD}
        signal.pthread_sigmask(signal.SIG_BLOCK, sigs)
        known = {}
        for box in self.boxes:
            for proc in box.procs():
                known[proc.pid] = proc
        for proc in self.servers:
            known[proc.pid] = proc
        fleet = len(self.boxes) > 1
        owner = {p.pid: b.name for b in self.boxes for p in b.procs()}
        while True:
            for proc in procs.reap_orphans(known):
                if not proc.reported:
                    proc.reported = True
                    whose = " of %s" % owner[proc.pid] if fleet and proc.pid in owner else ""
                    note("%s%s (pid %d) ended: status %s"
                         % (proc.name, whose, proc.pid, proc.poll()))
            info = signal.sigwaitinfo(sigs)
            if info.si_signo in (signal.SIGINT, signal.SIGTERM):
                return

    # ---- stop ------------------------------------------------------------------------------
    def teardown(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, signal.SIG_IGN)
        self.stopping.set()
        self.stop_console.set()
        if self.starters:
            self.starters.shutdown(wait=True, cancel_futures=True)
        # Loaders first, then peers, then servers; a fleet's boxes all told at once.
        loaders = [b.loader for b in self.boxes if b.loader]
        peers = [p for b in self.boxes for _, p in reversed(b.peers)]
        for group, timeout in ((loaders, 5.0), (peers, 3.0), (list(reversed(self.servers)), 3.0)):
            for proc in group:
                if proc.alive():
                    proc.signal_group(signal.SIGTERM)
            for proc in group:
                proc.stop(timeout)
        if not procs.kill_leftovers():
            note("some processes of the world could not be ended")
        for box in self.boxes:
            box.unlink_attached()
        if self.console_thread:
            self.console_thread.join(1.0)
        if self.temp_root and not self.args.keep and self.root:
            shutil.rmtree(self.root, ignore_errors=True)
        elif self.temp_root and self.root:
            what = "box's root" if len(self.boxes) == 1 else "fleet's folder"
            note("the %s is kept: %s" % (what, self.root))


def _raise_stop(signum, frame):
    raise Stop()


def main(argv=None):
    args = parse_args(argv)
    procs.set_subreaper()
    signal.signal(signal.SIGINT, _raise_stop)
    signal.signal(signal.SIGTERM, _raise_stop)
    if args.parent_pid is not None and not procs.end_with_parent(args.parent_pid):
        note("process %d, which started this world, has already ended" % args.parent_pid)
        return 1
    world = World(args)
    rc = 0
    line = None
    try:
        info = world.start()
        line = json.dumps(info)
        try:   # before the line is printed: whoever reads it finds the world there too
            lastworld.write(line)
        except OSError as e:
            note("the world's line is not kept in %s: %s" % (lastworld.path(), e))
            line = None
        sys.stdout.write(json.dumps(info) + "\n")
        sys.stdout.flush()
        world.serve()
    except Stop:
        pass
    except (layout.LayoutError, broker_mod.BrokerError, ntp_mod.NtpError, StartError) as e:
        note(str(e))
        rc = 1
    except BrokenPipeError:
        pass
    finally:
        if line:
            lastworld.remove_if_ours(line)
        try:
            world.teardown()
        except Stop:
            pass
    return rc
