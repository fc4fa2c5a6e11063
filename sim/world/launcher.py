"""iot-world: one box in a simulated world on this machine.

Lays out the box's root R, starts the broker, the registered peers and the loader, prints one
JSON line with every endpoint on stdout, and runs until SIGINT or SIGTERM (or, with --parent-pid,
until the process that started it ends); then it stops everything it started (loader first, then
peers, then servers) and leaves no process behind.

    iot-world [--root DIR [--fresh]] [--build-dir DIR] [--without NAME]... [--attach NAME=PATH]...
              [--settings FILE] [--broker HOST:PORT] [--time-scale N] [--console] [--lpm]
              [--parent-pid PID]

Diagnostics go to stderr, prefixed "iot-world: ". The box's console (the loader's and the
library's output) is R/run/console.log.
"""

import argparse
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
        description="Start one box with its simulated peers and servers on this machine.",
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
    a = p.parse_args(argv)
    known = registry.names()
    for name in a.without:
        if name not in known:
            p.error("--without %s: not a part of the world (%s)" % (name, ", ".join(known)))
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


def parse_host_port(text):
    host, sep, port = text.rpartition(":")
    if not sep or not host or not port.isdigit() or not 0 < int(port) < 65536:
        raise StartError("--broker wants HOST:PORT, got %r" % text)
    return host.strip("[]"), int(port)


