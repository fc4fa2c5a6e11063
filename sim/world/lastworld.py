"""Where the newest world leaves its JSON line, so that tools find it without --world.

    $XDG_RUNTIME_DIR/iot-world/last.json      when XDG_RUNTIME_DIR is set
    /tmp/iot-world-$UID/last.json             otherwise

The world writes the line there once it has started (mode 0600, in a folder of mode 0700 that
must belong to this user and be no symbolic link) and removes it when it stops, if it still holds
its own line (a newer world may have written it since).
"""

import os
import stat
import sys

NAME = "last.json"


class UnsafeFolder(OSError):
    pass


def folder():
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "iot-world")
    return "/tmp/iot-world-%d" % os.getuid()


def path():
    return os.path.join(folder(), NAME)


def _own_folder(create):
    d = folder()
    if create:
        try:
            os.mkdir(d, 0o700)
        except FileExistsError:
            pass
    st = os.lstat(d)
    # In a shared /tmp someone else could have made the folder first, or a link in its place.
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o022:
        raise UnsafeFolder("%s is not a private folder of this user" % d)
    return d


def write(line):
    """Writes the world's JSON line (text without the line end) as the newest world."""
    d = _own_folder(create=True)
    tmp = os.path.join(d, ".%s.%d" % (NAME, os.getpid()))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(line + "\n")
    os.replace(tmp, os.path.join(d, NAME))


def remove_if_ours(line):
    """Removes the file when it still holds line."""
    try:
        d = _own_folder(create=False)
        p = os.path.join(d, NAME)
        with open(p) as f:
            if f.read().strip() != line.strip():
                return False
        os.unlink(p)
        return True
    except OSError:
        return False


def read(given=None):
    """The text of the world's JSON line: from the file given (or "-" for standard input), else
    from the newest world's place. Raises OSError when there is none."""
    if given == "-":
        return sys.stdin.readline()
    with open(given or path()) as f:
        return f.readline()
