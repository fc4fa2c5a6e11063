"""The modem's NV check end to end: the box in its world with the simulated modem, whose NV memory
is set before the first boot (it persists under R as the module's does).

Also the helpers of the other modem system tests: a world whose modem holds a given NV memory
from the first boot on, the NV commands the modem received, the end lines of the NV check."""

import json
import os
import re
import select
import shutil
import tempfile
import time
import unittest

from worldlib import World, have_build, reply_json, wait_until

SCALE = 20
UE = "/nv/item_files/modem/mmode/ue_usage_setting"
IMS = "/nv/item_files/ims/IMS_enable"
READ_BURS = "at+nvburs=2"
FIX_BURS = "at+nvburs=0"
READ_LIST = "at+cgdcont?"
READ_5596 = "at+nvrw=0,5596"
READ_850 = "at+nvrw=0,850"
FIX_850 = 'at+nvrw=1,850,"0001"'
READ_UE = 'at+efsrw=0,0,"%s"' % UE
READ_IMS = 'at+efsrw=0,0,"%s"' % IMS
RESET = "at+RESET"
IN_ORDER = [READ_BURS, READ_LIST, READ_5596, READ_850, READ_UE, READ_IMS]

SUCCESS = r"check  NV success, don't need reboot system\."
SWITCHED_OFF = r"check NV Flag zero, don't need check NV\."
RESTART = r"set NV reboot system\."
NO_MORE_RESTARTS = r"NV check restarted the box 3 times in a row, no restart until power-on\."
NV_PREFIXES = ("at+nvburs", "at+cgdcont", "at+nvrw", "at+efsrw", "at+reset")
NV_WRITES = ("at+nvburs=0", "at+cgdcont=", "at+nvrw=1,", "at+efsrw=1,", "at+reset")

MEMORY = {
    "nv": {"850": "0001", "5596": "0000", "50003": "1", "50004": "1", "50005": "1"},
    "efs": {UE: "01", IMS: "00"},
    "nvburs": 0,
    "contexts": [{"cid": 1, "type": "IP", "apn": "cmnet"}],
}


