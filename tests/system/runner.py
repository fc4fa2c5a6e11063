"""Runs one system test file for ctest and tells ctest how it went:

    python3 runner.py test_boot

Exit status 0 when every test of the file ran and passed; 1 on any failure or error (also one in
a class's set-up or clean-up); SKIPPED (77, the tests' SKIP_RETURN_CODE) when nothing failed but
at least one test was skipped, so that a file whose tests did not all run is listed by ctest as
"Skipped", never as passed. The last line sums the file up, with every skip's reason above it.
"""

import sys
import unittest

SKIPPED = 77


def show_tails():
    """The last lines of what the file's worlds printed (console, world, peers), so that a
    failure seen only in a CI log can be read."""
    try:
        import worldlib
    except ImportError:
        return
    for tails in worldlib.world_tails:
        for label, text in tails:
            print("---- last lines of %s ----" % label)
            sys.stdout.write(text if text.endswith("\n") else text + "\n")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: runner.py TEST_MODULE\n")
        return 2
    name = argv[1]
    suite = unittest.defaultTestLoader.loadTestsFromName(name)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    # An error in a class's set-up or clean-up is no test of its own (it is not in testsRun).
    # Several failing sub-tests are one failed test.
    in_tests = {getattr(t, "test_case", t).id() for t, _ in result.failures + result.errors
                if isinstance(t, unittest.TestCase)}
    passed = result.testsRun - skipped - len(in_tests) - len(result.expectedFailures) \
        - len(result.unexpectedSuccesses)
    for test, reason in result.skipped:
        print("skipped: %s: %s" % (test.id(), reason))
    if failed or not result.wasSuccessful():
        show_tails()
    print("%s: %d passed, %d failed, %d skipped" % (name, passed, failed, skipped))
    sys.stdout.flush()
    if failed or not result.wasSuccessful():
        return 1
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
