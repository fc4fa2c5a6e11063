"""The BLE MCU's serial DFU bootloader, used by the ble peer (sim/peers/ble.py).

After the boot-switch frame (0x0007, payload 20 00; answered 20 00) the BLE MCU restarts (quiet
for a moment) into this bootloader. It speaks the serial DFU protocol over SLIP (RFC 1055, END
0xC0 after each packet): every response is 0x60, the request opcode, a result (0x01 success) and
its data.

  ping 09 ID              -> 60 09 01 ID
  receipt notif 02 N(16)  -> 60 02 01
  MTU 07                  -> 60 07 01 MTU(16)
  select 06 T             -> 60 06 01 MAX(32) OFFSET(32) CRC(32)   (T 1 command: 512, 2 data: 4096)
  create 01 T SIZE(32)    -> 60 01 01
  write 08 DATA           -> nothing (an error is answered)
  calculate CRC 03        -> 60 03 01 OFFSET(32) CRC(32)           (CRC-32 over the object so far)
  execute 04              -> 60 04 01
  abort 0C                -> nothing; back to the application

Each image is an init packet (the command object, a signed or plain protobuf packet that names the
image's type, sizes and SHA-256) followed by its firmware in data objects. As a real bootloader it
checks the offsets and sizes of objects, refuses to execute an incomplete object, and after the
last data object checks the image's length and hash (extended error 0x0B 0x0C otherwise).
After the execute of a complete image other than the application it restarts (quiet) and waits in
the bootloader again; after the application, an abort, or a spell without DFU requests
(inactivity) it starts the application: the normal BLE link works again.

Times (restart, inactivity) are in the box's seconds: divided by the world's time scale. Bytes
from the box are taken in at the line's rate, as the line would carry them (pace BAUD changes it).

Control (the ble peer's "dfu" command):
  dfu state                  mode ("app", "restart", "dfu"), settings, faults, errors
  dfu images [clear]         what it received per image: type, dat/bin lengths, SHA-256, the
                             .dat bytes (hex), write sizes seen, times (box seconds), results
  dfu set NAME VALUE         mtu N, restart S, inactivity S
  dfu fault NAME [on|off]    crc (wrong CRC), offset (wrong offset), silent (no answer), flood
                             (a flood of bytes without an END), unended (answers without END),
                             restart (restarts between images for 8 s: longer than the box waits)
  dfu fault none             clears every fault
  dfu enter | leave          into the bootloader / back to the application at once
"""

import collections
import hashlib
import struct
import time
import zlib

END, ESC, ESC_END, ESC_ESC = 0xC0, 0xDB, 0xDC, 0xDD

RES_INVALID_OPCODE = 0x00
RES_SUCCESS = 0x01
RES_NOT_SUPPORTED = 0x02
RES_INVALID_PARAMETER = 0x03
RES_INSUFFICIENT_RESOURCES = 0x04
RES_INVALID_OBJECT = 0x05
RES_UNSUPPORTED_TYPE = 0x07
RES_NOT_PERMITTED = 0x08
RES_EXT_ERROR = 0x0B
EXT_INIT_COMMAND_INVALID = 0x02
EXT_VERIFICATION_FAILED = 0x0C

MAX_COMMAND = 512
MAX_DATA = 4096
RAW_LIMIT = 4096            # a packet longer than this is dropped as line garbage
FW_TYPES = {0: "application", 1: "softdevice", 2: "bootloader", 3: "softdevice_bootloader"}
FAULTS = ("crc", "offset", "silent", "flood", "unended", "restart")


def slip_encode(data):
    out = bytearray()
    for b in data:
        if b == END:
            out += bytes([ESC, ESC_END])
        elif b == ESC:
            out += bytes([ESC, ESC_ESC])
        else:
            out.append(b)
    out.append(END)
    return bytes(out)


class SlipReader:
    """Cuts the box's bytes into decoded packets; (packet, raw length, ok) each."""

    def __init__(self):
        self.raw = bytearray()

    def feed(self, data):
        out = []
        for b in data:
            if b != END:
                if len(self.raw) < RAW_LIMIT:
                    self.raw.append(b)
                continue
            raw, self.raw = bytes(self.raw), bytearray()
            dec, ok, i = bytearray(), True, 0
            while i < len(raw):
                c = raw[i]
                if c == ESC:
                    nxt = raw[i + 1] if i + 1 < len(raw) else None
                    if nxt == ESC_END:
                        dec.append(END)
                    elif nxt == ESC_ESC:
                        dec.append(ESC)
                    else:
                        ok = False
                    i += 2
                    continue
                dec.append(c)
                i += 1
            out.append((bytes(dec), len(raw) + 1, ok))
        return out


