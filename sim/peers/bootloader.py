"""The bootloaders of the bike's nodes (displays, motor controllers, controller MCU).

Each node that can be flashed holds one Bootloader: it answers the boot requests (id 0x0007)
while the node is in its bootloader, keeps the flash of the node's application area, and checks
the image CRC the way the node itself does before it starts the application.

Requests (payload of id 0x0007): empty = state (0 in the bootloader, 1 in the application),
20 00 switch to the bootloader (no answer), 01 n erase sector n (state 2), 08 ... write block
(state 2), 10 00 CRC check (state 2 when the CRC matches), 40 00 switch to the application
(answered with a state by the layouts that confirm it).

Faults a test can set (fields of the node): boot_silent (the bootloader answers nothing),
refuse_block N (block N is answered with state 1; 0xFFFF: none), crc_fault (1: the CRC check
fails, 2: it is never answered), stay_boot (the switch to the application is neither taken nor
confirmed), erase_ms (each erase is answered that much later, scaled like the bike's other times).
"""

CRC32_POLY = 0x04C11DB7


def _crc32_table():
    t = []
    for i in range(256):
        c = i << 24
        for _ in range(8):
            c = ((c << 1) ^ CRC32_POLY) if c & 0x80000000 else (c << 1)
        t.append(c & 0xFFFFFFFF)
    return t


_T32 = _crc32_table()


def crc32_msb(data, crc=0xFFFFFFFF):
    """CRC-32 with the polynomial 0x04C11DB7, most significant bit first, no final XOR."""
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ _T32[((crc >> 24) ^ b) & 0xFF]
    return crc


assert crc32_msb(b"123456789") == 0x0376E6E7


def _swap_units(data):
    """The 16-bit little-endian units of data with their bytes exchanged (high byte first)."""
    out = bytearray(len(data))
    out[0::2] = data[1::2]
    out[1::2] = data[0::2]
    return bytes(out)


class Layout:
    """The application area of one node model as its bootloader sees it."""

    def __init__(self, name, base, block, blocks, step, sectors, units_high_first=False,
                 confirm_app=None):
        self.name = name
        self.base = base                # address of block 0 (a word address for K14)
        self.block = block              # bytes per block
        self.blocks = blocks
        self.step = step                # address step per block
        self.sectors = sectors          # "blocks": sector n is block n; else one erase clears all
        self.units_high_first = units_high_first
        self.confirm_app = confirm_app  # state answered to the switch to the application
        self.size = block * blocks

    def crc_of(self, image):
        """(computed, stored): the CRC over the image up to its last four bytes, and the CRC
        stored there (little-endian, as two 16-bit halves for the unit images)."""
        body = image[:-4]
        if self.units_high_first:
            body = _swap_units(body)
        return crc32_msb(body), int.from_bytes(image[-4:], "little")


LAYOUTS = {
    "HD52": Layout("HD52", 0x8006000, 2048, 114, 0x800, "all", confirm_app=2),
    "HC17": Layout("HC17", 0x8006000, 2048, 52, 0x800, "all"),
    "HC19": Layout("HC19", 0x8004000, 2048, 120, 0x800, "blocks"),
    "K14": Layout("K14", 0x3E8000, 2048, 56, 0x400, "all", units_high_first=True),
    "MK26": Layout("MK26", 0x8005000, 2048, 110, 0x800, "all", confirm_app=1),
    "GD32": Layout("GD32", 0x8004000, 1024, 112, 0x400, "blocks"),
}

FIELDS = {
    "boot_silent": ("u8", 0),
    "refuse_block": ("u16", 0xFFFF),
    "crc_fault": ("u8", 0),
    "stay_boot": ("u8", 0),
    "erase_ms": ("u16", 0),
}


class Bootloader:
    def __init__(self, layout):
        self.in_boot = False
        self.set_layout(layout)

    def set_layout(self, name):
        """The node becomes this model, running its application, its flash erased."""
        self.in_boot = False
        self.layout = LAYOUTS[name]
        self.flash = bytearray(b"\xFF" * self.layout.size)
        self.written = []           # block numbers in the order they were written
        self.erases = 0
        self.crc_checked = None     # (computed, stored) of the last CRC check
        self.refused = 0

    def state(self):
        return 0 if self.in_boot else 1

    def handle(self, payload, faults):
        """The answer payload to one 0x0007 request with a payload (None: no answer), with the
        delay in seconds the answer waits for (erase)."""
        cmd = payload[0]
        if cmd == 0x20:
            self.in_boot = True
            return None, 0
        if not self.in_boot or faults["boot_silent"]:
            return None, 0
        lay = self.layout
        if cmd == 0x01 and len(payload) >= 2:
            n = payload[1]
            self.erases += 1
            if lay.sectors == "blocks":
                if n < lay.blocks:
                    self.flash[n * lay.block:(n + 1) * lay.block] = b"\xFF" * lay.block
            elif self.erases == 1 or n <= 1:
                self.flash[:] = b"\xFF" * lay.size
            return bytes([2, 0]), faults["erase_ms"] / 1000.0
        if cmd == 0x08:
            return bytes([self._write(payload, faults), 0]), 0
        if cmd == 0x10:
            computed, stored = lay.crc_of(self.flash)
            self.crc_checked = (computed, stored)
            if faults["crc_fault"] == 2:
                return None, 0
            ok = computed == stored and faults["crc_fault"] == 0
            return bytes([2 if ok else 3, 0]), 0
        if cmd == 0x40:
            if faults["stay_boot"]:
                return None, 0
            self.in_boot = False
            return (None if lay.confirm_app is None else bytes([lay.confirm_app, 0])), 0
        return None, 0

    def _write(self, p, faults):
        """Checks and stores one block: 2 when written, 1 when refused."""
        lay = self.layout
        if len(p) != lay.block + 7:
            return 1
        address = int.from_bytes(p[1:5], "little")
        length = p[5] | (p[6] << 8)
        n, rest = divmod(address - lay.base, lay.step)
        if length != lay.block or rest or not 0 <= n < lay.blocks:
            return 1
        if n == faults["refuse_block"]:
            self.refused += 1
            return 1
        self.flash[n * lay.block:(n + 1) * lay.block] = p[7:]
        self.written.append(n)
        return 2

    def report(self):
        computed, stored = self.crc_checked or (None, None)
        return {"layout": self.layout.name, "in_boot": self.in_boot, "base": self.layout.base,
                "size": self.layout.size, "written": self.written, "erases": self.erases,
                "refused": self.refused, "crc_computed": computed, "crc_stored": stored,
                "hex": self.flash.hex()}
