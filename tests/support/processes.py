"""What runs on this machine now, read from /proc, for scripts that start the shell."""

import os
import pathlib

BACKEND_SCRIPT_SUFFIX = b"/python/velto-studio"


def backend_paths():
    """The script paths of the reference backends running now."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            argv = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        for arg in argv[:3]:
            if arg.endswith(BACKEND_SCRIPT_SUFFIX):
                found.append(os.fsdecode(arg))
    return found
