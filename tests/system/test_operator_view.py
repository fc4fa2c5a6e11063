"""The operator view (`iot-cloud serve`) in a real browser, headless chromium, against a world:
the box and its tidy record's fields appear, "lock" shows the box's answer and locks the bike's
motor, a theft shake shows the event; a recorded ride becomes one self-contained page. Without
a browser those cases are skipped; what the server hands out (never the broker's password) and
what it refuses are checked without one.

Screenshots: IOT_TEST_LOG_DIR, else <build dir>/test-logs/test_operator_view/."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request

import worldlib

TOOL = worldlib.CONSOLE
SCALE = 10
IMEI = "861234050000017"
BROWSER_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=1400,1100"]


def log_dir():
    d = os.environ.get("IOT_TEST_LOG_DIR") or os.path.join(worldlib.build_dir(), "test-logs",
                                                           "test_operator_view")
    os.makedirs(d, exist_ok=True)
    return d


def selenium_modules():
    try:
        import selenium  # noqa: F401
    except ImportError:   # Debian's python3-selenium, when another interpreter runs the tests
        sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.by import By
        from selenium.webdriver.support.ui import WebDriverWait
        return webdriver, Service, By, WebDriverWait
    except ImportError:
        return None


def browser_missing():
    """Why no browser test can run here, or None."""
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        return "chromium and chromium-driver are not installed"
    if selenium_modules() is None:
        return "python3-selenium is not installed"
    return None


def start_browser(profile):
    webdriver, Service, _, _ = selenium_modules()
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in BROWSER_FLAGS + ["--user-data-dir=" + profile]:
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")   # chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service(executable_path=shutil.which("chromedriver")),
                            options=opts)


class View:
    """`iot-cloud serve` for a world, on a free port."""

    def __init__(self, world_file):
        self.proc = subprocess.Popen([sys.executable, TOOL, "--world", world_file, "serve"],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        got = {}
        reader = threading.Thread(target=lambda: got.update(line=self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(30)
        if not got.get("line"):
            self.stop()
            raise AssertionError("iot-cloud serve gave no address: %s" % self.proc.stderr.read())
        self.url = json.loads(got["line"])["view"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc.stdout.close()
        self.proc.stderr.close()


def http(url, data=None, headers=None, timeout=10):
    """(status, body) of one request; body is at most the first 64 KiB."""
    req = urllib.request.Request(url, data=data, headers=headers or {},
                                 method="POST" if data is not None else "GET")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read(65536) if "events" not in url else r.readline() + r.readline()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


@unittest.skipUnless(worldlib.have_build(), "the library and the loader are not built")
class OperatorView(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = worldlib.class_world(cls, time_scale=SCALE)
        cls.world_file = cls.world.info_file()
        cls.view = View(cls.world_file)
        cls.addClassCleanup(cls.view.stop)
        cls.driver = None
        cls.missing = browser_missing()
        if cls.missing is None:
            profile = tempfile.mkdtemp(prefix="iot-chromium-")
            cls.addClassCleanup(shutil.rmtree, profile, True)
            cls.driver = start_browser(profile)
            cls.addClassCleanup(cls.driver.quit)
            cls.driver.get(cls.view.url)
        cls.world.wait_console(r"onSubscribe_Success", timeout=30)

    # ---- helpers -----------------------------------------------------------------------------
    def need_browser(self):
        if self.driver is None:
            self.skipTest(self.missing)
        _, _, By, WebDriverWait = selenium_modules()
        return By, WebDriverWait

    def screenshot(self, name):
        path = os.path.join(log_dir(), name + ".png")
        self.driver.save_screenshot(path)
        print("screenshot: %s" % path)

    def card(self, By, WebDriverWait, timeout=30):
        sel = 'section.box[data-imei="%s"]' % IMEI
        return WebDriverWait(self.driver, timeout, 0.05).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, sel) and d.find_element(By.CSS_SELECTOR,
                                                                               sel))

    # The page redraws a card's rows with every record: a row read while it is replaced is read
    # again at the wait's next turn.
    def field(self, card, By, key):
        from selenium.common.exceptions import StaleElementReferenceException
        try:
            rows = card.find_elements(By.CSS_SELECTOR, 'tr[data-field="%s"] td' % key)
            return [r.text for r in rows[1:]] if rows else None
        except StaleElementReferenceException:
            return None

    def bike(self, line):
        return worldlib.reply_json(self.world.peer("bike", line))

    def press(self, card, By, selector):
        card.find_element(By.CSS_SELECTOR, selector).click()

    def answered(self, card, By, text):
        from selenium.common.exceptions import StaleElementReferenceException
        try:
            return [li for li in card.find_elements(By.CSS_SELECTOR, ".answers li.answer.good")
                    if text in li.text]
        except StaleElementReferenceException:
            return []

    # ---- the live page -----------------------------------------------------------------------
    def test_1_the_box_and_its_tidy_fields_within_a_report_interval(self):
        By, WebDriverWait = self.need_browser()
        card = self.card(By, WebDriverWait)
        # a value the box can only have learnt from the bike from now on
        self.assertTrue(self.world.peer("bike", "set motor.odo 4242420 motor.range 215000")
                        .startswith("ok"))
        interval = 30.0 / SCALE
        poll_cycle = 78 * 0.3 / SCALE
        started = time.monotonic()
        WebDriverWait(self.driver, 30, 0.05).until(
            lambda d: (self.field(card, By, "odometer") or [""])[0] == "4242420")
        took = time.monotonic() - started
        # (name, value, unit) rows of the record as the page shows them
        for key, value, unit in (("odometer", "4242420", "count"), ("range", "22", "km"),
                                 ("interval", "30", "s"), ("bike_on", "yes", ""),
                                 ("network", "4G", "")):
            with self.subTest(field=key):
                self.assertEqual(self.field(card, By, key), [value, unit])
        self.assertEqual(self.field(card, By, "soc")[1], "%")
        self.assertRegex(self.field(card, By, "csq")[0], r"^\d+ \(-\d+ dBm\)$")
        self.assertEqual(card.find_element(By.CSS_SELECTOR, ".online").text, "online")
        WebDriverWait(self.driver, 30, 0.05).until(
            lambda d: card.find_elements(By.CSS_SELECTOR, "svg.track path.path"))
        self.screenshot("1-box-and-fields")
        # one polling cycle for the bike's value to reach the box, one interval to report it
        # (a loaded machine may stretch both; the page itself adds nothing of its own)
        if took > poll_cycle + interval + 10:
            self.fail("the field took %.1f s (interval %.1f s)" % (took, interval))

    def test_2_lock_shows_the_answer_and_locks_the_motor(self):
        By, WebDriverWait = self.need_browser()
        card = self.card(By, WebDriverWait)
        self.assertEqual(self.bike("get bike.lock")["value"], 0)
        self.press(card, By, 'button[data-cmd="lock"]')
        WebDriverWait(self.driver, 30, 0.05).until(
            lambda d: self.answered(card, By, "lock: done"))
        worldlib.wait_until(lambda: self.bike("get bike.lock")["value"] == 1, 10,
                            "the motor to be locked")
        WebDriverWait(self.driver, 30, 0.05).until(
            lambda d: self.field(card, By, "motor_locked") == ["yes", ""])
        self.screenshot("2-lock-answered")

    def test_3_a_theft_shake_shows_the_event(self):
        By, WebDriverWait = self.need_browser()
        card = self.card(By, WebDriverWait)
        self.press(card, By, 'button[data-cmd="stolen"][data-arg="on"]')
        WebDriverWait(self.driver, 30, 0.05).until(
            lambda d: self.answered(card, By, "stolen on: done"))
        if self.bike("get bike.lock")["value"] != 1:
            self.press(card, By, 'button[data-cmd="lock"]')
            worldlib.wait_until(lambda: self.bike("get bike.lock")["value"] == 1, 30,
                                "the motor to be locked")
        self.world.peer("sensor", "scenario shake")
        try:
            WebDriverWait(self.driver, 30, 0.05).until(
                lambda d: card.find_elements(By.CSS_SELECTOR, '.events li[data-name="theft"]'))
        finally:
            self.world.peer("sensor", "scenario still")
        self.assertIn("theft (type 2", card.find_element(
            By.CSS_SELECTOR, '.events li[data-name="theft"]').text)
        self.screenshot("3-theft-event")

    # ---- what the server hands out and refuses -----------------------------------------------
    def test_the_password_never_reaches_the_page(self):
        with open(self.world.info["broker"]["credentials"]) as f:
            password = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)["password"]
        worldlib.wait_until(lambda: b"tidy" in http(self.view.url + "events")[1], 30,
                            "a record on the event stream")
        pages = [http(self.view.url + p)[1] for p in ("", "view.js", "view.css", "events")]
        if self.driver is not None:
            pages.append(self.driver.page_source.encode())
        for page in pages:
            self.assertNotIn(password.encode(), page)
            self.assertNotIn(b"credentials", page)

    def test_requests_from_elsewhere_are_refused(self):
        url = self.view.url + "api/cmd"
        body = json.dumps({"imei": IMEI, "name": "light", "arg": "on"}).encode()
        port = self.view.url.rsplit(":", 1)[1].strip("/")
        json_type = {"Content-Type": "application/json"}
        # (headers, body, status)
        for headers, data, status in (
                ({"Host": "attacker.example:%s" % port}, body, 403),
                (dict(json_type, Origin="http://attacker.example"), body, 403),
                ({"Content-Type": "text/plain"}, body, 415),
                (json_type, b"[1, 2]", 400),
                (json_type, json.dumps({"imei": IMEI, "name": "explode"}).encode(), 400),
                (json_type, json.dumps({"imei": "../#", "name": "lock"}).encode(), 400)):
            with self.subTest(headers=headers, data=data):
                self.assertEqual(http(url, data, headers)[0], status)
        self.assertEqual(http(self.view.url + "etc/passwd")[0], 404)
        self.assertEqual(self.bike("get bike.light")["value"], 0)

    # ---- a recorded ride ---------------------------------------------------------------------
    def test_a_recorded_ride_is_one_self_contained_page(self):
        out = tempfile.mkdtemp(prefix="iot-ride-")
        self.addCleanup(shutil.rmtree, out, True)
        ride, page = os.path.join(out, "ride.jsonl"), os.path.join(out, "ride.html")
        with open(ride, "w") as f:
            subprocess.run([sys.executable, TOOL, "--world", self.world_file, "--timeout", "60",
                            "watch", IMEI, "--count", "3"], stdout=f, stderr=subprocess.DEVNULL,
                           timeout=90, check=True)
            f.write("not a record\n")
        subprocess.run([sys.executable, TOOL, "report", ride, "-o", page], check=True, timeout=30)
        with open(page) as f:
            html = f.read()
        for outside in (" src=", " href=", "url("):   # nothing loaded from anywhere
            self.assertFalse(outside in html, "the page loads something: %r" % outside)
        self.assertIn("window.IOT_RIDE = [", html)
        if self.driver is None:
            return
        By, WebDriverWait = self.need_browser()
        self.driver.get("file://" + page)
        try:
            card = self.card(By, WebDriverWait, timeout=10)
            self.assertEqual(card.find_element(By.CSS_SELECTOR, ".online").text, "recorded")
            self.assertTrue(self.field(card, By, "odometer"))
            self.assertFalse(card.find_element(By.CSS_SELECTOR, ".buttons").is_displayed())
            self.screenshot("4-recorded-ride")
        finally:
            self.driver.get(self.view.url)


if __name__ == "__main__":
    unittest.main()
