"""A copy of the built shell laid out as installed, for scripts that run it.

The executable goes to <root>/bin and the launcher and shell modules to
<root>/lib/Velto Studio, the resource directory beside the executable's
directory, where the executable loads the launcher module from and the
launcher module the shell module. The Studio backend is the caller's
business: it belongs at <root>/lib/Velto Studio/python/velto-studio.
"""

import os
import shutil

PROGRAM_NAME = "velto-studio-desktop"
RESOURCE_NAME = "Velto Studio"
MODULE_NAME = "velto-studio-shell.so"
LAUNCHER_MODULE_NAME = "velto-studio-launcher.so"


def built_module(shell, name=MODULE_NAME):
    """The shell module (or the module `name`) that belongs to the built
    executable `shell`."""
    return os.path.join(os.path.dirname(os.path.abspath(shell)), os.pardir, "lib",
                        RESOURCE_NAME, name)


def copy_shell_tree(shell, root):
    """Copies the built executable `shell` and its modules below `root`.

    Returns the copied executable's path and the resource directory."""
    program = os.path.join(root, "bin", PROGRAM_NAME)
    resources = os.path.join(root, "lib", RESOURCE_NAME)
    os.makedirs(os.path.dirname(program), exist_ok=True)
    os.makedirs(resources, exist_ok=True)
    shutil.copy2(shell, program)
    for name in (LAUNCHER_MODULE_NAME, MODULE_NAME):
        shutil.copy2(built_module(shell, name), os.path.join(resources, name))
    return program, resources
