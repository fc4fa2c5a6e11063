"""The box's power side: the kernel's power nodes, the platform's wake-up events and the backup
battery.

- R/sys/power/wake_lock, wake_unlock and autosleep are made as empty files (the kernel's nodes;
  the box writes them) and read back with `nodes`.
- `event TEXT` writes TEXT (a decimal event number, or anything else) into the platform's event
  pipe R/tmp/wakemsgid_fifo, as the platform service of the device does.
- `battery backup|main` writes the 6-byte backup-battery record into R/run/power/battery, a named
  pipe from which the loader (when started with --lpm) copies each record into the library's
  exported mBakBatInfo: on backup battery the first word is non-zero and the fourth byte is 1.

Commands (besides the built-in ones):
  event TEXT             ok {"written": N}
  battery backup|main    ok {"battery": "backup"|"main"}
  nodes                  ok {"wake_lock": TEXT, "wake_unlock": TEXT, "autosleep": TEXT}
"""

import errno
import os
import stat

from peers import base

EVENT_PIPE = "/tmp/wakemsgid_fifo"
BATTERY_PIPE = "/run/power/battery"
NODES = ("wake_lock", "wake_unlock", "autosleep")
RECORDS = {"backup": bytes([0x10, 0x0E, 0x00, 0x01, 0x00, 0x00]),
           "main": bytes(6)}


def open_pipe(path, mode=0o600):
    """Opens a named pipe for reading and writing (made when missing), without blocking."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    try:
        os.mkfifo(path, mode)
        os.chmod(path, mode)
    except FileExistsError:
        pass
    if not stat.S_ISFIFO(os.stat(path).st_mode):
        raise base.CommandError("%s is not a named pipe" % path)
    return os.open(path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)


class Power(base.Peer):
    NAME = "power"

    def setup(self):
        pdir = self.host_path("/sys/power")
        os.makedirs(pdir, exist_ok=True)
        for n in NODES:
            path = os.path.join(pdir, n)
            if not os.path.exists(path):
                open(path, "w").close()
        self.event_fd = None
        self.battery_fd = open_pipe(self.host_path(BATTERY_PIPE))
        self.battery = "main"
        self.command("event", self.cmd_event, "event TEXT")
        self.command("battery", self.cmd_battery, "battery backup|main")
        self.command("nodes", self.cmd_nodes, "nodes")

    def ready_info(self):
        return {"event_pipe": self.host_path(EVENT_PIPE),
                "battery_pipe": self.host_path(BATTERY_PIPE)}

    def cmd_event(self, args):
        text = args.strip()
        if not text:
            raise base.CommandError("usage: event TEXT")
        if self.event_fd is None:
            self.event_fd = open_pipe(self.host_path(EVENT_PIPE), 0o777)
        try:
            n = os.write(self.event_fd, text.encode())
        except OSError as e:
            if e.errno == errno.EAGAIN:
                raise base.CommandError("the event pipe is full")
            raise
        return {"written": n}

    def cmd_battery(self, args):
        which = args.strip()
        if which not in RECORDS:
            raise base.CommandError("usage: battery backup|main")
        try:
            os.write(self.battery_fd, RECORDS[which])
        except OSError as e:
            raise base.CommandError("battery pipe: %s" % e.strerror)
        self.battery = which
        return {"battery": which}

    def cmd_nodes(self, args):
        out = {}
        for n in NODES:
            try:
                with open(self.host_path("/sys/power/" + n), "rb") as f:
                    out[n] = f.read().rstrip(b"\0").decode("utf-8", "replace")
            except OSError:
                out[n] = None
        return out

    def on_stop(self):
        for fd in (self.event_fd, self.battery_fd):
            if fd is not None:
                os.close(fd)


if __name__ == "__main__":
    base.main(Power)
