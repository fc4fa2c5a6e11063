"""What the benchmarks of a transfer against the bike line's limit share: the tree's paths (the
peers and the system tests' world library), the box and the line they measure, and their
arguments (--build-dir, --budget, --rounds)."""

import argparse
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))
sys.path.insert(0, os.path.join(REPO, "tests", "system"))

SKIP = 77                  # ctest's "skipped": the build or the captures are not here
IMEI = "861234050000017"   # the world's one box
LINE_BYTES_PER_S = 3840.0  # 38400 baud, 8N1, each way


def testdata(*parts):
    """A capture under the tree's testdata/ (or IOT_TESTDATA)."""
    return os.path.join(os.environ.get("IOT_TESTDATA", os.path.join(REPO, "testdata")), *parts)


def arguments(doc, budget, rounds, argv=None):
    """The benchmark's arguments; --build-dir becomes the world's IOT_BUILD_DIR."""
    p = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    p.add_argument("--build-dir")
    p.add_argument("--budget", type=float, default=budget)
    p.add_argument("--rounds", type=int, default=rounds)
    a = p.parse_args(argv)
    if a.build_dir:
        os.environ["IOT_BUILD_DIR"] = os.path.abspath(a.build_dir)
    return a
