#!/usr/bin/env python3
"""An AppImage updated by Debian's zsync client from a published release.

    zsync_client_test.py --old OLD --new NEW [--update-information TEXT]
    zsync_client_test.py --runtime RUNTIME

Checks that both AppImages carry TEXT in their .upd_info section, padded with
zero bytes (1024 zero bytes without TEXT), as objcopy reads it back.
Publishes NEW with packaging/release.py into a folder served by nginx, run
as this script's own process on a free loopback port, copies its control file
to the path that the update information's URL names, as a release's upload
would, and has `zsync -i OLD` fetch that control file over HTTP and rebuild
NEW from OLD and the blocks it asks nginx for. The result must be NEW byte
for byte and pass minisign with the release's signature; the script reports
the bytes fetched.

With --runtime, it first makes OLD and NEW itself with make_appimage.py from
two small AppDirs that differ in a few places, and checks that
make_appimage.py writes update information that fits the section and
refuses what does not. Exits with status 1 and a message on failure.
"""

import argparse
import os
import pathlib
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = pathlib.Path(__file__).resolve().parents[2]
MAKE_APPIMAGE = ROOT / "packaging" / "runtime" / "make_appimage.py"
RELEASE_TOOL = ROOT / "packaging" / "release.py"
SECTION_SIZE = 1024
# Bounds on every child process; a hang fails the check instead of the run.
TOOL_SECONDS = 300
SERVER_START_SECONDS = 10
LOCAL_UPDATE_INFORMATION = "zsync|http://127.0.0.1/latest/Demo-x86_64.AppImage.zsync"


class Failed(Exception):
    pass


def run(command, **options):
    try:
        done = subprocess.run([str(part) for part in command], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=TOOL_SECONDS,
                              check=False, **options)
    except subprocess.TimeoutExpired:
        raise Failed(f"{command[0]} did not end within {TOOL_SECONDS} s") from None
    return done.returncode, done.stdout


def checked(command, **options):
    status, output = run(command, **options)
    if status != 0:
        raise Failed(f"{' '.join(map(str, command))} failed ({status}):\n{output}")
    return output


def update_section(appimage, scratch):
    copy = scratch / "upd_info.bin"
    checked(["objcopy", "-O", "binary", "--only-section=.upd_info", appimage, copy])
    return copy.read_bytes()


def expect_update_information(appimage, text, scratch):
    found = update_section(appimage, scratch)
    wanted = text.encode("ascii").ljust(SECTION_SIZE, b"\0")
    if found != wanted:
        shown = found.rstrip(b"\0")[:80]
        raise Failed(f"{appimage.name}: .upd_info holds {shown!r} ({len(found)} bytes), not "
                     f"{text[:80]!r} padded to {SECTION_SIZE}")


def write_appdir(appdir, version, changed):
    """An AppDir of a few megabytes; `changed` alters a few places in it."""
    (appdir / "usr" / "lib").mkdir(parents=True)
    apprun = appdir / "AppRun"
    apprun.write_text(f"#!/bin/sh\necho Demo {version}\n")
    apprun.chmod(0o755)
    generator = random.Random(7)
    library = bytearray(generator.randbytes(3 << 20))
    data = generator.randbytes(1 << 20)
    if changed:
        library[1 << 20:(1 << 20) + 4096] = random.Random(8).randbytes(4096)
        (appdir / "usr" / "lib" / "added.txt").write_text("new in this version\n")
    (appdir / "usr" / "lib" / "library.so").write_bytes(library)
    (appdir / "usr" / "lib" / "data.bin").write_bytes(data)
    (appdir / "version.txt").write_text(f"{version}\n")


def make_appimage(runtime, appdir, output, update_information):
    return run([sys.executable, MAKE_APPIMAGE, "--runtime", runtime, "--appdir", appdir,
                "--output", output, "--update-information", update_information])


