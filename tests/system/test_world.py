"""The world itself: the box's root, the broker, the loader, and a clean end."""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import worldlib
from worldlib import World, have_build, pid_alive, wait_until

STARTED = r"iot_get_measure_gsensor: "


def processes_of(root):
    """pid -> command line of every process whose command line names root."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if root in cmd and pid_alive(int(name)):
            out[int(name)] = cmd
    return out


def mqtt_connect(port, user=None, password=None, timeout=3.0):
    """The CONNACK return code of an MQTT 3.1.1 CONNECT (0 = accepted)."""
    def text(s):
        b = s.encode()
        return len(b).to_bytes(2, "big") + b
    flags = 0x02 | (0x80 if user is not None else 0) | (0x40 if password is not None else 0)
    body = text("MQTT") + bytes([4, flags]) + (10).to_bytes(2, "big") + text("world-test")
    if user is not None:
        body += text(user)
    if password is not None:
        body += text(password)
    assert len(body) < 128
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(bytes([0x10, len(body)]) + body)
        ack = b""
        while len(ack) < 4:
            chunk = s.recv(4 - len(ack))
            if not chunk:
                break
            ack += chunk
    if len(ack) < 4 or ack[0] != 0x20:
        return None
    return ack[3]


def listing(top):
    """Every path under top with its size (directories as None)."""
    out = {}
    for d, dirs, files in os.walk(top):
        for n in dirs:
            out[os.path.relpath(os.path.join(d, n), top)] = None
        for n in files:
            p = os.path.join(d, n)
            try:
                out[os.path.relpath(p, top)] = os.lstat(p).st_size
            except OSError:
                pass
    return out


def built_library():
    b = worldlib.build_dir()
    for d in ("", "src"):
        p = os.path.join(b, d, "libIotSvr.so")
        if os.path.isfile(p):
            return p
    return None


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class RootLayoutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.w = worldlib.class_world(cls, time_scale=20)
        cls.w.wait_console(STARTED, 15)

    def test_directories_and_library_copies(self):
        w = self.w
        for d in ("dev", "sys", "proc", "run", "media/ram", "etc", "iot/log", "var/log", "tmp",
                  "bin", "iot/conf", "iot/lib"):
            self.assertTrue(os.path.isdir(w.path("/" + d)), d)
        lib = built_library()
        with open(lib, "rb") as f:
            built = f.read()
        for name in ("libIotSvr.so", "libIotSvrEx.so"):
            p = w.path("/iot/lib/" + name)
            st = os.lstat(p)
            self.assertTrue(stat.S_ISREG(st.st_mode), "%s must be a copy, not a link" % name)
            self.assertNotEqual(st.st_ino, os.stat(lib).st_ino)
            self.assertEqual(w.read_file("/iot/lib/" + name, binary=True), built)
        self.assertEqual(w.read_file("/iot/conf/libiot.ini"), "/iot/lib/libIotSvr.so")

    def test_settings_and_credentials_are_private(self):
        w = self.w
        ini = w.path("/iot/conf/iot.ini")
        self.assertEqual(stat.S_IMODE(os.stat(ini).st_mode), 0o600)
        text = w.read_file("/iot/conf/iot.ini")
        self.assertTrue(text.startswith("[IotCfg]\n"))
        keys = dict(l.split("=", 1) for l in text.splitlines()[1:] if "=" in l)
        broker = w.info["broker"]
        self.assertEqual(keys["MqttHost"], "127.0.0.1")
        self.assertEqual(int(keys["MqttPort"]), broker["port"])
        self.assertEqual(keys["MqttPing"], "60")
        self.assertEqual(keys["WorkingMode"], "1")
        self.assertEqual(keys["MqttUserName"], broker["user"])
        password = keys["MqttUserPass"]
        self.assertTrue(8 <= len(password) <= 31)

        cred = broker["credentials"]
        self.assertEqual(stat.S_IMODE(os.stat(cred).st_mode), 0o600)
        with open(cred) as f:
            lines = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)
        self.assertEqual(lines, {"user": broker["user"], "password": password})
        # The password is nowhere in what the world prints or the box shows.
        self.assertNotIn(password, json.dumps(w.info))
        self.assertNotIn(password, w.console())
        self.assertNotIn(password, w.world_log())

    def test_broker_takes_only_the_box_account(self):
        broker = self.w.info["broker"]
        with open(broker["credentials"]) as f:
            password = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)["password"]
        cases = [
            ("anonymous", None, None, False),
            ("wrong password", broker["user"], password + "x", False),
            ("other user", "someone", password, False),
            ("box account", broker["user"], password, True),
        ]
        for what, user, pw, accepted in cases:
            with self.subTest(what):
                rc = mqtt_connect(broker["port"], user, pw)
                self.assertIsNotNone(rc)
                self.assertEqual(rc == 0, accepted, "CONNACK %s" % rc)

    def test_bin_has_host_tools_and_recording_stubs(self):
        w = self.w
        for tool in ("cat", "awk", "grep", "ps", "rm", "sync", "sh", "echo"):
            p = w.path("/bin/" + tool)
            self.assertTrue(os.path.islink(p), tool)
            self.assertTrue(os.access(p, os.X_OK), tool)
        log = w.path("/run/stubs.log")
        before = os.path.getsize(log) if os.path.exists(log) else 0
        env = {"PATH": w.path("/bin")}
        cmds = [
            ("ip route add default via 10.0.0.1 dev rmnet0",
             "ip route add default via 10.0.0.1 dev rmnet0"),
            ("mount -t ubifs /dev/ubi0_0 /sdcard", "mount -t ubifs /dev/ubi0_0 /sdcard"),
            ("umount /sdcard/", "umount /sdcard/"),
            ("mkfs.ubifs -r /sdcard/ -o /run/fs.ubifs", "mkfs.ubifs -r /sdcard/ -o /run/fs.ubifs"),
            ("ubiformat /dev/mtd16 -f x", "ubiformat /dev/mtd16 -f x"),
            ("reboot -f", "reboot -f"),
            ("poweroff", "poweroff"),
            ("date -s '2001-01-01 00:00'", "date -s 2001-01-01 00:00"),
        ]
        for cmd, _ in cmds:
            r = subprocess.run(["/bin/sh", "-c", cmd], env=env, cwd=w.root, timeout=10)
            self.assertEqual(r.returncode, 0, cmd)
        with open(log) as f:
            f.seek(before)
            recorded = f.read().splitlines()
        # The box itself records its own commands meanwhile (its route and name servers once
        # online, the system backup's mounts after an update): ours must all be there, in order.
        wanted = [line for _, line in cmds]
        rest = iter(recorded)
        self.assertTrue(all(line in rest for line in wanted), (wanted, recorded))


@unittest.skipUnless(have_build(), "libIotSvr.so and iot-loader are not built")
class WorldLifeTest(unittest.TestCase):
    def test_without_broker(self):
        with World(without=["broker"]) as w:
            self.assertNotIn("broker", w.info)
            w.wait_console(r"Runing lib:/iot/lib/libIotSvr\.so,nt\[1\]", 15)
            procs = processes_of(w.root)
            self.assertFalse([c for c in procs.values() if "mosquitto" in c], procs)
            self.assertFalse(os.path.exists(w.path("/run/broker/credentials")))

    def test_sigterm_leaves_no_process_behind(self):
        # What dies early: nothing, the broker, the loader (the box must die with it).
        for early in (None, "broker", "loader"):
            with self.subTest(early=early):
                w = World()
                try:
                    w.start()
                    w.wait_console(r"Runing lib:", 15)
                    box = w.box_pid()
                    loader = w.info["loader"]["pid"]
                    procs = processes_of(w.root)
                    broker = [p for p, c in procs.items() if "mosquitto" in c]
                    self.assertEqual(len(broker), 1, procs)
                    self.assertIn(loader, procs)
                    self.assertIn(box, procs)
                    if early == "broker":
                        os.kill(broker[0], signal.SIGKILL)
                    elif early == "loader":
                        os.kill(loader, signal.SIGKILL)
                        wait_until(lambda: not pid_alive(box), 3, "the box to die with its loader")
                    pids = set(procs) | {box, loader}
                    root = w.root
                    rc = w.stop()
                    self.assertEqual(rc, 0, w.world_log())
                    left = [p for p in pids if pid_alive(p)]
                    self.assertEqual(left, [], processes_of(root))
                    self.assertEqual(processes_of(root), {})
                finally:
                    w.stop()

    def test_poweroff_through_the_loader_stops_it(self):
        with World() as w:
            w.wait_console(r"Runing lib:", 15)
            box = w.box_pid()
            loader = w.info["loader"]["pid"]
            self.assertEqual(w.loader("poweroff"), "ok stopping")
            wait_until(lambda: not pid_alive(loader), 5, "the loader to stop")
            self.assertFalse(pid_alive(box))
            w.wait_console(r"^iot-loader: stopped after 1 boots$", 5)
            # The world reaps it (no zombie left) and says so.
            wait_until(lambda: "loader (pid %d) ended: status 0" % loader in w.world_log(), 5,
                       "the world to note the loader's end")
            # The rest of the world goes on until it is stopped.
            self.assertIsNone(w.proc.poll())
            self.assertIn("broker", w.info)
            self.assertEqual(mqtt_connect(w.info["broker"]["port"]), 5)
            self.assertEqual(w.stop(), 0)

    def test_a_run_writes_nothing_outside_its_root(self):
        scratch = tempfile.mkdtemp(prefix="iot-st-")
        try:
            home, tmp = os.path.join(scratch, "home"), os.path.join(scratch, "tmp")
            run = os.path.join(scratch, "run")
            for d in (home, tmp, run):
                os.mkdir(d, 0o700)
            sim = os.path.join(worldlib.SOURCE, "sim")
            before = (listing(home), listing(tmp), listing(sim))
            # The newest world's line goes to the runtime folder while the world runs, and away
            # with it.
            env = dict(os.environ, HOME=home, TMPDIR=tmp, XDG_RUNTIME_DIR=run,
                       IOT_BUILD_DIR=worldlib.build_dir())
            # No --root: the world makes a temporary root of its own, and removes it at the end.
            p = subprocess.Popen([sys.executable, worldlib.WORLD, "--time-scale", "20"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                 start_new_session=True)
            try:
                info = json.loads(p.stdout.readline())
                root = info["root"]
                self.assertTrue(root.startswith(os.path.realpath(tmp) + os.sep), root)
                w = World()
                w.info, w.root = info, root
                w.wait_console(r"\+\+\+ check_root_disk: ", 20)
            finally:
                p.send_signal(signal.SIGTERM)
                p.wait(15)
                p.stdout.close()
                p.stderr.close()
            self.assertEqual(p.returncode, 0)
            self.assertFalse(os.path.exists(root))
            self.assertEqual((listing(home), listing(tmp), listing(sim)), before)
            self.assertFalse(os.path.exists(os.path.join(run, "iot-world", "last.json")))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_a_kept_root_keeps_the_box_state(self):
        scratch = tempfile.mkdtemp(prefix="iot-st-")
        try:
            root = os.path.join(scratch, "box")
            with World(root=root) as w:
                w.wait_console(r"Runing lib:", 15)
                ini1 = w.read_file("/iot/conf/iot.ini")
            with open(os.path.join(root, "iot", "log", "kept.txt"), "w") as f:
                f.write("state")
            with World(root=root) as w:
                w.wait_console(r"Runing lib:", 15)
                self.assertEqual(w.read_file("/iot/log/kept.txt"), "state")
                ini2 = w.read_file("/iot/conf/iot.ini")
                pw = [l for l in ini2.splitlines() if l.startswith("MqttUserPass=")]
                self.assertEqual(pw, [l for l in ini1.splitlines()
                                      if l.startswith("MqttUserPass=")])
                self.assertIn("MqttPort=%d\n" % w.info["broker"]["port"], ini2)
                self.assertTrue(os.path.exists(w.path("/run/console.log.1")))
                with open(w.info["broker"]["credentials"]) as f:
                    password = pw[0].split("=", 1)[1]
                    self.assertIn("password=%s\n" % password, f.read())
                self.assertEqual(mqtt_connect(w.info["broker"]["port"], w.info["broker"]["user"],
                                              password), 0)
            with World(root=root, fresh=True) as w:
                self.assertFalse(os.path.exists(w.path("/iot/log/kept.txt")))
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    def test_fresh_refuses_a_directory_that_is_not_a_box_root(self):
        scratch = tempfile.mkdtemp(prefix="iot-st-")
        try:
            precious = os.path.join(scratch, "precious.txt")
            with open(precious, "w") as f:
                f.write("keep me")
            for opts in (["--fresh"], []):
                with self.subTest(opts=opts):
                    r = subprocess.run([sys.executable, worldlib.WORLD, "--root", scratch] + opts,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       timeout=30, env=dict(os.environ,
                                                            IOT_BUILD_DIR=worldlib.build_dir()))
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, b"")
                    self.assertIn(b"does not look like a box root", r.stderr)
                    self.assertEqual(os.listdir(scratch), ["precious.txt"])
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


FAKE_LIBRARY = r"""
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/swap.h>
#include <sys/syscall.h>
#include <unistd.h>
/* With a file "probe" naming a directory outside the root: tries to write there (itself and
   through a shell) and to call what changes the machine, with arguments that are harmless when
   allowed (a wrong reboot magic number, paths that do not exist), and prints what happened. */
