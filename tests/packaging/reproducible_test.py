#!/usr/bin/env python3
"""Checks that the same tree always gives the same bytes.

    reproducible_test.py --reference BUILD --build OTHER [--jobs N] [-- CMAKE_ARGS...]

- the build stamp: the same files and settings in another folder give the
  same stamp; a changed byte, a renamed file or a changed setting another;
- the release tool: the same packages and key, released again later from a
  package with another file time, give the same files;
- the packages: BUILD must hold its Debian and RPM packages and its AppImage
  in BUILD/packages. The tree is built again in OTHER, configured with
  CMAKE_ARGS (the settings BUILD was configured with), with a umask of 077,
  another locale and another time zone, and SOURCE_DATE_EPOCH set to the
  time BUILD took by default; only what the packages need is built. Each package must equal BUILD's byte for byte; where one does not,
  diffoscope shows how (the start of its text report).

Exits non-zero with a message on the first failed check.
"""

import argparse
import hashlib
import locale
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parents[2]
STAMP_SCRIPT = SOURCE / "cmake" / "build_stamp.cmake"
RELEASE_TOOL = SOURCE / "packaging" / "release.py"
PACKAGE_TARGETS = ["velto-studio-desktop", "velto-package-type", "velto-appimage-runtime"]
PACKAGE_PATTERNS = ["*.deb", "*.rpm", "*.AppImage"]
REPORT_LINES = 300
BUILD_TIMEOUT = 3 * 3600
TOOL_TIMEOUT = 900


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def run(argv, timeout=TOOL_TIMEOUT, **kwargs):
    result = subprocess.run([str(arg) for arg in argv], capture_output=True, text=True,
                            timeout=timeout, **kwargs)
    if result.returncode != 0:
        raise Failed(f"{' '.join(map(str, argv))} failed ({result.returncode}):\n"
                     f"{result.stdout[-4000:]}{result.stderr[-4000:]}")
    return result.stdout


def stamp_of(root, sources, settings, scratch):
    """The stamp build_stamp.cmake gives the files `sources` (relative path
    to contents) under `root` with the build settings `settings`."""
    for name, contents in sources.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_bytes(contents)
    (scratch / "sources.txt").write_text("".join(name + "\n" for name in sources))
    (scratch / "settings.txt").write_text(settings)
    header = scratch / "velto_build_id.h"
    run(["cmake", f"-DROOT={root}", f"-DSOURCES={scratch / 'sources.txt'}",
         f"-DSETTINGS={scratch / 'settings.txt'}", "-DVERSION=0.3.6", f"-DOUTPUT={header}",
         f"-DDONE={scratch / 'made'}", "-P", STAMP_SCRIPT])
    return header.read_text()


def check_stamp():
    files = {"src/a.cpp": b"int a() { return 1; }\n", "src/main/b.h": b"#pragma once\n",
             "ui/index.html": b"<p>Velto</p>\n"}
    settings = "CMAKE_BUILD_TYPE=RelWithDebInfo\nVELTO_SIGNED_UPDATES=OFF\n"
    # Each case: what it changes, the files and the settings; "same" cases
    # must keep the stamp, the others must change it.
    cases = [
        ("the same tree in another folder", True, files, settings),
        ("one byte of a file", False, {**files, "src/a.cpp": b"int a() { return 2; }\n"}, settings),
        ("a file renamed", False,
         {k.replace("b.h", "c.h"): v for k, v in files.items()}, settings),
        ("a file added", False, {**files, "icons/x.png": b""}, settings),
        ("a build setting", False, files, settings.replace("OFF", "ON")),
    ]
    with tempfile.TemporaryDirectory(prefix="velto-stamp-") as temp:
        temp = pathlib.Path(temp)
        (temp / "first").mkdir()
        first = stamp_of(temp / "tree-first", files, settings, temp / "first")
        check("#define VELTO_BUILD_ID \"0.3.6+" in first, f"no stamp in the header:\n{first}")
        for index, (what, same, sources, case_settings) in enumerate(cases):
            scratch = temp / f"case-{index}"
            scratch.mkdir()
            stamp = stamp_of(temp / f"tree-{index}", sources, case_settings, scratch)
            check((stamp == first) == same,
                  f"{what}: the stamp {'changed' if same else 'stayed'}:\n{first}{stamp}")
    print("the build stamp follows the files and the settings, not the folder")


def release(package, key, out, pub_epoch):
    environment = dict(os.environ, SOURCE_DATE_EPOCH=str(pub_epoch))
    run([sys.executable, RELEASE_TOOL, "--version", "0.3.7", "--notes", "Faster starts.",
         "--base-url", "https://downloads.example.com/0.3.7/", "--secret-key", key,
         "--out", out, package], env=environment)


def tree_digests(folder):
    return {path.relative_to(folder).as_posix(): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(folder.rglob("*")) if path.is_file()}


