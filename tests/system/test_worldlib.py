# ctest-labels: smoke
"""The test helper's own guarantees, without a world: a sanitizer report in the box's console
fails the test that stopped the world, and a failing class clean-up fails the whole file."""

import os
import subprocess
import sys
import tempfile
import textwrap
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


class ClassCleanUp(unittest.TestCase):
    """A test file whose class clean-up finds a report exits non-zero, so its ctest test fails,
    although every test of the class passed."""

    def run_file(self, console_text):
        with tempfile.TemporaryDirectory() as d:
            console = os.path.join(d, "console.log")
            with open(console, "w") as f:
                f.write(console_text)
            with open(os.path.join(d, "test_fake.py"), "w") as f:
                f.write(textwrap.dedent("""\
                    import unittest
                    import worldlib

                    class Fake(unittest.TestCase):
                        @classmethod
                        def setUpClass(cls):
                            w = worldlib.World(root=%r)
                            w.info = {"console": %r}
                            cls.addClassCleanup(w.stop)

                        def test_passes(self):
                            pass
                    """ % (d, console)))
            env = dict(os.environ)
            env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(__file__)),
                                                 env.get("PYTHONPATH", "")])
            return subprocess.run([sys.executable, "-m", "unittest", "-v", "test_fake"], cwd=d,
                                  env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  timeout=60, text=True)

    def test_report_fails_the_file(self):
        p = self.run_file(BOOT + ASAN)
        self.assertNotEqual(p.returncode, 0, p.stdout)
        self.assertIn("heap-buffer-overflow", p.stdout)
        self.assertIn("test_passes", p.stdout)

    def test_clean_console_passes_the_file(self):
        p = self.run_file(BOOT)
        self.assertEqual(p.returncode, 0, p.stdout)


if __name__ == "__main__":
    unittest.main()
