"""Processes of the world: each in a session (process group) of its own, stopped as a group.

The world makes itself a child subreaper, so that whatever a process of the world leaves behind
(a shell command of the box whose parent died, a daemon) becomes its child and is ended by
kill_leftovers() at the end.
"""

import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def set_subreaper():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
    except (OSError, AttributeError):
        return False


def end_with_parent(parent_pid):
    """SIGTERM to this process when the thread that started it ends. False when the parent
    (parent_pid) has already ended."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass
    return os.getppid() == parent_pid


def note(text):
    # Whoever reads stderr may have gone (a test process that died): the world still stops.
    try:
        sys.stderr.write("iot-world: %s\n" % text)
        sys.stderr.flush()
    except (OSError, ValueError):
        pass


class Proc:
    """A process of the world, leader of its own process group."""

    def __init__(self, name, popen, log_path=None):
        self.name = name
        self.popen = popen
        self.pid = popen.pid
        self.log_path = log_path
        self.reported = False

    @classmethod
    def start(cls, name, argv, log_path=None, env=None, cwd=None, stdout=None, append=False):
        log = None
        if log_path:
            log = open(log_path, "ab" if append else "wb")
        try:
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                 stdout=stdout if stdout is not None else (log or subprocess.DEVNULL),
                                 stderr=log or subprocess.DEVNULL,
                                 env=env, cwd=cwd, start_new_session=True, close_fds=True)
        finally:
            if log:
                log.close()
        return cls(name, p, log_path)

    def poll(self):
        return self.popen.poll()

    def alive(self):
        return self.popen.poll() is None

    def signal_group(self, sig):
        try:
            os.killpg(self.pid, sig)
        except (ProcessLookupError, PermissionError):
            pass

    def stop(self, timeout=3.0):
        """SIGTERM to the group, SIGKILL after timeout; then SIGKILL whatever is left in it."""
        if self.popen.poll() is None:
            self.signal_group(signal.SIGTERM)
            try:
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                self.signal_group(signal.SIGKILL)
                try:
                    self.popen.wait(timeout)
                except subprocess.TimeoutExpired:
                    note("%s (pid %d) does not end" % (self.name, self.pid))
        self.signal_group(signal.SIGKILL)
        return self.popen.returncode

    def tail(self, n=800):
        if not self.log_path:
            return ""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(0, os.SEEK_END)
                size = f.tell()
                f.seek(max(0, size - n))
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""


def children_of(pid):
    """Pids whose parent is pid (from /proc)."""
    out = []
    try:
        names = os.listdir("/proc")
    except OSError:
        return out
    for name in names:
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name, "rb") as f:
                data = f.read().decode("ascii", "replace")
        except OSError:
            continue
        rest = data[data.rfind(")") + 1:].split()
        if len(rest) >= 2 and rest[1].isdigit() and int(rest[1]) == pid:
            out.append(int(name))
    return out


def reap_orphans(known):
    """Reaps ended children: those of known (pid -> Proc) through their Popen, others directly.
    Returns the Procs that ended."""
    ended = []
    while True:
        try:
            info = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            break
        if info is None or info.si_pid == 0:
            break
        proc = known.get(info.si_pid)
        if proc is not None:
            proc.poll()
            ended.append(proc)
        else:
            try:
                os.waitpid(info.si_pid, 0)
            except ChildProcessError:
                pass
    return ended


def kill_leftovers(rounds=10):
    """Ends every remaining child of this process (and its process group), and reaps it."""
    me = os.getpid()
    for _ in range(rounds):
        kids = children_of(me)
        if not kids:
            return True
        for pid in kids:
            try:
                pgid = os.getpgid(pid)
                if pgid != os.getpgid(0):
                    os.killpg(pgid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for pid in kids:
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        time.sleep(0.02)
    return not children_of(me)
