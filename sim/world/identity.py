"""The identity of each box of a fleet: IMEI, ICCID, IMSI and module serial number (the modem's
facts) and the BLE MAC (the BLE MCU's). Box 1 has the identity a lone box has; box n counts on
from it, so that every box of a fleet of up to 9999 is told apart by each of them.
"""

MAX_BOXES = 9999

_IMEI = ("8612340500", 17, 5)        # 861234050000017
_ICCID = ("898600123456789", 1234, 5)  # 89860012345678901234
_IMSI = ("46000123", 4567890, 7)     # 460001234567890
_SERIAL = ("LC10E24051", 10042, 5)   # LC10E2405110042
_MAC = 0xC47F510A1B2C


def _count(prefix, first, digits, n):
    return "%s%0*d" % (prefix, digits, first + n - 1)


def of_box(n):
    """The identity of box n (1-based)."""
    if not 1 <= n <= MAX_BOXES:
        raise ValueError("a fleet has boxes 1 to %d" % MAX_BOXES)
    return {"imei": _count(*_IMEI, n), "iccid": _count(*_ICCID, n), "imsi": _count(*_IMSI, n),
            "serial": _count(*_SERIAL, n), "mac": "%012X" % (_MAC + n - 1)}


def peer_args(ident):
    """The peers' options that give a box this identity."""
    return {"modem": [a for k in ("imei", "iccid", "imsi", "serial")
                      for a in ("--set", "%s=%s" % (k, ident[k]))],
            "ble": ["--mac", ident["mac"]]}