static void probe(void) {
  FILE* p = fopen("probe", "r");
  if (!p) return;
  char dir[512] = {0}, path[600], cmd[700];
  if (fscanf(p, "%511s", dir) != 1) dir[0] = 0;
  fclose(p);
  remove("probe");
  snprintf(path, sizeof path, "%s/f", dir);
  int fd = open(path, O_WRONLY | O_CREAT, 0644);
  printf("probe: open %s\n", fd < 0 ? strerror(errno) : "written");
  snprintf(cmd, sizeof cmd, "echo x > %s/g", dir);
  printf("probe: shell status %d\n", system(cmd));
  errno = 0;
  syscall(SYS_reboot, 0, 0, 0, 0);
  printf("probe: reboot %s\n", strerror(errno));
  errno = 0;
  umount2("/iot-no-such-mount-point", 0);
  printf("probe: umount2 %s\n", strerror(errno));
  errno = 0;
  swapoff("/iot-no-such-swap-file");
  printf("probe: swapoff %s\n", strerror(errno));
  printf("probe: done\n");
}
/* Exits with the status written in exit-next (removed first), else stays; records its calls. */
void call_iotmain(const char* path) {
  printf("fake: call_iotmain(%s) root=%s\n", path, getenv("IOT_SYSROOT"));
#ifdef CRASH_AT_START
  fflush(stdout);
  raise(SIGSEGV);
#endif
  probe();
  FILE* f = fopen("exit-next", "r");
  if (f) {
    int code = 0;
    if (fscanf(f, "%d", &code) != 1) code = 0;
    fclose(f);
    remove("exit-next");
    _exit(code);
  }
  printf("fake: pid %d waits\n", (int)getpid());
  for (;;) pause();
}
int init_lpm(void) { printf("fake: init_lpm\n"); return 1; }
"""


def compiler():
    for cc in ("cc", "gcc", "clang"):
        p = shutil.which(cc)
        if p:
            return p
    return None


def loader_exe():
    b = worldlib.build_dir()
    for d in ("", "sim"):
        p = os.path.join(b, d, "iot-loader")
        if os.path.isfile(p):
            return p
    return None


@unittest.skipUnless(loader_exe() and compiler(), "iot-loader or a C compiler is missing")
class LoaderTest(unittest.TestCase):
    """The loader against a stand-in library: restarts, power-off, load failures, init_lpm."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="iot-st-")
        self.root = os.path.join(self.scratch, "box")
        os.makedirs(os.path.join(self.root, "iot", "lib"))
        os.makedirs(os.path.join(self.root, "iot", "conf"))
        src = os.path.join(self.scratch, "fake.c")
        with open(src, "w") as f:
            f.write(FAKE_LIBRARY)
        lib = os.path.join(self.root, "iot", "lib", "libIotSvr.so")
        subprocess.run([compiler(), "-shared", "-fPIC", "-o", lib, src], check=True, timeout=60)
        shutil.copyfile(lib, os.path.join(self.root, "iot", "lib", "libIotSvrEx.so"))
        self.console = os.path.join(self.scratch, "console.log")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(5)
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start(self, *opts):
        out = open(self.console, "wb")
        env = dict(os.environ)
        env.pop("IOT_SYSROOT", None)
        self.proc = subprocess.Popen([loader_exe(), "--root", self.root, "--pause-ms", "100"]
                                     + list(opts), stdout=out, stderr=out, env=env)
        out.close()
        self.control = os.path.join(self.root, "run", "loader.sock")
        wait_until(lambda: os.path.exists(self.control), 5, "the control socket")

    def text(self):
        with open(self.console) as f:
            return f.read()

    def wait_text(self, needle, timeout=5.0, count=1):
        return wait_until(lambda: self.text().count(needle) >= count, timeout, repr(needle))

    def status(self):
        return worldlib.reply_json(worldlib.control(self.control, "status"))

    def exit_next(self, code):
        """The status for the next boot, written once the running boot has looked for it (a
        boot that has not yet looked would take it itself)."""
        pid = wait_until(lambda: self.status()["pid"], 5, "a running boot")
        self.wait_text("fake: pid %d waits\n" % pid)
        with open(os.path.join(self.root, "exit-next"), "w") as f:
            f.write(str(code))

    def test_restarts_after_every_end_except_power_off(self):
        self.start()
        self.wait_text("fake: call_iotmain(/iot/lib/libIotSvr.so) root=%s\n"
                       % os.path.realpath(self.root))
        for code in (100, 0, 1):
            with self.subTest(code=code):
                boots = self.status()["boots"]
                self.exit_next(code)
                # The reset boots at once; that boot takes exit-next and ends with its status.
                self.assertRegex(worldlib.control(self.control, "reset"),
                                 r"^ok boot %d pid [1-9]\d*$" % (boots + 1))
                self.wait_text("boot %d pid " % (boots + 1))
                self.wait_text("ended: status %d" % code)
                wait_until(lambda: self.status()["boots"] == boots + 2 and
                           self.status()["running"], 5, "the boot after status %d" % code)
        pid = self.status()["pid"]
        # The signal goes to the box itself, not to the fork still setting it up (a sanitized
        # loader's own crash handler would still be in place there).
        self.wait_text("fake: pid %d waits\n" % pid)
        os.kill(pid, signal.SIGSEGV)
        self.wait_text("pid %d ended: signal 11" % pid)
        wait_until(lambda: self.status()["pid"] not in (0, pid), 5, "a boot after the signal")
        self.exit_next(101)
        worldlib.control(self.control, "reset")
        self.assertEqual(self.proc.wait(5), 0)
        self.assertIn("ended: status 101", self.text())
        self.assertFalse(os.path.exists(self.control))

    def lib(self, name):
        return os.path.join(self.root, "iot", "lib", name)

    def slot(self):
        try:
            with open(os.path.join(self.root, "iot", "conf", "libiot.ini")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def test_a_broken_copy_falls_back_to_the_other_copy(self):
        # (how the named copy breaks, the loader's line): a copy that cannot be loaded falls back
        # at once, one that crashes at its start after its third crash within a minute.
        src = os.path.join(self.scratch, "fake.c")
        cases = (("does not load", "cannot be loaded", 1),
                 ("crashes at start", "crashed three times soon after its start", 3))
        for how, line, ends in cases:
            with self.subTest(how):
                if os.path.exists(self.lib("libIotSvr.so")):
                    os.remove(self.lib("libIotSvr.so"))
                if how == "crashes at start":
                    subprocess.run([compiler(), "-shared", "-fPIC", "-DCRASH_AT_START", "-o",
                                    self.lib("libIotSvr.so"), src], check=True, timeout=60)
                self.start()
                self.wait_text("fake: call_iotmain(/iot/lib/libIotSvrEx.so)")
                text = self.text()
                self.assertIn("iot-loader: /iot/lib/libIotSvr.so %s, falling back to "
                              "/iot/lib/libIotSvrEx.so" % line, text)
                self.assertEqual(text.count("ended: "), ends)
                if ends > 1:
                    self.assertEqual(text.count("ended: signal 11"), ends)
                self.assertEqual(self.slot(), "/iot/lib/libIotSvrEx.so")
                self.assertEqual(self.status()["boots"], ends + 1)
                self.assertEqual(worldlib.control(self.control, "stop"), "ok stopping")
                self.assertEqual(self.proc.wait(5), 0)
                os.remove(os.path.join(self.root, "iot", "conf", "libiot.ini"))
                os.remove(self.console)

    def test_a_library_that_does_not_load_is_tried_again(self):
        # Without another copy there is nothing to fall back to: the named copy is tried again.
        os.remove(self.lib("libIotSvrEx.so"))
        os.rename(os.path.join(self.root, "iot", "lib", "libIotSvr.so"),
                  os.path.join(self.root, "iot", "lib", "away.so"))
        self.start()
        self.wait_text("cannot load /iot/lib/libIotSvr.so", count=2)
        self.assertIn("iot-loader: /iot/lib/libIotSvr.so cannot be loaded, and "
                      "/iot/lib/libIotSvrEx.so is missing: no fall-back", self.text())
        self.assertIsNone(self.slot())
        os.rename(os.path.join(self.root, "iot", "lib", "away.so"),
                  os.path.join(self.root, "iot", "lib", "libIotSvr.so"))
        self.wait_text("fake: call_iotmain(/iot/lib/libIotSvr.so)")
        self.assertEqual(worldlib.control(self.control, "stop"), "ok stopping")
        self.assertEqual(self.proc.wait(5), 0)

    def test_lpm_calls_init_lpm_after_the_boot(self):
        self.start("--lpm")
        self.wait_text("fake: call_iotmain(")
        t0 = time.monotonic()
        self.wait_text("fake: init_lpm", timeout=5)
        self.assertGreater(time.monotonic() - t0, 0.5)
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.proc.wait(5), 0)

    def test_stop_leaves_no_box_behind(self):
        self.start()
        self.wait_text("fake: call_iotmain(")
        box = self.status()["pid"]
        self.assertEqual(worldlib.control(self.control, "bogus"),
                         "error unknown command (status, reset, poweroff, stop, command TEXT)")
        self.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.proc.wait(5), 0)
        self.assertFalse(pid_alive(box))

    def test_the_box_and_its_shell_children_are_confined(self):
        outside = os.path.join(self.scratch, "outside")
        os.makedirs(outside)
        with open(os.path.join(outside, "keep"), "w") as f:
            f.write("untouched")
        with open(os.path.join(self.root, "probe"), "w") as f:
            f.write(outside)
        self.start()
        self.wait_text("fake: call_iotmain(")
        if "not confined by the kernel" in self.text():
            self.skipTest("the kernel cannot confine the box here: " + self.text())
        self.wait_text("probe: done\n")
        text = self.text()
        self.assertIn("iot-loader: confined: landlock ABI", text)
        self.assertIn("probe: open Permission denied\n", text)
        self.assertRegex(text, r"probe: shell status [1-9]\d*\n")
        for call in ("reboot", "umount2", "swapoff"):
            self.assertIn("probe: %s Operation not permitted\n" % call, text)
        self.assertEqual(os.listdir(outside), ["keep"])
        with open(os.path.join(outside, "keep")) as f:
            self.assertEqual(f.read(), "untouched")
        self.assertTrue(self.status()["confined"])

    def test_status_tells_whether_the_box_is_up_and_since_when(self):
        self.start()
        self.wait_text("fake: pid ")
        before = time.time()
        st = self.status()
        self.assertTrue(st["up"])
        self.assertTrue(st["running"])
        self.assertLessEqual(st["since"], before + 0.01)
        self.assertGreater(st["since"], before - 10)
        self.assertGreaterEqual(st["uptime"], 0.0)
        self.assertLess(abs((before - st["since"]) - st["uptime"]), 2.0)
        for key in ("boots", "pid", "lib", "last_end"):
            self.assertIn(key, st)
        self.assertEqual(worldlib.control(self.control, "stop"), "ok stopping")
        self.assertEqual(self.proc.wait(5), 0)

    def test_help_names_the_refused_kernel_restart_and_the_confinement(self):
        r = subprocess.run([loader_exe(), "--help"], stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=10)
        self.assertEqual(r.returncode, 0)
        for needle in (b"run/refuse-reboot", b"IOT_REFUSE_REBOOT=1", b"--require-confinement",
                       b"IOT_REQUIRE_CONFINEMENT=1"):
            self.assertIn(needle, r.stderr)

    def test_refuses_a_root_that_is_not_its_own(self):
        env = dict(os.environ)
        env.pop("IOT_SYSROOT", None)
        for args, extra in (([], {}), (["--root", "/"], {}),
                            ([], {"IOT_SYSROOT": os.path.join(self.scratch, "missing")})):
            with self.subTest(args=args, env=extra):
                r = subprocess.run([loader_exe()] + args, env=dict(env, **extra),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=10)
                self.assertEqual(r.returncode, 2)
                self.assertIn(b"root of its own", r.stderr)


if __name__ == "__main__":
    unittest.main()
