"""The bike behind the box's controller UART.

One peer plays every node the box reaches through the controller MCU: the
controller MCU itself (0x08), the motor controller (0x01), the display (0x03)
and three battery packs (0x05, 0x15, 0x25). A test can also speak as the
service tool (0xAA). Everything on the bike's bus is relayed to the box's UART
by the controller MCU, so the answers of every node, whatever their
destination, arrive at the box; every frame the box writes is put on the bus.

State is held per node (see FIELDS); the control socket sets and reads it,
switches the bike's power (directly or through the key line), silences nodes,
injects raw frames and lists what the box sent.
"""

import json
import os
import random
import sys
import threading
import time

if __package__ in (None, ""):
    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    from peers import base, bootloader as bl, linkframe as lf
else:
    from . import base, bootloader as bl, linkframe as lf

# ---------------------------------------------------------------------------
# State: node -> field -> (kind, default). Kinds: "u8", "u16", "s16", "u32",
# "hex" (bytes given in hexadecimal), "text<N>" (text padded with zero bytes
# to N bytes on the wire).

_PACK_FIELDS = {
    "present": ("u8", 1),
    "soc": ("u8", 80),
    "voltage": ("u16", 36500),       # mV
    "current": ("s16", -1200),       # mA, negative while discharging
    "temp": ("u16", 25),
    "capacity": ("u16", 9000),       # capacity left, mAh
    "charging": ("u8", 0),
    "error": ("u8", 0),
    "manufacturer": ("text10", "TorelCell"),
    "model": ("text10", "TB36V14"),
    "date": ("hex", bytes([0x24, 0x05, 0x11, 0x00])),
    "sn": ("text24", "BMS0000000000000000001"),
    "protocol": ("hex", bytes([0x01, 0x00, 0x02, 0x00])),
    "sw": ("hex", bytes([0x01, 0x02, 0x00, 0x05])),
    "hw": ("hex", bytes([0x02, 0x00, 0x00, 0x01])),
    "health": ("u8", 97),
    "full": ("u16", 14000),
    "cycles": ("u16", 42),
    "last_charge": ("u16", 3),
}

FIELDS = {
    "bike": {
        "power": ("u8", 1),          # 1 = on
        "lock": ("u8", 0),           # 1 = motor locked
        "light": ("u8", 0),          # 1 = light on
        "key": ("u8", 0),            # key line (ACC) level, set by the BLE MCU
    },
    "ctrl": {
        "silent": ("u8", 0),
        "app": ("hex", bytes([0x01, 0x00, 0x03, 0x02])),
        "boot": ("hex", bytes([0x01, 0x00, 0x00, 0x07])),
        **bl.FIELDS,
    },
    "motor": {
        "silent": ("u8", 0),
        "odo": ("u32", 1234567),
        "range": ("u32", 425000),    # raw range value; the box divides by 10000
        "error": ("u16", 0),
        "power": ("u16", 250),
        "rider_power": ("u16", 120),
        "support": ("u8", 2),
        "sn": ("text24", "MC2405110000000000000042"),
        "sw": ("hex", bytes([0x02, 0x01, 0x00, 0x09])),
        "boot": ("hex", bytes([0x01, 0x00, 0x00, 0x03])),
        "model": ("text20", "TM-250-36"),
        "branch": ("text30", "torel/main"),
        # 1: takes lock commands and answers them; 0: takes them but never answers; 2: a motor
        # that neither takes nor answers them (its lock state stays as it was)
        "confirm_lock": ("u8", 1),
        **bl.FIELDS,
    },
    "display": {
        "silent": ("u8", 0),
        # display status answer (0xF106): the box reads bytes 2, 3 and 5
        "status": ("hex", bytes([0x00, 0x00, 0xC0, 0x40, 0x00, 0x05, 0x00, 0x00])),
        "password_skip": ("u8", 0),
        "sw": ("hex", bytes([0x03, 0x01, 0x00, 0x04])),
        "model": ("text20", "TD-LCD-2"),
        "branch": ("text30", "torel/display"),
        "boot_s": ("u16", 1000),     # ms the display reports "starting" (1) after power-on
        "off_linger_s": ("u16", 5000),  # ms it keeps broadcasting "off" after power-off
        "boot": ("hex", bytes([0x01, 0x00, 0x00, 0x02])),
        **bl.FIELDS,
    },
    "pack1": dict(_PACK_FIELDS),
    "pack2": dict(_PACK_FIELDS, present=("u8", 1), soc=("u8", 64),
                  sn=("text24", "BMS0000000000000000002")),
    "pack3": dict(_PACK_FIELDS, present=("u8", 0), soc=("u8", 50),
                  sn=("text24", "BMS0000000000000000003")),
}

