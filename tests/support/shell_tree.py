"""A copy of the built shell laid out as installed, for scripts that run it.

The executable goes to <root>/bin and the shell module, which the
executable loads from the resource directory beside its own directory, to
<root>/lib/Velto Studio. The Studio backend is the caller's business: it
belongs at <root>/lib/Velto Studio/python/velto-studio.
"""

import os
import shutil

PROGRAM_NAME = "velto-studio-desktop"
RESOURCE_NAME = "Velto Studio"
MODULE_NAME = "velto-studio-shell.so"


def built_module(shell):
    """The shell module that belongs to the built executable `shell`."""
    return os.path.join(os.path.dirname(os.path.abspath(shell)), os.pardir, "lib",
                        RESOURCE_NAME, MODULE_NAME)


def copy_shell_tree(shell, root):
    """Copies the built executable `shell` and its module below `root`.

    Returns the copied executable's path and the resource directory."""
    program = os.path.join(root, "bin", PROGRAM_NAME)
    resources = os.path.join(root, "lib", RESOURCE_NAME)
    os.makedirs(os.path.dirname(program), exist_ok=True)
    os.makedirs(resources, exist_ok=True)
    shutil.copy2(shell, program)
    shutil.copy2(built_module(shell), os.path.join(resources, MODULE_NAME))
    return program, resources
