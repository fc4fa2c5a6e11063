"""GNSS: the engine's NMEA bursts.

While the box's location client has started the engine ("gnss start", sent by the location
stand-in), the peer writes one burst a second (box time) to the event socket, one line per
sentence: "loc nmea <percent-encoded sentence>", then "loc position KEY=VALUE ..." when the burst
carries a fix. The sentences come from a capture file replayed in a loop (comment lines
skipped, line ends removed; a burst is the run of sentences of one time of day) or, while any
are queued, from sentences a test injected. Control:
  gnss                     ok {"file", "started", "bursts", "fix", "queued", "sent"}
  gnss file PATH           replay another capture (from its start)
  gnss inject SENTENCE     queue one sentence (delivered in the next burst, replay paused)
  gnss replay on|off       pause the replay (only injected sentences are delivered)
  gnss fix on|off          take the fix away (antenna lost: no-fix sentences) or give it back
  gnss start|stop          the location stand-in's engine requests
"""

import os
from urllib.parse import quote

from .. import base
from .network import kv

DEFAULT_NMEA = os.path.normpath(os.path.join(
    os.environ.get("IOT_TESTDATA",
                   os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "testdata")),
    "nmea", "garmin15x.log"))
TIMED = ("GGA", "RMC", "GLL", "ZDA")
USAGE = "gnss [file PATH|inject SENTENCE|replay on|off|fix on|off|start|stop]"


def nmea_checksum(body):
    crc = 0
    for ch in body.encode("latin-1", "replace"):
        crc ^= ch
    return "%02X" % crc


def read_bursts(path):
    """A capture's sentences grouped into bursts: a new burst begins where a sentence carrying a
    time of day names another time than the burst's."""
    bursts, current, when = [], [], None
    with open(path, "rb") as f:
        for raw in f:
            line = raw.rstrip(b"\r\n").decode("latin-1")
            if not line or line.startswith("#"):
                continue
            parts = line.split(",")
            stamp = parts[1][:6] if len(parts) > 1 and parts[0][3:6] in TIMED and \
                parts[0][3:6] != "GLL" else (parts[5][:6] if parts[0][3:6] == "GLL" and
                                             len(parts) > 5 else None)
            if stamp and when is not None and stamp != when and current:
                bursts.append(current)
                current = []
            if stamp:
                when = stamp
            current.append(line)
    if current:
        bursts.append(current)
    return bursts


def no_fix_burst():
    """What an engine without its antenna says: no fix, no satellites."""
    return ["$%s*%s" % (b, nmea_checksum(b)) for b in
            ("GPGGA,,,,,,0,00,99.99,,,,,,", "GPRMC,,V,,,,,,,,,,N", "GPVTG,,,,,,,,,N",
             "GPGSA,A,1,,,,,,,,,,,,,99.99,99.99,99.99", "GPGSV,1,1,00")]


def position_of(burst):
    for line in burst:
        p = line.split("*")[0].split(",")
        if p[0].endswith("GGA") and len(p) > 9 and p[6] not in ("", "0") and p[2] and p[4]:
            try:
                lat = int(p[2][:2]) + float(p[2][2:]) / 60
                lon = int(p[4][:3]) + float(p[4][3:]) / 60
                return {"lat": -lat if p[3] == "S" else lat, "lon": -lon if p[5] == "W" else lon,
                        "alt": float(p[9] or 0), "sats": int(p[7] or 0)}
            except ValueError:
                return None
    return None


class Gnss:
    """The GNSS engine: a burst a second (tick) on the event socket while started."""

    def __init__(self, events, path):
        self.events = events
        self.file = None
        self.bursts = []
        self.cursor = 0
        self.started = False
        self.replay = True
        self.fix = True
        self.queue = []
        self.sent = 0
        self.load(path)

    def load(self, path):
        try:
            bursts = read_bursts(path)
        except OSError as e:
            raise base.CommandError("cannot read %s: %s" % (path, e))
        self.file, self.bursts, self.cursor = path, bursts, 0

    def tick(self):
        if not self.started:
            return
        if self.queue:
            burst, self.queue = self.queue, []
        elif not self.fix:
            burst = no_fix_burst()
        elif self.replay and self.bursts:
            burst = self.bursts[self.cursor % len(self.bursts)]
            self.cursor = (self.cursor + 1) % len(self.bursts)
        else:
            return
        # The burst and its position report in one write, as the engine delivers a burst at once.
        lines = ["loc nmea " + quote(line[:200], safe="") for line in burst]
        self.sent += len(burst)
        pos = position_of(burst)
        if pos:
            lines.append("loc position " + kv(**pos))
        self.events.send_all(lines)

    def cmd_gnss(self, a):
        word, _, rest = a.strip().partition(" ")
        rest = rest.strip()
        if not word:
            return {"file": self.file, "started": self.started, "bursts": len(self.bursts),
                    "fix": self.fix, "replay": self.replay, "queued": len(self.queue),
                    "sent": self.sent}
        if word == "file" and rest:
            self.load(rest)
            return {"file": rest, "bursts": len(self.bursts)}
        if word == "inject" and rest:
            self.queue.append(rest)
            return {"queued": len(self.queue)}
        if word in ("replay", "fix") and rest in ("on", "off"):
            if word == "replay":
                self.replay = rest == "on"
            else:
                self.fix = rest == "on"
            return "%s %s" % (word, rest)
        if word in ("start", "stop"):
            self.started = word == "start"
            return kv(result=0)
        raise base.CommandError("usage: " + USAGE)