def check_release():
    with tempfile.TemporaryDirectory(prefix="velto-release-") as temp:
        temp = pathlib.Path(temp)
        run(["minisign", "-G", "-W", "-f", "-p", temp / "release.pub", "-s", temp / "release.key"])
        package = temp / "Velto_Studio-0.3.7-x86_64.AppImage"
        package.write_bytes(b"\x7fELF" + bytes(range(256)) * 64)
        os.utime(package, (1_600_000_000, 1_600_000_000))
        release(package, temp / "release.key", temp / "first", 1_797_379_200)
        # Later, from a copy with another file time.
        os.utime(package, (1_700_000_000, 1_700_000_000))
        time.sleep(1.1)
        release(package, temp / "release.key", temp / "second", 1_797_379_200)
        first, second = tree_digests(temp / "first"), tree_digests(temp / "second")
        check(first == second, f"two releases of the same package differ:\n{first}\n{second}")
    print(f"the release tool wrote the same {len(first)} files twice")


def other_locale():
    """A locale unlike the usual C.UTF-8: French when it is installed, else
    the plain POSIX one."""
    for name in ("fr_FR.UTF-8", "fr_FR.utf8"):
        try:
            locale.setlocale(locale.LC_ALL, name)
        except locale.Error:
            continue
        locale.setlocale(locale.LC_ALL, "C")
        return name
    return "POSIX"


def packages(build):
    found = {}
    for pattern in PACKAGE_PATTERNS:
        matches = sorted((build / "packages").glob(pattern))
        check(len(matches) == 1, f"expected one {pattern} in {build / 'packages'}, found "
              f"{[path.name for path in matches]}")
        found[pattern] = matches[0]
    return found


def source_date_epoch(build):
    """The time the build in `build` dated its packages by."""
    config = (build / "CPackConfig.cmake").read_text()
    found = re.search(r'set\(CPACK_VELTO_SOURCE_DATE_EPOCH "([0-9]+)"\)', config)
    check(found is not None, f"{build / 'CPackConfig.cmake'} names no SOURCE_DATE_EPOCH")
    return found.group(1)


def build_again(build, cmake_args, jobs, epoch):
    """Builds the packages in `build` the way another person would: another
    umask, locale and time zone, and SOURCE_DATE_EPOCH set to `epoch` in the
    environment, as a distribution's build sets it."""
    chosen = other_locale()
    environment = dict(os.environ, LC_ALL=chosen, LANG=chosen, TZ="Pacific/Kiritimati",
                       SOURCE_DATE_EPOCH=epoch)
    print(f"building the packages again in {build} (umask 077, locale {chosen}, "
          f"time zone {environment['TZ']}, SOURCE_DATE_EPOCH {epoch})", flush=True)
    started = time.monotonic()
    shutil.rmtree(build / "packages", ignore_errors=True)
    settings = dict(env=environment, umask=0o077)
    # The install step builds nothing: only the packaged targets are built.
    run(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DVELTO_BENCH=OFF",
         "-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON", *cmake_args], **settings)
    run(["cmake", "--build", build, "-j", str(jobs), "--target", *PACKAGE_TARGETS],
        timeout=BUILD_TIMEOUT, **settings)
    run(["cpack", "-G", "DEB;RPM"], cwd=build, **settings)
    run(["cmake", "--build", build, "--target", "appimage"], **settings)
    print(f"built in {time.monotonic() - started:.0f} s", flush=True)


def explain(first, second):
    """The start of diffoscope's text report on how two files differ."""
    if shutil.which("diffoscope") is None:
        return "(diffoscope is not installed, so no report says how)"
    try:
        result = subprocess.run(["diffoscope", "--no-progress", "--text", "-", first, second],
                                capture_output=True, text=True, timeout=TOOL_TIMEOUT)
    except subprocess.TimeoutExpired:
        return f"(diffoscope took more than {TOOL_TIMEOUT} s)"
    lines = (result.stdout + result.stderr).splitlines()
    more = f"\n[... {len(lines) - REPORT_LINES} more lines]" if len(lines) > REPORT_LINES else ""
    return "\n".join(lines[:REPORT_LINES]) + more


def digest(path):
    sha = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(1 << 20), b""):
            sha.update(block)
    return sha.hexdigest()


def check_packages(reference, other):
    theirs, ours = packages(reference), packages(other)
    differing = []
    for pattern, path in theirs.items():
        check(ours[pattern].name == path.name,
              f"the packages are named differently: {path.name} and {ours[pattern].name}")
        same = digest(path) == digest(ours[pattern])
        print(f"{path.name}: {'identical' if same else 'DIFFERENT'}", flush=True)
        if not same:
            differing.append(f"{path.name}:\n{explain(path, ours[pattern])}")
    check(not differing, "packages of the same tree differ:\n" + "\n".join(differing))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", required=True, type=pathlib.Path)
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("cmake_args", nargs="*")
    args = parser.parse_args()
    try:
        check_stamp()
        check_release()
        packages(args.reference)
        build_again(args.build.resolve(), args.cmake_args, args.jobs,
                    source_date_epoch(args.reference))
        check_packages(args.reference, args.build)
    except Failed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    except subprocess.TimeoutExpired as timeout:
        print(f"FAILED: {' '.join(map(str, timeout.cmd))} took more than {timeout.timeout} s",
              file=sys.stderr)
        return 1
    print("the same tree gave the same packages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
