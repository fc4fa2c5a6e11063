"""The box's cloud records, written from their tables: decoders of everything the box publishes
and encoders of the requests it takes. Every number is little-endian; payloads travel as
hexadecimal text."""

import struct

IOT_VERSION = bytes([0x01, 0x03, 0x05, 0x02])


class RecordError(ValueError):
    pass


def from_text(payload):
    """Bytes of a payload's hexadecimal text (either case); RecordError when it is not one."""
    try:
        text = payload.decode("ascii") if isinstance(payload, (bytes, bytearray)) else payload
        if len(text) % 2:
            raise ValueError("odd length")
        # Only pairs of hexadecimal digits: no spaces or signs that bytes.fromhex would pass.
        if text.strip("0123456789abcdefABCDEF"):
            raise ValueError("a character that is not a hexadecimal digit")
        return bytes.fromhex(text)
    except (UnicodeDecodeError, ValueError) as e:
        raise RecordError("payload is not hexadecimal text: %s" % e) from None


def to_text(record):
    return record.hex().upper().encode("ascii")


def _need(rec, size, name):
    if len(rec) != size:
        raise RecordError("%s record: %d bytes, expected %d" % (name, len(rec), size))


def _u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def _text(b):
    return b.split(b"\0", 1)[0].decode("latin-1")


def decode_tidy(rec):
    _need(rec, 42, "tidy")
    (kind, source, t, a, b, c, d, csq, odo, rng, bkv, st1, e1, e2, interval, net, mcc, mnc,
     s1, s2, s3, st2) = struct.unpack("<BBIiiHHBIHHBHHHBHBBBBB", rec)
    out = {"kind": "tidy", "head": kind, "source": {6: "gnss", 7: "cell"}.get(source, source),
           "time": t}
    if source == 6:
        out.update(latitude=a / 1e6, longitude=b / 1e6, altitude=c if c < 0x8000 else c - 0x10000,
                   snr_sum=d)
    else:
        out.update(cell_mcc=a, cell_id=b, tac=c, cell_mnc=d)
    out.update(csq=csq, odometer=odo, range=rng, backup_voltage=bkv, status1=st1,
               bike_on=st1 & 1, motor_locked=(st1 >> 1) & 1, in_service=(st1 >> 2) & 1,
               light=(st1 >> 3) & 1, error_codes=[e1, e2], interval=interval, network=net,
               mcc=mcc, mnc=mnc, soc=[s1, s2, s3], status2=st2, stolen=st2 & 1,
               low_power=(st2 >> 1) & 1)
    return out


def decode_battery_data(rec):
    _need(rec, 19, "battery")
    one, t, addr, cap, soc, volt, cur, temp, interval = struct.unpack("<HIBHHHhHH", rec)
    return {"kind": "battery", "head": one, "time": t, "address": addr, "capacity_left": cap,
            "soc": soc, "voltage": volt, "current": cur, "temperature": temp,
            "interval": interval}


EVENT_NAMES = {1: "fall", 2: "theft", 3: "low-power-threshold", 4: "power", 5: "light",
               7: "auto-lock", 8: "motor-lock"}


def decode_event(rec):
    _need(rec, 11, "event")
    one, t, etype, vlen, value = struct.unpack("<HIBHH", rec)
    return {"kind": "event", "head": one, "time": t, "type": etype,
            "name": EVENT_NAMES.get(etype, "other"), "value_length": vlen, "value": value}


def decode_cmd_response(rec):
    if len(rec) < 13:
        raise RecordError("command response: %d bytes, at least 13 expected" % len(rec))
    ver, serial, target, cmd, n = struct.unpack_from("<4sIBHH", rec)
    body = rec[13:]
    if len(body) != n:
        raise RecordError("command response: body of %d bytes, header says %d" % (len(body), n))
    result = body[0] | (body[1] << 8) if n >= 2 else (body[0] if n else None)
    return {"kind": "cmd-response", "version": ver.hex(), "serial": serial, "target": target,
            "cmd": cmd, "body": body.hex(), "result": result}


def decode_ota_response(rec):
    _need(rec, 11, "OTA response")
    ver, serial, target, result, zero = struct.unpack("<4sIBBB", rec)
    return {"kind": "ota-response", "version": ver.hex(), "serial": serial, "target": target,
            "result": result, "zero": zero}


def _hexfield(b):
    return None if all(x == 0xFF for x in b) else b.hex()


def _textfield(b):
    """A text field: None when all-ones (not read), text when printable, else its hex."""
    if all(x == 0xFF for x in b):
        return None
    t = b.split(b"\0", 1)[0]
    if all(32 <= x < 127 for x in t) and all(x == 0 for x in b[len(t):]):
        return t.decode("ascii")
    return b.hex()


def decode_extra_response(rec):
    _need(rec, 207, "extra-data response")
    r = rec
    iccid = r[18:28].hex()
    return {"kind": "extra-response", "version": r[0:4].hex(), "serial": struct.unpack_from("<I", r, 4)[0],
            "rest_length": _u16(r, 8), "motor_software": _hexfield(r[10:14]),
            "motor_boot": _hexfield(r[14:18]), "iccid": iccid,
            "motor_sn": _textfield(r[28:52]), "model": r[52:58].decode("latin-1"),
            "display_software": _hexfield(r[58:62]), "display_model": _textfield(r[62:82]),
            "display_branch": _textfield(r[82:112]), "motor_model": _textfield(r[112:132]),
            "motor_branch": _textfield(r[132:162]), "gd_software": r[162:166].hex(),
            "ble_software": r[166:170].hex(), "order_number": _text(r[170:191]),
            "backup_model": _text(r[191:201]), "backup_capacity": _u16(r, 201),
            "module_variant": r[203], "mcc": _u16(r, 204), "mnc": r[206]}


