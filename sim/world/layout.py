"""The box's root directory: what the device has under "/" that the library touches.

lay_out(root, build) makes (or refreshes) a root R:

    R/iot/conf/iot.ini        working settings ([IotCfg], mode 0600)
    R/iot/conf/libiot.ini     the slot file: "/iot/lib/libIotSvr.so"
    R/iot/lib/libIotSvr.so    copies of the built library (a self-update writes here)
    R/iot/lib/libIotSvrEx.so
    R/bin/                    links to harmless host tools, recording stubs for the dangerous ones
    R/dev R/sys R/proc R/run R/media/ram R/etc R/iot/log R/var/log R/tmp

A root keeps its state across runs: an existing settings file and existing library copies are
kept (only the broker's address is brought up to date); fresh=True wipes the root first.
"""

import os
import re
import secrets
import shutil

MARKER = ".iot-world-root"
SLOT_DEFAULT = "/iot/lib/libIotSvr.so"
LIB_COPIES = ("libIotSvr.so", "libIotSvrEx.so")
BOX_USER = "iotbox"
MQTT_PING = 60              # the keep-alive of the working settings, in seconds
SETTINGS_MAX = 256 * 1024   # the box refuses a larger settings file

DIRS = ("bin", "dev", "sys", "proc", "run", "run/broker", "media/ram", "etc", "iot/conf",
        "iot/lib", "iot/log", "var/log", "tmp")

# Host tools the box's shell commands may use as they are.
TOOLS = ("cat", "awk", "grep", "ps", "rm", "sync", "sleep", "ls", "sed", "head", "tail", "cut",
         "tr", "printf", "echo", "true", "false", "test", "[", "mkdir", "cp", "mv", "sh")
# Commands that would change this machine: they only note how the box called them.
STUBS = ("ip", "mount", "umount", "mkfs.ubifs", "ubinize", "ubiformat", "reboot", "poweroff")
HOST_PATH = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"

STUB_SCRIPT = """#!/bin/sh
# Recording stub of the box's world: notes the call in run/stubs.log, changes nothing. The
# line is written in one piece, so that calls made at the same time do not mix their lines.
line=${0##*/}
for a in "$@"; do line="$line $a"; done
printf '%s\\n' "$line" >> "${0%/*}/../run/stubs.log"
exit 0
"""

# date reads the clock freely; setting it is noted like the stubs, never done.
DATE_SCRIPT = """#!/bin/sh
# The box's date: reading runs the host tool, setting the clock is only noted in run/stubs.log.
for a in "$@"; do
  case "$a" in
    -s*|--set*)
      line=date
      for b in "$@"; do line="$line $b"; done
      printf '%s\\n' "$line" >> "${0%/*}/../run/stubs.log"
      exit 0 ;;
  esac
done
exec @DATE@ "$@"
"""


class LayoutError(Exception):
    pass


def looks_like_box_root(root):
    """True when root was laid out by the world (or holds a box's files)."""
    if os.path.exists(os.path.join(root, MARKER)):
        return True
    return (os.path.isdir(os.path.join(root, "iot", "conf"))
            and os.path.isdir(os.path.join(root, "iot", "lib")))


def wipe(root):
    """Empties a box root, refusing anything that does not look like one."""
    real = os.path.realpath(root)
    if real == "/" or real == os.path.realpath(os.path.expanduser("~")):
        raise LayoutError("refusing to wipe %s" % real)
    if not os.path.isdir(real):
        return
    if os.listdir(real) and not looks_like_box_root(real):
        raise LayoutError("refusing to wipe %s: it does not look like a box root "
                          "(no %s, no iot/conf and iot/lib)" % (real, MARKER))
    for name in os.listdir(real):
        path = os.path.join(real, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def find_built(build_dir, name, subdirs=("", "src", "sim")):
    for sub in subdirs:
        path = os.path.join(build_dir, sub, name)
        if os.path.isfile(path):
            return path
    return None


def _write(path, text, mode=0o644):
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)
    with os.fdopen(fd, "w") as f:
        f.write(text)
    os.chmod(tmp, mode)
    os.replace(tmp, path)


def _make_bin(root):
    bindir = os.path.join(root, "bin")
    for tool in TOOLS:
        link = os.path.join(bindir, tool)
        target = shutil.which(tool, path=HOST_PATH)
        if target is None:
            continue
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)
    for stub in STUBS:
        _write(os.path.join(bindir, stub), STUB_SCRIPT, 0o755)
    date = shutil.which("date", path=HOST_PATH)
    if date:
        _write(os.path.join(bindir, "date"), DATE_SCRIPT.replace("@DATE@", date), 0o755)


def read_ini_keys(path):
    """The key=value pairs of section [IotCfg] (case of the keys kept)."""
    keys = {}
    try:
        with open(path) as f:
            text = f.read()
    except OSError:
        return keys
    section = None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith("[") and "]" in s:
            section = s[1:s.index("]")].strip()
        elif section is not None and section.lower() == "iotcfg" and "=" in s:
            k, v = s.split("=", 1)
            keys[k.strip()] = v.strip()
    return keys