PACK_NODE = {lf.PACK1: "pack1", lf.PACK2: "pack2", lf.PACK3: "pack3"}

# The bootloader layout each flashable node starts with (the control socket's "flash" changes it).
LOADER_LAYOUT = {"display": "HC19", "motor": "K14", "ctrl": "GD32"}

# Shortest pause between two sends of the background stream (s): faster rates send in batches.
TRAFFIC_TICK = 0.002

# Power value of the display's system-status broadcast (0xF107, byte 0).
PWR_OFF, PWR_STARTING, PWR_ON = 0, 1, 2


def _encode(kind, value):
    if kind == "u8":
        return bytes([value & 0xFF])
    if kind == "u16":
        return lf.u16(value)
    if kind == "s16":
        return lf.s16(value)
    if kind == "u32":
        return lf.u32(value)
    if kind == "hex":
        return bytes(value)
    if kind.startswith("text"):
        return lf.text(value, int(kind[4:]))
    raise ValueError(kind)


def _parse(kind, text):
    if kind in ("u8", "u16", "s16", "u32"):
        v = int(text, 0)
        lo, hi = {"u8": (0, 0xFF), "u16": (0, 0xFFFF), "s16": (-0x8000, 0x7FFF),
                  "u32": (0, 0xFFFFFFFF)}[kind]
        if not lo <= v <= hi:
            raise ValueError("%s out of range" % text)
        return v
    if kind == "hex":
        return bytes.fromhex(text)
    return text


def _show(kind, value):
    if kind == "hex":
        return value.hex()
    return value


