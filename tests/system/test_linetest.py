# ctest-labels: linetest
"""Line test of the controller UART at 38400 baud, paced as a real line.

For IOT_LINETEST_SECONDS (default 60) the bike answers the box's polling and sends its status
broadcast, plus a background stream of unique frames that the box accepts and drops. Afterwards
every frame the bike put on the line is looked up in the box's console dumps of the frames it
dispatched ("--->>> GD32_recv <<<---"). The box takes in every byte, also while it writes: a
frame lost is a fault (only a console dump broken by another thread's output can hide a frame
that the box did take in, and is allowed for).

Options (environment):
  IOT_LINETEST_TRAFFIC  frames a second of the background stream (default 20), or "line": 90 %
                        of what the line carries at its baud (14-byte frames; the rest is
                        left to the answers and broadcasts)
  IOT_LINETEST_SPEED    factor on the stream's rate (default 1); above 1 the pacing is off
                        (the bytes reach the box as fast as the pseudo-terminal takes them), so
                        SPEED=10 with TRAFFIC=line is ten times what the line can carry
  IOT_LINETEST_PACE     "on" or "off": the bike's pacing (default: on unless SPEED > 1)
"""

import json
import os
import sys
import time
import unittest

import worldlib
from peers import bike, linkframe as lf

SECONDS = float(os.environ.get("IOT_LINETEST_SECONDS") or 60)
SPEED = float(os.environ.get("IOT_LINETEST_SPEED") or 1)
PACE = (os.environ.get("IOT_LINETEST_PACE") or ("off" if SPEED > 1 else "on")) != "off"
TRAFFIC_FRAME = 14   # bytes of one background frame


def traffic_rate(baud):
    """Frames a second of the background stream."""
    text = os.environ.get("IOT_LINETEST_TRAFFIC") or "20"
    base = 0.9 * baud / 10.0 / TRAFFIC_FRAME if text == "line" else float(text)
    return base * SPEED

@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class LineTest(unittest.TestCase):
    def test_loss_on_the_paced_line(self):
        with worldlib.World() as w:
            c = bike.Client(w.info["peers"]["bike"]["control"])
            self.assertTrue(c("stats")["pace"], "the world's bike paces its bytes")
            if not PACE:
                c("pace off")
            baud = c("stats")["baud"]
            traffic = traffic_rate(baud)
            self.assertTrue(c.wait_frames(lambda f: f.msg_id == 0x010D, timeout=20.0),
                            "the box never polled the bike")
            mark = w.console_mark()
            since = c.seq()
            c("traffic %g" % traffic)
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
            "seconds": SECONDS, "baud": stats["baud"], "pace": stats["pace"],
            "traffic_per_s": round(traffic, 1),
            "bike_frames": len(frames), "box_took_in": len(frames) - len(lost),
            "box_writes": len(writes), "frames_overlapping_a_write": overlapping,
            "lost": len(lost), "lost_overlapping_a_write": len(cut),
            "lost_after_a_broken_frame": len(follow), "lost_other": len(other),
            "garbled_console_dumps": garbled,
            "loss_ratio": round(len(lost) / max(1, len(frames)), 6),
            "bike_rx_bad": stats.get("rx_bad"),
        }
        sys.stdout.write("linetest: %s\n" % json.dumps(report))
        for s in lost[:10]:
            sys.stdout.write("linetest: lost: seq %d at %.4f (%s) %s\n"
                             % (s["seq"], s["t"], s["origin"], s["hex"]))
        sys.stdout.flush()
        self.assertGreater(len(frames), SECONDS * (traffic + 3) * 0.8,
                           "the bike sent too few frames: %s" % report)
        # A console dump broken by another thread's output can hide a frame the box did take
        # in; beyond those, no frame may be lost.
        self.assertLessEqual(len(lost), garbled, "frames lost: %s" % report)


if __name__ == "__main__":
    unittest.main()