class ModemWorld(World):
    """A world in a root of its own whose modem starts with the given NV memory (changes to
    MEMORY), removed again at the end."""

    def __init__(self, nv=None, contexts=None, refuse_reboot=False, **kw):
        self.scratch = tempfile.mkdtemp(prefix="iot-modem-")
        root = os.path.join(self.scratch, "box")
        memory = json.loads(json.dumps(MEMORY))
        memory["nv"].update(nv or {})
        if contexts is not None:
            memory["contexts"] = [{"cid": c, "type": "IP", "apn": "cmnet"} for c in contexts]
        os.makedirs(os.path.join(root, "run", "modem"))
        open(os.path.join(root, ".iot-world-root"), "w").close()  # a box root, laid out later
        with open(os.path.join(root, "run", "modem", "nv.json"), "w") as f:
            json.dump(memory, f)
        if refuse_reboot:
            open(os.path.join(root, "run", "refuse-reboot"), "w").close()
        kw.setdefault("time_scale", SCALE)
        kw.setdefault("options", ["--loader-pause-ms", "300"])
        World.__init__(self, root=root, **kw)

    def stop(self, timeout=15.0):
        rc = World.stop(self, timeout)
        shutil.rmtree(self.scratch, ignore_errors=True)
        return rc

    # ---- the modem -------------------------------------------------------------------------
    def modem(self, cmd):
        return self.peer("modem", cmd)

    def commands(self):
        return reply_json(self.modem("commands"))

    def nv_commands(self):
        return [c for c in self.commands() if c.lower().startswith(NV_PREFIXES)]

    def memory(self):
        with open(self.path("/run/modem/nv.json")) as f:
            return json.load(f)

    def at(self, cmd, quiet=0.3, first=1.5, timeout=3.0):
        """Sends one command on the AT port as the box does and returns what came back: the
        reply may take `first` seconds to begin (a loaded machine), then ends with `quiet`
        seconds of silence."""
        # The write blocks: the box writes its own commands on the port too, and a write that
        # finds the port's write lock taken by another writer fails at once when non-blocking.
        fd = os.open(self.path("/dev/smd7"), os.O_RDWR | os.O_NOCTTY)
        try:
            os.write(fd, cmd.encode() + b"\r\n")
            os.set_blocking(fd, False)
            out = b""
            end = time.monotonic() + timeout
            while time.monotonic() < end:
                r, _, _ = select.select([fd], [], [], quiet if out else first)
                if not r:
                    break
                try:
                    out += os.read(fd, 4096)
                except OSError:
                    break
            return out.decode("latin-1")
        finally:
            os.close(fd)

    def at_expect(self, cmd, text, tries=8):
        """at() until the reply holds text: the box runs AT commands of its own on the same
        port every second (its network supervision), and a reply goes to whichever reader takes
        it first."""
        reply = ""
        for _ in range(tries):
            reply = self.our_reply(cmd, self.at(cmd))
            if text in reply:
                break
        return reply

    @staticmethod
    def our_reply(cmd, out):
        """Our command's echo up to its final result code, out of what the port gave (which
        may hold the box's exchanges before or after it)."""
        start = out.find(cmd + "\r\n")
        if start < 0:
            return ""
        ends = [m.end() for m in re.finditer(r"\r\n(OK|ERROR|\+CME ERROR:[^\r]*)\r\n",
                                             out[start:])]
        return out[start:start + ends[0]] if ends else out[start:]

    # ---- the box ---------------------------------------------------------------------------
    def boot_mark(self, boot, timeout=15.0):
        """The console position where boot number boot begins."""
        return self.wait_console(r"^iot-loader: boot %d pid \d+ lib " % boot, timeout).start()

    def nv_check_end(self, boot, timeout=30.0):
        """Waits for the NV check's last line in boot number boot; returns which it was."""
        mark = self.boot_mark(boot, timeout)
        m = self.wait_console("(%s)|(%s)|(%s)" % (SUCCESS, SWITCHED_OFF, RESTART), timeout,
                              since=mark)
        return m.group(0)

    def reset_box(self):
        """Restarts the box through the loader (as a modem reset does); the new boot number."""
        boots = self.loader_status()["boots"]
        self.loader("reset")
        self.wait_boot(boots + 1)
        return boots + 1

    def stays_at(self, boots, seconds=2.0):
        """True when no further boot starts within seconds."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.loader_status()["boots"] != boots:
                return False
            time.sleep(0.05)
        return True

    def set_setting(self, key, value):
        """Writes one key of the box's settings file (read at the next boot)."""
        path = self.path("/iot/conf/iot.ini")
        with open(path) as f:
            text = f.read()
        line = "%s=%s" % (key, value)
        rx = re.compile(r"^%s\s*=.*$" % re.escape(key), re.M | re.I)
        if rx.search(text):
            text = rx.sub(line, text)
        else:
            text = text.replace("[IotCfg]", "[IotCfg]\n" + line, 1)
        with open(path, "w") as f:
            f.write(text)


def split_at_reset(commands):
    """The commands before the first reset command, and those after it."""
    for i, c in enumerate(commands):
        if c.lower() == RESET.lower():
            return commands[:i], commands[i + 1:]
    return commands, []



