#!/usr/bin/env python3
"""Checks the AppImage that the appimage target made.

    real_appimage_test.py --build BUILD --appimage BUILD/packages/Velto_Studio-VERSION-x86_64.AppImage

- the file: an ELF file with the AppImage type 2 mark, whose
  --appimage-offset is where its ELF file ends and its SquashFS image starts;
- --appimage-extract gives BUILD/AppDir exactly (types, permission bits,
  contents, link targets);
- started, the shell runs from the mount: the backend it starts is the one
  inside the mount, and the window's page reaches it; SIGTERM ends the shell,
  and then the mount and its folder are gone.

Run it under Xvfb with a session bus of its own. Exits non-zero with a
message on the first failed check, and with status 77 (skipped) where FUSE
is missing.
"""

import argparse
import ctypes
import os
import pathlib
import signal
import stat
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "packaging" / "runtime"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
from make_appimage import elf_end  # noqa: E402 - found through the paths set just above
from processes import backend_paths, mounts  # noqa: E402

WAIT = 60
SKIPPED = 77
PR_SET_CHILD_SUBREAPER = 36
RESOURCES = "usr/lib/Velto Studio"


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise Failed(f"{' '.join(map(str, argv))} failed ({result.returncode}):\n"
                     f"{result.stdout.decode(errors='replace')}"
                     f"{result.stderr.decode(errors='replace')}")
    return result.stdout.decode()



def tree(top):
    """Each path below top with its type, permission bits and contents."""
    found = {}
    for folder, folders, files in os.walk(top):
        for name in folders + files:
            path = pathlib.Path(folder) / name
            info = path.lstat()
            mode = stat.S_IMODE(info.st_mode)
            if stat.S_ISLNK(info.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                what = ("folder", mode)
            elif stat.S_ISREG(info.st_mode):
                what = ("file", mode, path.read_bytes())
            else:
                what = ("other", stat.S_IFMT(info.st_mode), mode)
            found[str(path.relative_to(top))] = what
    return found


def file_checks(appimage):
    data = appimage.read_bytes()
    check(data[:4] == b"\x7fELF" and data[4] == 2, "the AppImage is no 64-bit ELF file")
    check(data[8:11] == b"AI\x02", "the AppImage carries no type 2 mark at offset 8")
    offset = int(run([appimage, "--appimage-offset"]).strip())
    check(offset == elf_end(data), f"--appimage-offset says {offset}, the ELF file ends at "
          f"{elf_end(data)}")
    check(data[offset:offset + 4] == b"hsqs", "no SquashFS image where the ELF file ends")
    check(stat.S_IMODE(appimage.stat().st_mode) == 0o755, "the AppImage is not mode 0755")


def extract_checks(appimage, appdir, scratch):
    into = scratch / "extract"
    into.mkdir()
    run([appimage, "--appimage-extract"], cwd=into)
    want = tree(appdir)
    have = tree(into / "squashfs-root")
    differences = sorted(path for path in set(want) | set(have) if want.get(path) != have.get(path))
    check(not differences, f"--appimage-extract differs from the AppDir in {differences[:10]}")
    return len(want)



def mounts_in(folder):
    return [point for _, point in mounts() if point.startswith(f"{folder}/")]


def run_checks(appimage, scratch):
    """Starts the AppImage, waits until the window's page has polled the
    backend inside the mount, ends it with SIGTERM and checks that the mount
    and its folder are gone once every process it left has ended."""
    # The mount's keeper is handed to this process when its starter ends.
    libc = ctypes.CDLL(None, use_errno=True)
    check(libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0, "cannot become a subreaper")
    home = scratch / "home"
    tmp = scratch / "tmp"
    home.mkdir()
    tmp.mkdir()
    requests = home / "requests.log"
    env = dict(os.environ)
    for name in ("APPDIR", "APPIMAGE", "APPIMAGE_EXTRACT_AND_RUN"):
        env.pop(name, None)
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
                "XDG_CACHE_HOME": str(home / "cache"), "VELTO_STUDIO_REQUESTS": str(requests),
                "TMPDIR": str(tmp)})
    errors = scratch / "stderr.log"
    with open(errors, "wb") as stderr:
        shell = subprocess.Popen([str(appimage)], env=env, stdout=subprocess.DEVNULL,
                                 stderr=stderr, cwd=scratch)
    try:
        deadline = time.monotonic() + WAIT
        lines = []
        while time.monotonic() < deadline:
            if shell.poll() is not None:
                raise Failed(f"the AppImage ended with {shell.returncode}: "
                             f"{errors.read_text(errors='replace')}")
            lines = requests.read_text().splitlines() if requests.exists() else []
            if "GET /" in lines and "GET /state" in lines:
                break
            time.sleep(0.2)
        else:
            raise Failed(f"the window never showed the backend's page; requests: {lines}")
        mounts = mounts_in(tmp)
        check(len(mounts) == 1 and pathlib.Path(mounts[0]).name.startswith(".mount_Velto_Studio"),
              f"expected one mount in {tmp}, found {mounts}")
        backend = f"{mounts[0]}/{RESOURCES}/python/velto-studio"
        check(backend in backend_paths(),
              f"the backend {backend} is not running; running: {backend_paths()}")
    finally:
        shell.send_signal(signal.SIGTERM)
        shell.wait(timeout=WAIT)
    # Whatever the shell left, the backend and the mount's keeper among them.
    while True:
        try:
            os.waitpid(-1, 0)
        except ChildProcessError:
            break
    check(mounts_in(tmp) == [], f"mounts left behind: {mounts_in(tmp)}")
    check(list(tmp.iterdir()) == [], f"left in {tmp}: {list(tmp.iterdir())}")
    return mounts[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--appimage", required=True, type=pathlib.Path,
                        help="the AppImage this build made")
    args = parser.parse_args()
    build = args.build.resolve()
    if not pathlib.Path("/dev/fuse").is_char_device() or not any(
            os.access(f"{folder}/fusermount3", os.X_OK) for folder in ("/usr/bin", "/bin")):
        print("skipped: this needs FUSE (/dev/fuse and fusermount3)")
        return SKIPPED
    try:
        appimage = args.appimage.resolve()
        check(appimage.is_file(), f"the build made no {appimage}")
        with tempfile.TemporaryDirectory(prefix="velto-appimage-") as scratch_name:
            scratch = pathlib.Path(scratch_name)
            file_checks(appimage)
            print(f"{appimage.name}: ELF file, type 2 mark, image where the ELF file ends")
            count = extract_checks(appimage, build / "AppDir", scratch)
            print(f"--appimage-extract: the AppDir's {count} entries, the same")
            mounted = run_checks(appimage, scratch)
            print(f"ran from {mounted}: the window's page reached the backend in the mount; "
                  "after SIGTERM the mount and its folder are gone")
    except (Failed, subprocess.SubprocessError, OSError) as error:
        print(f"FAILED: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
