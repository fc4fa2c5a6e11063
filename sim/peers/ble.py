"""The BLE MCU (0x07) and the rider's phone app (0x04) on the box's R/dev/ttyHSL2.

The BLE MCU is part of the bike: the key line (ACC) and the bike's power have one truth, the
bike peer, reached through its control socket (R/run/bike.sock, "key 0|1"). Without a bike peer
the key line is kept here.

What the BLE MCU does:
  - answers the box's polls and the reads passed on to it (backup battery charging 0xF41A and
    voltage 0xF402 big-endian, main battery status 0xF404, phone connection 0xF416, its version
    0xF413, MAC 0xF414, EEPROM 0xF415) to whoever asked;
  - confirms key-line frames (0xF403 with a level) after switching the bike's key line, and the
    ready-to-sleep frame (0xF42C);
  - passes the box's BLE packages on to the app, and the app's frames to the box;
  - answers the '^' MAC query (5E 00 0D 0A 00 MAC[6] CRC16-IBM high byte first) and records
    every '^' frame: watchdog set timeout / armed / fed / disarmed, disconnect (drops the app),
    restart (drops the app), forwarded data.

Control commands (one line each; replies "ok [JSON]" or "error TEXT"), besides the built-in ones
of every peer:
  app connect|disconnect      the phone connects or goes away
  app send ID [HEX] [DST]     the app writes a frame (hex numbers; DST default 06, the box)
  app received [clear]        frames the app got from the box, decoded:
                              [{"seq","dst","src","id","payload"}]
  mcu set NAME VALUE          charging, voltage, main_status (numbers), mac, version (hex)
  mcu frames [clear]          link frames the box wrote to the BLE MCU (not for the app)
  mcu carets [clear]          '^' frames: [{"seq","cmd","data","what"}]
  state                       the MCU's and the app's state, the key line, watchdog counters
  dfu ...                     the MCU's DFU bootloader (sim/peers/ble_dfu.py): state, images,
                              set, fault, enter, leave

The boot-switch frame (0x0007, payload 20 00) is answered 20 00; then the MCU restarts into its
DFU bootloader until it starts the application again.
"""

import json
import os

from peers import base, ble_dfu, linkframe

APP = 0x04
BOX = 0x06
MCU = 0x07

PACKAGE_HEAD = b"AT>\x00\x05"


def crc16_ibm(data, crc=0x0000):
    """CRC-16/ARC (reflected 0x8005), as the box's crc16_ibm."""
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc & 0xFFFF


def caret(cmd, data):
    body = bytes([0x5E, 0x00, len(data) + 6, cmd]) + bytes(data)
    crc = crc16_ibm(body)
    return body + bytes([crc >> 8, crc & 0xFF])


WATCHDOG = {0xFF: "fed", 0xA0: "timeout", 0xB1: "armed", 0xB0: "disarmed"}
LIST_LIMIT = 2000


class Splitter:
    """Cuts the box's byte stream into link frames, BLE packages and '^' frames."""

    def __init__(self):
        self.buf = bytearray()

    def feed(self, data):
        self.buf += data
        out = []
        while self.buf:
            b = self.buf[0]
            if b == 0x02:
                if len(self.buf) < 7:
                    break
                total = self.buf[5] + 10
                if len(self.buf) < total:
                    break
                raw = bytes(self.buf[:total])
                if linkframe.check(raw):
                    out.append(("frame", raw))
                    del self.buf[:total]
                else:
                    del self.buf[:1]
            elif b == 0x41:
                if len(self.buf) < 6:
                    break
                if bytes(self.buf[:5]) != PACKAGE_HEAD:
                    del self.buf[:1]
                    continue
                total = self.buf[5] + 8
                if len(self.buf) < total:
                    break
                raw = bytes(self.buf[:total])
                inner = raw[6:-2]
                if raw[-2:] == b"\r\n" and linkframe.check(inner):
                    out.append(("package", inner))
                    del self.buf[:total]
                else:
                    del self.buf[:1]
            elif b == 0x5E:
                if len(self.buf) < 3:
                    break
                total = self.buf[2]
                if total < 6:
                    del self.buf[:1]
                    continue
                if len(self.buf) < total:
                    break
                raw = bytes(self.buf[:total])
                crc = crc16_ibm(raw[:-2])
                if raw[-2:] == bytes([crc >> 8, crc & 0xFF]):
                    out.append(("caret", raw))
                    del self.buf[:total]
                else:
                    del self.buf[:1]
            else:
                del self.buf[:1]
        return out