@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class ModemNvCheckTest(unittest.TestCase):
    def test_all_in_order_prints_success_and_does_not_restart(self):
        with ModemWorld() as w:
            self.assertEqual(w.nv_check_end(1), "check  NV success, don't need reboot system.")
            self.assertEqual(w.nv_commands(), IN_ORDER)
            self.assertTrue(w.stays_at(1))

    def test_service_domain_is_rewritten_the_box_restarts_and_then_finds_it_in_order(self):
        with ModemWorld(nv={"850": "0002"}) as w:
            self.assertEqual(w.nv_check_end(1), "set NV reboot system.")
            # The box restarts through the kernel (its world exit), the loader starts it again.
            w.wait_boot(2, timeout=15)
            self.assertEqual(w.nv_check_end(2), "check  NV success, don't need reboot system.")
            self.assertEqual(w.memory()["nv"]["850"], "0001")
            first = [READ_BURS, READ_LIST, READ_5596, READ_850, FIX_850, READ_850, READ_850,
                     READ_UE, READ_IMS]
            self.assertEqual(w.nv_commands(), first + IN_ORDER)
            self.assertTrue(w.stays_at(2))
            self.assertEqual(reply_json(w.modem("resets"))["reset"], 0)
            self.assertRegex(w.console(), r"iot-loader: boot 1 pid \d+ ended: status 100")

    def test_switched_off_reads_only_backup_state_contexts_and_gps_item(self):
        with ModemWorld() as w:
            w.nv_check_end(1)
            w.set_setting("checknv", "0")
            w.modem("nv 850 0002")  # would need a fix, but is not looked at
            w.modem("commands clear")
            boot = w.reset_box()
            self.assertEqual(w.nv_check_end(boot), "check NV Flag zero, don't need check NV.")
            self.assertEqual(w.nv_commands(), [READ_BURS, READ_LIST, READ_5596])
            self.assertTrue(w.stays_at(boot))
            self.assertEqual(w.memory()["nv"]["850"], "0002")

    def test_silent_modem_fails_every_read_and_the_box_does_not_restart(self):
        with ModemWorld() as w:
            w.nv_check_end(1)
            w.modem("silent on")
            w.modem("commands clear")
            boot = w.reset_box()
            self.assertEqual(w.nv_check_end(boot, timeout=60),
                             "check  NV success, don't need reboot system.")
            got = w.nv_commands()
            counts = {c: got.count(c) for c in IN_ORDER}
            # No context line at all: the list counts as in order after one read.
            # No reply has its result code: every read counts as unread, the list too.
            self.assertEqual(counts, {READ_BURS: 4, READ_LIST: 4, READ_5596: 1, READ_850: 4,
                                      READ_UE: 4, READ_IMS: 4})
            self.assertEqual(len(got), 21)
            self.assertTrue(w.stays_at(boot))

    def test_context_listed_twice_deletes_the_next_and_does_not_restart_for_ever(self):
        with ModemWorld(contexts=[1, 1]) as w:
            self.assertEqual(w.nv_check_end(1), "check  NV success, don't need reboot system.")
            self.assertEqual(w.nv_commands(),
                             [READ_BURS, READ_LIST, "at+cgdcont=2", READ_LIST, READ_5596,
                              READ_850, READ_UE, READ_IMS])
            self.assertRegex(w.console(), r"check_cgdcont ----check failed,call \[at\+cgdcont=2")
            self.assertRegex(w.console(), r"context 1 still listed twice")
            self.assertTrue(w.stays_at(1))
            # The modem's list is as it was: nothing doubled was deleted.
            self.assertEqual([c["cid"] for c in w.memory()["contexts"]], [1, 1])

    def test_doubled_context_before_another_loses_the_other_but_causes_no_restart(self):
        with ModemWorld(contexts=[1, 1, 2]) as w:
            # Context 2 goes; context 1 stays doubled: no restart for it.
            self.assertEqual(w.nv_check_end(1), "check  NV success, don't need reboot system.")
            self.assertEqual([c["cid"] for c in w.memory()["contexts"]], [1, 1])
            self.assertTrue(w.stays_at(1))



