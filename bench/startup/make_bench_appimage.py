#!/usr/bin/env python3
"""Makes the AppImages that the start-up benchmark measures against the
plain shell.

    make_bench_appimage.py --appdir APPDIR --runtime RUNTIME --out FOLDER

From the built AppDir, into FOLDER:
  * AppDir/: a copy whose Studio backend is the benchmark's stand-in, so
    that AppDir/usr/bin/velto-studio-desktop is, byte for byte, the shell
    inside the AppImage, for the plain side of the benchmark;
  * Velto_Studio-bench.AppImage: that AppDir packed with the runtime;
  * AppDir-true/ and Mount_only-bench.AppImage: the same AppDir with an
    AppRun that is a copy of true(1), which ends at once, so that starting
    it costs the runtime, the mount and one exec through the mount, and
    AppDir-true/AppRun is the same program to run without them;
  * AppDir-read/ and Read_shell-bench.AppImage: the same with an AppRun
    that reads the shell's executable and modules once and ends, which adds
    what serving the shell's files through the mount costs.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys

from startup_bench import STAND_IN

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
MAKE_APPIMAGE = SOURCE_DIR / "packaging" / "runtime" / "make_appimage.py"
BACKEND = pathlib.Path("usr", "lib", "Velto Studio", "python", "velto-studio")
APPIMAGE = "Velto_Studio-bench.AppImage"
MOUNT_ONLY_APPIMAGE = "Mount_only-bench.AppImage"
READ_SHELL_APPIMAGE = "Read_shell-bench.AppImage"
# Finds the files beside itself without starting a process, so that it does
# the same work run from the mount (where APPDIR is set) and from the AppDir.
READ_SHELL_APPRUN = """#!/bin/sh
here=${0%/*}
exec cat "$here/usr/bin/velto-studio-desktop" "$here/usr/lib/Velto Studio/velto-studio-launcher.so" \\
  "$here/usr/lib/Velto Studio/velto-studio-shell.so" >/dev/null
"""


def copy_appdir(appdir, target):
    if target.exists():
        shutil.rmtree(target)
    shutil.copytree(appdir, target, symlinks=True)


def pack(runtime, appdir, output):
    # The same compression as the delivered AppImage.
    subprocess.run([sys.executable, str(MAKE_APPIMAGE), "--runtime", str(runtime), "--appdir", str(appdir),
                    "--output", str(output), "--compression", "gzip"], check=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--appdir", required=True, type=pathlib.Path)
    parser.add_argument("--runtime", required=True, type=pathlib.Path)
    parser.add_argument("--out", required=True, type=pathlib.Path)
    args = parser.parse_args()

    if not (args.appdir / BACKEND).is_file():
        sys.exit(f"{args.appdir} holds no {BACKEND}: make it with the appdir target")
    args.out.mkdir(parents=True, exist_ok=True)

    appdir = args.out / "AppDir"
    copy_appdir(args.appdir, appdir)
    backend = appdir / BACKEND
    # A directory backend (a real Studio backend) goes as a whole.
    for entry in backend.parent.iterdir():
        if entry.is_dir() and not entry.is_symlink():
            shutil.rmtree(entry)
        else:
            entry.unlink()
    backend.write_text(STAND_IN)
    backend.chmod(0o755)
    pack(args.runtime, appdir, args.out / APPIMAGE)

    true_appdir = args.out / "AppDir-true"
    copy_appdir(appdir, true_appdir)
    apprun = true_appdir / "AppRun"
    apprun.unlink()
    shutil.copy2(shutil.which("true") or "/bin/true", apprun)
    os.chmod(apprun, 0o755)
    pack(args.runtime, true_appdir, args.out / MOUNT_ONLY_APPIMAGE)

    read_appdir = args.out / "AppDir-read"
    copy_appdir(appdir, read_appdir)
    apprun = read_appdir / "AppRun"
    apprun.unlink()
    apprun.write_text(READ_SHELL_APPRUN)
    apprun.chmod(0o755)
    pack(args.runtime, read_appdir, args.out / READ_SHELL_APPIMAGE)


if __name__ == "__main__":
    main()
