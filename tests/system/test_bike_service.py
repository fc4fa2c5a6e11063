"""The service tool on the bike's bus (0xAA) and the communication modes: each request answered
byte for byte by the box, the poller pausing and resuming with the modes, texts kept across a
restart (a new box's activation is a journey of its own: test_journey_1_new_box.py)."""

import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SCALE = 10
QUIET = 1.0          # how long a request that must not be answered is watched


def text21(s):
    return s.encode().ljust(21, b"\0")


class ActivatedBox(unittest.TestCase):
    """An activated box (the world's settings) and the service tool on its bus; no tests."""

    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)
        if not cls.bike.wait_frames(lambda f: f.msg_id == 0x010D, timeout=15.0):
            raise AssertionError("the box never polled the bike")

    def ask(self, msg_id, payload=b""):
        # A settings write is flushed to storage before its answer: time for a loaded machine.
        answer = self.bike.ask(msg_id, payload, timeout=10.0)
        self.assertIsNotNone(answer, "no answer to %04X %s" % (msg_id, payload.hex()))
        self.assertEqual((answer.dst, answer.src, answer.msg_id), (lf.TOOL, lf.BOX, msg_id))
        self.assertTrue(lf.check(answer.raw))
        return answer


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class ServiceTool(ActivatedBox):
    """The service tool's requests, answered by an activated box."""

    def test_requests_answered_as_specified(self):
        cases = [
            # (id, request payload, answer payload)
            (0xF418, b"", bytes([1, 3, 5, 2])),
            (0xF41B, b"", b"Kelo71"),
            (0xF442, b"", b"KL71QA"),
            (0xF442, b"\x01", b"KL71QA"),
            (0xF401, b"", bytes([1, 0])),            # activated
            (0xF401, b"\x00", bytes([2, 0])),        # no deactivation
            (0xF41D, b"", bytes([0, 0])),            # mode 0
            (0xF41D, b"\x01", bytes([0, 0])),        # an activated box keeps its mode
            (0x0007, b"", bytes([1, 0])),            # running the application
            (0xF425, b"\xab\xcd", b"\xab\xcd"),
            (0xF428, b"\x2c\x01", b"\x2c\x01"),      # report interval 300 s
            (0xF428, b"", b"\x2c\x01"),
            (0xF42B, b"BB-9", b"BB-9"),
            (0xF42B, b"", b"BB-9"),
            (0x0158, b"", text21("unknown")),
            (0x0158, b"ORD-42", b"ORD-42"),
            (0x0158, b"", text21("ORD-42")),
        ]
        for msg_id, req, want in cases:
            with self.subTest(id="%04X" % msg_id, payload=req.hex()):
                self.assertEqual(self.ask(msg_id, req).payload.hex(" "), want.hex(" "))

    def test_bus_test_echo_frame(self):
        self.assertEqual(self.ask(0xF425, b"\x55\xaa").raw,
                         lf.build(lf.TOOL, lf.BOX, 0xF425, b"\x55\xaa"))

    def test_read_only_request_with_payload_is_not_answered(self):
        for msg_id in (0xF400, 0xF418):
            with self.subTest(id="%04X" % msg_id):
                self.assertIsNone(self.bike.ask(msg_id, b"\x01", timeout=QUIET))

    def test_order_number_write_from_another_node_is_refused(self):
        answer = self.bike.ask(0x0158, b"EVIL", src=lf.DISPLAY)
        self.assertIsNotNone(answer, "no answer to the display's order-number write")
        self.assertEqual((answer.dst, answer.src), (lf.DISPLAY, lf.BOX))
        self.assertEqual(answer.payload, b"")
        self.assertNotEqual(self.ask(0x0158).payload[:4], b"EVIL")

    def test_controller_mcu_version_read_is_relayed(self):
        since = self.bike.seq()
        answer = self.ask(0xF40D)
        app = bytes.fromhex(self.bike("get ctrl.app")["value"])
        self.assertEqual(answer.payload, app)
        fwd = [f for _, f in self.bike.frames(since) if f.msg_id == 0xF40D and f.dst == lf.CTRL_MCU]
        # one forward for the one request (the tool asks once: the box loses no frame), the
        # tool's read addressed to the controller MCU
        self.assertTrue(fwd, "the read was not forwarded to the controller MCU")
        self.assertEqual(self.bike.last_attempts, 1)
        self.assertEqual(len(fwd), 1)
        self.assertEqual({f.raw for f in fwd}, {lf.build(lf.CTRL_MCU, lf.TOOL, 0xF40D)})

    def test_update_request_in_normal_mode_is_ignored(self):
        self.assertIsNone(self.bike.ask(0xF434, b"\x06", timeout=QUIET))

    def polls_after(self, since, window):
        time.sleep(window)
        return [f for _, f in self.bike.frames(since) if f.src == lf.BOX and f.dst != lf.TOOL]

    def test_modes_pause_and_resume_polling(self):
        for name, msg_id in (("factory", 0xF41F), ("master/slave", 0xFF12)):
            with self.subTest(mode=name):
                self.assertEqual(self.ask(msg_id, b"\x01").payload, bytes([1, 0]))
                time.sleep(2 * 0.3 / SCALE)          # a frame already on its way
                self.assertEqual(self.polls_after(self.bike.seq(), 1.0), [],
                                 "the poller went on in %s mode" % name)
                since = self.bike.seq()
                self.assertEqual(self.ask(msg_id, b"\x00").payload, bytes([0, 0]))
                found = self.bike.wait_frames(lambda f: f.src == lf.BOX and f.dst != lf.TOOL,
                                              since, timeout=3.0)
                self.assertTrue(found, "polling did not resume after %s mode" % name)
                self.assertEqual(found[0][1].raw, lf.build(lf.MOTOR, lf.BOX, 0x010D),
                                 "a new pass starts with the odometer request")


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class StoredTexts(ActivatedBox):
    """Texts written by the service tool come back whole after a restart, or are refused."""

    def test_order_number_and_battery_model_survive_a_restart(self):
        # (id, text written, answer to the write, read answer's length)
        cases = [
            (0x0158, b"PO#42; b", b"PO#42; b", 21),
            (0xF42B, b" 'M;1' ", b" 'M;1' ", None),
            (0x0158, b"a\"b'c", b"", 21),        # no form of it reads back whole: refused
            (0xF42B, b"x\"y'z", b"", None),
        ]
        kept = {}
        for msg_id, text, answer, _ in cases:
            with self.subTest(id="%04X" % msg_id, text=text):
                self.assertEqual(self.ask(msg_id, text).payload, answer)
                if answer:
                    kept[msg_id] = text
        boots = self.world.loader_status()["boots"]
        self.world.loader("reset")
        self.world.wait_boot(boots + 1, timeout=20.0)
        since = self.bike.seq()
        self.assertTrue(self.bike.wait_frames(lambda f: f.msg_id == 0x010D, since, 15.0),
                        "the box did not come back")
        for msg_id, _, _, size in cases:
            want = kept[msg_id].ljust(size, b"\0") if size else kept[msg_id]
            self.assertEqual(self.ask(msg_id).payload, want, "%04X after the restart" % msg_id)


if __name__ == "__main__":
    unittest.main()
