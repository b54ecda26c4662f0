"""What runs and what is mounted on this machine now, read from /proc, for
scripts that start the shell."""

import os
import pathlib
import re

BACKEND_SCRIPT_SUFFIX = b"/python/velto-studio"


def pids():
    """The IDs of the processes running now."""
    return [int(entry.name) for entry in pathlib.Path("/proc").iterdir() if entry.name.isdigit()]


def backend_paths():
    """The script paths of the reference backends running now."""
    found = []
    for pid in pids():
        try:
            argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        for arg in argv[:3]:
            if arg.endswith(BACKEND_SCRIPT_SUFFIX):
                found.append(os.fsdecode(arg))
    return found


def _unescape_mount_field(text):
    return re.sub(r"\\([0-7]{3})", lambda found: chr(int(found.group(1), 8)), text)


def mounts():
    """Each mount of this process's namespace as (source, mount point), with
    the kernel's octal escapes of spaces and the like undone."""
    found = []
    with open("/proc/self/mounts", encoding="utf-8", errors="surrogateescape") as table:
        for line in table:
            fields = line.split()
            found.append((_unescape_mount_field(fields[0]), _unescape_mount_field(fields[1])))
    return found