def set_ini_keys(path, values):
    """Sets keys of [IotCfg] in place, keeping every other line as it is."""
    with open(path) as f:
        lines = f.read().splitlines(keepends=True)
    pending = dict(values)
    section = None
    last_key_line = None
    header_line = None
    for i, line in enumerate(lines):
        s = line.strip()
        if s.startswith("[") and "]" in s:
            section = s[1:s.index("]")].strip().lower()
            if section == "iotcfg":
                header_line = i
            continue
        if section == "iotcfg" and "=" in s:
            k = s.split("=", 1)[0].strip()
            last_key_line = i
            for want in list(pending):
                if want.lower() == k.lower():
                    end = "\n" if line.endswith("\n") else ""
                    lines[i] = "%s=%s%s" % (want, pending.pop(want), end)
    extra = ["%s=%s\n" % kv for kv in pending.items()]
    if extra:
        if header_line is None:
            lines += ["\n[IotCfg]\n"] + extra
        else:
            at = (last_key_line if last_key_line is not None else header_line) + 1
            if not lines[at - 1].endswith("\n"):
                lines[at - 1] += "\n"
            lines[at:at] = extra
    _write(path, "".join(lines), 0o600)


def new_password():
    # 24 characters from [A-Za-z0-9_-]: within the box's 31-character field, nothing the INI
    # reader treats specially.
    return secrets.token_urlsafe(18)


def settings_text(host, port, user, password):
    keys = [
        ("MqttHost", host), ("MqttPort", port), ("MqttPing", MQTT_PING),
        ("MqttUserName", user), ("MqttUserPass", password),
        ("MqttTestHost", host), ("MqttTestPort", port),
        ("MqttOfficialHost", host), ("MqttOfficialPort", port),
        ("WorkingMode", 1),
    ]
    return "[IotCfg]\n" + "".join("%s=%s\n" % kv for kv in keys)


def lay_out(root, build_dir, broker_host, broker_port, fresh=False, user=None, password=None,
            settings=None):
    """Lays out root; returns (user, password) of the box's broker account. settings: a
    settings file of the user's, copied to iot/conf/iot.ini first (over a kept one)."""
    root = os.path.realpath(root)
    if root == "/":
        raise LayoutError("the box's root cannot be /")
    if fresh:
        wipe(root)
    os.makedirs(root, exist_ok=True)
    if os.listdir(root) and not looks_like_box_root(root):
        raise LayoutError("%s is not empty and does not look like a box root; "
                          "give an empty or new directory" % root)
    for d in DIRS:
        os.makedirs(os.path.join(root, d), exist_ok=True)
    open(os.path.join(root, MARKER), "a").close()

    lib = find_built(build_dir, "libIotSvr.so")
    if lib is None:
        raise LayoutError("no libIotSvr.so in %s (build it first, or give --build-dir)"
                          % build_dir)
    for name in LIB_COPIES:
        dest = os.path.join(root, "iot", "lib", name)
        if not os.path.exists(dest):
            shutil.copyfile(lib, dest)  # a copy, never a link into the build tree
            os.chmod(dest, 0o755)

    slot = os.path.join(root, "iot", "conf", "libiot.ini")
    if not os.path.exists(slot):
        _write(slot, SLOT_DEFAULT)

    _make_bin(root)

    ini = os.path.join(root, "iot", "conf", "iot.ini")
    if settings:
        try:
            if os.path.getsize(settings) > SETTINGS_MAX:
                raise LayoutError("%s: a settings file of over %d bytes is refused by the box"
                                  % (settings, SETTINGS_MAX))
            with open(settings, "rb") as f:
                data = f.read()
        except OSError as e:
            raise LayoutError("cannot read the settings file %s: %s" % (settings, e.strerror))
        _write(ini, data.decode("utf-8", "replace"), 0o600)
    if os.path.exists(ini):
        keys = read_ini_keys(ini)
        user = user or keys.get("MqttUserName") or BOX_USER
        password = password or keys.get("MqttUserPass") or new_password()
        values = {"MqttHost": broker_host, "MqttPort": broker_port,
                  "MqttUserName": user, "MqttUserPass": password}
        if not keys.get("MqttPing"):
            values["MqttPing"] = MQTT_PING  # without it the box does not connect at all
        set_ini_keys(ini, values)
    else:
        user = user or BOX_USER
        password = password or new_password()
        _write(ini, settings_text(broker_host, broker_port, user, password), 0o600)
    os.chmod(ini, 0o600)
    return user, password


def library_differs(root, build_dir):
    """True when a kept library copy is not the build's library (worth a note)."""
    lib = find_built(build_dir, "libIotSvr.so")
    if lib is None:
        return False
    st = os.stat(lib)
    for name in LIB_COPIES:
        dest = os.path.join(root, "iot", "lib", name)
        try:
            d = os.stat(dest)
        except OSError:
            continue
        if d.st_size != st.st_size or d.st_mtime < st.st_mtime:
            return True
    return False


def write_private(path, text):
    _write(path, text, 0o600)


_SAFE = re.compile(r"^[A-Za-z0-9_.@-]+$")


def check_account(user, password):
    if not _SAFE.match(user) or len(user) > 31:
        raise LayoutError("broker user name must be 1-31 characters of [A-Za-z0-9_.@-]")
    if not password or len(password) > 31 or any(c in password for c in ":;#'\"\r\n \t"):
        raise LayoutError("broker password must be 1-31 characters without blanks, quotes, "
                          "':', ';' or '#'")
