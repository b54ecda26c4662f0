#!/usr/bin/env python3
"""Checks the packages and the AppDir that the build made.

    packages_test.py --build BUILD [--install]

- the Debian and RPM packages: declared dependencies, the same file list,
  the package type marker of each packaged executable (and the build tree's
  own value, unchanged), a desktop entry and AppStream metainfo that
  validate;
- the AppDir: started through AppRun, the shell runs the backend under the
  AppDir and reaches the backend's page;
- the AppImage made from it: an ELF file with the AppImage type 2 mark and
  mode 0755, whose --appimage-offset is where its ELF file ends and its
  SquashFS image starts, and --appimage-extract gives the AppDir exactly
  (types, permission bits, contents, link targets). The end-to-end run
  starts AppImages from their FUSE mount;
- with --install, the Debian package for real: dpkg -i, the installed shell
  runs its installed backend and reaches its page, and removing the package
  leaves none of its files behind. This changes the system, so it needs
  root (or sudo without a password) and a machine where that is wanted.

Run it under Xvfb with a session bus of its own. Exits non-zero with a
message on the first failed check.
"""

import argparse
import os
import pathlib
import signal
import stat
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
sys.path.insert(0, str(SOURCE_DIR / "packaging" / "runtime"))
from make_appimage import elf_end  # noqa: E402 - found through the paths set just above
from processes import backend_paths  # noqa: E402

PACKAGE = "velto-studio-desktop"
APP_ID = "com.velto.velto-studio"
RESOURCES = "lib/Velto Studio"
WAIT = 60


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, timeout=300, **kwargs)
    if result.returncode != 0:
        raise Failed(f"{' '.join(map(str, argv))} failed ({result.returncode}):\n"
                     f"{result.stdout}{result.stderr}")
    return result.stdout


def marker(tool, executable):
    return run([tool, "show", executable]).strip()


def one(directory, pattern):
    found = sorted(directory.glob(pattern))
    check(len(found) == 1, f"expected one {pattern} in {directory}, found {found}")
    return found[0]


def deb_checks(deb, tool, scratch):
    depends = run(["dpkg-deb", "-f", deb, "Depends"])
    for needed in ("libwebkit2gtk-4.1-0", "libgtk-3-0", "python3"):
        check(needed in depends, f"the Debian package does not depend on {needed}: {depends}")
    tree = scratch / "deb"
    run(["dpkg-deb", "-x", deb, tree])
    check(marker(tool, tree / "usr/bin" / PACKAGE) == "deb", "the Debian package's marker is not deb")
    files = {"/" + str(path.relative_to(tree)) for path in tree.rglob("*")
             if path.is_file() or path.is_symlink()}
    return tree, files


def rpm_checks(rpm, tool, scratch):
    requires = run(["rpm", "-qpR", rpm])
    for needed in ("libwebkit2gtk-4.1.so.0", "libgtk-3.so.0", "python3"):
        check(needed in requires, f"the RPM package does not require {needed}:\n{requires}")
    tree = scratch / "rpm"
    tree.mkdir()
    cpio = subprocess.run(["rpm2cpio", rpm], capture_output=True, check=True, timeout=300).stdout
    subprocess.run(["cpio", "-idm", "--quiet"], input=cpio, cwd=tree, check=True, timeout=300)
    check(marker(tool, tree / "usr/bin" / PACKAGE) == "rpm", "the RPM package's marker is not rpm")
    listed = set(run(["rpm", "-qpl", rpm]).splitlines())
    files = {path for path in listed
             if not (tree / path.lstrip("/")).is_dir() or (tree / path.lstrip("/")).is_symlink()}
    return files


def integration_checks(tree):
    desktop = tree / "usr/share/applications" / f"{APP_ID}.desktop"
    metainfo = tree / "usr/share/metainfo" / f"{APP_ID}.metainfo.xml"
    out = run(["desktop-file-validate", desktop])
    check(out.strip() == "", f"desktop-file-validate complains:\n{out}")
    run(["appstreamcli", "validate", "--no-net", "--pedantic", metainfo])
    for size in ("32x32", "128x128", "256x256"):
        check((tree / f"usr/share/icons/hicolor/{size}/apps/{APP_ID}.png").is_file(),
              f"no {size} icon")
    check((tree / f"usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg").is_file(), "no scalable icon")



def run_shell(argv, expected_backend, scratch, env_extra=None):
    """Starts the shell, waits until its page has polled the backend, and
    checks which backend it started; then ends the shell."""
    home = pathlib.Path(tempfile.mkdtemp(prefix="home-", dir=scratch))
    requests = home / "requests.log"
    env = dict(os.environ)
    env.pop("APPDIR", None)
    env.pop("APPIMAGE", None)
    env.update({"HOME": str(home), "XDG_DATA_HOME": str(home / "data"),
                "XDG_CACHE_HOME": str(home / "cache"), "VELTO_STUDIO_REQUESTS": str(requests)})
    env.update(env_extra or {})
    errors = home / "stderr.log"
    with open(errors, "wb") as stderr:
        shell = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=stderr,
                                 start_new_session=True)
    try:
        deadline = time.monotonic() + WAIT
        lines = []
        while time.monotonic() < deadline:
            if shell.poll() is not None:
                raise Failed(f"{argv[0]} ended with {shell.returncode}: "
                             f"{errors.read_text(errors='replace')}")
            lines = requests.read_text().splitlines() if requests.exists() else []
            if "GET /" in lines and "GET /state" in lines:
                break
            time.sleep(0.2)
        else:
            raise Failed(f"{argv[0]} never showed the backend's page; requests: {lines}")
        running = backend_paths()
        check(expected_backend in running,
              f"the backend {expected_backend} is not running; running: {running}")
    finally:
        os.killpg(shell.pid, signal.SIGTERM)
        shell.wait(timeout=WAIT)
    # The backend ends when its input closes.
    deadline = time.monotonic() + WAIT
    while expected_backend in backend_paths():
        check(time.monotonic() < deadline, "the backend outlived the shell")
        time.sleep(0.1)