class World:
    def __init__(self, args):
        self.args = args
        self.build_dir = os.path.abspath(args.build_dir or default_build_dir())
        self.root = None
        self.temp_root = False
        self.loader = None
        self.peers = []          # (Peer, Proc, ready dict)
        self.attached_links = []  # the box's devices linked to terminals of the user
        self.servers = []        # Procs
        self.broker_proc = None
        self.info = {}
        self.stop_console = threading.Event()
        self.console_thread = None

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
            self.root = os.path.realpath(tempfile.mkdtemp(prefix="iot-box-"))
            self.temp_root = True
        R = self.root
        if len(os.path.join(R, "run", "loader.sock")) > 100:
            raise StartError("the root's path is too long for its control sockets: %s" % R)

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
        user, password = layout.lay_out(R, self.build_dir, host, port, fresh=a.fresh,
                                        user=user, password=password, settings=a.settings)
        layout.check_account(user, password)
        if not a.fresh and layout.library_differs(R, self.build_dir):
            note("keeping the box's own library copies in %s/iot/lib (--fresh lays out anew)" % R)
        ini = os.path.join(R, "iot", "conf", "iot.ini")

        base_env = dict(os.environ)
        base_env.update({"IOT_SYSROOT": R, "HOME": R, "TMPDIR": os.path.join(R, "tmp"),
                         "PYTHONDONTWRITEBYTECODE": "1"})
        if a.time_scale is not None:
            base_env["IOT_TIME_SCALE"] = ("%g" % a.time_scale)
        base_env.setdefault("TZ", "UTC")

        # Servers: the broker first.
        if "broker" not in a.without and not a.broker:
            self.broker_proc, port = broker_mod.start(R, user, password, env=base_env)
            self.servers.append(self.broker_proc)
            self.info["broker"] = {"host": "127.0.0.1", "port": port, "user": user,
                                   "credentials": os.path.join(R, "run", "broker",
                                                               "credentials")}
        elif a.broker:
            self.info["broker"] = {"host": host, "port": port}
            if a.broker_credentials:
                cred = os.path.join(R, "run", "broker", "credentials")
                broker_mod.write_credentials(cred, user, password)
                self.info["broker"].update({"user": user, "credentials": cred})
        layout.set_ini_keys(ini, {"MqttHost": host, "MqttPort": port,
                                  "MqttTestHost": host, "MqttTestPort": port,
                                  "MqttOfficialHost": host, "MqttOfficialPort": port})
        servers = {}
        for name, starter in registry.SERVERS.items():
            if starter is None or name in a.without:
                continue
            proc, endpoint = starter(R, base_env)
            self.servers.append(proc)
            servers[name] = endpoint
        if "ntp" in servers:
            layout.set_ini_keys(ini, {"SntpServer1": servers["ntp"]})

        # Peers.
        peer_env = dict(base_env)
        peer_env["PYTHONPATH"] = os.pathsep.join(
            [SIM_DIR] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
        peer_env["IOT_LOADER_CONTROL"] = os.path.join(R, "run", "loader.sock")
        if "broker" in self.info:
            peer_env["IOT_BROKER_HOST"] = str(self.info["broker"]["host"])
            peer_env["IOT_BROKER_PORT"] = str(self.info["broker"]["port"])
            if "credentials" in self.info["broker"]:
                peer_env["IOT_BROKER_CREDENTIALS"] = self.info["broker"]["credentials"]
        peers = {}
        for entry in registry.PEERS:
            if entry.name in a.without:
                continue
            if entry.name in a.attached:
                peers[entry.name] = self.attach_peer(entry, a.attached[entry.name])
                continue
            ready = self.start_peer(entry, peer_env)
            peers[entry.name] = ready

        # The loader, with the box's console in R/run/console.log.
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
        if a.console:
            self.console_thread = threading.Thread(target=self.copy_console, args=(console,),
                                                   daemon=True)
            self.console_thread.start()

        info = {"root": R, "loader": {"pid": self.loader.pid, "control": control}}
        if "broker" in self.info:
            info["broker"] = self.info["broker"]
        info["servers"] = servers
        info["peers"] = peers
        info["console"] = console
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

    def start_peer(self, entry, env):
        module = os.path.join(SIM_DIR, "peers", entry.name + ".py")
        if not os.path.isfile(module):
            raise StartError("peer %s is registered but %s is missing" % (entry.name, module))
        R = self.root
        control = os.path.join(R, "run", entry.name + ".sock")
        argv = [sys.executable, "-m", "peers." + entry.name, "--root", R, "--control", control]
        if entry.device:
            argv += ["--device", entry.device]
        if entry.baud:
            argv += ["--baud", str(entry.baud)]
        argv += list(entry.args)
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
                raise StartError("peer %s gave no ready line within %.0f s; its log: %s"
                                 % (entry.name, PEER_READY_TIMEOUT, proc.tail()))
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                proc.popen.wait(2)
                raise StartError("peer %s ended before it was ready (status %s); its log: %s"
                                 % (entry.name, proc.poll(), proc.tail()))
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
                raise StartError("the loader ended at once (status %s): %s"
                                 % (self.loader.poll(), self.loader.tail()))
            try:
                if control_request(control, "status", 1.0).startswith("ok"):
                    return
            except OSError:
                pass
            time.sleep(0.03)
        raise StartError("the loader's control socket %s did not answer" % control)

    def copy_console(self, path):
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGCHLD})
        pos = 0
        while not self.stop_console.is_set():
            try:
                with open(path, "rb") as f:
                    f.seek(pos)
                    data = f.read()
            except OSError:
                data = b""
            if data:
                pos += len(data)
                sys.stderr.buffer.write(data)
                sys.stderr.flush()
            else:
                self.stop_console.wait(0.1)

    # ---- run -------------------------------------------------------------------------------
    def serve(self):
        sigs = {signal.SIGINT, signal.SIGTERM, signal.SIGCHLD}
        signal.pthread_sigmask(signal.SIG_BLOCK, sigs)
        known = {}
        if self.loader:
            known[self.loader.pid] = self.loader
        for _, proc in self.peers:
            known[proc.pid] = proc
        for proc in self.servers:
            known[proc.pid] = proc
        while True:
            for proc in procs.reap_orphans(known):
                if not proc.reported:
                    proc.reported = True
                    note("%s (pid %d) ended: status %s" % (proc.name, proc.pid, proc.poll()))
            info = signal.sigwaitinfo(sigs)
            if info.si_signo in (signal.SIGINT, signal.SIGTERM):
                return

    # ---- stop ------------------------------------------------------------------------------
    def teardown(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, signal.SIG_IGN)
        self.stop_console.set()
        if self.loader:
            self.loader.stop(5.0)
        for _, proc in reversed(self.peers):
            proc.stop(3.0)
        for proc in reversed(self.servers):
            proc.stop(3.0)
        if not procs.kill_leftovers():
            note("some processes of the world could not be ended")
        for link in self.attached_links:
            try:
                if os.path.islink(link):
                    os.unlink(link)  # a kept root must not point at someone's later terminal
            except OSError:
                pass
        if self.console_thread:
            self.console_thread.join(1.0)
        if self.temp_root and not self.args.keep and self.root:
            shutil.rmtree(self.root, ignore_errors=True)
        elif self.temp_root and self.root:
            note("the box's root is kept: %s" % self.root)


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
