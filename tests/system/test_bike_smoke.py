# ctest-labels: smoke
"""The controller link end to end, quickly: the box polls the bike with the frames of the bus
and answers the service tool byte for byte."""

import unittest

import worldlib
from peers import bike


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class BikeSmoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=10)
        cls.bike = bike.Client(cls.world.info["peers"]["bike"]["control"], attempts=1)

    def test_odometer_poll_is_the_bus_frame(self):
        found = self.bike.wait_frames(lambda f: f.msg_id == 0x010D, timeout=10.0)
        self.assertTrue(found, "the box sent no odometer request within 10 s")
        self.assertEqual(found[0][1].raw.hex(" "), "02 01 06 0d 01 00 00 83 88 03")

    def test_service_tool_reads_the_software_version(self):
        self.bike.wait_frames(lambda f: f.msg_id == 0x010D, timeout=10.0)  # link is up
        answer = self.bike.ask(0xF418)
        self.assertIsNotNone(answer, "no answer to the service tool's 0xF418 read")
        self.assertEqual(answer.raw.hex(" "), "02 aa 06 18 f4 04 00 01 03 05 02 8b c9 03")


if __name__ == "__main__":
    unittest.main()
