#!/usr/bin/env python3
"""The BLE module update through the world against the line limit: the cloud's OTA of the BLE MCU
(target 7) with the SoftDevice+bootloader package, sent by the box over serial DFU (SLIP) to the
ble peer's bootloader on its 38400-baud line (8N1: 3840 bytes a second each way).

The exchange is stop and wait: the box streams an object's write requests, then asks for its CRC
and executes it, and waits for each answer. Every byte of it needs the line, the box's requests
and the bootloader's answers, so the limit is all of them at 3840 B/s; the ratio of the measured
time to it shows what the box and the bootloader add between packets.

The window is the bootloader's own clock: from its taking of the first select (the image's start
in `dfu images`) to its taking of the last execute (the image's end). The bytes in that window
are the box's requests after that select up to the last execute (read back from the peer's
`received`, SLIP-framed as sent) and the answers from the select's to the last CRC's, which this
script derives from the requests as the protocol fixes them (checked against the peer's `stats`).
The ping, receipt-notification and MTU round trips before it are printed apart.

    bench/ble_dfu_transfer.py [--build-dir DIR] [--budget RATIO] [--rounds N]

Prints
    ble dfu: P packets, B bytes both ways, line limit L s, took T s, ratio R of BUDGET PASS|FAIL
for each round until one is within the budget; status 1 when none was, 77 when it cannot run.
"""

import os
import shutil
import struct
import sys
import zipfile
import zlib

from linebench import IMEI, LINE_BYTES_PER_S, SKIP, arguments, testdata
from peers.ble_dfu import SlipReader, slip_encode  # after linebench, which puts sim/ on the path

PACKAGE = testdata("nordic_dfu", "softdevice_bootloader_secure_ble_s132.zip")
SCALE = 2              # the box's read time-outs stay well above the line's round trip
OP_PING, OP_PRN, OP_CREATE, OP_CRC, OP_EXECUTE, OP_SELECT, OP_MTU, OP_WRITE = (
    0x09, 0x02, 0x01, 0x03, 0x04, 0x06, 0x07, 0x08)
MAX_SIZE = {1: 512, 2: 4096}


def packets(raw):
    """The SLIP packets of raw bytes: [(decoded packet, its length on the line)], cut as the BLE
    bootloader peer cuts them."""
    return [(packet, length) for packet, length, _ in SlipReader().feed(raw)]


def answers(requests, mtu):
    """The bootloader's answer to each request (None for a write), as the protocol fixes them."""
    objects = {1: bytearray(), 2: bytearray()}
    current = None
    out = []
    for pkt in requests:
        op, body = pkt[0], pkt[1:]
        data = b""
        if op == OP_WRITE:
            objects[current] += body
            out.append(None)
            continue
        if op == OP_PING:
            data = body
        elif op == OP_MTU:
            data = struct.pack("<H", mtu)
        elif op == OP_SELECT:
            buf = objects[body[0]]
            data = struct.pack("<III", MAX_SIZE[body[0]], len(buf), zlib.crc32(bytes(buf)))
        elif op == OP_CREATE:
            current = body[0]
            if current == 1:
                objects[1] = bytearray()
        elif op == OP_CRC:
            buf = objects[current]
            data = struct.pack("<II", len(buf), zlib.crc32(bytes(buf)))
        out.append(slip_encode(bytes([0x60, op, 0x01]) + data))
    return out


def one_round(w, world_file):
    import worldlib
    ble = w.info["peers"]["ble"]["control"]

    def ask(line):
        return worldlib.reply_json(worldlib.control(ble, line, timeout=10.0))
    ask("dfu images clear")
    worldlib.control(ble, "received clear")
    tx_before = ask("stats")["tx"]
    rc, out, err = worldlib.console_tool(
        world_file, "ota", IMEI, "7", "%s/ble.zip" % w.info["servers"]["http"], timeout=300)
    if not out or out[0].get("result") != 1:
        raise RuntimeError("the update failed: %s %s" % (out, err))
    tx_after = ask("stats")["tx"]
    images = ask("dfu images")
    mtu = ask("dfu state")["mtu"]
    raw = bytes.fromhex(worldlib.control(ble, "received")[2:].strip())
    # The box's DFU requests: from its ping (the packets before it are the normal link's frames
    # and the boot switch) to the last execute.
    pkts = packets(raw)
    first = next(i for i, (p, _) in enumerate(pkts) if p[:1] == bytes([OP_PING]) and len(p) == 2)
    last = max(i for i, (p, _) in enumerate(pkts) if p == bytes([OP_EXECUTE]))
    dfu = pkts[first:last + 1]
    reqs = [p for p, _ in dfu]
    ans = answers(reqs, mtu)
    select = next(i for i, p in enumerate(reqs) if p[:1] == bytes([OP_SELECT]))
    lead = sum(n for _, n in dfu[:select + 1]) + sum(len(a) for a in ans[:select] if a)
    box_bytes = sum(n for _, n in dfu[select + 1:])
    peer_bytes = sum(len(a) for a in ans[select:-1] if a)
    if len(images) != 1 or images[0]["result"] != "activated":
        raise RuntimeError("the bootloader holds %s" % images)
    took = (images[0]["end"] - images[0]["start"]) / SCALE
    answered = sum(len(a) for a in ans if a)
    return {"packets": len(dfu) - select - 1 + sum(1 for a in ans[select:-1] if a),
            "bytes": box_bytes + peer_bytes, "box": box_bytes, "peer": peer_bytes,
            "took": took, "lead": lead, "answered": answered,
            "peer_tx": tx_after - tx_before, "writes": sum(1 for p in reqs if p[0] == OP_WRITE),
            "objects": images[0]["objects"]}


def main(argv=None):
    a = arguments(__doc__, 1.10, 1, argv)
    import worldlib
    if not worldlib.have_build() or not zipfile.is_zipfile(PACKAGE):
        print("ble_dfu_transfer: no build or DFU package here")
        return SKIP
    with worldlib.World(time_scale=SCALE) as w:
        world_file = w.info_file()
        www = os.path.join(w.root, "run", "http", "www")
        shutil.copyfile(PACKAGE, os.path.join(www, "ble.zip"))
        os.chmod(os.path.join(www, "ble.zip"), 0o644)
        w.wait_console(r"onSubscribe_Success", timeout=60)
        w.wait_console(r"OpenMCUCom open com success", timeout=60)
        for _ in range(a.rounds):
            r = one_round(w, world_file)
            limit = r["bytes"] / LINE_BYTES_PER_S
            ratio = r["took"] / limit
            ok = ratio <= a.budget
            print("ble dfu: %d objects, %d writes; before the window %d bytes (ping, receipt "
                  "notification, MTU, first select); the answers %d bytes of the %d the peer "
                  "wrote meanwhile" % (r["objects"], r["writes"], r["lead"], r["answered"],
                                       r["peer_tx"]))
            print("ble dfu: %d packets, %d bytes both ways (box %d, bootloader %d), line limit "
                  "%.2f s, took %.2f s (ratio) %.3f of %.2f %s"
                  % (r["packets"], r["bytes"], r["box"], r["peer"], limit, r["took"], ratio,
                     a.budget, "PASS" if ok else "FAIL"))
            sys.stdout.flush()
            if r["peer_tx"] < r["answered"]:
                print("ble dfu: the peer wrote fewer bytes than the answers derived: %s" % r)
                return 1
            if ok:
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
