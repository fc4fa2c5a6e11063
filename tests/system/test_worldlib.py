# ctest-labels: smoke
"""The test helper's own guarantees, without a world: a sanitizer report in the box's console
fails the test that stopped the world, and a failing class clean-up fails the whole file."""

import os
import subprocess
import sys
import tempfile
import unittest

import worldlib

TSAN = """\
==================
WARNING: ThreadSanitizer: data race (pid=17269)
  Write of size 4 at 0x7ffff39c454c by thread T1:
    #0 handle_sys_status src/buslink/dispatch.cpp:191 (libIotSvr.so+0xca04)
    #1 dev_GD32_recv_handler src/buslink/dispatch.cpp:380 (libIotSvr.so+0xe2b8)

  Previous write of size 4 at 0x7ffff39c454c by main thread:
    #0 check_sys_status src/buslink/mode.cpp:194 (libIotSvr.so+0xf17c)

SUMMARY: ThreadSanitizer: data race src/buslink/dispatch.cpp:191 in handle_sys_status
==================
"""
ASAN = """\
=================================================================
==4242==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011 at pc 0x1 bp 0x2
WRITE of size 1 at 0x602000000011 thread T0
    #0 0x55 in set_file_buf src/core/system.cpp:88
SUMMARY: AddressSanitizer: heap-buffer-overflow src/core/system.cpp:88 in set_file_buf
==4242==ABORTING
"""
LSAN = """\
==77==ERROR: LeakSanitizer: detected memory leaks

Direct leak of 64 byte(s) in 1 object(s) allocated from:
    #0 0x7f in malloc
SUMMARY: AddressSanitizer: 64 byte(s) leaked in 1 allocation(s).
"""
UBSAN = """\
src/cloud/records.cpp:120:17: runtime error: left shift of 255 by 24 places cannot be represented in type 'int'
    #0 0x7f in pack_record src/cloud/records.cpp:120
SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior src/cloud/records.cpp:120:17 in
"""
BOOT = """\
iot-loader: boot 1: /iot/lib/libIotSvr.so
IoT Version: 1.0.3
read_MqttPing_failed  mqtt connect lost: error 5
"""


class Scanner(unittest.TestCase):
    def test_reports_are_found_once_each(self):
        cases = [
            ("nothing", BOOT, []),
            ("thread", BOOT + TSAN + BOOT, ["WARNING: ThreadSanitizer: data race"]),
            ("address", ASAN, ["ERROR: AddressSanitizer: heap-buffer-overflow"]),
            ("leak", LSAN, ["ERROR: LeakSanitizer: detected memory leaks"]),
            ("undefined", BOOT + UBSAN, ["runtime error: left shift"]),
            ("two", TSAN + TSAN, ["WARNING: ThreadSanitizer"] * 2),
            ("mixed", ASAN + UBSAN, ["ERROR: AddressSanitizer", "runtime error:"]),
            # The first lines were lost (a rotated console): the closing line still counts.
            ("cut", TSAN[TSAN.index("  Previous"):], ["SUMMARY: ThreadSanitizer"]),
        ]
        for name, text, heads in cases:
            with self.subTest(name):
                reports = worldlib.sanitizer_reports(text)
                self.assertEqual(len(reports), len(heads), reports)
                for report, head in zip(reports, heads):
                    self.assertIn(head, report.splitlines()[0])

    def test_a_report_is_quoted_with_its_first_lines_only(self):
        long_report = TSAN.replace("    #1 dev_GD32", "".join(
            "    #%d frame_%d x.cpp:%d\n" % (i, i, i) for i in range(1, 40)) + "    #40 dev_GD32")
        (report,) = worldlib.sanitizer_reports(long_report)
        lines = report.splitlines()
        self.assertEqual(len(lines), worldlib.REPORT_LINES)
        self.assertIn("handle_sys_status src/buslink/dispatch.cpp:191", lines[2])

    def test_stop_raises_with_the_report_from_the_console(self):
        with tempfile.TemporaryDirectory() as d:
            console = os.path.join(d, "console.log")
            with open(console, "w") as f:
                f.write(BOOT + TSAN)
            w = worldlib.World(root=d)
            w.info = {"console": console}
            with self.assertRaises(worldlib.SanitizerReport) as cm:
                w.stop()
            self.assertIn("handle_sys_status src/buslink/dispatch.cpp:191", str(cm.exception))
            self.assertIn(console, str(cm.exception))
            w.stop()  # checked once: a second stop (the class clean-up after a test's) passes

    def test_clean_console_stops_quietly(self):
        with tempfile.TemporaryDirectory() as d:
            console = os.path.join(d, "console.log")
            with open(console, "w") as f:
                f.write(BOOT)
            w = worldlib.World(root=d)
            w.info = {"console": console}
            self.assertIsNone(w.stop())


HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_FILE = """\
import unittest
import worldlib

class Fake(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        w = worldlib.World(root=%(root)r)
        w.info = {"console": %(console)r}
        cls.addClassCleanup(w.stop)

    def test_passes(self):
        pass

    @unittest.skipUnless(%(run_second)r, "waits for something this box lacks")
    def test_second(self):
        pass
"""


class FileStatus(unittest.TestCase):
    """What ctest learns from a test file through the runner: a class clean-up that finds a
    report fails the file although its tests passed; a file with a skipped test is skipped."""

    def run_file(self, console_text, run_second):
        with tempfile.TemporaryDirectory() as d:
            console = os.path.join(d, "console.log")
            with open(console, "w") as f:
                f.write(console_text)
            with open(os.path.join(d, "test_fake.py"), "w") as f:
                f.write(FAKE_FILE % {"root": d, "console": console, "run_second": run_second})
            env = dict(os.environ)
            env["PYTHONPATH"] = os.pathsep.join([d, HERE, env.get("PYTHONPATH", "")])
            return subprocess.run([sys.executable, os.path.join(HERE, "runner.py"), "test_fake"],
                                  cwd=d, env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=60, text=True)

    def test_exit_status_and_closing_line(self):
        cases = [
            # console, second test runs, exit status, closing line, also in the output
            (BOOT, True, 0, "test_fake: 2 passed, 0 failed, 0 skipped", None),
            (BOOT + ASAN, True, 1, None, "heap-buffer-overflow"),
            (BOOT, False, 77, "test_fake: 1 passed, 0 failed, 1 skipped",
             "skipped: test_fake.Fake.test_second: waits for something this box lacks"),
            (BOOT + TSAN, False, 1, None, "handle_sys_status"),
        ]
        for console, run_second, status, closing, shown in cases:
            with self.subTest(status=status, shown=shown):
                p = self.run_file(console, run_second)
                self.assertEqual(p.returncode, status, p.stdout)
                if closing:
                    self.assertEqual(p.stdout.rstrip().splitlines()[-1], closing, p.stdout)
                if shown:
                    self.assertIn(shown, p.stdout)


if __name__ == "__main__":
    unittest.main()