class Bike:
    """The nodes of the bike and their answers.

    handle() takes a frame the box wrote and returns the frames the bike's
    nodes put on the bus in reply; send() (given by the transport) carries
    frames to the box. All state changes happen under self.lock.
    """

    def __init__(self, send=None, time_scale=1.0, clock=time.monotonic):
        self.lock = threading.RLock()
        self.send_raw = send or (lambda data: None)
        self.time_scale = max(float(time_scale), 1e-6)
        self.clock = clock
        self.state = {node: {k: d for k, (_, d) in f.items()} for node, f in FIELDS.items()}
        self.box_frames = []     # (seq, t_first_byte, t_last_byte, Frame)
        self.bike_frames = []    # (seq, t_start, t_end, bytes, origin)
        self.box_writes = []     # arrival times of the box's frames (its write times)
        self.seq = 0
        # the bike has been in its power state for long (no start-up phase)
        self.power_changed_at = self.clock() - 1e6
        self.frame_cond = threading.Condition(self.lock)
        self.traffic_rate = 0.0
        self.traffic_seq = 0
        self.max_log = 200000
        self.loaders = {node: bl.Bootloader(lay) for node, lay in LOADER_LAYOUT.items()}

    # -- state --------------------------------------------------------------
    def get(self, node, field):
        with self.lock:
            return self.state[node][field]

    def set(self, name, text):
        node, _, field = name.partition(".")
        if not field:
            node, field = "bike", node
        if node not in FIELDS or field not in FIELDS[node]:
            raise KeyError(name)
        kind = FIELDS[node][field][0]
        value = _parse(kind, text)
        with self.lock:
            if node == "bike" and field == "power":
                self.set_power(value)
            elif node == "bike" and field == "key":
                self.set_key(value)
            else:
                self.state[node][field] = value

    def dump(self, name=None):
        with self.lock:
            if name:
                node, _, field = name.partition(".")
                if not field:
                    node, field = "bike", node
                return _show(FIELDS[node][field][0], self.state[node][field])
            out = {node: {k: _show(FIELDS[node][k][0], v) for k, v in f.items()}
                   for node, f in self.state.items()}
            out["bike"]["power_value"] = self.display_power_value()
            return out

    def set_power(self, on):
        with self.lock:
            on = 1 if on else 0
            if on != self.state["bike"]["power"]:
                self.state["bike"]["power"] = on
                self.power_changed_at = self.clock()

    def set_key(self, level):
        """The key line (ACC): a rising edge switches the bike's power over."""
        with self.lock:
            level = 1 if level else 0
            rising = level and not self.state["bike"]["key"]
            self.state["bike"]["key"] = level
            if rising:
                self.set_power(not self.state["bike"]["power"])

    def scaled(self, ms):
        return ms / 1000.0 / self.time_scale

    def display_power_value(self):
        """What the display's system-status broadcast reports now."""
        since = self.clock() - self.power_changed_at
        if self.state["bike"]["power"]:
            if since < self.scaled(self.state["display"]["boot_s"]):
                return PWR_STARTING
            return PWR_ON
        return PWR_OFF

    def awake(self, node):
        """Whether a node answers. The motor controller and the display are
        supplied by the bike's power; the packs and the controller MCU are not.
        The display goes on broadcasting "off" for a while after power-off."""
        st = self.state
        if node in ("pack1", "pack2", "pack3"):
            return bool(st[node]["present"])
        if st[node]["silent"]:
            return False
        if node in ("motor", "display") and not st["bike"]["power"]:
            if node == "display":
                return self.clock() - self.power_changed_at < self.scaled(
                    st["display"]["off_linger_s"])
            return False
        return True

    # -- the box's frames ---------------------------------------------------
    def record_box_frame(self, frame, t_first, t_last):
        with self.lock:
            self.seq += 1
            self.box_frames.append((self.seq, t_first, t_last, frame))
            if len(self.box_frames) > self.max_log:
                del self.box_frames[:len(self.box_frames) - self.max_log]
            self.frame_cond.notify_all()

    def record_bike_frame(self, data, t_start, t_end, origin):
        with self.lock:
            self.seq += 1
            self.bike_frames.append((self.seq, t_start, t_end, bytes(data), origin))
            if len(self.bike_frames) > self.max_log:
                del self.bike_frames[:len(self.bike_frames) - self.max_log]

    def handle(self, f):
        """Frames the bus answers to one frame the box wrote."""
        with self.lock:
            if f.dst == lf.BROADCAST:
                return []        # box broadcasts (signal, GNSS) need no answer
            node = self._node_of(f.dst)
            if node is None or not self.awake(node):
                return []
            if f.msg_id == 0x0007 and node in self.loaders:
                return self._on_loader(node, f)
            answer = getattr(self, "_on_" + node.rstrip("123"))(node, f)
            if answer is None:
                return []
            if isinstance(answer, list):
                return answer
            return [lf.build(f.src, f.dst, f.msg_id, answer)]

    @staticmethod
    def _node_of(addr):
        return {lf.MOTOR: "motor", lf.DISPLAY: "display", lf.CTRL_MCU: "ctrl",
                lf.PACK1: "pack1", lf.PACK2: "pack2", lf.PACK3: "pack3"}.get(addr)

    def _v(self, node, field):
        return _encode(FIELDS[node][field][0], self.state[node][field])

    def _on_loader(self, node, f):
        """A boot request: answers of the node's bootloader, as frames or (delay s, frame)."""
        loader = self.loaders[node]
        faults = {k: self.state[node][k] for k in bl.FIELDS}
        if not f.payload:
            if loader.in_boot and faults["boot_silent"]:
                return []
            answer, delay = bytes([loader.state(), 0]), 0
        else:
            answer, delay = loader.handle(f.payload, faults)
        if answer is None:
            return []
        frame = lf.build(f.src, f.dst, f.msg_id, answer)
        return [(self.scaled(delay * 1000.0), frame)] if delay else [frame]

    def _on_ctrl(self, node, f):
        if f.payload:
            return None
        if f.msg_id == 0xF40D:
            return self._v(node, "app")
        if f.msg_id in (0xF40E, 0x0003):
            return self._v(node, "boot")
        return None

    def _on_motor(self, node, f):
        st = self.state
        m = f.msg_id
        if m == 0x011A and f.payload:            # lock command
            if st[node]["confirm_lock"] == 2:
                return None
            st["bike"]["lock"] = f.payload[0] & 1
            if not st[node]["confirm_lock"]:
                return None
            return f.payload[:2]
        if m == 0xFF12 and f.payload:            # master/slave switch
            return bytes([f.payload[0], 0])
        if f.payload:
            return None
        reads = {
            0x010D: lambda: self._v(node, "odo"),
            0x0120: lambda: self._v(node, "range"),
            0x1002: lambda: self._v(node, "error"),
            0x0711: lambda: self._v(node, "power"),
            0x0710: lambda: self._v(node, "rider_power"),
            0x0117: lambda: self._v(node, "support"),
            0xF106: lambda: self._v("display", "status"),   # relayed display status
            0x0119: lambda: bytes([st["bike"]["light"], 0]),
            0x011A: lambda: bytes([st["bike"]["lock"], 0]),
            0x0004: lambda: self._v(node, "sn"),
            0x0002: lambda: self._v(node, "sw"),
            0x0003: lambda: self._v(node, "boot"),
            0xF41B: lambda: self._v(node, "model"),
            0xF41C: lambda: self._v(node, "branch"),
        }
        r = reads.get(m)
        return r() if r else None

    def _on_display(self, node, f):
        st = self.state
        m = f.msg_id
        if m == 0x0119 and f.payload:            # light command
            st["bike"]["light"] = f.payload[0] & 1
            return f.payload[:2]
        if m == 0xF60F and f.payload:            # password-skip option
            st[node]["password_skip"] = f.payload[0]
            return f.payload[:2]
        if m == 0xFF12 and f.payload:
            return bytes([f.payload[0], 0])
        if f.payload:
            return None
        if m == 0xF107:                          # prompts a status broadcast
            return [self.status_broadcast()]
        reads = {
            0xF106: lambda: self._v(node, "status"),
            0x0119: lambda: bytes([st["bike"]["light"], 0]),
            0x0002: lambda: self._v(node, "sw"),
            0x0003: lambda: self._v(node, "boot"),
            0xF41B: lambda: self._v(node, "model"),
            0xF41C: lambda: self._v(node, "branch"),
        }
        r = reads.get(m)
        return r() if r else None

    def _on_pack(self, node, f):
        if f.payload:
            return None
        soc = self.state[node]["soc"]
        reads = {
            0xF504: "temp", 0xF505: "voltage", 0xF506: "current", 0xF508: "capacity",
            0xF523: "charging", 0x1002: "error", 0xF500: "manufacturer", 0xF501: "model",
            0xF502: "date", 0x0004: "sn", 0x0006: "protocol", 0x0002: "sw", 0x0005: "hw",
            0xF50E: "health", 0xF509: "full", 0xF50A: "cycles", 0xF50B: "last_charge",
        }
        if f.msg_id == 0xF507:
            return lf.u16(soc)
        field = reads.get(f.msg_id)
        return self._v(node, field) if field else None

    def status_broadcast(self):
        return lf.build(lf.BROADCAST, lf.DISPLAY, 0xF107, bytes([self.display_power_value()]))

    # -- rhythms ------------------------------------------------------------
    def tick(self):
        """Frames the bike sends by itself now (called once a broadcast period)."""
        with self.lock:
            if self.awake("display"):
                return [self.status_broadcast()]
            return []

    def traffic_frame(self):
        """One frame of the background load stream: an id the box accepts and
        drops (movement detected), numbered so that each frame is unique."""
        with self.lock:
            self.traffic_seq += 1
            return lf.build(lf.BROADCAST, lf.MOTOR, 0x0121, lf.u32(self.traffic_seq))

    # -- listings -------------------------------------------------------------
    def box_list(self, since=0):
        with self.lock:
            return [{"seq": s, "t": t0, "t_end": t1, "hex": f.raw.hex(), "dst": f.dst,
                     "src": f.src, "id": f.msg_id, "payload": f.payload.hex()}
                    for (s, t0, t1, f) in self.box_frames if s > since]

    def bike_list(self, since=0):
        with self.lock:
            return [{"seq": s, "t": t0, "t_end": t1, "hex": d.hex(), "origin": o}
                    for (s, t0, t1, d, o) in self.bike_frames if s > since]




