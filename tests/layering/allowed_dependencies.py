#!/usr/bin/env python3
"""Checks every include between the modules of a source tree against a table.

A module is a folder directly below the source directory, and every file
below that folder belongs to it (platform/url/url.cpp belongs to platform).
An #include whose path starts with a module's name depends on that module; a
quoted include that climbs out of its folder with ".." depends on the module
it lands in. A module may always include its own headers; any other
dependency must be in the table below.

    allowed_dependencies.py SOURCE_DIR

Prints each include the table does not allow as "file:line: reason", and
each folder the table does not name, then exits with status 1; exits with
status 0 when there is none.
"""

import os
import re
import sys
from typing import Dict, FrozenSet, Iterator, List, Optional, Tuple

# The modules each module may include besides itself. main assembles the
# program from all the others, so it may include every one of them and none
# of them may include main; platform is the bottom layer.
ALLOWED: Dict[str, FrozenSet[str]] = {
    "main": frozenset({"platform", "config", "backend", "updates"}),
    "backend": frozenset({"platform"}),
    "updates": frozenset({"platform"}),
    "config": frozenset({"platform"}),
    "platform": frozenset(),
}

CXX_EXTENSIONS = (".h", ".hpp", ".cpp", ".cc")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]')


def module_of(relative_path: str) -> Optional[str]:
    """The module a path relative to the source directory lies in, if any."""
    parts = relative_path.split("/")
    return parts[0] if len(parts) > 1 else None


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


def check(source_dir: str) -> Tuple[List[str], int]:
    """The problems found below source_dir and the number of files read."""
    source_dir = os.path.abspath(source_dir)
    shown_root = os.path.basename(source_dir)
    folders = sorted(
        entry.name for entry in os.scandir(source_dir) if entry.is_dir(follow_symlinks=False)
    )
    modules = set(folders) | set(ALLOWED)

    problems = [
        f"{shown_root}/{folder}: a module the table does not name"
        for folder in folders
        if folder not in ALLOWED
    ]
    count = 0
    for path in cxx_files(source_dir):
        count += 1
        relative = os.path.relpath(path, source_dir).replace(os.sep, "/")
        includer = module_of(relative)
        with open(path, encoding="utf-8", errors="replace") as source:
            for number, line in enumerate(source, start=1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = included_path(source_dir, os.path.dirname(path), *match.groups())
                if target is None:
                    continue
                included = target.split("/")[0]
                if included not in modules or included == includer:
                    continue
                if included in ALLOWED.get(includer, frozenset()):
                    continue
                who = includer or "a file outside every module"
                problems.append(
                    f"{shown_root}/{relative}:{number}: {who} may not include {included}: "
                    f"{line.strip()}"
                )
    return problems, count


def main(argv: List[str]) -> int:
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        print(f"usage: {argv[0]} SOURCE_DIR", file=sys.stderr)
        return 2
    problems, count = check(argv[1])
    if problems:
        print("Includes between modules that the table of allowed dependencies does not allow:")
        for problem in problems:
            print(f"  {problem}")
        return 1
    print(f"{count} files, every include between modules is allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