def appdir_checks(appdir, tool, scratch):
    for name in ("AppRun", f"{APP_ID}.desktop", f"{APP_ID}.png", "usr/bin/" + PACKAGE,
                 f"usr/{RESOURCES}/python/velto-studio"):
        check((appdir / name).exists(), f"the AppDir has no {name}")
    check(os.access(appdir / "AppRun", os.X_OK), "AppRun is not executable")
    check(marker(tool, appdir / "usr/bin" / PACKAGE) == "appimage", "the AppDir's marker is not appimage")
    run_shell([str(appdir / "AppRun")], f"{appdir}/usr/{RESOURCES}/python/velto-studio", scratch)


def tree_of(top):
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


def appimage_checks(appimage, appdir, scratch):
    """The AppImage's layout, and what --appimage-extract gives; returns
    the number of entries extracted."""
    data = appimage.read_bytes()
    check(data[:4] == b"\x7fELF" and data[4] == 2, "the AppImage is no 64-bit ELF file")
    check(data[8:11] == b"AI\x02", "the AppImage carries no type 2 mark at offset 8")
    offset = int(run([appimage, "--appimage-offset"]).strip())
    check(offset == elf_end(data), f"--appimage-offset says {offset}, the ELF file ends at "
          f"{elf_end(data)}")
    check(data[offset:offset + 4] == b"hsqs", "no SquashFS image where the ELF file ends")
    check(stat.S_IMODE(appimage.stat().st_mode) == 0o755, "the AppImage is not mode 0755")
    into = scratch / "extract"
    into.mkdir()
    run([appimage, "--appimage-extract"], cwd=into)
    want = tree_of(appdir)
    have = tree_of(into / "squashfs-root")
    differences = sorted(path for path in set(want) | set(have) if want.get(path) != have.get(path))
    check(not differences, f"--appimage-extract differs from the AppDir in {differences[:10]}")
    return len(want)


def install_checks(deb, files, scratch):
    root = [] if os.geteuid() == 0 else ["sudo", "-n"]
    run(root + ["dpkg", "-i", deb])
    try:
        installed = {line for line in run(["dpkg", "-L", PACKAGE]).splitlines() if line}
        check(files <= installed, f"dpkg -L misses {sorted(files - installed)}")
        run_shell([f"/usr/bin/{PACKAGE}"], f"/usr/{RESOURCES}/python/velto-studio", scratch)
    finally:
        run(root + ["dpkg", "-P", PACKAGE])
    # Shared directories such as /usr/share/applications stay; everything
    # of the package's own goes.
    left = sorted(path for path in files if os.path.lexists(path))
    check(not left, f"removing the package left {left}")
    check(not os.path.lexists(f"/usr/{RESOURCES}"), f"removing the package left /usr/{RESOURCES}")
    check(PACKAGE not in run(["dpkg-query", "-W", "-f", "${Package}\\n"]).split(),
          "the package is still known to dpkg")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=pathlib.Path)
    parser.add_argument("--install", action="store_true")
    args = parser.parse_args()
    build = args.build.resolve()
    tool = build / "bin/velto-package-type"
    try:
        with tempfile.TemporaryDirectory(prefix="velto-packages-") as scratch_name:
            scratch = pathlib.Path(scratch_name)
            check(marker(tool, build / "bin" / PACKAGE) == "appimage",
                  "the build tree's executable lost its own marker")
            deb = one(build / "packages", "*.deb")
            rpm = one(build / "packages", "*.rpm")
            tree, deb_files = deb_checks(deb, tool, scratch)
            rpm_files = rpm_checks(rpm, tool, scratch)
            check(deb_files == rpm_files, "the packages hold different files:\n"
                  f"only deb: {sorted(deb_files - rpm_files)}\nonly rpm: {sorted(rpm_files - deb_files)}")
            integration_checks(tree)
            print(f"packages: {len(deb_files)} files each, markers, dependencies and entries checked")
            appdir_checks(build / "AppDir", tool, scratch)
            print("AppDir: runs through AppRun with its own backend")
            appimage = one(build / "packages", "*.AppImage")
            count = appimage_checks(appimage, build / "AppDir", scratch)
            print(f"{appimage.name}: ELF file, type 2 mark, image where the ELF file ends, "
                  f"--appimage-extract gives the AppDir's {count} entries")
            if args.install:
                install_checks(deb, deb_files, scratch)
                print("Debian package: installed, ran its backend's page, removed without a trace")
    except (Failed, subprocess.SubprocessError, OSError) as error:
        print(f"FAILED: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