# ---------------------------------------------------------------------------
# The peer: the bike on R/dev/ttyHSL1 with its control socket.
#
# Control commands (one line each; replies "ok [JSON]" or "error TEXT"), besides
# the built-in ones of every peer (cut, noise, pace, received, ping, help):
#
#   get [NAME]                 the whole state, or one field ("motor.odo")
#   set NAME VALUE [NAME VALUE ...]
#                              fields as in FIELDS ("pack3.present 1",
#                              "display.silent 1", "motor.sw 02010009",
#                              "power 0"); "bike." may be left out
#   power 0|1                  switch the bike's power directly
#   key 0|1                    the key line (ACC): a rising edge switches power
#   inject HEX                 write raw bytes to the box as they are
#   send DST SRC ID [HEX]      write a frame (numbers in hexadecimal)
#   tool ID [HEX|-] [DST]      the service tool (0xAA) asks DST (default the box)
#   frames [SINCE]             frames the box wrote, after sequence SINCE:
#                              [{"seq","t","t_end","hex","dst","src","id","payload"}]
#                              (t: CLOCK_MONOTONIC seconds of arrival)
#   sent [SINCE]               frames the bike wrote: [{"seq","t","t_end","hex","origin"}]
#                              (t, t_end: when the line carries them)
#   seq                        the last sequence number given out
#   traffic RATE               a background stream of RATE unique frames/s (0 stops); above
#                              about 500/s it goes out in batches (bursts with the pacing off)
#   stats                      counters of the line and of the frames
#   clear                      forget the frame lists
#   flash NODE [LAYOUT]        the bootloader of NODE (display, motor, ctrl): its flash and what
#                              it was asked ({"layout","in_boot","base","size","written",
#                              "erases","refused","crc_computed","crc_stored","hex"}); with a
#                              LAYOUT (HD52, HC17, HC19, K14, MK26, GD32) the node becomes that
#                              model, its flash erased


