"""Link frames of the bike's bus, as every node on it builds and reads them.

    02 | dst | src | msg_id (LE16) | len (LE16) | payload | crc (LE16) | 03

The CRC is CRC-16/CCITT (poly 0x1021, init 0xFFFF, no reflection, no final
XOR) over the bytes from the destination to the end of the payload.
"""

START = 0x02
END = 0x03

# Node addresses on the bus.
MOTOR = 0x01
DISPLAY = 0x03
APP = 0x04
PACK1 = 0x05
PACK2 = 0x15
PACK3 = 0x25
BOX = 0x06
BLE_MCU = 0x07
CTRL_MCU = 0x08
TOOL = 0xAA
BROADCAST = 0xFF

PACKS = (PACK1, PACK2, PACK3)
MAX_FRAME = 255          # longest frame a receiver on this bus holds
MAX_PAYLOAD = MAX_FRAME - 10
# The bootloaders alone take longer frames: the write-block frames of 1024 and 2048 bytes of data.
BLOCK_FRAMES = (1024 + 17, 2048 + 17)
BOOT_ID = 0x0007


def _crc_table():
    table = []
    for i in range(256):
        c = i << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) if c & 0x8000 else (c << 1)
        table.append(c & 0xFFFF)
    return table


_TABLE = _crc_table()


def crc16_ccitt(data, crc=0xFFFF):
    for b in data:
        crc = ((crc << 8) & 0xFFFF) ^ _TABLE[((crc >> 8) ^ b) & 0xFF]
    return crc


assert crc16_ccitt(b"123456789") == 0x29B1


def build(dst, src, msg_id, payload=b""):
    """The complete frame for one message."""
    payload = bytes(payload)
    body = bytes([dst & 0xFF, src & 0xFF, msg_id & 0xFF, (msg_id >> 8) & 0xFF,
                  len(payload) & 0xFF, (len(payload) >> 8) & 0xFF]) + payload
    crc = crc16_ccitt(body)
    return bytes([START]) + body + bytes([crc & 0xFF, crc >> 8, END])


class Frame:
    """A received frame, already checked."""
    __slots__ = ("raw", "dst", "src", "msg_id", "payload")

    def __init__(self, raw):
        self.raw = bytes(raw)
        self.dst = raw[1]
        self.src = raw[2]
        self.msg_id = raw[3] | (raw[4] << 8)
        n = raw[5] | (raw[6] << 8)
        self.payload = self.raw[7:7 + n]

    def __repr__(self):
        return "Frame(dst=%02X src=%02X id=%04X payload=%s)" % (
            self.dst, self.src, self.msg_id, self.payload.hex(" "))


def check(raw):
    """True when raw is one well-formed frame (start, length, CRC, end)."""
    if len(raw) < 10 or raw[0] != START or raw[-1] != END:
        return False
    n = raw[5] | (raw[6] << 8)
    if n + 10 != len(raw):
        return False
    crc = raw[-3] | (raw[-2] << 8)
    return crc == crc16_ccitt(raw[1:-3])


def parse(raw):
    """A Frame for a well-formed frame, else None."""
    return Frame(raw) if check(raw) else None


class Assembler:
    """Cuts a byte stream into frames.

    Unlike the box's receiver this one resynchronises inside a broken frame:
    after a failed check it searches the held bytes again for the next start
    byte, so a real frame swallowed by a false start is still found. Bytes that
    lead to nothing are counted as garbage, broken candidates as bad frames.
    """

    def __init__(self):
        self.buf = bytearray()
        self.bad = 0         # candidates that failed their check
        self.garbage = 0     # bytes skipped outside any frame

    def reset(self):
        """Drop a partial frame (silence on the line)."""
        if self.buf:
            self.bad += 1
        self.buf.clear()

    def feed(self, data):
        """Returns the list of Frames completed by data."""
        self.buf += data
        out = []
        while True:
            i = self.buf.find(START)
            if i < 0:
                self.garbage += len(self.buf)
                self.buf.clear()
                return out
            if i:
                self.garbage += i
                del self.buf[:i]
            if len(self.buf) < 7:
                return out
            total = (self.buf[5] | (self.buf[6] << 8)) + 10
            long_block = (total in BLOCK_FRAMES and self.buf[3] == BOOT_ID & 0xFF
                          and self.buf[4] == BOOT_ID >> 8)
            if total > MAX_FRAME + 2 and not long_block:
                self.bad += 1
                del self.buf[:1]
                continue
            if len(self.buf) < total:
                return out
            cand = bytes(self.buf[:total])
            if check(cand):
                out.append(Frame(cand))
                del self.buf[:total]
            else:
                self.bad += 1
                del self.buf[:1]


def u16(v):
    return int(v & 0xFFFF).to_bytes(2, "little")


def s16(v):
    return int(v).to_bytes(2, "little", signed=True)


def u32(v):
    return int(v & 0xFFFFFFFF).to_bytes(4, "little")


def text(s, n=None):
    """Bytes of a text value; with n, padded with zero bytes or cut to n."""
    b = s.encode() if isinstance(s, str) else bytes(s)
    if n is None:
        return b
    return b[:n].ljust(n, b"\0")


def hexdump_frames(console_text, title):
    """Frames dumped on the box's console under a title, in order.

    A dump is a title line "-[<secs>l[----------<title>---...", then lines of
    "%02x " bytes, and a closing line of dashes. Returns a list of
    (epoch_seconds, bytes).
    """
    out = []
    marker = "----------" + title + "------"
    lines = console_text.replace("\r", "").split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        pos = line.find(marker)
        if pos < 0:
            i += 1
            continue
        secs = None
        head = line[:pos]
        if head.startswith("-["):
            digits = "".join(ch for ch in head[2:] if ch.isdigit())
            secs = int(digits) if digits else None
        data = bytearray()
        i += 1
        while i < len(lines) and not lines[i].startswith("-----"):
            for tok in lines[i].split():
                if len(tok) == 2:
                    try:
                        data.append(int(tok, 16))
                    except ValueError:
                        pass
            i += 1
        out.append((secs, bytes(data)))
        i += 1
    return out