def decode_battery_response(rec):
    _need(rec, 84, "battery response")
    r = rec
    return {"kind": "battery-response", "head": [r[0], r[1]],
            "serial": struct.unpack_from("<I", r, 2)[0], "address": r[6],
            "manufacturer": _textfield(r[7:17]), "model": _textfield(r[17:27]),
            "manufacture_date": _hexfield(r[27:31]), "serial_number": _textfield(r[31:55]),
            "protocol": _hexfield(r[55:59]), "software": _hexfield(r[59:63]),
            "hardware": _hexfield(r[63:67]), "health": r[67], "full_capacity": _u16(r, 68),
            "capacity_left": _u16(r, 70), "cycles": _u16(r, 72), "last_charged": _u16(r, 74),
            "soc": _u16(r, 76), "voltage": _u16(r, 78),
            "current": struct.unpack_from("<h", r, 80)[0], "temperature": _u16(r, 82)}


def classify(topic, imei):
    """(kind, request id or None) of a topic the box publishes on, or (None, None)."""
    base = "zq/ebike/devices/%s/" % imei
    if not topic.startswith(base):
        return None, None
    rest = topic[len(base):]
    for name in ("tidy/data/", "evt/data/", "battery/data/"):
        if rest == name:
            return name.split("/")[0], None
    for name in ("cmd", "ota", "extra_data", "battery"):
        pre = name + "/response/"
        if rest.startswith(pre) and "/" not in rest[len(pre):]:
            return name + "-response", rest[len(pre):]
    return None, None


DECODERS = {"tidy": decode_tidy, "evt": decode_event, "battery": decode_battery_data,
            "cmd-response": decode_cmd_response, "ota-response": decode_ota_response,
            "extra_data-response": decode_extra_response,
            "battery-response": decode_battery_response}


def decode(topic, payload, imei):
    """One published message as a dict with named fields; RecordError for a bad payload."""
    kind, rid = classify(topic, imei)
    if kind is None:
        raise RecordError("unknown topic %r" % topic)
    out = DECODERS[kind](from_text(payload))
    if rid is not None:
        out["id"] = rid
    return out


# ---- requests --------------------------------------------------------------------------------

def _length16(data, what):
    if len(data) > 0xFFFF:
        raise ValueError("%s of %d bytes does not fit a 16-bit length" % (what, len(data)))
    return len(data)


def cmd_request(serial, cmd_id, body, target=0):
    _length16(body, "a command body")
    return IOT_VERSION + struct.pack("<IBHH", serial, target, cmd_id, len(body)) + bytes(body)


def query_request(serial):
    return IOT_VERSION + struct.pack("<IB", serial, 0)


def ota_request(serial, target, url, model=None):
    text = url.encode("ascii")[::-1]
    _length16(text, "a download address")
    rec = IOT_VERSION + struct.pack("<IBH", serial, target, len(text)) + text
    if model is not None:
        rec += bytes([model])
    return rec


def _seconds(v):
    n = int(v, 0)
    if not 0 <= n <= 0xFFFF:
        raise ValueError("seconds must be 0 to 65535")
    return n


def _onoff(v):
    if v not in ("on", "off"):
        raise ValueError("expected on or off")
    return 1 if v == "on" else 0


def command_body(name, arg):
    """(CmdId, body) of a command by name; ValueError for an unknown name or a bad argument."""
    w16 = lambda n: struct.pack("<H", n)
    if name == "lock":
        return 2, b"\x01\x00"
    if name == "unlock":
        return 2, b"\x00\x00"
    if name == "light":
        return 3, bytes([_onoff(arg), 0])
    if name == "power":
        return 1, bytes([_onoff(arg), 0])
    if name == "skip-password":
        n = int(arg, 0)
        if not 0 <= n <= 255:
            raise ValueError("the password option is one byte")
        return 5, bytes([n, 0])
    if name == "diagnose":
        body = bytes.fromhex(arg or "")
        if not body:
            raise ValueError("diagnose needs a non-empty hexadecimal body")
        return 1001, body
    if name == "interval":
        which, _, secs = (arg or "").partition(" ")
        ids = {"report": 1002, "tidy": 1003, "battery": 1006}
        if which not in ids:
            raise ValueError("interval report|tidy|battery SECONDS")
        return ids[which], w16(_seconds(secs))
    if name == "sleep-threshold":
        return 1005, w16(_seconds(arg))
    if name == "stolen":
        return 1008, w16(_onoff(arg))
    if name == "low-power":
        return 1011, w16(_onoff(arg))
    if name == "auto-lock":
        return 1015, bytes([_onoff(arg), 0])
    if name == "server":
        text = (arg or "").encode("ascii")
        if b":" not in text:
            raise ValueError("server HOST:PORT[,USER,PASS]")
        return 1004, text[::-1]
    raise ValueError("unknown command %r" % name)


COMMANDS = ["lock", "unlock", "light on|off", "power on|off", "skip-password N", "diagnose HEX",
            "interval report|tidy|battery SECONDS", "sleep-threshold SECONDS", "stolen on|off",
            "low-power on|off", "auto-lock on|off", "server HOST:PORT[,USER,PASS]"]
