"""The world's MQTT broker: mosquitto on a free loopback port, its files under R/run/broker.

Anonymous clients are refused; the box's account is in a password file made with
mosquitto_passwd from a plain file that never leaves R (the password is never on a command line).
R/run/broker/credentials (mode 0600) holds "user=..." and "password=..." for tools and tests.
R/run/broker/mosquitto.log ("log" of the broker in the world's JSON line) records connections
and every subscription ("TIME: CLIENT QOS TOPIC") and unsubscription.
"""

import os
import pwd
import shutil
import socket
import subprocess
import time

from . import layout
from . import procs


class BrokerError(Exception):
    pass


def free_port(host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def port_open(host, port, timeout=0.2):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def write_credentials(path, user, password):
    layout.write_private(path, "user=%s\npassword=%s\n" % (user, password))


def read_credentials(path):
    out = {}
    with open(path) as f:
        for line in f:
            if "=" in line:
                k, v = line.rstrip("\r\n").split("=", 1)
                out[k.strip()] = v
    return out


def _password_file(bdir, user, password):
    passwd = os.path.join(bdir, "passwd")
    layout.write_private(passwd, "%s:%s\n" % (user, password))
    tool = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"
    # -U turns the plain file into hashes in place.
    r = subprocess.run([tool, "-U", passwd], stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=20)
    if r.returncode != 0:
        os.unlink(passwd)
        raise BrokerError("mosquitto_passwd failed: %s" % r.stdout.strip())
    os.chmod(passwd, 0o600)
    return passwd


def start(root, user, password, port=None, env=None, tries=5):
    """Starts mosquitto; returns (Proc, port)."""
    exe = shutil.which("mosquitto", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if exe is None:
        raise BrokerError("mosquitto not found (install the mosquitto package, or use "
                          "--broker HOST:PORT or --without broker)")
    bdir = os.path.join(root, "run", "broker")
    os.makedirs(bdir, exist_ok=True)
    passwd = _password_file(bdir, user, password)
    write_credentials(os.path.join(bdir, "credentials"), user, password)
    log = os.path.join(bdir, "mosquitto.log")
    me = pwd.getpwuid(os.getuid()).pw_name
    last = ""
    for _ in range(tries):
        p = port or free_port()
        conf = os.path.join(bdir, "mosquitto.conf")
        layout.write_private(conf, "\n".join([
            "# The world's broker: loopback only, no anonymous clients, no persistence.",
            "user %s" % me,  # started as root it would otherwise switch to another user
            "per_listener_settings false",
            "listener %d 127.0.0.1" % p,
            "allow_anonymous false",
            "password_file %s" % passwd,
            "persistence false",
            "log_dest stderr",
            "log_type error",
            "log_type warning",
            "log_type notice",
            "log_type information",
            # Every subscription and its end: "CLIENT QOS TOPIC" lines in mosquitto.log.
            "log_type subscribe",
            "log_type unsubscribe",
            "connection_messages true",
            "",
        ]))
        proc = procs.Proc.start("broker", [exe, "-c", conf], log_path=log, env=env, cwd=bdir)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                break
            if port_open("127.0.0.1", p):
                return proc, p
            time.sleep(0.03)
        proc.stop()
        try:
            with open(log) as f:
                last = f.read()[-500:]
        except OSError:
            pass
        if port:
            break
    raise BrokerError("mosquitto did not start: %s" % last.strip())
