"""The six-axis inertial sensor as its kernel driver shows it: sysfs attributes under R.

Lays out /sys/devices/virtual/input/input<N>/ for the accelerometer and the gyroscope (names
"icm42607_accel" / "icm42607_gyro" by default, at --accel N / --gyro N; another input device
at input0), with enable, range, rate, any-motion and temperature attributes and
/sys/bus/i2c/drivers/bmi160/codec_power, and writes acc_value and gyro_value ten times a second
from a scenario (raw counts at the sensitivity of the range the box set):

    still                   level, at rest
    walked                  small pitch swings (about 5 degrees)
    tilt DEGREES SECONDS    pitched by DEGREES over SECONDS, then held
    fall                    pitched by 88 degrees within half a second, then lying
    shake                   a theft shake: swings of about 25 degrees

Control (besides the built-in commands):
    scenario NAME [ARGS]    switch the scenario
    settings                ok {"attribute": "value", ...}: what the box wrote
    missing on|off          take the sensor away (its input devices vanish) or bring it back
"""

import math
import os
import sys
import time

from peers import base

ACC_COUNTS = {0: 16384, 1: 8192, 2: 4096, 3: 2048, 4: 16384}
SETTINGS = ("enable", "acc_range", "acc_odr", "anymot_threshold", "anymot_duration")
GYRO_SETTINGS = ("gyro_enable", "gyro_range", "gyro_odr")
TICK = 0.1


class Sensor(base.Peer):
    NAME = "sensor"
    DEVICE = None

    @classmethod
    def add_arguments(cls, parser):
        parser.add_argument("--accel", type=int, default=1, help="input device of the accelerometer")
        parser.add_argument("--gyro", type=int, default=2, help="input device of the gyroscope")
        parser.add_argument("--part", default="icm42607", choices=("icm42607", "mi220"))

    def setup(self):
        self.scenario = ("still",)
        self.started = time.monotonic()
        self.t = 0.0
        self.missing = False
        self.layout()
        self.command("scenario", self.cmd_scenario, "scenario still|walked|tilt DEG SEC|fall|shake")
        self.command("settings", lambda a: self.settings(), "settings")
        self.command("missing", self.cmd_missing, "missing on|off")
        self.every(TICK / self.time_scale, self.tick)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def dev(self, n, attr=None):
        p = self.path("sys", "devices", "virtual", "input", "input%d" % n)
        return os.path.join(p, attr) if attr else p

    def write(self, path, text):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(text)
        os.replace(tmp, path)

    def layout(self):
        a, g = self.args.accel, self.args.gyro
        self.write(self.dev(0, "name"), "gpio-keys\n")
        self.write(self.dev(a, "name"), "%s_accel\n" % self.args.part)
        self.write(self.dev(g, "name"), "%s_gyro\n" % self.args.part)
        for attr, value in (("enable", "0"), ("acc_range", "0"), ("acc_odr", "8"),
                            ("anymot_threshold", "20"), ("anymot_duration", "1"),
                            ("temperature", "0x0400")):
            self.write(self.dev(a, attr), value)
        for attr, value in (("gyro_enable", "0"), ("gyro_range", "0"), ("gyro_odr", "8")):
            self.write(self.dev(g, attr), value)
        self.write(self.path("sys", "bus", "i2c", "drivers", "bmi160", "codec_power"), "0")
        self.tick()

    def read(self, path, default=""):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return default

    def settings(self):
        a, g = self.args.accel, self.args.gyro
        out = {k: self.read(self.dev(a, k)) for k in SETTINGS}
        out.update({k: self.read(self.dev(g, k)) for k in GYRO_SETTINGS})
        out["codec_power"] = self.read(self.path("sys", "bus", "i2c", "drivers", "bmi160",
                                                 "codec_power"))
        return out

    def pitch(self):
        """Degrees of pitch and the pitch rate (degrees/s) of the scenario at its time t."""
        name, t = self.scenario[0], self.t
        if name == "walked":
            return 5 * math.sin(2 * math.pi * t / 2.0), 0.0
        if name == "shake":
            # Not a divisor of the box's three-second comparison windows: with a 1.5-s swing the
            # angles at a window's two ends were nearly the same and a shake was seen only by
            # the jitter of the samples.
            return 25 * math.sin(2 * math.pi * t / 1.3), 0.0
        if name == "fall":
            return min(88.0, 88.0 * t / 0.5), 0.0
        if name == "tilt":
            deg, sec = self.scenario[1], max(self.scenario[2], TICK)
            return deg * min(1.0, t / sec), 0.0
        return 0.0, 0.0

    def tick(self):
        # The scenario runs on the box's clock, not on the count of ticks: on a loaded machine
        # ticks come late, and a scenario that advanced per tick would stand still between them.
        self.t = (time.monotonic() - self.started) * self.time_scale
        if self.missing:
            return
        try:
            rng = int(self.read(self.dev(self.args.accel, "acc_range"), "0") or 0)
        except ValueError:
            rng = 0
        counts = ACC_COUNTS.get(rng, 16384)
        deg, _ = self.pitch()
        r = math.radians(deg)
        x, z = -math.sin(r), math.cos(r)
        self.write(self.dev(self.args.accel, "acc_value"),
                   "%d %d %d\n" % (round(x * counts), 0, round(z * counts)))
        self.write(self.dev(self.args.gyro, "gyro_value"), "0 0 0\n")

    def cmd_scenario(self, a):
        parts = a.split()
        if not parts or parts[0] not in ("still", "walked", "tilt", "fall", "shake"):
            raise base.CommandError("usage: scenario still|walked|tilt DEG SEC|fall|shake")
        if parts[0] == "tilt":
            try:
                self.scenario = ("tilt", float(parts[1]), float(parts[2]))
            except (IndexError, ValueError):
                raise base.CommandError("usage: scenario tilt DEGREES SECONDS")
        else:
            self.scenario = (parts[0],)
        self.started = time.monotonic()
        self.t = 0.0
        return {"scenario": list(self.scenario)}

    def cmd_missing(self, a):
        if a.strip() not in ("on", "off"):
            raise base.CommandError("usage: missing on|off")
        self.missing = a.strip() == "on"
        for n in (self.args.accel, self.args.gyro):
            name = self.dev(n, "name")
            if self.missing:
                if os.path.exists(name):
                    os.unlink(name)
            else:
                self.layout()
        return {"missing": self.missing}


if __name__ == "__main__":
    sys.exit(base.main(Sensor))
