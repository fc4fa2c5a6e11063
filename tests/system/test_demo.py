"""The demo (`scripts/world.sh --demo`, tools/iot-demo) runs its whole story against a world of
its own: the operator view's address comes first, every step prints its commands and ends with
"ok", and nothing it started is left running."""

import os
import re
import shutil
import subprocess
import sys
import unittest

import worldlib

DEMO = os.path.join(worldlib.SOURCE, "tools", "iot-demo")
STEPS = 9


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
@unittest.skipUnless(shutil.which("srec_cat"), "srec_cat is missing (the display's image)")
class Demo(unittest.TestCase):
    def test_every_step_of_the_story_happens(self):
        env = dict(os.environ, IOT_BUILD_DIR=worldlib.build_dir(),
                   XDG_RUNTIME_DIR=self.scratch())
        r = subprocess.run([sys.executable, DEMO, "--once"], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, timeout=540, env=env)
        lines = r.stdout.splitlines()
        self.assertRegex(lines[0], r"^operator view: http://127\.0\.0\.1:\d+/", r.stdout)
        # a step: its line, its commands, what it shows on the way (progress), its result
        steps = re.findall(r"^ ?(\d+)\. (.*)\n((?:      \$ .*\n)+)(?:      (?!ok|FAILED).*\n)*"
                           r"      (ok|FAILED)(.*)$", r.stdout, re.M)
        self.assertEqual([int(s[0]) for s in steps], list(range(1, STEPS + 1)), r.stdout)
        for n, text, commands, result, note in steps:
            with self.subTest(step=text):
                self.assertEqual(result, "ok", note)
        self.assertEqual(r.returncode, 0, r.stdout[-3000:])
        self.assertIn("every step happened", lines[-1])

    def scratch(self):
        import tempfile
        d = tempfile.mkdtemp(prefix="iot-demo-test-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


if __name__ == "__main__":
    unittest.main()
