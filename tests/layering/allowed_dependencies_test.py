#!/usr/bin/env python3
"""Runs the layering check on planted source trees and compares its report.

The first tree holds files that break the table in every way the check must
catch, beside files that keep to it; the check has to report exactly the
planted violations and fail. The second tree holds only the files that keep
to the table, and the check has to pass it.

    allowed_dependencies_test.py CHECK_SCRIPT
"""

import os
import subprocess
import sys
import tempfile
from typing import List, Set, Tuple

# Each planted file: its path below src/, its text, and the lines the check
# must report.
PLANTED: List[Tuple[str, str, List[int]]] = [
    (
        "platform/clean.h",
        '#include "platform/result.h"\n'
        "#include <glib.h>\n"
        '#include "mainframe/other.h"\n'
        '// #include "start/shell_main.h"\n',
        [],
    ),
    (
        "studio/assembly.cpp",
        '#include "backend/backend.h"\n'
        "#include <config/app_dirs.h>\n"
        '#include "studio/main_window.h"\n'
        '#include "platform/log.h"\n'
        '#include "platform/gui/gui.h"\n'
        '#include "single_instance/single_instance_claim.h"\n'
        '#include "updates/updater.h"\n',
        [],
    ),
    (
        "start/entry.cpp",
        '#include "studio/launch.h"\n#include "single_instance/single_instance_claim.h"\n'
        '#include "platform/gui/window_system.h"\n#include "config/resource_dir.h"\n',
        [],
    ),
    ("studio/uses_start.cpp", '#include "platform/log.h"\n#include "start/module_loader.h"\n',
     [2]),
    (
        "single_instance/uses_studio.cpp",
        '#include "platform/log.h"\n#include "studio/launch.h"\n#include "backend/backend.h"\n',
        [2, 3],
    ),
    (
        "platform/url/upward.cpp",
        '#include "platform/result.h"\n  #  include "config/builtin_context.h"\n',
        [2],
    ),
    ("platform/gui/upward.hpp", "#include <backend/backend.h>\n", [1]),
    (
        "backend/uses_updates.cc",
        '#include "platform/log.h"\n#include "backend/setup.h"\n#include <updates/signed_updates.h>\n',
        [3],
    ),
    (
        "backend/climbs_out.cpp",
        '#include "../backend/setup.h"\n#include "../updates/signed_updates.h"\n',
        [2],
    ),
    (
        "updates/service/uses_start.h",
        '#include "platform/log.h"\n#include "updates/signed_updates.h"\n#include "start/shell_main.h"\n',
        [2, 3],
    ),
    (
        "updates/delta/keeps_to_the_table.cpp",
        '#include "updates/service/client.h"\n#include "updates/install.h"\n'
        '#include "platform/url/url.h"\n',
        [],
    ),
    (
        "platform/url/uses_gui.cpp",
        '#include "platform/result.h"\n#include "platform/gui/web_window.h"\n',
        [2],
    ),
    ("platform/uses_url.h", '#include "platform/url/url.h"\n', [1]),
    ("platform/gui/uses_url.h", '#include "platform/url/url.h"\n', []),
    ("config/uses_studio.cpp", "# include <studio/main_window.h>\n", [1]),
    ("config/uses_unnamed.cpp", '#include "extras/helper.h"\n', [1]),
    ("outside.cpp", '#include "platform/log.h"\n', [1]),
]

# A folder the table does not name is reported by itself, without a line,
# and is still a module that others may not include.
UNNAMED_FOLDER = "extras"

# Files of the AppImage runtime, a module of its own outside the source
# directory: its own headers and platform's base only.
RUNTIME_MODULE = "packaging/runtime"
RUNTIME: List[Tuple[str, str, List[int]]] = [
    ("keeps_to_the_table.cpp", '#include "platform/result.h"\n#include "squashfs_image.h"\n', []),
    ("uses_backend.cpp", '#include "backend/backend.h"\n#include "platform/gui/gui.h"\n',
     [1, 2]),
]


def plant(root: str, files: List[Tuple[str, str, List[int]]], folder: str = "src") -> str:
    source_dir = os.path.join(root, folder)
    for path, text, _ in files:
        full = os.path.join(source_dir, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as out:
            out.write(text)
    return source_dir


def run_check(check: str, source_dir: str, runtime_dir: str) -> Tuple[int, Set[str], str]:
    """The check's exit status, the locations it reports, and its output."""
    result = subprocess.run(
        [sys.executable, check, source_dir, "--module", f"{RUNTIME_MODULE}={runtime_dir}"],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        timeout=60,
        check=False,
    )
    locations = {
        line.strip().split(": ", 1)[0]
        for line in result.stdout.splitlines()
        if line.startswith("  ")
    }
    return result.returncode, locations, result.stdout


def main(argv: List[str]) -> int:
    if len(argv) != 2:
        print(f"usage: {argv[0]} CHECK_SCRIPT", file=sys.stderr)
        return 2
    check = argv[1]
    failures = []

    with tempfile.TemporaryDirectory() as root:
        source_dir = plant(root, PLANTED)
        plant(root, [(f"{UNNAMED_FOLDER}/helper.h", "", [])])
        runtime_dir = plant(root, RUNTIME, "runtime")
        status, reported, output = run_check(check, source_dir, runtime_dir)
        expected = {f"src/{path}:{line}" for path, _, lines in PLANTED for line in lines}
        expected |= {f"{RUNTIME_MODULE}/{path}:{line}" for path, _, lines in RUNTIME
                     for line in lines}
        expected.add(f"src/{UNNAMED_FOLDER}")
        if status != 1:
            failures.append(f"the planted violations gave status {status}, not 1")
        for location in sorted(expected - reported):
            failures.append(f"not reported: {location}")
        for location in sorted(reported - expected):
            failures.append(f"reported although allowed: {location}")
        if failures:
            failures.append(f"output:\n{output}")

    with tempfile.TemporaryDirectory() as root:
        source_dir = plant(root, [planted for planted in PLANTED if not planted[2]])
        runtime_dir = plant(root, [planted for planted in RUNTIME if not planted[2]], "runtime")
        status, reported, output = run_check(check, source_dir, runtime_dir)
        if status != 0 or reported:
            failures.append(f"a tree that keeps to the table gave status {status}:\n{output}")

    for failure in failures:
        print(failure)
    if failures:
        return 1
    print(f"{len(expected)} planted violations reported, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
