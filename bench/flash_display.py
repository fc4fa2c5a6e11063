#!/usr/bin/env python3
"""One display flash through the world against the line limit: a cloud OTA of an HD52 display
with a real HEX image, the bike's bootloader answering at once. From the box's first bootloader
request to the bootloader's confirmation of the switch to the application, every byte of the
exchange (the box's frames and the bootloader's answers) needs the line: at 38400 baud, 8N1,
3840 bytes a second. The ratio of the measured time to that limit shows what the box adds
between blocks.

    bench/flash_display.py [--build-dir DIR] [--budget RATIO] [--rounds N]

Prints
    display flash: N frames, B bytes both ways, line limit L s, took T s, ratio R of BUDGET PASS|FAIL
for each round until one is within the budget; status 1 when none was, 77 when it cannot run.
"""

import os
import shutil
import subprocess
import sys

from linebench import IMEI, LINE_BYTES_PER_S, SKIP, arguments, testdata

HEX = testdata("intel_hex", "dfu_test_app_hrm_s130.hex")    # 0x1C000 .. 0x2102C
WINDOW = 0x8006000     # the HD52's first block
SCALE = 2              # the box's 100 ms waits stay well above the line's round trip


def one_round(w, world_file):
    bike = w.info["peers"]["bike"]["control"]
    import worldlib
    from peers import bike as bikepeer
    c = bikepeer.Client(bike)
    c("flash display HD52")
    since = c.seq()
    _, out, err = worldlib.console_tool(
        world_file, "ota", IMEI, "3", w.info["servers"]["http"] + "/HD52.hex", "3", timeout=300)
    if not out or out[0].get("result") != 1:
        raise RuntimeError("the flash failed: %s %s" % (out, err))
    box = [f for f in c("frames %d" % since) if f["dst"] == 0x03 and f["id"] in (0x0003, 0x0007)]
    answers = [f for f in c("sent %d" % since) if f["origin"] == "answer"
               and bytes.fromhex(f["hex"])[2] == 0x03 and bytes.fromhex(f["hex"])[3] in (3, 7)]
    start = box[0]["t"]
    end = answers[-1]["t_end"]
    nbytes = sum(len(f["hex"]) // 2 for f in box + answers)
    return len(box) + len(answers), nbytes, end - start


def main(argv=None):
    a = arguments(__doc__, 1.05, 2, argv)
    import worldlib
    if not worldlib.have_build() or not shutil.which("srec_cat") or not os.path.exists(HEX):
        print("flash_display: no build, srec_cat or test image here")
        return SKIP
    with worldlib.World(time_scale=SCALE) as w:
        world_file = w.info_file()
        www = os.path.join(w.root, "run", "http", "www")
        subprocess.run(["srec_cat", HEX, "-intel", "-offset", hex(WINDOW - 0x1C000), "-o",
                        os.path.join(www, "HD52.hex"), "-intel"], check=True, timeout=60)
        os.chmod(os.path.join(www, "HD52.hex"), 0o644)
        w.wait_console(r"onSubscribe_Success", timeout=60)
        for _ in range(a.rounds):
            frames, nbytes, took = one_round(w, world_file)
            limit = nbytes / LINE_BYTES_PER_S
            ratio = took / limit
            ok = ratio <= a.budget
            print("display flash: %d frames, %d bytes both ways, line limit %.2f s, took "
                  "%.2f s, ratio %.3f of %.2f %s" % (frames, nbytes, limit, took, ratio,
                                                     a.budget, "PASS" if ok else "FAIL"))
            sys.stdout.flush()
            if ok:
                return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
