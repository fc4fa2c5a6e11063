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

import json
import os
import sys
import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SECONDS = float(os.environ.get("IOT_LINETEST_SECONDS") or 60)
TRAFFIC = float(os.environ.get("IOT_LINETEST_TRAFFIC") or 20)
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
        # the first frame of the window is a unique traffic frame: the dumps start there
        first = bytes.fromhex(frames[0]["hex"]) if frames else b""
        dumps = dumps[next((i for i, d in enumerate(dumps[:64]) if d == first), 0):]
        found = bike.match_taken_in(frames, dumps)
        lost = [s for s, ok in zip(frames, found) if not ok]
        writes = sorted(d["t"] for d in box)
        overlapping = sum(1 for s in frames if bike.overlaps_write(s, writes))
        cut, follow, other = bike.classify_losses(frames, found, writes)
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
