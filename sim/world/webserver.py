"""The world's HTTP server for firmware images: python3 -m http.server on a free loopback port.

It serves the folder R/run/http/www (put images there); its log is R/run/http/http.log. Started
by root it runs as "nobody", from inside the folder, so that nothing else of the root is reached.
"""

import os
import shutil
import socket
import subprocess
import sys
import time

from . import broker, ntp, procs


class HttpError(Exception):
    pass


def folder(root):
    return os.path.join(root, "run", "http", "www")


def _answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def start(root, env=None, tries=5):
    """Starts the server; returns (Proc, "http://127.0.0.1:PORT")."""
    www = folder(root)
    os.makedirs(www, exist_ok=True)
    os.chmod(www, 0o755)
    log = os.path.join(root, "run", "http", "http.log")
    try:
        ids = ntp._unprivileged()
    except ntp.NtpError as e:
        raise HttpError(str(e).replace("chronyd", "the HTTP server"))
    exe = sys.executable
    if ids:
        # nobody may not reach this interpreter (one under a home folder): the system's own
        exe = shutil.which("python3", path="/usr/bin:/bin")
        if exe is None:
            raise HttpError("started as root but there is no /usr/bin/python3 to run as nobody")
    kw = {"user": ids[0], "group": ids[1], "extra_groups": []} if ids else {}
    last = ""
    for _ in range(tries):
        port = broker.free_port()
        argv = [exe, "-m", "http.server", "--bind", "127.0.0.1", "--directory", ".",
                str(port)]
        with open(log, "ab") as out:
            popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                     env=env, cwd=www, start_new_session=True, close_fds=True,
                                     **kw)
        proc = procs.Proc("http", popen, log)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and proc.alive():
            if _answers(port):
                return proc, "http://127.0.0.1:%d" % port
            time.sleep(0.05)
        proc.stop()
        last = proc.tail(500)
    raise HttpError("the HTTP server did not start: %s" % last.strip())
