"""Sleep and wake in the world (the loader calls init_lpm): on the backup battery the box waits
for a fix, sleeps after the limit without one (autosleep on, wake lock released), wakes on a
wake-up event and on its alarm, ignores events that are no wake-up, sleeps at once with a fix,
and on the main battery leaves everything alone. Every node it writes lies under R."""

import os
import tempfile
import time
import unittest

from worldlib import World, console_tool, have_build, reply_json, wait_until

SCALE = 20  # the 360 s wait for a fix takes 18 s, the 5-s passes 0.25 s


def nodes(w):
    return reply_json(w.peer("power", "nodes"))


def settings_file(body):
    fd, path = tempfile.mkstemp(prefix="iot-st-ini-", suffix=".ini")
    with os.fdopen(fd, "w") as f:
        f.write("[IotCfg]\n" + body)
    return path


def host_power_nodes():
    out = {}
    for n in ("autosleep", "wake_lock", "wake_unlock"):
        try:
            with open("/sys/power/" + n, "rb") as f:
                out[n] = f.read()
        except OSError as e:
            out[n] = e.errno
    return out


class LpmWorld(World):
    def __init__(self, interval_minutes, extra=""):
        self.ini = settings_file("checknv=1\nBackupBatteryInterval=%d\n%s"
                                 % (interval_minutes, extra))
        super().__init__(options=("--lpm", "--settings", self.ini), time_scale=SCALE)

    def stop(self, timeout=15.0):
        try:
            return super().stop(timeout)
        finally:
            if os.path.exists(self.ini):
                os.unlink(self.ini)

    def asleep(self):
        # A sleeping box rewrites both nodes on every pass; here they are plain files, so a read
        # may fall between the truncation and the write and see one empty. Such a read is taken
        # again; a node that holds anything else is an answer.
        for _ in range(10):
            n = nodes(self)
            if n["autosleep"] == "mem" and n["wake_unlock"] == "LPM_LOCK_KEY":
                return True
            if n["autosleep"] not in ("", "mem") or n["wake_unlock"] not in ("", "LPM_LOCK_KEY"):
                return False
            time.sleep(0.02)
        return False

    def awake(self):
        n = nodes(self)
        return n["autosleep"] == "off" and n["wake_lock"] == "LPM_LOCK_KEY" and self.radio_on()

    def radio_on(self):
        return reply_json(self.peer("modem", "state"))["radio"] == 1

    def alarms_on_main_battery(self):
        """How many alarms the box's log shows that found the main battery present."""
        n = 0
        for dirpath, _, files in os.walk(self.path("/iot/log")):
            for f in files:
                if f.endswith(".log"):
                    with open(os.path.join(dirpath, f), "rb") as fh:
                        n += fh.read().count(b"main battery online, don't report.")
        return n

    def tidy_records(self, seconds, records=8):
        """The tidy records among the next records the operator's console sees at the broker
        (at most that many, within seconds)."""
        imei = reply_json(self.peer("modem", "state"))["imei"]
        _, out, _ = console_tool(self.info_file(), "--timeout", str(seconds), "watch", imei,
                                 "--count", str(records), timeout=seconds + 60)
        return [o for o in out if o.get("kind") == "tidy"]


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class SleepWakeTest(unittest.TestCase):
    def test_backup_battery_cycle_with_events(self):
        host_before = host_power_nodes()
        with LpmWorld(200) as w:
            w.wait_console(r"iot-loader: init_lpm returned 1", timeout=15)
            self.assertEqual(nodes(w)["wake_lock"], "LPM_LOCK_KEY 1000")
            # Main battery: nothing happens.
            time.sleep(1)
            self.assertNotRegex(w.console(), r"Waiting goto sleep")
            self.assertEqual(nodes(w)["autosleep"], "")

            # No fix until the box has slept once: it waits the whole limit.
            w.peer("modem", "gnss fix off")
            mark = w.console_mark()
            w.peer("power", "battery backup")
            w.wait_console(r"Waiting goto sleep \d+/360", since=mark, timeout=10)
            self.assertFalse(w.asleep())
            # Asleep once the 360 s have passed.
            w.wait_console(r"goto sleep success", since=mark, timeout=360 / SCALE + 20)
            self.assertTrue(w.asleep())

            # An event that is no wake-up, and text that is no number: still asleep.
            for text, line in (("2", r"Wakeup entry <<<<<<<<< 2 "),
                               ("x", r"read id is default\.")):
                m = w.console_mark()
                w.peer("power", "event " + text)
                w.wait_console(line, since=m, timeout=5)
            time.sleep(0.5)
            self.assertTrue(w.asleep())
            self.assertNotRegex(w.console()[mark:], r"Wakeup success")

            # A wake-up event.
            m = w.console_mark()
            w.peer("power", "event 5")
            w.wait_console(r"Wakeup success <<<<<<<<< 5 ", since=m, timeout=5)
            wait_until(lambda: nodes(w)["autosleep"] == "off", 5, "autosleep off")
            self.assertEqual(nodes(w)["wake_lock"], "LPM_LOCK_KEY")
            # A new cycle begins.
            w.wait_console(r"Waiting goto sleep 0/360|Waiting goto sleep [1-9]\d*/360", since=m,
                           timeout=5)

            # With a fix the box sleeps as soon as it has one, long before the limit.
            m = w.console_mark()
            w.peer("modem", "gnss fix on")
            w.wait_console(r"goto sleep success", since=m, timeout=360 / SCALE / 2)
            self.assertTrue(w.asleep())

            # The main battery returns: the machine stops (no more passes that wait).
            w.peer("power", "battery main")
            time.sleep(1)
            m = w.console_mark()
            time.sleep(1.5)
            self.assertNotRegex(w.console()[m:], r"Waiting goto sleep")
        self.assertEqual(host_power_nodes(), host_before)

    def test_alarm_wakes_a_sleeping_box(self):
        with LpmWorld(1) as w:  # an alarm every 60 s: 3 s at this scale
            w.wait_console(r"iot-loader: init_lpm returned 1", timeout=15)
            w.peer("power", "battery backup")
            w.wait_console(r"goto sleep success", timeout=360 / SCALE + 20)
            m = w.console_mark()
            w.wait_console(r"Wakeup success <<<<<<<<< rtc", since=m, timeout=10)
            wait_until(lambda: nodes(w)["autosleep"] == "off", 5, "autosleep off")


    def test_main_battery_return_wakes_a_sleeping_box(self):
        # The return itself (an alarm far away) and the return between alarms (one every 3 s):
        # either way the box is awake within three alarm intervals and stays awake.
        alarm_s = 60 / SCALE
        for minutes in (200, 1):
            with self.subTest(interval_minutes=minutes), \
                    LpmWorld(minutes, "WorkingMode=1\n") as w:
                w.wait_console(r"iot-loader: init_lpm returned 1", timeout=15)
                w.wait_console(r"onSubscribe_Success", timeout=30)
                w.peer("modem", "gnss fix on")  # asleep right after the first wait
                w.peer("power", "battery backup")
                w.wait_console(r"goto sleep success", timeout=30)
                self.assertTrue(w.asleep())
                self.assertFalse(w.radio_on())

                w.peer("power", "battery main")
                wait_until(w.awake, 3 * alarm_s + 10, "awake after the main battery returned")
                m = w.console_mark()
                alarms = w.alarms_on_main_battery()
                # Reports resume, and the box stays awake (alarms included, when they come).
                self.assertTrue(w.tidy_records(30), "no tidy record after waking")
                if minutes == 1:
                    wait_until(lambda: w.alarms_on_main_battery() >= alarms + 2,
                               2 * alarm_s + 10, "two alarms on the main battery")
                self.assertTrue(w.awake(), nodes(w))
                self.assertNotRegex(w.console()[m:], r"goto sleep success|Waiting goto sleep")


if __name__ == "__main__":
    unittest.main()
