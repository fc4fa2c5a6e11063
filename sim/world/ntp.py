"""The world's NTP server: chrony on a free loopback port, its files under R/run/ntp.

chronyd always runs with -x (it never touches the host's clock) and -U, as an unprivileged
process: started by root it runs as "nobody" (which then owns R/run/ntp, its current directory,
where its files are named relative to it), otherwise as the user who started the world. It serves its own local clock (stratum 8) to 127.0.0.1 only and has no
command port and no command socket.
"""

import os
import pwd
import shutil
import socket
import struct
import subprocess
import time

from . import broker
from . import procs

NTP_UNIX_DELTA = 2208988800


class NtpError(Exception):
    pass


def query(host, port, timeout=0.5, version=4):
    """One standard 48-byte client request; the server's transmit time (Unix seconds) or None."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.settimeout(timeout)
        s.sendto(bytes([(version << 3) | 3]) + bytes(47), (host, port))
        data, _ = s.recvfrom(512)
    except OSError:
        return None
    finally:
        s.close()
    if len(data) < 48 or data[0] & 7 not in (4, 5):
        return None
    return struct.unpack(">I", data[40:44])[0] - NTP_UNIX_DELTA


def _unprivileged():
    """(uid, gid) to run as, or None to run as ourselves."""
    if os.getuid() != 0:
        return None
    try:
        pw = pwd.getpwnam("nobody")
    except KeyError:
        raise NtpError("started as root but there is no user nobody to run chronyd as")
    return pw.pw_uid, pw.pw_gid


def start(root, env=None, tries=5):
    """Starts chronyd; returns (Proc, "127.0.0.1:PORT")."""
    exe = shutil.which("chronyd", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if exe is None:
        raise NtpError("chronyd not found (install the chrony package, or use --without ntp)")
    ndir = os.path.join(root, "run", "ntp")
    os.makedirs(ndir, exist_ok=True)
    ids = _unprivileged()
    if ids:
        os.chown(ndir, ids[0], ids[1])
    log = os.path.join(ndir, "chronyd.log")
    last = ""
    for _ in range(tries):
        port = broker.free_port()
        conf = os.path.join(ndir, "chrony.conf")
        with open(conf, "w") as f:
            os.fchmod(f.fileno(), 0o644)
            f.write("\n".join([
                "# The world's time server: loopback only, never sets any clock (-x).",
                "port %d" % port,
                "bindaddress 127.0.0.1",
                "allow 127.0.0.1",
                "local stratum 8",
                "cmdport 0",
                "bindcmdaddress /",  # no command socket (its default lies outside the root)
                # Relative to its folder, its current directory: the root's own folders above
                # it need not be open to nobody.
                "pidfile chronyd.pid",
                "driftfile chrony.drift",
                "",
            ]))
        argv = [exe, "-U", "-x", "-d", "-f", "chrony.conf"]
        kw = {}
        if ids:
            kw = {"user": ids[0], "group": ids[1], "extra_groups": []}
        with open(log, "ab") as out:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                     env=env, cwd=ndir, start_new_session=True, close_fds=True,
                                     **kw)
        proc = procs.Proc("ntp", popen, log)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and proc.alive():
            if query("127.0.0.1", port, timeout=0.2) is not None:
                return proc, "127.0.0.1:%d" % port
            time.sleep(0.05)
        proc.stop()
        last = proc.tail(500)
    raise NtpError("chronyd did not start: %s" % last.strip())