def check_make_appimage(runtime, scratch):
    """make_appimage.py writes what fits the section and refuses the rest."""
    appdir = scratch / "tiny.AppDir"
    appdir.mkdir()
    (appdir / "AppRun").write_text("#!/bin/sh\n")
    (appdir / "AppRun").chmod(0o755)
    longest = "zsync|http://h/" + "x" * (SECTION_SIZE - 1 - len("zsync|http://h/"))
    cases = [("none", "", True), ("a URL", LOCAL_UPDATE_INFORMATION, True),
             ("the longest that leaves a zero byte", longest, True),
             ("a byte too long", longest + "x", False), ("a space", "zsync|http://h/a b", False)]
    for what, text, fits in cases:
        output = scratch / "tiny.AppImage"
        status, said = make_appimage(runtime, appdir, output, text)
        if fits:
            if status != 0:
                raise Failed(f"make_appimage.py refused {what}: {said}")
            expect_update_information(output, text, scratch)
        elif status != 1 or "update information" not in said or output.exists():
            raise Failed(f"make_appimage.py took {what} (status {status}): {said}")
        output.unlink(missing_ok=True)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Nginx:
    """nginx serving `root` on a free loopback port, in the foreground as a
    child of this script; its access log gives the bytes each answer sent."""

    def __init__(self, scratch, root):
        self.port = free_port()
        self.log = scratch / "access.log"
        conf = scratch / "nginx.conf"
        temp = scratch / "nginx-temp"
        temp.mkdir()
        temps = "".join(f"  {kind}_temp_path {temp / kind};\n"
                        for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf.write_text(f"""daemon off;
master_process off;
worker_processes 1;
pid {scratch / "nginx.pid"};
error_log stderr;
events {{ worker_connections 64; }}
http {{
  log_format sent '$request_method $uri $status $bytes_sent';
  access_log {self.log} sent;
{temps}  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{self.port};
    root {root};
  }}
}}
""")
        self.errors = open(scratch / "nginx.err", "w+")
        self.process = subprocess.Popen(["nginx", "-p", str(scratch), "-c", str(conf),
                                         "-e", "stderr"], stdin=subprocess.DEVNULL,
                                        stdout=self.errors, stderr=self.errors)
        deadline = time.monotonic() + SERVER_START_SECONDS
        while True:
            if self.process.poll() is not None:
                self.errors.seek(0)
                raise Failed(f"nginx ended ({self.process.returncode}): {self.errors.read()}")
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline:
                    self.stop()
                    raise Failed(f"nginx did not listen within {SERVER_START_SECONDS} s")
                time.sleep(0.05)

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def sent(self):
        """(method, path, status, bytes sent) of every answer so far."""
        answers = []
        for line in self.log.read_text().splitlines():
            method, path, status, size = line.split(" ")
            answers.append((method, urllib.parse.unquote(path), int(status), int(size)))
        return answers

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.errors.close()


def control_path(update_information):
    """Where the control file goes on the server: the path of the update
    information's URL, or beside the AppImage without one."""
    if not update_information:
        return None
    path = urllib.parse.urlsplit(update_information.removeprefix("zsync|")).path
    if not path.startswith("/") or ".." in path.split("/"):
        raise Failed(f"update information {update_information!r} has no usable path")
    return urllib.parse.unquote(path)


def update_with_zsync(old, new, update_information, scratch):
    root = scratch / "root"
    release = root / "release"
    release.mkdir(parents=True)
    checked(["minisign", "-G", "-W", "-p", scratch / "release.pub", "-s", scratch / "release.key"],
            stdin=subprocess.DEVNULL)
    server = Nginx(scratch, root)
    try:
        checked([sys.executable, RELEASE_TOOL, "--version", "9.9.9", "--notes", "delta",
                 "--base-url", server.url("/release/"), "--allow-http",
                 "--secret-key", scratch / "release.key", "--public-key", scratch / "release.pub",
                 "--out", release, new])
        control = release / (new.name + ".zsync")
        if not control.is_file():
            raise Failed(f"release.py published no {control.name}")
        path = control_path(update_information) or f"/release/{control.name}"
        (root / path.lstrip("/")).parent.mkdir(parents=True, exist_ok=True)
        if path != f"/release/{control.name}":
            shutil.copyfile(control, root / path.lstrip("/"))

        work = scratch / "client"
        work.mkdir()
        rebuilt = work / "Rebuilt.AppImage"
        control_url = server.url(urllib.parse.quote(path))
        status, said = run(["zsync", "-i", old, "-o", rebuilt, control_url], cwd=work,
                           stdin=subprocess.DEVNULL)
        answers = server.sent()
    finally:
        server.stop()
    if status != 0:
        raise Failed(f"zsync failed ({status}):\n{said}")
    if rebuilt.read_bytes() != new.read_bytes():
        raise Failed(f"zsync rebuilt {rebuilt.stat().st_size} bytes that are not {new.name}")
    checked(["minisign", "-V", "-q", "-p", scratch / "release.pub", "-m", rebuilt,
             "-x", release / (new.name + ".minisig")])

    package_path = f"/release/{new.name}"
    ranges = [answer for answer in answers if answer[1] == package_path]
    fetched = sum(answer[3] for answer in ranges)
    size = new.stat().st_size
    if not ranges or any(answer[2] != 206 for answer in ranges):
        raise Failed(f"zsync did not ask for ranges of {new.name}: {answers}")
    if fetched >= size:
        raise Failed(f"zsync fetched {fetched} bytes of the {size}-byte {new.name}")
    reported = re.search(r"fetched (\d+)", said)
    control_bytes = sum(answer[3] for answer in answers if answer[1] == path)
    print(f"zsync rebuilt {new.name} ({size} bytes) from {old.name}: nginx sent "
          f"{fetched} bytes ({100.0 * fetched / size:.1f} %) in {len(ranges)} range "
          f"answers and {control_bytes} bytes of control file; zsync says it fetched "
          f"{reported.group(1) if reported else 'an unknown number of'} bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--old", type=pathlib.Path)
    parser.add_argument("--new", type=pathlib.Path)
    parser.add_argument("--update-information", default="")
    parser.add_argument("--runtime", type=pathlib.Path)
    args = parser.parse_args()
    if (args.runtime is None) == (args.old is None or args.new is None):
        parser.error("give --old and --new, or --runtime")
    for tool in ("nginx", "zsync", "objcopy", "minisign", "mksquashfs"):
        if shutil.which(tool) is None and not os.path.exists(f"/usr/sbin/{tool}"):
            print(f"zsync_client_test: {tool} is missing (scripts/install-deps.sh installs it)",
                  file=sys.stderr)
            return 1
    with tempfile.TemporaryDirectory(prefix="velto-zsync-") as scratch_name:
        scratch = pathlib.Path(scratch_name)
        try:
            old, new, update_information = args.old, args.new, args.update_information
            if args.runtime is not None:
                check_make_appimage(args.runtime, scratch)
                update_information = LOCAL_UPDATE_INFORMATION
                for version, changed in (("1.0.0", False), ("1.0.1", True)):
                    appdir = scratch / f"Demo-{version}.AppDir"
                    write_appdir(appdir, version, changed)
                    output = scratch / f"Demo-{version}-x86_64.AppImage"
                    status, said = make_appimage(args.runtime, appdir, output, update_information)
                    if status != 0:
                        raise Failed(said)
                    if changed:
                        new = output
                    else:
                        old = output
            for appimage in (old, new):
                expect_update_information(appimage.resolve(), update_information, scratch)
            update_with_zsync(old.resolve(), new.resolve(), update_information, scratch)
        except (Failed, OSError) as error:
            print(f"zsync_client_test: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