def _h(x):
    return int(x, 16)


class BlePeer(base.Peer):
    NAME = "ble"
    DEVICE = "/dev/ttyHSL2"
    BAUD = 38400

    @classmethod
    def add_arguments(cls, parser):
        parser.add_argument("--mac", default="C47F510A1B2C", help="the BLE MAC (hex)")
        parser.add_argument("--app", choices=("on", "off"), default="off",
                            help="the phone app connected at start (default: off)")

    def setup(self):
        self.port = self.open_port(self.args.device, on_data=self.on_data)
        self.split = Splitter()
        self.mcu = {"charging": 1, "voltage": 4000, "main_status": 1,
                    "mac": bytes.fromhex(self.args.mac), "version": bytes([1, 0, 0, 3]),
                    "eeprom": bytes(4), "name": ""}
        self.app_connected = self.args.app == "on"
        self.key = 0
        self.watchdog = {"timeout": 0, "armed": 0, "fed": 0, "disarmed": 0, "state": "off"}
        self.seq = 0
        self.app_received = []
        self.mcu_frames = []
        self.carets = []
        self.bike_control = os.path.join(self.root, "run", "bike.sock")
        self.command("app", self.cmd_app, "app connect|disconnect|send ID [HEX] [DST]|received")
        self.command("mcu", self.cmd_mcu, "mcu set NAME VALUE|frames [clear]|carets [clear]")
        self.command("state", self.cmd_state, "state")
        self.dfu = ble_dfu.DfuTarget(self)
        self.dfu.on_app = self.on_app_started
        self.command("dfu", self.cmd_dfu, "dfu state|images [clear]|set NAME VALUE|fault NAME "
                     "[on|off]|enter|leave")

    # ---- the line ----------------------------------------------------------------------------
    def on_data(self, data):
        if self.dfu.active():
            self.dfu.on_data(data)
            return
        for kind, raw in self.split.feed(data):
            if kind == "caret":
                self.on_caret(raw)
            elif kind == "package":
                self.on_package(raw)
            else:
                self.on_frame(linkframe.parse(raw))

    def _next_seq(self):
        self.seq += 1
        return self.seq

    @staticmethod
    def _keep(lst, item):
        lst.append(item)
        del lst[:-LIST_LIMIT]

    def on_package(self, raw):
        """A frame for the app: it gets it only while connected."""
        if not self.app_connected:
            return
        f = linkframe.parse(raw)
        self._keep(self.app_received, {"seq": self._next_seq(), "dst": f.dst, "src": f.src,
                                       "id": f.msg_id, "payload": f.payload.hex()})

    def on_caret(self, raw):
        cmd, data = raw[3], raw[4:-2]
        what = {0x0A: "mac", 0xA2: "disconnect", 0x54: "restart", 0x09: "forward"}.get(cmd, "?")
        if cmd == 0xFF and data:
            what = WATCHDOG.get(data[0], "?")
            if what in self.watchdog:
                self.watchdog[what] += 1
                if what in ("armed", "disarmed"):
                    self.watchdog["state"] = what
        self._keep(self.carets, {"seq": self._next_seq(), "cmd": cmd, "data": data.hex(),
                                 "what": what})
        if cmd == 0x0A:
            self.port.write(caret(0x0A, b"\x00" + self.mcu["mac"]))
        elif cmd in (0xA2, 0x54):
            self.app_connected = False

    def answer(self, f, payload):
        self.port.write(linkframe.build(f.src, MCU, f.msg_id, bytes(payload)))

    def on_frame(self, f):
        if f.dst != MCU:
            return  # the bus's frames are not the BLE MCU's
        self._keep(self.mcu_frames, {"seq": self._next_seq(), "src": f.src, "id": f.msg_id,
                                     "payload": f.payload.hex()})
        m = self.mcu
        reads = {
            0xF41A: lambda: [m["charging"]],
            0xF402: lambda: [(m["voltage"] >> 8) & 0xFF, m["voltage"] & 0xFF],
            0xF404: lambda: [m["main_status"]],
            0xF416: lambda: [1 if self.app_connected else 0],
            0xF413: lambda: m["version"],
            0xF414: lambda: m["mac"],
            0xF415: lambda: m["eeprom"],
        }
        if f.msg_id == 0x0007 and f.payload[:1] == b"\x20":
            # The switch into the bootloader: confirmed, then the MCU restarts into it once the
            # answer is on the line.
            self.answer(f, [0x20, 0x00])
            self.app_connected = False
            self.after(12 * self.port.byte_time() + 0.01, self.dfu.enter)
        elif f.msg_id == 0xF403:
            if f.payload:
                self.set_key(f.payload[0])
            self.answer(f, [self.key, 0])
        elif f.msg_id == 0xF42C:
            self.answer(f, f.payload[:2] if f.payload else b"\x00\x00")
        elif f.msg_id in (0xFF03, 0xFF05) and f.payload:
            m["name"] = f.payload.decode("latin-1")
        elif f.msg_id in reads and not f.payload:
            self.answer(f, reads[f.msg_id]())

    def set_key(self, level):
        self.key = 1 if level else 0
        if os.path.exists(self.bike_control):
            try:
                base.control_request(self.bike_control, "key %d" % self.key, timeout=2.0)
            except OSError as e:
                self.log("bike control: %s" % e)

    # ---- control -----------------------------------------------------------------------------
    def cmd_app(self, a):
        words = a.split()
        if not words:
            raise base.CommandError("usage: app connect|disconnect|send|received")
        w = words[0]
        if w in ("connect", "disconnect"):
            self.app_connected = w == "connect"
            return {"connected": self.app_connected}
        if w == "send":
            if len(words) < 2:
                raise base.CommandError("usage: app send ID [HEX] [DST]")
            try:
                msg_id = _h(words[1])
                payload = bytes.fromhex(words[2]) if len(words) > 2 and words[2] != "-" else b""
                dst = _h(words[3]) if len(words) > 3 else BOX
            except ValueError as e:
                raise base.CommandError(str(e))
            if not self.app_connected:
                raise base.CommandError("the app is not connected")
            raw = linkframe.build(dst, APP, msg_id, payload)
            self.port.write(raw)
            return {"hex": raw.hex(), "seq": self.seq}
        if w == "received":
            out = list(self.app_received)
            if len(words) > 1 and words[1] == "clear":
                self.app_received.clear()
            return out
        raise base.CommandError("unknown: app %s" % w)

    def cmd_mcu(self, a):
        words = a.split()
        if not words:
            raise base.CommandError("usage: mcu set|frames|carets")
        w = words[0]
        if w == "set":
            if len(words) != 3 or words[1] not in self.mcu:
                raise base.CommandError("usage: mcu set %s VALUE" % "|".join(self.mcu))
            name, value = words[1], words[2]
            try:
                if name in ("mac", "version", "eeprom"):
                    self.mcu[name] = bytes.fromhex(value)
                elif name == "name":
                    self.mcu[name] = value
                else:
                    self.mcu[name] = int(value, 0)
            except ValueError as e:
                raise base.CommandError(str(e))
            return {name: value}
        if w in ("frames", "carets"):
            lst = self.mcu_frames if w == "frames" else self.carets
            out = list(lst)
            if len(words) > 1 and words[1] == "clear":
                lst.clear()
            return out
        raise base.CommandError("unknown: mcu %s" % w)

    def on_app_started(self):
        self.split = Splitter()

    def cmd_dfu(self, a):
        return self.dfu.command(a.split(), base.CommandError)

    def cmd_state(self, a):
        m = dict(self.mcu)
        for k in ("mac", "version", "eeprom"):
            m[k] = m[k].hex()
        return {"mcu": m, "app": {"connected": self.app_connected}, "key": self.key,
                "watchdog": dict(self.watchdog), "seq": self.seq, "dfu": self.dfu.mode}


if __name__ == "__main__":
    base.main(BlePeer)


def request(control, line, timeout=3.0):
    """For tests and tools: one command to the ble peer's control socket, its JSON answer."""
    reply = base.control_request(control, line, timeout)
    if not reply.startswith("ok"):
        raise RuntimeError(reply)
    body = reply[2:].strip()
    return json.loads(body) if body else None