def _varint(buf, i):
    v = shift = 0
    while True:
        if i >= len(buf):
            raise ValueError("truncated varint")
        b = buf[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i
        if shift > 63:
            raise ValueError("long varint")


def _fields(buf):
    """Protobuf fields of one message: {number: [value, ...]} (varints and bytes)."""
    out, i = {}, 0
    while i < len(buf):
        key, i = _varint(buf, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _varint(buf, i)
        elif wt == 2:
            n, i = _varint(buf, i)
            if i + n > len(buf):
                raise ValueError("truncated field")
            v, i = bytes(buf[i:i + n]), i + n
        elif wt == 5:
            v, i = buf[i:i + 4], i + 4
        elif wt == 1:
            v, i = buf[i:i + 8], i + 8
        else:
            raise ValueError("wire type %d" % wt)
        out.setdefault(num, []).append(v)
    return out


def parse_init_packet(dat):
    """The init command of a DFU init packet: {"type", "size", "hash"} (hash as the
    packet stores it: the SHA-256 with its bytes reversed)."""
    packet = _fields(dat)
    if 2 in packet:                          # signed command
        command = _fields(_fields(packet[2][0])[1][0])
    else:
        command = _fields(packet[1][0])
    init = _fields(command[2][0])
    size = sum(init.get(n, [0])[0] for n in (5, 6, 7))
    hash_value = _fields(init[8][0])[2][0] if 8 in init else b""
    return {"type": init.get(4, [0])[0], "size": size, "hash": hash_value}


class DfuTarget:
    """The bootloader on the BLE peer's line. peer: the BlePeer (its loop, timers, port)."""

    def __init__(self, peer):
        self.peer = peer
        self.mode = "app"
        self.mtu = 131
        self.restart_s = 1.0
        self.inactivity_s = 10.0
        self.faults = set()
        self.reader = SlipReader()
        self.rx_free_at = 0.0
        self.pending = collections.deque()   # (due, packet, raw length, ok)
        self.drain_timer = None
        self.images = []
        self.errors = []
        self.timer = None
        self.epoch = time.monotonic()
        self.on_app = None            # called when the application starts again
        self._new_session()

    # ---- time ----------------------------------------------------------------------------
    def box_now(self):
        return round((time.monotonic() - self.epoch) * self.peer.time_scale, 3)

    def _scaled(self, box_seconds):
        return box_seconds / self.peer.time_scale

    def _timer(self, box_seconds, fn):
        if self.timer:
            self.timer.cancel()
        self.timer = self.peer.after(self._scaled(box_seconds), fn)

    # ---- modes ---------------------------------------------------------------------------
    def active(self):
        return self.mode != "app"

    def _new_session(self):
        self.prn = 0
        self.cmd = bytearray()
        self.cmd_size = 0
        self.cmd_executed = False
        self.init = None
        self.fw = bytearray()
        self.fw_executed = 0
        self.obj_type = None
        self.obj_start = 0
        self.obj_size = 0
        self.image = None

    def enter(self):
        """The switch to the bootloader: a restart, then DFU mode."""
        self.restart("enter")

    def _reset_line(self):
        self.reader = SlipReader()
        self.pending.clear()
        if self.drain_timer:
            self.drain_timer.cancel()
            self.drain_timer = None

    def restart(self, why):
        self.mode = "restart"
        self._reset_line()
        self._new_session()
        quiet = 8.0 if (why == "image" and "restart" in self.faults) else self.restart_s
        self._timer(quiet, self._boot)

    def _boot(self):
        self.mode = "dfu"
        self._reset_line()
        self._timer(self.inactivity_s, self._inactive)

    def _inactive(self):
        self.leave("inactivity")

    def leave(self, why="leave"):
        if self.timer:
            self.timer.cancel()
            self.timer = None
        self.mode = "app"
        self._reset_line()
        self._new_session()
        self.errors.append({"at": self.box_now(), "event": "application (%s)" % why})
        del self.errors[:-200]
        if self.on_app:
            self.on_app()

    # ---- the line --------------------------------------------------------------------------
    def on_data(self, data):
        if self.mode != "dfu":
            return  # restarting: the line is not read
        now = time.monotonic()
        port = self.peer.port
        if port.pace:
            self.rx_free_at = max(now, self.rx_free_at) + len(data) * port.byte_time()
        taken = max(now, self.rx_free_at)
        for pkt, raw_len, ok in self.reader.feed(data):
            self.pending.append((taken, pkt, raw_len, ok))
        self._drain()

    def _drain(self):
        """Takes the packets whose bytes the line has carried by now, in their order."""
        while self.pending and self.pending[0][0] <= time.monotonic() + 0.0005:
            _, pkt, raw_len, ok = self.pending.popleft()
            self.take(pkt, raw_len, ok)
        if self.pending and self.drain_timer is None:
            self.drain_timer = self.peer.after(max(0.0, self.pending[0][0] - time.monotonic()),
                                               self._drain_due)

    def _drain_due(self):
        self.drain_timer = None
        self._drain()

    def send(self, payload):
        if "silent" in self.faults:
            return
        if "flood" in self.faults:
            self.peer.port.write(bytes([0x55]) * 2048)
            return
        raw = slip_encode(payload)
        self.peer.port.write(raw[:-1] if "unended" in self.faults else raw)

    def reply(self, op, result=RES_SUCCESS, data=b""):
        self.send(bytes([0x60, op, result]) + bytes(data))

    def error(self, text):
        self.errors.append({"at": self.box_now(), "event": text})
        del self.errors[:-200]

    def take(self, pkt, raw_len, ok):
        if self.mode != "dfu":
            return
        if not pkt:
            return  # an empty packet (a leading END)
        if not ok:
            self.error("bad SLIP escape")
            return
        if raw_len > self.mtu:
            # Longer than the receive buffer the MTU announced: the packet is lost.
            self.error("packet of %d bytes over the MTU %d" % (raw_len, self.mtu))
            return
        op, body = pkt[0], pkt[1:]
        handler = {0x09: self.op_ping, 0x02: self.op_prn, 0x07: self.op_mtu,
                   0x06: self.op_select, 0x01: self.op_create, 0x08: self.op_write,
                   0x03: self.op_crc, 0x04: self.op_execute, 0x0C: self.op_abort}.get(op)
        if handler is None:
            self.error("unknown opcode 0x%02X" % op)
            self.reply(op, RES_INVALID_OPCODE)
            return
        self._timer(self.inactivity_s, self._inactive)
        handler(op, body)

    # ---- requests --------------------------------------------------------------------------
    def _image(self):
        if self.image is None:
            self.image = {"index": len(self.images), "start": self.box_now(), "end": None,
                          "type": None, "dat_len": 0, "dat_sha256": "", "dat_hex": "",
                          "bin_len": 0, "bin_sha256": "", "hash_ok": None, "writes": {},
                          "mtu": self.mtu, "objects": 0, "result": "incomplete"}
            self.images.append(self.image)
            del self.images[:-50]
        return self.image

    def op_ping(self, op, body):
        if len(body) != 1:
            self.reply(op, RES_INVALID_PARAMETER)
            return
        self.reply(op, RES_SUCCESS, body)

    def op_prn(self, op, body):
        if len(body) != 2:
            self.reply(op, RES_INVALID_PARAMETER)
            return
        self.prn = struct.unpack("<H", body)[0]
        self.reply(op)

    def op_mtu(self, op, body):
        self.reply(op, RES_SUCCESS, struct.pack("<H", self.mtu))

    def _state_of(self, obj_type):
        if obj_type == 1:
            return MAX_COMMAND, len(self.cmd), zlib.crc32(bytes(self.cmd))
        return MAX_DATA, len(self.fw), zlib.crc32(bytes(self.fw))

    def op_select(self, op, body):
        if len(body) != 1 or body[0] not in (1, 2):
            self.reply(op, RES_UNSUPPORTED_TYPE if body else RES_INVALID_PARAMETER)
            return
        self._image()
        self.reply(op, RES_SUCCESS, struct.pack("<III", *self._state_of(body[0])))

    def op_create(self, op, body):
        if len(body) != 5 or body[0] not in (1, 2):
            self.reply(op, RES_INVALID_PARAMETER)
            return
        obj_type, size = body[0], struct.unpack("<I", body[1:])[0]
        img = self._image()
        if obj_type == 1:
            if size == 0 or size > MAX_COMMAND:
                self.reply(op, RES_INSUFFICIENT_RESOURCES)
                return
            self.cmd, self.cmd_size, self.cmd_executed, self.init = bytearray(), size, False, None
        else:
            if self.init is None:
                self.reply(op, RES_NOT_PERMITTED)   # no valid init packet yet
                return
            if size == 0 or size > MAX_DATA:
                self.reply(op, RES_INSUFFICIENT_RESOURCES)
                return
            if self.fw_executed + size > self.init["size"]:
                self.reply(op, RES_INSUFFICIENT_RESOURCES)
                return
            del self.fw[self.fw_executed:]           # an unexecuted object is dropped
            img["objects"] += 1
        self.obj_type, self.obj_start, self.obj_size = obj_type, (
            0 if obj_type == 1 else self.fw_executed), size
        self.reply(op)

    def op_write(self, op, body):
        img = self._image()
        img["writes"][str(len(body))] = img["writes"].get(str(len(body)), 0) + 1
        if self.obj_type is None:
            self.error("write without an object")
            self.reply(op, RES_NOT_PERMITTED)
            return
        buf = self.cmd if self.obj_type == 1 else self.fw
        if len(buf) - self.obj_start + len(body) > self.obj_size:
            self.error("write beyond the object")
            self.reply(op, RES_NOT_PERMITTED)
            return
        buf += body

    def op_crc(self, op, body):
        t = self.obj_type or 2
        _, offset, crc = self._state_of(t)
        if "crc" in self.faults:
            crc ^= 0x5A5A5A5A
        if "offset" in self.faults:
            offset += 1
        self.reply(op, RES_SUCCESS, struct.pack("<II", offset, crc))

    def op_execute(self, op, body):
        img = self._image()
        if self.obj_type == 1:
            if len(self.cmd) != self.cmd_size:
                self.reply(op, RES_NOT_PERMITTED)
                return
            dat = bytes(self.cmd)
            try:
                self.init = parse_init_packet(dat)
            except (ValueError, KeyError, IndexError):
                self.init = None
                self.error("init packet not understood")
                self.reply(op, RES_EXT_ERROR, [EXT_INIT_COMMAND_INVALID])
                return
            self.cmd_executed = True
            self.fw, self.fw_executed = bytearray(), 0
            img.update(type=FW_TYPES.get(self.init["type"], str(self.init["type"])),
                       dat_len=len(dat), dat_sha256=hashlib.sha256(dat).hexdigest(),
                       dat_hex=dat.hex())
            self.obj_type = None
            self.reply(op)
            return
        if self.obj_type != 2 or len(self.fw) - self.obj_start != self.obj_size:
            self.reply(op, RES_NOT_PERMITTED)
            return
        self.fw_executed = len(self.fw)
        self.obj_type = None
        fw = bytes(self.fw)
        img.update(bin_len=len(fw))
        if len(fw) < self.init["size"]:
            self.reply(op)
            return
        digest = hashlib.sha256(fw).digest()
        img.update(bin_sha256=digest.hex(), end=self.box_now(),
                   hash_ok=digest[::-1] == self.init["hash"] or digest == self.init["hash"])
        if not img["hash_ok"]:
            img["result"] = "verification failed"
            self.reply(op, RES_EXT_ERROR, [EXT_VERIFICATION_FAILED])
            self.image = None
            self._new_session()
            return
        img["result"] = "activated"
        self.reply(op)
        kind = img["type"]
        self.image = None
        # The new image is activated once the answer is on the line.
        delay = 0.05 / self.peer.time_scale + 16 * self.peer.port.byte_time()
        if kind == "application":
            self.peer.after(delay, self.leave, "application updated")
        else:
            self.peer.after(delay, self.restart, "image")

    def op_abort(self, op, body):
        self.leave("abort")

    # ---- control ---------------------------------------------------------------------------
    def state(self):
        return {"mode": self.mode, "mtu": self.mtu, "restart": self.restart_s,
                "inactivity": self.inactivity_s, "faults": sorted(self.faults),
                "errors": list(self.errors[-50:]), "images": len(self.images),
                "now": self.box_now()}

    def command(self, words, error):
        if not words:
            raise error("usage: dfu state|images|set|fault|enter|leave")
        w = words[0]
        if w == "state":
            return self.state()
        if w == "images":
            out = [dict(i) for i in self.images]
            if len(words) > 1 and words[1] == "clear":
                self.images.clear()
                self.errors.clear()
            return out
        if w == "set":
            if len(words) != 3 or words[1] not in ("mtu", "restart", "inactivity"):
                raise error("usage: dfu set mtu|restart|inactivity VALUE")
            try:
                v = float(words[2])
            except ValueError as e:
                raise error(str(e))
            if words[1] == "mtu":
                if not 1 <= v <= 65535:
                    raise error("mtu 1..65535")
                self.mtu = int(v)
            elif words[1] == "restart":
                self.restart_s = v
            else:
                self.inactivity_s = v
            return {words[1]: v}
        if w == "fault":
            if len(words) == 2 and words[1] == "none":
                self.faults.clear()
                return {"faults": []}
            if len(words) not in (2, 3) or words[1] not in FAULTS or (
                    len(words) == 3 and words[2] not in ("on", "off")):
                raise error("usage: dfu fault %s [on|off] | none" % "|".join(FAULTS))
            if len(words) == 3 and words[2] == "off":
                self.faults.discard(words[1])
            else:
                self.faults.add(words[1])
            return {"faults": sorted(self.faults)}
        if w == "enter":
            self.enter()
            return self.state()
        if w == "leave":
            self.leave()
            return self.state()
        raise error("unknown: dfu %s" % w)