@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class ModemNvFaultsTest(unittest.TestCase):
    """The modem as it misbehaves: NV writes refused, replies in pieces with line noise and
    unsolicited result codes."""

    def test_modem_refusing_nv_writes_restarts_the_box_three_times_then_it_stays_up(self):
        with ModemWorld() as w:
            self.assertEqual(w.nv_check_end(1), "check  NV success, don't need reboot system.")
            self.assertFalse(os.path.exists(w.path("/iot/conf/nv_restarts")))
            w.modem("nvwrite refuse")
            w.modem("nv 850 0002")
            boot = w.reset_box()
            for n in range(1, 4):
                self.assertEqual(w.nv_check_end(boot + n - 1, timeout=60), "set NV reboot system.")
                w.wait_boot(boot + n, timeout=30)
                with open(w.path("/iot/conf/nv_restarts")) as f:
                    self.assertEqual(f.read(), "%d\n" % n)
            last = boot + 3
            mark = w.boot_mark(last)
            w.wait_console(NO_MORE_RESTARTS, timeout=60, since=mark)
            self.assertTrue(w.stays_at(last, seconds=3.0))
            self.assertEqual(w.memory()["nv"]["850"], "0002")
            self.assertIn(FIX_850, w.nv_commands())
            self.assertEqual(reply_json(w.modem("resets"))["reset"], 0)
            # The modem takes writes again: the next start fixes the item (still without a
            # restart), the start after it finds all in order and ends the row.
            w.modem("nvwrite accept")
            boot = w.reset_box()
            self.assertEqual(w.nv_check_end(boot, timeout=60), "set NV reboot system.")
            w.wait_console(NO_MORE_RESTARTS, timeout=30, since=w.boot_mark(boot))
            self.assertEqual(w.memory()["nv"]["850"], "0001")
            boot = w.reset_box()
            self.assertEqual(w.nv_check_end(boot, timeout=60),
                             "check  NV success, don't need reboot system.")
            self.assertFalse(os.path.exists(w.path("/iot/conf/nv_restarts")))
            self.assertTrue(w.stays_at(boot))

    def test_replies_in_pieces_with_line_noise_and_urcs_are_read_whole(self):
        with ModemWorld() as w:
            self.assertEqual(w.nv_check_end(1), "check  NV success, don't need reboot system.")
            for cmd in ("chunked 1", "linenoise 5", "urc-in-reply 10"):
                self.assertTrue(w.modem(cmd).startswith("ok"), cmd)
            w.modem("commands clear")
            boot = w.reset_box()
            w.modem("urc RING")
            self.assertEqual(w.nv_check_end(boot, timeout=60),
                             "check  NV success, don't need reboot system.")
            got = w.nv_commands()
            writes = [c for c in got if c.lower().startswith(NV_WRITES)]
            self.assertEqual(writes, [], "items in order were rewritten: %s" % got)
            for cmd in IN_ORDER:
                self.assertIn(cmd, got)
            self.assertTrue(w.stays_at(boot))
            self.assertEqual(w.memory(), MEMORY)

    def test_modem_peer_scenarios(self):
        with ModemWorld() as w:
            w.nv_check_end(1)
            w.modem("nvwrite refuse")
            # The box's own commands share the port: each reply is asked for until it is ours.
            self.assertIn("ERROR", w.at_expect('at+nvrw=1,850,"0002"', "ERROR"))
            self.assertIn('+NVRW:"0001"', w.at_expect("at+nvrw=0,850", "+NVRW:"))
            self.assertIn("nvburs: 0", w.at_expect("at+nvburs=2", "nvburs:"))
            w.modem("nvwrite accept")
            self.assertIn("OK", w.at_expect('at+nvrw=1,5596,"0000"', "OK"))
            w.modem("urc-in-reply 50 +QIND: \"csq\",20")
            # A reply to the box's own AT+CSQ made before the switch may still come first.
            self.assertEqual(w.at_expect("AT+CSQ", '+QIND: "csq",20'),
                             'AT+CSQ\r\n\r\n+QIND: "csq",20\r\n\r\n+CSQ: 17,99\r\n\r\nOK\r\n')
            w.modem("urc-in-reply 0")
            # The box asks AT+CSQ too: a reply of its own made before the switch may come first.
            plain = "AT+CSQ\r\n\r\n+CSQ: 17,99\r\n\r\nOK\r\n"
            replies = [w.at_expect("AT+CSQ", "+CSQ:") for _ in range(3)]
            self.assertIn(plain, replies)
            for bad in ("nvwrite maybe", "urc-in-reply x", "linenoise 101", "urc "):
                self.assertTrue(w.modem(bad).startswith("error"), bad)


if __name__ == "__main__":
    unittest.main()