def _h(x):
    return int(x, 16)


class BikePeer(base.Peer):
    """The bike: controller MCU, motor controller, display and battery packs."""
    NAME = "bike"
    DEVICE = "/dev/ttyHSL1"
    BAUD = 38400

    @classmethod
    def add_arguments(cls, parser):
        parser.add_argument("--power", choices=("on", "off"), default="on",
                            help="the bike's power at start (default: on)")
        parser.add_argument("--packs", default="1,2",
                            help="battery packs present at start, e.g. 1,2,3 (default: 1,2)")
        parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                            help="a state field at start (repeatable)")

    def setup(self):
        self.bike = Bike(time_scale=self.time_scale)
        self.bike.set_power(self.args.power == "on")
        self.bike.power_changed_at = self.bike.clock() - 1e6
        present = {p.strip() for p in self.args.packs.split(",") if p.strip()}
        for i in (1, 2, 3):
            self.bike.state["pack%d" % i]["present"] = 1 if str(i) in present else 0
        for item in self.args.set:
            name, _, value = item.partition("=")
            self.bike.set(name, value)
        self.asm = lf.Assembler()
        self.last_rx = 0.0
        self.rx_free_at = 0.0     # when the line has carried the box's bytes received so far
        self.tx_free_at = 0.0
        self.dropped_cut = 0
        self.traffic_timer = None
        self.traffic_due = None
        self.port = self.open_port(self.args.device, on_data=self.on_data)
        for word, fn, usage in (
                ("get", self.cmd_get, "get [NAME]"),
                ("set", self.cmd_set, "set NAME VALUE [NAME VALUE ...]"),
                ("power", self.cmd_power, "power 0|1"),
                ("key", self.cmd_key, "key 0|1"),
                ("inject", self.cmd_inject, "inject HEX"),
                ("send", self.cmd_send, "send DST SRC ID [HEX]"),
                ("tool", self.cmd_tool, "tool ID [HEX|-] [DST]"),
                ("frames", self.cmd_frames, "frames [SINCE]"),
                ("sent", self.cmd_sent, "sent [SINCE]"),
                ("seq", lambda a: self.bike.seq, "seq"),
                ("traffic", self.cmd_traffic, "traffic RATE"),
                ("stats", self.cmd_stats, "stats"),
                ("clear", self.cmd_clear, "clear"),
                ("flash", self.cmd_flash, "flash NODE [LAYOUT]")):
            self.command(word, fn, usage)
        self.every(1.0 / self.time_scale, self.tick)

    def ready_info(self):
        return {"baud": self.port.baud, "pace": self.port.pace}

    # -- the line -------------------------------------------------------------
    def send(self, data, origin):
        """Puts one frame (or raw bytes) on the line to the box."""
        if self.port.cut:
            self.dropped_cut += 1
            return
        now = time.monotonic()
        start = max(now, self.tx_free_at)
        end = start + (len(data) * self.port.byte_time() if self.port.pace else 0.0)
        self.tx_free_at = end
        self.bike.record_bike_frame(data, start, end, origin)
        self.port.write(data)

    def on_data(self, data):
        """The box's bytes. With the pacing on, the bike takes a frame in only when the line
        would have carried it at the line rate (the pseudo-terminal hands it over at once)."""
        now = time.monotonic()
        if self.asm.buf and now - self.last_rx > 2.0:
            self.asm.reset()         # a partial frame followed by silence
        self.last_rx = now
        if self.port.pace:
            self.rx_free_at = max(now, self.rx_free_at) + len(data) * self.port.byte_time()
        taken = max(now, self.rx_free_at)
        for f in self.asm.feed(data):
            self.bike.record_box_frame(f, now, now)
            if taken - now > 0.001:
                self.after(taken - now, self.take, f)
            else:
                self.take(f)

    def take(self, f):
        for answer in self.bike.handle(f):
            if isinstance(answer, tuple):
                self.after(answer[0], self.send, answer[1], "answer")
            else:
                self.send(answer, "answer")

    def tick(self):
        for frame in self.bike.tick():
            self.send(frame, "broadcast")

    def traffic(self):
        """Sends the background frames that are due. Above a few hundred frames a second the
        loop's timer cannot tick once a frame, so each tick sends all that are due by then
        (with the pacing off they reach the box as one burst)."""
        rate = self.bike.traffic_rate
        if rate <= 0:
            self.traffic_timer = None
            self.traffic_due = None
            return
        now = time.monotonic()
        if self.traffic_due is None or now - self.traffic_due > 1.0:
            self.traffic_due = now           # (re)started, or the loop was held up
        while self.traffic_due <= now:
            self.send(self.bike.traffic_frame(), "traffic")
            self.traffic_due += 1.0 / rate
        self.traffic_timer = self.after(max(self.traffic_due - now, TRAFFIC_TICK), self.traffic)

    # -- commands -------------------------------------------------------------
    def cmd_get(self, a):
        try:
            return {"value": self.bike.dump(a.strip())} if a.strip() else self.bike.dump()
        except KeyError:
            raise base.CommandError("no field %s" % a.strip())

    def cmd_set(self, a):
        words = a.split()
        if not words or len(words) % 2:
            raise base.CommandError("usage: set NAME VALUE [NAME VALUE ...]")
        for i in range(0, len(words), 2):
            try:
                self.bike.set(words[i], words[i + 1])
            except KeyError:
                raise base.CommandError("no field %s" % words[i])
            except ValueError as e:
                raise base.CommandError("%s: %s" % (words[i], e))
        return None

    def _level(self, a):
        a = a.strip()
        if a not in ("0", "1", "on", "off"):
            raise base.CommandError("usage: 0|1")
        return a in ("1", "on")

    def cmd_power(self, a):
        self.bike.set_power(self._level(a))
        return {"power": self.bike.get("bike", "power")}

    def cmd_key(self, a):
        self.bike.set_key(self._level(a))
        return {"key": self.bike.get("bike", "key"), "power": self.bike.get("bike", "power")}

    def _hex(self, text):
        try:
            return bytes.fromhex("".join(text.split()))
        except ValueError:
            raise base.CommandError("not hexadecimal bytes: %s" % text)

    def cmd_inject(self, a):
        data = self._hex(a)
        if not data:
            raise base.CommandError("usage: inject HEX")
        self.send(data, "inject")
        return {"len": len(data), "seq": self.bike.seq}

    def _frame(self, dst, src, msg_id, payload, origin):
        try:
            dst, src, msg_id = _h(dst), _h(src), _h(msg_id)
        except ValueError:
            raise base.CommandError("addresses and ids are hexadecimal numbers")
        payload = b"" if payload in ("", "-") else self._hex(payload)
        if len(payload) > lf.MAX_PAYLOAD:
            raise base.CommandError("payload longer than %d bytes" % lf.MAX_PAYLOAD)
        data = lf.build(dst, src, msg_id, payload)
        self.send(data, origin)
        return {"hex": data.hex(), "seq": self.bike.seq}

    def cmd_send(self, a):
        w = a.split()
        if len(w) not in (3, 4):
            raise base.CommandError("usage: send DST SRC ID [HEX]")
        return self._frame(w[0], w[1], w[2], w[3] if len(w) == 4 else "", "inject")

    def cmd_tool(self, a):
        w = a.split()
        if len(w) not in (1, 2, 3):
            raise base.CommandError("usage: tool ID [HEX|-] [DST]")
        return self._frame(w[2] if len(w) == 3 else "06", "aa", w[0],
                           w[1] if len(w) >= 2 else "", "tool")

    def _since(self, a):
        try:
            return int(a.strip() or "0")
        except ValueError:
            raise base.CommandError("usage: SINCE is a sequence number")

    def cmd_frames(self, a):
        return self.bike.box_list(self._since(a))

    def cmd_sent(self, a):
        return self.bike.bike_list(self._since(a))

    def cmd_traffic(self, a):
        try:
            rate = float(a.strip())
        except ValueError:
            raise base.CommandError("usage: traffic RATE")
        self.bike.traffic_rate = max(0.0, rate)
        if rate > 0 and self.traffic_timer is None:
            self.traffic_timer = self.after(0, self.traffic)
        return {"rate": self.bike.traffic_rate}

    def cmd_stats(self, a):
        r = self.port.stats()
        with self.bike.lock:
            r.update({"box_frames": len(self.bike.box_frames),
                      "bike_frames": len(self.bike.bike_frames),
                      "rx_bad": self.asm.bad, "rx_garbage": self.asm.garbage,
                      "dropped_cut": self.dropped_cut, "seq": self.bike.seq})
        return r

    def cmd_flash(self, a):
        w = a.split()
        if len(w) not in (1, 2) or w[0] not in self.bike.loaders:
            raise base.CommandError("usage: flash %s [LAYOUT]" % "|".join(sorted(self.bike.loaders)))
        with self.bike.lock:
            loader = self.bike.loaders[w[0]]
            if len(w) == 2:
                if w[1] not in bl.LAYOUTS:
                    raise base.CommandError("layouts: %s" % " ".join(bl.LAYOUTS))
                loader.set_layout(w[1])
            return loader.report()

    def cmd_clear(self, a):
        with self.bike.lock:
            self.bike.box_frames.clear()
            self.bike.bike_frames.clear()
        return None


