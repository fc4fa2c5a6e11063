"""The box boots in its world: entry, start-up, supervisor, crash log and restarts, slot switch."""

import os
import re
import signal
import time
import unittest

from worldlib import class_world, have_build, pid_alive, wait_until

VERSION = "DX413.R22Q.v1.2.2.1.2023.11.21"
SCALE = 20
# Printed by the last steps of the start-up, after the signal set-up.
STARTED = r"iot_get_measure_gsensor: "


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class BootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = class_world(cls, time_scale=SCALE, options=["--loader-pause-ms", "300"])

    def box_up(self, timeout=15.0):
        """Waits until the current boot is past its start-up; returns (status, console mark)."""
        st = self.w.wait_boot(1, timeout)
        m = self.w.wait_console(r"^iot-loader: boot %d pid %d lib " % (st["boots"], st["pid"]),
                                timeout)
        self.w.wait_console(STARTED, timeout, since=m.start())
        return st, m.start()

    def test_first_boot_console(self):
        line = self.w.wait_console(r"^iot-loader: boot 1 pid (\d+) lib /iot/lib/libIotSvr\.so$")
        entry = self.w.wait_console(r"Runing lib:/iot/lib/libIotSvr\.so,nt\[1\]")
        version = self.w.wait_console(r"IoT Version:%s\r?\nLoad \.\.\." % re.escape(VERSION))
        # The loader announces the boot before the library speaks; the entry comes first.
        self.assertLess(line.end(), entry.start())
        self.assertLess(entry.end(), version.start())
        self.w.wait_console(STARTED)

    def test_supervisor_runs_the_disk_check_every_61_passes(self):
        rx = r"^\+\+\+ check_root_disk: (\d+) / 5242880$"
        mark = self.w.console_mark()
        first = self.w.wait_console(rx, timeout=30, since=mark)
        t0 = time.monotonic()
        second = self.w.wait_console(rx, timeout=30, since=mark + first.end())
        gap = time.monotonic() - t0
        self.assertGreater(int(first.group(1)), 0)
        self.assertGreater(int(second.group(1)), 0)
        # 61 passes with a one-second sleep each, 20 times faster: no less than about 3 s.
        self.assertGreater(gap, 0.8 * 61 / SCALE)

    def test_sigsegv_writes_the_crash_log_and_the_box_boots_again(self):
        st, _ = self.box_up()
        pid, boots = st["pid"], st["boots"]
        seg = self.w.path("/iot/log/iot_seg.txt")
        before = os.path.getsize(seg) if os.path.exists(seg) else 0
        mark = self.w.console_mark()
        os.kill(pid, signal.SIGSEGV)
        self.w.wait_console(r"^iot-loader: boot %d pid %d ended: status 1$" % (boots, pid),
                            since=mark)
        with open(seg) as f:
            f.seek(before)
            text = f.read()
        self.assertIn(VERSION, text)
        m = re.search(r"--- sigsegv_handler ---entry---\n(.*?)--- sigsegv_handler ---end---\n",
                      text, re.S)
        self.assertIsNotNone(m, text)
        frames = [l for l in m.group(1).splitlines() if l.strip()]
        self.assertGreaterEqual(len(frames), 1, text)
        self.assertLessEqual(len(frames), 20, text)
        # The loader starts the box again, in a new process.
        st2 = self.w.wait_boot(boots + 1)
        self.assertNotEqual(st2["pid"], pid)
        self.assertFalse(pid_alive(pid))
        self.w.wait_console(r"^iot-loader: boot %d pid %d lib /iot/lib/" % (boots + 1, st2["pid"]),
                            since=mark)
        self.box_up()

    def crash_entries(self, text):
        """(signal number, stack lines) of each crash entry in a piece of the crash log."""
        out = []
        for m in re.finditer(r"--- %s ---\n.* --- \d+ \n--- sig_num:(\d+) [^\n]*---\n"
                             r"--- sigsegv_handler ---entry---\n(.*?)"
                             r"--- sigsegv_handler ---end---\n" % re.escape(VERSION), text, re.S):
            out.append((int(m.group(1)), len([l for l in m.group(2).splitlines() if l.strip()])))
        return out

    def crash_and_wait(self, st, sig, timeout=15.0):
        """Sends sig to the box of boot st; waits until the loader saw it end with status 1 and
        returns the crash log's new text."""
        seg = self.w.path("/iot/log/iot_seg.txt")
        before = os.path.getsize(seg) if os.path.exists(seg) else 0
        mark = self.w.console_mark()
        os.kill(st["pid"], sig)
        self.w.wait_console(r"^iot-loader: boot %d pid %d ended: status 1$"
                            % (st["boots"], st["pid"]), timeout=timeout, since=mark)
        with open(seg) as f:
            f.seek(before)
            return f.read()

    def test_every_fault_signal_is_logged_and_the_box_boots_again(self):
        for sig in (signal.SIGBUS, signal.SIGABRT, signal.SIGILL, signal.SIGFPE):
            with self.subTest(sig=sig.name):
                st, _ = self.box_up()
                entries = self.crash_entries(self.crash_and_wait(st, sig))
                self.assertEqual(len(entries), 1, entries)
                self.assertEqual(entries[0][0], int(sig))
                self.assertTrue(1 <= entries[0][1] <= 20, entries)
                self.w.wait_boot(st["boots"] + 1)

    def test_a_crash_in_the_busy_start_up_ends_the_box_at_once(self):
        # Right after the signal set-up the box is at its busiest (logs, the clock, files, the
        # modem): a fault then, whatever locks its threads hold, still ends it with status 1.
        for _ in range(3):
            st = self.w.wait_boot(1)
            m = self.w.wait_console(r"^iot-loader: boot %d pid %d lib " % (st["boots"], st["pid"]),
                                    timeout=15)
            self.w.wait_console(STARTED, timeout=15, since=m.start())
            t0 = time.monotonic()
            entries = self.crash_entries(self.crash_and_wait(st, signal.SIGSEGV, timeout=8))
            self.assertLess(time.monotonic() - t0, 8)
            self.assertEqual([e[0] for e in entries], [int(signal.SIGSEGV)])
            self.w.wait_boot(st["boots"] + 1)

    def test_the_crash_log_is_capped(self):
        seg = self.w.path("/iot/log/iot_seg.txt")
        old = seg + ".1"
        st, _ = self.box_up()
        # A log over 64 KiB: the box writes its crash to the end, and the next start moves the
        # whole file to the one older copy and begins a new one.
        with open(seg, "a") as f:
            f.write("x" * (70 * 1024) + "\n")
        entries = self.crash_entries(self.crash_and_wait(st, signal.SIGSEGV))
        self.assertEqual(len(entries), 1)
        self.box_up()
        self.assertTrue(os.path.exists(old))
        with open(old) as f:
            text = f.read()
        self.assertGreater(len(text), 70 * 1024)
        self.assertEqual(len(self.crash_entries(text[70 * 1024:])), 1)
        self.assertLess(os.path.getsize(seg), 8192)

    def test_user_signals_are_acted_on_by_the_supervisor(self):
        st, _ = self.box_up()
        for sig in (signal.SIGUSR1, signal.SIGUSR2):
            with self.subTest(sig=sig.name):
                mark = self.w.console_mark()
                os.kill(st["pid"], sig)
                self.w.wait_console(r"SignalUser_Handle sig_num:%d$" % int(sig), timeout=5,
                                    since=mark)
        now = self.w.loader_status()
        self.assertEqual((now["boots"], now["pid"]), (st["boots"], st["pid"]))

    def test_sigterm_does_not_end_the_box(self):
        st, _ = self.box_up()
        os.kill(st["pid"], signal.SIGTERM)
        time.sleep(0.3)
        now = self.w.loader_status()
        self.assertEqual((now["boots"], now["pid"]), (st["boots"], st["pid"]))
        self.assertTrue(pid_alive(st["pid"]))

    def test_slot_file_selects_the_copy_of_the_next_boot(self):
        slot = self.w.path("/iot/conf/libiot.ini")
        cases = [
            ("/iot/lib/libIotSvrEx.so", "/iot/lib/libIotSvrEx.so", 2),
            ("/iot/lib/libIotSvr.so\n", "/iot/lib/libIotSvr.so", 1),
            ("/iot/lib/libIotSvrEx.so\r\n", "/iot/lib/libIotSvrEx.so", 2),
            ("/x", "/iot/lib/libIotSvr.so", 1),           # too short: the default copy
            ("/iot/lib/../../etc/x.so", "/iot/lib/libIotSvr.so", 1),  # not a box path
            ("/iot/lib/libIotSvr.so", "/iot/lib/libIotSvr.so", 1),
        ]
        for text, lib, nt in cases:
            with self.subTest(slot=text):
                st, _ = self.box_up()
                with open(slot, "w") as f:
                    f.write(text)
                mark = self.w.console_mark()
                reply = self.w.loader("reset")
                m = re.match(r"ok boot (\d+) pid (\d+)$", reply)
                self.assertIsNotNone(m, reply)
                boots, pid = int(m.group(1)), int(m.group(2))
                self.assertEqual(boots, st["boots"] + 1)
                # A reset is a hard stop: the old process is gone at once.
                wait_until(lambda: not pid_alive(st["pid"]), 2, "the old box to end")
                self.w.wait_console(r"^iot-loader: boot %d pid %d lib %s$"
                                    % (boots, pid, re.escape(lib)), since=mark)
                self.w.wait_console(r"Runing lib:%s,nt\[%d\]" % (re.escape(lib), nt),
                                    since=mark)
                self.assertEqual(self.w.loader_status()["lib"], lib)


if __name__ == "__main__":
    unittest.main()
