"""The operator console's decoders and encoders against hostile input (no world needed): every
payload either decodes to named fields or is refused with a record error, never with another
exception, and what the console prints for it is one JSON line."""

import importlib.machinery
import json
import os
import struct
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.join(HERE, "..", "..", "tools")
sys.path.insert(0, TOOLS)
import cloudrec  # noqa: E402

IMEI = "861234050000017"
BASE = "zq/ebike/devices/%s/" % IMEI


def console_module():
    """tools/iot-cloud as a module (its decoded() is what watch and cmd print)."""
    loader = importlib.machinery.SourceFileLoader("iot_cloud_tool", os.path.join(TOOLS, "iot-cloud"))
    mod = types.ModuleType("iot_cloud_tool")
    mod.__file__ = loader.path
    loader.exec_module(mod)
    return mod


def hx(b):
    return b.hex().upper().encode("ascii")


def cmd_response(cmd, body, declared=None):
    n = len(body) if declared is None else declared
    return cloudrec.IOT_VERSION + struct.pack("<IBHH", 7, 0x11, cmd, n) + body


TIDY = bytes([4, 7]) + bytes(40)
EXTRA = cloudrec.IOT_VERSION + struct.pack("<IH", 9, 197) + bytes(197)

# (topic, payload, expected kind or None for a refusal)
CASES = [
    (BASE + "tidy/data/", hx(TIDY), "tidy"),
    (BASE + "tidy/data/", hx(TIDY).lower(), "tidy"),
    (BASE + "tidy/data/", hx(TIDY[:-1]), None),                 # a byte short
    (BASE + "tidy/data/", hx(TIDY + b"\0"), None),              # a byte over
    (BASE + "tidy/data/", hx(TIDY)[:-1], None),                 # odd text
    (BASE + "tidy/data/", hx(TIDY)[:2] + b" " + hx(TIDY)[2:] + b"\n", None),  # white space
    (BASE + "tidy/data/", hx(TIDY)[:-2] + b"-1", None),
    (BASE + "tidy/data/", b"\xff\xfe" * 42, None),              # not ASCII
    (BASE + "tidy/data/", b"", None),
    (BASE + "evt/data/", hx(struct.pack("<HIBHH", 1, 5, 8, 2, 1)), "event"),
    (BASE + "evt/data/", hx(bytes(10)), None),
    (BASE + "battery/data/", hx(bytes(19)), "battery"),
    (BASE + "battery/data/", hx(bytes(84)), None),               # a query answer on the data topic
    (BASE + "cmd/response/1", hx(cmd_response(2, b"\x01\x00")), "cmd-response"),
    (BASE + "cmd/response/1", hx(cmd_response(1001, b"")), "cmd-response"),
    (BASE + "cmd/response/1", hx(cmd_response(2, b"\x01\x00", declared=3)), None),
    (BASE + "cmd/response/1", hx(cmd_response(2, b"\x01\x00", declared=0xFFFF)), None),
    (BASE + "cmd/response/1", hx(cmd_response(2, b"\x01\x00")[:12]), None),
    (BASE + "ota/response/1", hx(cloudrec.IOT_VERSION + bytes(7)), "ota-response"),
    (BASE + "ota/response/1", hx(cloudrec.IOT_VERSION + bytes(8)), None),
    (BASE + "extra_data/response/1", hx(EXTRA), "extra-response"),
    (BASE + "extra_data/response/1", hx(EXTRA[:-1]), None),
    (BASE + "extra_data/response/1",
     hx(EXTRA[:28] + b"\xff" * 24 + b"\x01\x80\x00abc" + EXTRA[58:]), "extra-response"),
    (BASE + "battery/response/1", hx(bytes([1, 0]) + bytes(82)), "battery-response"),
    (BASE + "battery/response/1", hx(b"\xff" * 84), "battery-response"),
    (BASE + "battery/response/1", hx(bytes(83)), None),
    (BASE + "cmd/response/1/extra", hx(cmd_response(2, b"\x01\x00")), None),  # nested id
    ("zq/ebike/devices/000000000000000/tidy/data/", hx(TIDY), None),          # another box
    (BASE + "tidy/data", hx(TIDY), None),
    (BASE + "cmd/request/1", hx(cmd_response(2, b"\x01\x00")), None),         # not the box's
    ("", b"", None),
]


class ConsoleDecoders(unittest.TestCase):
    def test_hostile_payloads_decode_or_are_refused(self):
        tool = console_module()
        for topic, payload, kind in CASES:
            with self.subTest(topic=topic, payload=payload[:40]):
                if kind is None:
                    with self.assertRaises(cloudrec.RecordError):
                        cloudrec.decode(topic, payload, IMEI)
                else:
                    out = cloudrec.decode(topic, payload, IMEI)
                    self.assertEqual(out["kind"], kind)
                printed = tool.decoded(topic, payload, IMEI)
                line = json.dumps(printed, sort_keys=True)
                self.assertNotIn("\n", line)
                self.assertEqual(printed["kind"], kind or "undecodable")

    def test_decoded_fields(self):
        out = cloudrec.decode(BASE + "cmd/response/42", hx(cmd_response(2, b"\x01\x00")), IMEI)
        self.assertEqual((out["cmd"], out["body"], out["result"], out["id"]), (2, "0100", 1, "42"))
        out = cloudrec.decode(BASE + "cmd/response/1", hx(cmd_response(1006, b"\x2c")), IMEI)
        self.assertEqual(out["result"], 0x2C)          # a one-byte body: its low byte only
        out = cloudrec.decode(BASE + "battery/response/1", hx(b"\xff" * 84), IMEI)
        self.assertIsNone(out["serial_number"])         # all-ones: not read
        out = cloudrec.decode(
            BASE + "extra_data/response/1",
            hx(EXTRA[:28] + b"\xff" * 24 + b"\x01\x80\x00abc" + EXTRA[58:]), IMEI)
        self.assertIsNone(out["motor_sn"])
        self.assertEqual(out["model"], "\x01\x80\x00abc")

    def test_encoders_refuse_what_the_records_cannot_carry(self):
        cases = [
            ("server", "no-colon"),
            ("server", "h\u00e9:1"),             # not ASCII
            ("diagnose", "0g"),
            ("diagnose", ""),
            ("interval", "tidy 70000"),
            ("interval", "weekly 10"),
            ("skip-password", "256"),
            ("light", "dim"),
            ("fly", None),
        ]
        for name, arg in cases:
            with self.subTest(name=name, arg=arg):
                with self.assertRaises(ValueError):
                    cloudrec.command_body(name, arg)
        with self.assertRaises(ValueError):
            cloudrec.cmd_request(1, 1001, bytes(0x10000))
        with self.assertRaises(ValueError):
            cloudrec.ota_request(1, 0x11, "http://" + "a" * 0x10000)
        cmd, body = cloudrec.command_body("server", "127.0.0.1:1883,u,p")
        self.assertEqual((cmd, body), (1004, b"p,u,3881:1.0.0.721"))


if __name__ == "__main__":
    unittest.main()
