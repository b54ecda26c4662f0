#!/usr/bin/env python3
"""Checks every include between the modules of a source tree against a table.

A module is a folder named in the table below, relative to the source
directory (platform, or platform/url); every file below it belongs to it
unless a deeper folder of the table takes it (platform/url/url.cpp belongs
to platform/url, platform/ascii.h to platform, config/tools/x.cpp to
config). An #include whose path starts with a module's folder depends on the
deepest such module; a quoted include that climbs out of its folder with
".." depends on the module it lands in. A module may always include its own
headers; any other dependency must be in the table. A folder directly below
the source directory that the table does not name is reported by itself.

    allowed_dependencies.py SOURCE_DIR [--module NAME=DIR ...]

Each --module names a folder outside SOURCE_DIR that is a module of its own
under NAME (packaging/runtime, whose includes name SOURCE_DIR's headers).

Prints each include the table does not allow as "file:line: reason", and
each folder the table does not name, then exits with status 1; exits with
status 0 when there is none.
"""

import os
import re
import sys
from typing import Dict, FrozenSet, Iterator, List, Optional, Tuple

# The modules each module may include besides itself. start is the
# program's entry: it loads the launcher module, which claims the
# single-instance name, then the shell module, which hands the launch to
# studio, the application's assembly; studio assembles the program from the
# modules below it, and none of them may include studio or start.
# single_instance runs before anything heavy is loaded, so it borrows only
# platform's base and its GObject wrapper. platform is the bottom layer:
# its base (errors, results, the main-loop poster) includes nothing else,
# the URL parser only the base, and the GTK/WebKit layer the base and the
# parser, never the other way round. The update service client and the
# delta path sit below the update run. The AppImage runtime is a program of
# its own that borrows only platform's base.
ALLOWED: Dict[str, FrozenSet[str]] = {
    "start": frozenset({"platform", "platform/gui", "config", "updates", "single_instance",
                        "studio"}),
    "studio": frozenset({"platform", "platform/url", "platform/gui", "config", "backend",
                         "updates", "updates/service", "single_instance"}),
    "single_instance": frozenset({"platform", "platform/gui"}),
    "backend": frozenset({"platform", "platform/url"}),
    "updates": frozenset({"platform", "platform/url", "updates/service", "updates/delta"}),
    "updates/service": frozenset({"platform", "platform/url"}),
    "updates/delta": frozenset({"platform", "platform/url", "updates", "updates/service"}),
    "config": frozenset({"platform"}),
    "platform": frozenset(),
    "platform/url": frozenset({"platform"}),
    "platform/gui": frozenset({"platform", "platform/url"}),
    "packaging/runtime": frozenset({"platform"}),
}

CXX_EXTENSIONS = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]')


def module_of(relative_path: str) -> Optional[str]:
    """The deepest module of the table whose folder holds a path relative to
    the source directory; else the first folder of the path, if any."""
    parts = relative_path.split("/")[:-1]
    for depth in range(len(parts), 0, -1):
        folder = "/".join(parts[:depth])
        if folder in ALLOWED:
            return folder
    return parts[0] if parts else None


def included_path(source_dir: str, file_dir: str, bracket: str, target: str) -> Optional[str]:
    """Where an include points, relative to the source directory.

    A quoted include with ".." is resolved against the including file's
    folder, because that is where the compiler looks first; one that then
    leaves the source directory names none of its modules.
    """
    if bracket == '"' and ".." in target.split("/"):
        resolved = os.path.normpath(os.path.join(file_dir, target))
        relative = os.path.relpath(resolved, source_dir)
        if relative == ".." or relative.startswith("../"):
            return None
        return relative.replace(os.sep, "/")
    return target


def cxx_files(source_dir: str) -> Iterator[str]:
    for directory, folders, files in os.walk(source_dir):
        folders.sort()
        for name in sorted(files):
            if name.endswith(CXX_EXTENSIONS):
                yield os.path.join(directory, name)


def check(source_dir: str, extra: Dict[str, str]) -> Tuple[List[str], int]:
    """The problems found below source_dir and the folders of `extra` (module
    name to folder), and the number of files read."""
    source_dir = os.path.abspath(source_dir)
    shown_root = os.path.basename(source_dir)
    folders = sorted(
        entry.name for entry in os.scandir(source_dir) if entry.is_dir(follow_symlinks=False)
    )
    tops = set(folders) | {name.split("/")[0] for name in ALLOWED}

    problems = [
        f"{shown_root}/{folder}: a module the table does not name"
        for folder in folders
        if folder not in ALLOWED
    ]
    roots = [(source_dir, shown_root, None)] + [
        (os.path.abspath(folder), name, name) for name, folder in sorted(extra.items())
    ]
    count = 0
    for root, shown, fixed_module in roots:
        for path in cxx_files(root):
            count += 1
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            includer = fixed_module or module_of(relative)
            base = source_dir if fixed_module is None else root
            with open(path, encoding="utf-8", errors="replace") as source:
                for number, line in enumerate(source, start=1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = included_path(base, os.path.dirname(path), *match.groups())
                    if target is None or target.split("/")[0] not in tops:
                        continue
                    included = module_of(target)
                    if included is None or included == includer:
                        continue
                    if included in ALLOWED.get(includer, frozenset()):
                        continue
                    who = includer or "a file outside every module"
                    problems.append(
                        f"{shown}/{relative}:{number}: {who} may not include {included}: "
                        f"{line.strip()}"
                    )
    return problems, count


def main(argv: List[str]) -> int:
    extra: Dict[str, str] = {}
    arguments = argv[1:]
    while len(arguments) >= 2 and arguments[-2] == "--module" and "=" in arguments[-1]:
        name, folder = arguments[-1].split("=", 1)
        extra[name] = folder
        arguments = arguments[:-2]
    if len(arguments) != 1 or not os.path.isdir(arguments[0]) or not all(
            os.path.isdir(folder) and name in ALLOWED for name, folder in extra.items()):
        print(f"usage: {argv[0]} SOURCE_DIR [--module NAME=DIR ...]", file=sys.stderr)
        return 2
    problems, count = check(arguments[0], extra)
    if problems:
        print("Includes between modules that the table of allowed dependencies does not allow:")
        for problem in problems:
            print(f"  {problem}")
        return 1
    print(f"{count} files, every include between modules is allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
