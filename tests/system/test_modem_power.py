"""The modem's restart and power-off commands in the world: the fall-back to the modem's reset
when the kernel restart is refused, a power-off that stops the box, and the modem's facts."""

import json
import re
import unittest

from worldlib import have_build, pid_alive, reply_json, wait_until
from test_modem_nv import (FIX_850, IN_ORDER, READ_850, RESET, ModemWorld, split_at_reset)


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class ModemPowerTest(unittest.TestCase):
    def test_refused_kernel_restart_falls_back_to_the_modem_reset(self):
        with ModemWorld(nv={"850": "0002"}, refuse_reboot=True) as w:
            self.assertEqual(w.nv_check_end(1), "set NV reboot system.")
            # The box prints its "at+RESET" line after the modem's answer, and the modem resets
            # it right after answering: the line may never be printed. The command must reach
            # the modem.
            wait_until(lambda: RESET in w.commands(), 10, "the modem's reset command")
            # The modem resets, and the box with it: the loader starts boot 2.
            w.wait_boot(2, timeout=15)
            self.assertEqual(w.nv_check_end(2), "check  NV success, don't need reboot system.")
            before, after = split_at_reset(w.nv_commands())
            self.assertIn(FIX_850, before)
            self.assertEqual(after, IN_ORDER)
            self.assertIn(RESET, w.commands())
            self.assertEqual(reply_json(w.modem("resets")), {"reset": 1, "poweroff": 0})
            self.assertNotRegex(w.console(), r"boot 1 pid \d+ ended: status 100")
            self.assertTrue(w.stays_at(2))

    def test_poweroff_command_stops_the_box(self):
        with ModemWorld() as w:
            w.nv_check_end(1)
            box = w.box_pid()
            reply = w.at("at+Poweroff")
            self.assertTrue(reply.startswith("at+Poweroff\r\n"), repr(reply))
            # The box stops and stays off: the loader ends rather than starting it again.
            wait_until(lambda: not pid_alive(box), 10, "the box to stop")
            wait_until(lambda: not pid_alive(w.info["loader"]["pid"]), 10, "the loader to end")
            self.assertEqual(len(re.findall(r"iot-loader: boot \d+ pid \d+ lib ", w.console())), 1)
            self.assertEqual(reply_json(w.modem("resets"))["poweroff"], 1)

    def test_what_the_port_reports_agrees_with_the_modem_state(self):
        with ModemWorld() as w:
            w.nv_check_end(1)
            w.modem("set csq 25")
            self.assertIn("\r\n+CSQ: 25,99\r\n\r\nOK\r\n",
                          w.at_expect("AT+CSQ", "+CSQ: 25,99"))
            with open(w.info["peers"]["modem"]["state"]) as f:
                state = json.load(f)
            self.assertEqual(state["csq"], 25)
            self.assertEqual(state["nv"]["850"], "0001")
            w.modem("set sim absent")
            self.assertIn("+CME ERROR: SIM not inserted",
                          w.at_expect("AT+CPIN?", "+CME ERROR: SIM not inserted"))
            self.assertIn("+PSRAT:NONE", w.at_expect("AT+PSRAT", "+PSRAT:NONE"))
            w.modem("set sim ready")
            self.assertIn("\r\n+CFUN: 1", w.at_expect("AT+CFUN?", "+CFUN: 1"))
            w.at("AT+CFUN=0")
            self.assertIn("+CSQ: 99,99", w.at_expect("AT+CSQ", "+CSQ: 99,99"))
            self.assertEqual(reply_json(w.modem("state"))["radio"], 0)
            # The module restarts with the box: the radio is on again, the NV is kept.
            w.modem("nv 6828 5")
            boot = w.reset_box()
            wait_until(lambda: reply_json(w.modem("state"))["radio"] == 1, 10, "radio on")
            self.assertEqual(w.memory()["nv"]["6828"], "5")
            w.nv_check_end(boot)


if __name__ == "__main__":
    unittest.main()
