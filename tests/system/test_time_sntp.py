"""The box's clock in the world: the world's own chrony (unprivileged, -x, loopback) answers the
box's SNTP request, the box sets its clock (the seam's offset under R, never the host's), logs
it, files its logs under today's date and asks no more; without a time server the clock stays
unset."""

import datetime
import os
import re
import time
import unittest

from worldlib import World, class_world, have_build, wait_until

GOT_TIME = r"host:127\.0\.0\.1:(\d+) get time ok"


def box_clock(w):
    """The box's clock now (Unix seconds), or None while it was never set."""
    try:
        text = w.read_file("/run/clock").split()
    except OSError:
        return None
    box_at_set, host_at_set = int(text[0]), int(text[1])
    return (box_at_set + (time.time() * 1e6 - host_at_set)) / 1e6


def box_log(w):
    out = []
    for dirpath, _, files in os.walk(w.path("/iot/log")):
        for f in files:
            if f.endswith(".log"):
                with open(os.path.join(dirpath, f), "rb") as fh:
                    out.append(fh.read().decode("utf-8", "replace"))
    return "".join(out)


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class WorldTimeServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = class_world(cls)

    def test_box_sets_its_clock_from_the_worlds_chrony(self):
        w = self.w
        ntp = w.info["servers"]["ntp"]
        host, port = ntp.rsplit(":", 1)
        self.assertEqual(host, "127.0.0.1")
        ini = w.read_file("/iot/conf/iot.ini")
        self.assertIn("SntpServer1=%s\n" % ntp, ini)
        wait_until(lambda: box_clock(w), 15, "the box's clock to be set")
        self.assertLess(abs(box_clock(w) - time.time()), 5)
        m = wait_until(lambda: re.search(GOT_TIME, box_log(w)), 10, "the SNTP log line")
        self.assertEqual(m.group(1), port)
        # Today's log day, by the box's clock (UTC in the world).
        today = datetime.datetime.utcnow().strftime("%Y%m%d")
        wait_until(lambda: os.path.isdir(w.path("/iot/log/" + today)), 10, "today's log day")
        # One exchange, then the thread has ended: no second success.
        time.sleep(3)
        self.assertEqual(len(re.findall(GOT_TIME, box_log(w))), 1)

    def test_chrony_runs_unprivileged_and_never_sets_a_clock(self):
        w = self.w
        pid = int(w.read_file("/run/ntp/chronyd.pid").strip())
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv = f.read().split(b"\0")
        self.assertIn(b"-x", argv)
        with open("/proc/%d/status" % pid) as f:
            uids = [line.split()[1:] for line in f if line.startswith("Uid:")][0]
        self.assertTrue(all(int(u) != 0 for u in uids), uids)
        conf = w.read_file("/run/ntp/chrony.conf")
        for line in ("bindaddress 127.0.0.1", "allow 127.0.0.1", "local stratum 8",
                     "cmdport 0", "port %s" % w.info["servers"]["ntp"].rsplit(":", 1)[1]):
            self.assertIn(line + "\n", conf)


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class WithoutTimeServerTest(unittest.TestCase):
    def test_clock_stays_unset(self):
        with World(without=("ntp",)) as w:
            self.assertNotIn("ntp", w.info["servers"])
            w.wait_console(r"iot_get_measure_gsensor: ", timeout=15)
            time.sleep(2)
            self.assertIsNone(box_clock(w))
            self.assertNotRegex(box_log(w), r"get time ok")
            self.assertNotIn("SntpServer1=127", w.read_file("/iot/conf/iot.ini"))


if __name__ == "__main__":
    unittest.main()
