#!/usr/bin/env python3
"""Round trip of a cloud command through the world: the motor lock (lock, unlock, ...) with a
motor that confirms at once, from the publication of the request to the arrival of the response,
over --count commands sent one after another.

    bench/cloud_round_trip.py [--build-dir DIR] [--count N] [--budget-ms MS] [--rounds N]

The bike peer paces the line at 38400 baud (8N1, 10 bits a byte) in both directions: it takes
the box's request in and writes its answer at the line rate. The serial time of both frames is
taken off each sample; what is left is what the box adds (with the broker's two loopback hops).
Prints
    cloud round trip: N commands, p50 X ms, p99 Y ms (raw)
    serial time: answer Z ms, request and answer W ms
    box adds: p50 X ms, p99 Y ms of BUDGET ms PASS|FAIL
for each round until one is within the budget, and ends with status 1 when none of the
--rounds rounds was, 77 when it cannot run here.
"""

import argparse
import os
import sys
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "sim"))
sys.path.insert(0, os.path.join(REPO, "tests", "system"))
sys.path.insert(0, os.path.join(REPO, "tools"))

SKIP = 77
IMEI = "861234050000017"
BAUD = 38400
BITS_PER_BYTE = 10
FRAME_OVERHEAD = 10      # start, addresses, id, length, CRC, end
LOCK_PAYLOAD = 2         # the command's two bytes, and the motor's two bytes back


def percentile(values, p):
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(round(p / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def run_round(c, cond, arrived, base, count, r):
    """count samples in ms (after one to warm the path up), and how many locks failed; None
    when a request got no answer."""
    import cloudrec
    samples, failed = [], 0
    for i in range(count + 1):
        rid = "8%02d%06d" % (r, i)
        body = b"\x01\x00" if i % 2 == 0 else b"\x00\x00"
        text = cloudrec.to_text(cloudrec.cmd_request(i, 2, body))
        t0 = time.perf_counter()
        c.publish(base + "request/" + rid, text)
        with cond:
            cond.wait_for(lambda: rid in arrived, timeout=15)
            got = arrived.get(rid)
        if got is None:
            print("cloud round trip: no answer to request %s" % rid)
            return None, 0
        if cloudrec.decode(base + "response/" + rid, got[1], IMEI)["result"] != 1:
            failed += 1
        if i > 0:
            samples.append((got[0] - t0) * 1000.0)
    return samples, failed


def report(samples, budget_ms):
    """Prints the figures of one round; True when the box's p99 is within the budget."""
    frame_ms = (FRAME_OVERHEAD + LOCK_PAYLOAD) * BITS_PER_BYTE * 1000.0 / BAUD
    box = [s - 2 * frame_ms for s in samples]
    p50, p99 = percentile(samples, 50), percentile(samples, 99)
    b50, b99 = percentile(box, 50), percentile(box, 99)
    ok = b99 <= budget_ms
    print("cloud round trip: %d commands, p50 %.2f ms, p99 %.2f ms (raw)" % (len(samples), p50, p99))
    print("serial time: answer %.2f ms, request and answer %.2f ms" % (frame_ms, 2 * frame_ms))
    print("box adds: p50 %.2f ms, p99 %.2f ms of %.1f ms %s"
          % (b50, b99, budget_ms, "PASS" if ok else "FAIL"))
    sys.stdout.flush()
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build-dir", default=os.environ.get("IOT_BUILD_DIR"))
    ap.add_argument("--count", type=int, default=200)
    ap.add_argument("--budget-ms", type=float, default=10.0)
    ap.add_argument("--rounds", type=int, default=1,
                    help="rounds at most: one over the budget (a busy machine) is measured again")
    a = ap.parse_args()
    if a.build_dir:
        os.environ["IOT_BUILD_DIR"] = a.build_dir
    try:
        import paho.mqtt.client as mqtt
    except ImportError:
        sys.path.append("/usr/lib/python3/dist-packages")
        try:
            import paho.mqtt.client as mqtt
        except ImportError:
            print("cloud round trip: python3-paho-mqtt is not installed: skipped")
            return SKIP
    import cloudrec
    import worldlib
    if not worldlib.have_build():
        print("cloud round trip: no library and loader in %s: skipped" % worldlib.build_dir())
        return SKIP

    world = worldlib.World()
    world.start()
    try:
        world.wait_console(r"onSubscribe_Success", timeout=30)
        b = world.info["broker"]
        with open(b["credentials"]) as f:
            password = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)["password"]
        base = "zq/ebike/devices/%s/cmd/" % IMEI
        arrived = {}
        cond = threading.Condition()

        def on_message(client, userdata, m):
            with cond:
                arrived[m.topic.rsplit("/", 1)[1]] = (time.perf_counter(), m.payload)
                cond.notify_all()

        c = mqtt.Client(client_id="bench-round-trip", protocol=mqtt.MQTTv311)
        c.username_pw_set(b["user"], password)
        c.on_message = on_message
        c.connect(b["host"], b["port"])
        c.loop_start()
        try:
            c.subscribe(base + "response/+", qos=0)
            time.sleep(0.5)
            for r in range(a.rounds):
                samples, failed = run_round(c, cond, arrived, base, a.count, r)
                if samples is None:
                    return 1
                if failed:
                    print("cloud round trip: %d of %d locks not confirmed" % (failed, a.count + 1))
                    return 1
                if report(samples, a.budget_ms):
                    return 0
            return 1
        finally:
            c.loop_stop()
            c.disconnect()
    finally:
        world.stop()


if __name__ == "__main__":
    sys.exit(main())