# ---------------------------------------------------------------------------
# For tests: accounting of the frames the bike put on the line against those the box took in.

SLACK = 0.005          # timing uncertainty of the bike's send and receive times (s)
RESYNC = 2.0           # the box's receiver drops a partial frame after 2 s of silence


def match_taken_in(sent, dumps, window=64):
    """In-order match of the bike's frames ("sent" entries) against the frames the box dumped,
    both starting at the same frame: the dumps are the sent frames less the lost ones, so each
    sent frame is one of the next dumps or lost. A dump that is no sent frame of the window (a
    frame the bike sent before it, taken in late by a busy box) is passed over when the sent
    frame follows it within window dumps. One flag per sent frame, True when taken in."""
    found = []
    pos = 0
    for s in sent:
        raw = bytes.fromhex(s["hex"])
        at = next((k for k in range(pos, min(len(dumps), pos + window)) if dumps[k] == raw), None)
        if at is None:
            found.append(False)
        else:
            pos = at + 1
            found.append(True)
    return found


def overlaps_write(s, writes):
    """Whether a write of the box (sorted arrival times) fell in frame s's time on the line."""
    import bisect
    i = bisect.bisect_left(writes, s["t"] - SLACK)
    return i < len(writes) and writes[i] <= s["t_end"] + SLACK


