# ctest-labels: linetest
"""Line test of the controller UART at 38400 baud, paced as a real line.

For IOT_LINETEST_SECONDS (default 60) the bike answers the box's polling and sends its status
broadcast, plus a background stream of IOT_LINETEST_TRAFFIC unique frames a second (default 20)
that the box accepts and drops. Afterwards every frame the bike put on the line is looked up in
the box's console dumps of the frames it dispatched ("--->>> GD32_recv <<<---").

The box discards unread input before each of its writes, so a frame that is arriving while the
box writes can be cut (and the frame after it swallowed while the receiver resynchronises): that
is the cost of the flush, measured and reported. Any other loss is a fault.
"""

import bisect
import json
import os
import sys
import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SECONDS = float(os.environ.get("IOT_LINETEST_SECONDS") or 60)
TRAFFIC = float(os.environ.get("IOT_LINETEST_TRAFFIC") or 20)
SLACK = 0.005          # timing uncertainty of the bike's send and receive times (s)
RESYNC = 2.0           # the box's receiver drops a partial frame after 2 s of silence
LOOKAHEAD = 64         # dumps searched ahead for one frame


def match(sent, dumps):
    """Greedy in-order match of the bike's frames against the box's dumps: one flag per sent
    frame, True when the box took it in."""
    found = []
    pos = 0
    for s in sent:
        raw = bytes.fromhex(s["hex"])
        try:
            j = dumps.index(raw, pos, pos + LOOKAHEAD)
        except ValueError:
            found.append(False)
            continue
        pos = j + 1
        found.append(True)
    return found


def overlaps(s, writes):
    """Whether a write of the box (sorted times) fell in frame s's time on the line."""
    i = bisect.bisect_left(writes, s["t"] - SLACK)
    return i < len(writes) and writes[i] <= s["t_end"] + SLACK


def classify(sent, found, writes):
    """Splits the lost frames into (cut by a flush, swallowed after a cut frame, other). A frame
    whose time on the line overlaps a write of the box is cut; a lost frame that follows a cut
    one within the receiver's resynchronisation time, with no frame taken in between, was
    swallowed by the broken frame."""
    cut, follow, other = [], [], []
    after_cut = None
    for s, ok in zip(sent, found):
        if ok:
            after_cut = None
            continue
        if overlaps(s, writes):
            cut.append(s)
            after_cut = s["t_end"]
        elif after_cut is not None and s["t"] - after_cut < RESYNC:
            follow.append(s)
            after_cut = s["t_end"]
        else:
            other.append(s)
    return cut, follow, other


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class LineTest(unittest.TestCase):
    def test_loss_on_the_paced_line(self):
        with worldlib.World() as w:
            c = bike.Client(w.info["peers"]["bike"]["control"])
            self.assertTrue(c("stats")["pace"], "the bike must pace its bytes")
            self.assertTrue(c.wait_frames(lambda f: f.msg_id == 0x010D, timeout=20.0),
                            "the box never polled the bike")
            mark = w.console_mark()
            since = c.seq()
            c("traffic %g" % TRAFFIC)
            time.sleep(SECONDS)
            c("traffic 0")
            time.sleep(1.0)
            end = c.seq()
            time.sleep(1.0)                     # the box's handler drains its FIFO
            sent = [s for s in c("sent %d" % since) if s["seq"] <= end]
            box = [d for d in c("frames %d" % since) if d["seq"] <= end]
            dumps_all = lf.hexdump_frames(w.console()[mark:], "--->>> GD32_recv <<<---")
            stats = c("stats")

        dumps = [raw for _, raw in dumps_all if lf.check(raw)]
        garbled = len(dumps_all) - len(dumps)
        frames = [s for s in sent if lf.check(bytes.fromhex(s["hex"]))]
        found = match(frames, dumps)
        lost = [s for s, ok in zip(frames, found) if not ok]
        writes = sorted(d["t"] for d in box)
        overlapping = sum(1 for s in frames if overlaps(s, writes))
        cut, follow, other = classify(frames, found, writes)
        report = {
            "seconds": SECONDS, "baud": stats["baud"], "traffic_per_s": TRAFFIC,
            "bike_frames": len(frames), "box_took_in": len(frames) - len(lost),
            "box_writes": len(writes), "frames_overlapping_a_write": overlapping,
            "lost": len(lost), "lost_cut_by_flush": len(cut),
            "lost_after_a_cut_frame": len(follow), "lost_other": len(other),
            "garbled_console_dumps": garbled,
            "flush_loss_ratio": round((len(cut) + len(follow)) / max(1, len(frames)), 6),
            "flush_loss_per_overlap": round((len(cut)) / max(1, overlapping), 4),
            "bike_rx_bad": stats.get("rx_bad"),
        }
        sys.stdout.write("linetest: %s\n" % json.dumps(report))
        for s in other[:10]:
            sys.stdout.write("linetest: lost without a write: seq %d at %.4f (%s) %s\n"
                             % (s["seq"], s["t"], s["origin"], s["hex"]))
        sys.stdout.flush()
        self.assertGreater(len(frames), SECONDS * (TRAFFIC + 3) * 0.8,
                           "the bike sent too few frames: %s" % report)
        # A console dump broken by another thread's output can hide a frame the box did take
        # in; beyond those, every loss must come from the flush.
        self.assertLessEqual(len(other), garbled,
                             "frames lost without a write of the box: %s" % report)


if __name__ == "__main__":
    unittest.main()
