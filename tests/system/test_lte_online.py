"""The box goes online in the world: SIM identity, the APN by operator, the data call, route and
name servers under the root, and the network taking registration and the call away."""

import re
import unittest

from worldlib import World, have_build, reply_json, wait_until

CONNECTED = "APPS connect wwan done"


class LteWorld(World):
    def modem(self, cmd):
        return self.peer("modem", cmd)

    def network(self):
        return reply_json(self.modem("network"))

    def text(self, device_path):
        """A file's text, or "" while the box has not written it."""
        try:
            return self.read_file(device_path)
        except OSError:
            return ""

    def stubs(self):
        return self.text("/run/stubs.log")

    def resolv(self):
        return self.text("/etc/resolv.conf")


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class LteOnlineTest(unittest.TestCase):
    def test_fresh_box_goes_online_and_follows_registration(self):
        with LteWorld(time_scale=10) as w:
            w.wait_console(re.escape(CONNECTED), timeout=30)
            starts = [c for c in w.network()["calls"] if c["call"] == "start"]
            self.assertEqual((starts[0]["apn"], starts[0]["profile"], starts[0]["ip_version"]),
                             ("cmnet", 1, 4))   # IMSI 46000...
            wait_until(lambda: "ip route add default via 10.64.12.34 dev rmnet_data0"
                       in w.stubs(), 10, "the default route through the stub")
            wait_until(lambda: w.resolv() == "nameserver 127.0.0.53\nnameserver 127.0.0.54\n",
                       10, "the name servers under the root")
            wait_until(lambda: w.text("/iot/conf/sn_list.txt").startswith(
                "89860012345678901234;"), 10, "the ICCID in sn_list.txt")
            self.assertIn(";861234050000017;", w.read_file("/iot/conf/sn_list.txt"))

            # Another operator; registration lost: the call is dropped.
            w.modem("network operator 46011")
            mark = w.console_mark()
            w.modem("set registered 0")
            w.wait_console(r"state: 2,\treg_cs_ok:0", since=mark, timeout=10)
            w.wait_console(r"APPS IDLE wwan", since=mark, timeout=10)
            # Registration back: a redial with the new operator's APN, connected again.
            mark = w.console_mark()
            w.modem("set registered 1")
            w.wait_console(r"state: 1,\treg_cs_ok:1", since=mark, timeout=10)
            w.wait_console(r"registered isp success, dial network", since=mark, timeout=10)
            w.wait_console(re.escape(CONNECTED), since=mark, timeout=20)
            starts = [c for c in w.network()["calls"] if c["call"] == "start"]
            self.assertEqual(starts[-1]["apn"], "CTNET")
            # A second connection deletes the route it installed before adding the new one.
            wait_until(lambda: "ip route del default" in w.stubs(), 10, "the old route deleted")

    def test_refused_call_redials_at_the_rhythm(self):
        with LteWorld(time_scale=10) as w:
            w.modem("network refuse on")
            # Redials when the counter reads 3 and 19: two starts besides the first.
            wait_until(lambda: len([c for c in w.network()["calls"] if c["call"] == "start"])
                       >= 3, 40, "three call starts")
            w.wait_console(r"lte:invalid_count 19\n", timeout=10)
            self.assertNotIn(CONNECTED, w.console())
            w.modem("network refuse off")
            w.wait_console(re.escape(CONNECTED), timeout=40)

    def test_restarted_box_leaves_no_call_of_its_earlier_process(self):
        with LteWorld(time_scale=10) as w:
            w.wait_console(re.escape(CONNECTED), timeout=30)
            old = str(w.box_pid())
            self.assertEqual([h.split(".")[0] for h in w.network()["active"]], [old])
            mark = w.console_mark()
            reply = w.loader("reset")
            self.assertTrue(reply.startswith("ok boot 2 pid "), reply)
            new = reply.rsplit(" ", 1)[1]
            w.wait_console(re.escape(CONNECTED), since=mark, timeout=30)
            # Only the new box's call is active: the earlier process's call has ended.
            active = w.network()["active"]
            self.assertEqual([h.split(".")[0] for h in active], [new], active)
            self.assertEqual([c["profile"] for c in active.values()], [1])
            self.assertTrue(any(c["call"] == "ended" and c["handle"].startswith(old + ".")
                                for c in w.network()["calls"]), w.network()["calls"])


if __name__ == "__main__":
    unittest.main()
