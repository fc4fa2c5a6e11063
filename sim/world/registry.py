"""What the world starts besides the broker and the loader.

A simulated peer is a module sim/peers/<name>.py (or a package sim/peers/<name>/ with a
__main__.py) built on peers.base; registering it is one line in PEERS:

    Peer("bike", "/dev/ttyHSL1", baud=38400),

The world runs it as `python3 -m peers.<name> --root R --device <device> --control
R/run/<name>.sock [--baud N] [args...]` (PYTHONPATH holds sim/), waits for its ready line and
puts it under "peers" in the world's JSON line. Every peer can be left out with --without <name>;
an optional peer (optional=True) starts only when named with --with <name>.

Environment of every peer: IOT_SYSROOT=R, IOT_TIME_SCALE (when set), IOT_LOADER_CONTROL (the
loader's control socket, which exists once the loader runs), IOT_BROKER_HOST, IOT_BROKER_PORT and
IOT_BROKER_CREDENTIALS (when the world has a broker).
"""

from collections import namedtuple

from . import ntp, webserver

# name: the module peers.<name> and the --without name; device: the path as the box knows it
# (None for a peer without a serial line); baud: passed as --baud; args: further arguments.
# Peers start one after another in the order of PEERS, each once the one before is ready.
Peer = namedtuple("Peer", "name device baud args optional")
Peer.__new__.__defaults__ = (None, None, (), False)

PEERS = [
    # One line per simulated peer, in start order.
    Peer("modem", "/dev/smd7", baud=115200),
    Peer("bike", "/dev/ttyHSL1", baud=38400, args=("--pace",)),
    Peer("power"),  # the kernel's power nodes, wake-up events, the backup battery
    Peer("sensor"),
    Peer("ble", "/dev/ttyHSL2", baud=38400, args=("--pace",)),
    # A relay in front of the broker that can refuse the box or swallow its PINGREQs; the box's
    # settings then name the gate's port (sim/peers/gate.py).
    Peer("gate", optional=True),
]

# Servers started by the world besides the broker; an entry whose value is None is not provided
# yet (it can still be named in --without).
SERVERS = {
    "http": webserver.start,  # firmware images from R/run/http/www
    "ntp": ntp.start,  # chrony: the box's first time server (SntpServer1)
}

# Every name --without accepts, also those not registered (yet).
KNOWN = ("broker", "bike", "modem", "ble", "sensor", "power", "http", "ntp")


def optional():
    return tuple(p.name for p in PEERS if p.optional)


def names():
    return tuple(dict.fromkeys(KNOWN + tuple(p.name for p in PEERS) + tuple(SERVERS)))