def classify_losses(sent, found, writes):
    """Splits the lost frames into (overlapping a write of the box, swallowed after such a
    frame, other), to tell a receiver that loses input while the box writes from other losses.
    A lost frame that follows a lost overlapping one within the receiver's resynchronisation
    time, with no frame taken in between, was swallowed by the broken frame."""
    cut, follow, other = [], [], []
    after_cut = None
    for s, ok in zip(sent, found):
        if ok:
            after_cut = None
            continue
        if overlaps_write(s, writes):
            cut.append(s)
            after_cut = s["t_end"]
        elif after_cut is not None and s["t"] - after_cut < RESYNC:
            follow.append(s)
            after_cut = s["t_end"]
        else:
            other.append(s)
    return cut, follow, other


# ---------------------------------------------------------------------------
# For tests and tools: a client of the bike's control socket.

class Client:
    def __init__(self, path, timeout=10.0, attempts=5):
        self.path = path
        self.timeout = timeout
        self.attempts = attempts         # of ask(), unless it is given one
        self.last_attempts = 0
        self._rng = random.Random()

    def raw(self, line):
        import socket
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(self.timeout)
        try:
            s.connect(self.path)
            s.sendall((line + "\n").encode())
            buf = b""
            while not buf.endswith(b"\n"):
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                buf += chunk
        finally:
            s.close()
        return buf.decode("utf-8", "replace").rstrip("\n")

    def __call__(self, line):
        """The reply of a command: its JSON value, its text, or None for a bare "ok"."""
        r = self.raw(line)
        if r == "ok":
            return None
        if not r.startswith("ok "):
            raise RuntimeError("bike: %s -> %s" % (line, r))
        body = r[3:]
        try:
            return json.loads(body)
        except ValueError:
            return body

    def frames(self, since=0):
        """Frames the box wrote after sequence since, as (dict, Frame) pairs."""
        out = []
        for d in self("frames %d" % since):
            out.append((d, lf.Frame(bytes.fromhex(d["hex"]))))
        return out

    def seq(self):
        return int(self("seq"))

    def wait_frames(self, match, since=0, timeout=5.0, count=1, poll=0.05):
        """Waits until the box wrote count frames (after since) for which
        match(Frame) holds; returns the (dict, Frame) pairs found so far, which
        has fewer than count entries on time-out."""
        end = time.monotonic() + timeout
        while True:
            found = [(d, f) for d, f in self.frames(since) if match(f)]
            if len(found) >= count or time.monotonic() >= end:
                return found
            time.sleep(poll)

    def ask(self, msg_id, payload=b"", dst=lf.BOX, timeout=3.0, attempts=None, src=lf.TOOL):
        """A node (the service tool unless src says otherwise) asks dst as a service tool
        does: it sends the request and, when no answer came within about timeout / attempts,
        sends it again, attempts times in all. Returns the first frame the box wrote back to
        src with that message id after the first attempt, or None when none came within
        timeout; last_attempts tells how many requests were sent.

        A tool on the bike's bus asks again when no answer comes (a frame can be lost on a
        real bus), and so does this one; the box itself loses no request, so the tests pass
        with a single attempt too (Client(attempts=1)). The pause before asking again varies,
        so that the attempts do not keep the same phase against the box's polling."""
        attempts = max(1, int(self.attempts if attempts is None else attempts))
        wait = timeout / attempts
        end = time.monotonic() + timeout
        since = self.seq()
        hexed = bytes(payload).hex() or "-"
        if src == lf.TOOL:
            line = "tool %04x %s %02x" % (msg_id, hexed, dst)
        else:
            line = "send %02x %02x %04x %s" % (dst, src, msg_id, hexed)
        found = []
        self.last_attempts = 0
        for k in range(attempts):
            self(line)
            self.last_attempts += 1
            if k == attempts - 1:
                left = end - time.monotonic()
            else:
                left = wait * self._rng.uniform(0.5, 1.0)
            found = self.wait_frames(lambda f: f.dst == src and f.msg_id == msg_id,
                                     since, max(0.0, left))
            if found:
                break
        return found[0][1] if found else None


if __name__ == "__main__":
    sys.exit(base.main(BikePeer))
