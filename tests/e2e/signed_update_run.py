#!/usr/bin/env python3
"""Real AppImages of a build with signed updates update themselves, end to end.

    signed_update_run.py --build BUILD --old OLD.AppImage --new NEW.AppImage
                         [--form appimage|tar.gz ...] [--timeout SECONDS]

BUILD is a build with signed updates whose first endpoint is an HTTPS URL on
127.0.0.1 carrying {{current_version}} in its path (the endpoint, the public
key and the application identifier are read from BUILD/CMakeCache.txt; the
minisign key pair is BUILD/keys/update.pub and update.key). OLD and NEW are
AppImages of that build made as two versions, named as the appimage target
names them (Velto_Studio-VERSION-ARCH.AppImage); scripts/test.sh makes them
by building the same tree again with -DVELTO_VERSION set to the next version.

For each form (the AppImage itself, then the .tar.gz holding it), NEW is
published with packaging/release.py, signed by the real minisign, and served
by the local HTTPS update service (tests/updates/service_server.py) on the
endpoint's port. OLD is copied into a folder of a temporary home, with a
mode of its own, beside a data directory with user files and
"install_next_start" set, and started under FUSE. The old program must back
up the data, replace its AppImage file in place and restart into the new
one without launching its backend (an AppImage published as it is comes as
a delta: its zsync control file, then only ranges of the file, together at
most 5% of it); the new program must ask the service as
the new version, launch its backend and be the only instance. After it ends
(SIGTERM), no mount of either image, nothing in TMPDIR (mount folders
included) and no moved-aside program may be left.

Run it under Xvfb with a session bus of its own. Every check prints a PASS
or FAIL line; the exit status is 0 only when all of them pass, and 77 (with
a message) where FUSE is missing. The temporary directory of a run with a
failed check is kept and named in the output, so that its logs can be read.
"""

import argparse
import base64
import contextlib
import json
import os
import pwd
import re
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "updates"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import service_server  # noqa: E402 - found through the paths set just above
from processes import backend_paths, mounts, pids  # noqa: E402
from shell_tree import PROGRAM_NAME  # noqa: E402

RELEASE_TOOL = SOURCE_DIR / "packaging" / "release.py"
SKIPPED = 77
FORMS = ("appimage", "tar.gz")
APPIMAGE_NAME = re.compile(r"Velto_Studio-(\d+\.\d+\.\d+)-([A-Za-z0-9_]+)\.AppImage")
# The values the shell puts into its endpoint for an AppImage on x86-64.
ENDPOINT_VALUES = {"target": "linux", "arch": "x86_64", "bundle_type": "appimage"}
UP_TO_DATE = "Your Studio is up to date."
EXTRA_ARGUMENTS = ["--one", "two three", ""]
USER_FILES = {
    "notes/today.txt": b"a note the update must not lose\n",
    "projects/alpha/scene.json": b'{"frames": 24}\n',
}
# The AppImage's own mode, which the new file must keep; a restrictive umask
# for the shell shows that it is copied rather than left to how the file was
# created.
APPIMAGE_MODE = 0o750
SHELL_UMASK = 0o077


class Failure(Exception):
    """A step of the preparation failed; the run cannot go on."""


class Checks:
    def __init__(self):
        self.failed = 0

    def check(self, name, passed, detail=""):
        shown = f" ({detail})" if detail and not passed else ""
        print(f"{'PASS' if passed else 'FAIL'}: {name}{shown}", flush=True)
        if not passed:
            self.failed += 1
        return passed


class FixedPortServer(service_server.Server):
    """The update service, on the port the build's endpoint names."""

    port = 0

    def server_bind(self):
        self.server_address = ("127.0.0.1", self.port)
        super().server_bind()


def run(arguments, timeout=120, **options):
    try:
        result = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=timeout, check=False, **options)
    except subprocess.TimeoutExpired as error:
        raise Failure(f"{arguments[0]} did not finish within {error.timeout:g} s") from error
    if result.returncode != 0:
        raise Failure(f"{' '.join(map(str, arguments))} failed ({result.returncode}): "
                      f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout.decode(errors="replace")


def write(path, data, mode=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        path.chmod(mode)


# --- the build and its settings ---------------------------------------------

class Build:
    """What the run needs to know of the signed build."""

    def __init__(self, path, keys):
        cache = path / "CMakeCache.txt"
        if not cache.is_file():
            raise Failure(f"{path} is no configured build (no CMakeCache.txt)")
        values = {}
        for line in cache.read_text(errors="replace").splitlines():
            found = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)", line)
            if found:
                values[found.group(1)] = found.group(2)
        if values.get("VELTO_SIGNED_UPDATES") not in ("ON", "TRUE", "1", "YES"):
            raise Failure(f"{path} is not built with VELTO_SIGNED_UPDATES=ON")
        self.app_id = values.get("VELTO_APP_ID", "")
        self.endpoint = values.get("VELTO_UPDATE_ENDPOINTS", "").split(";")[0]
        parts = urllib.parse.urlsplit(self.endpoint)
        if parts.scheme != "https" or parts.hostname != "127.0.0.1" or not parts.port:
            raise Failure(f"the build's first endpoint {self.endpoint!r} is not an https URL "
                          "on 127.0.0.1 with a port")
        if "{{current_version}}" not in self.endpoint:
            raise Failure(f"the build's first endpoint {self.endpoint!r} does not carry "
                          "{{current_version}}, so the service cannot tell which version asks")
        self.port = parts.port
        self.public_key, self.secret_key = keys / "update.pub", keys / "update.key"
        for needed in (self.public_key, self.secret_key):
            if not needed.is_file():
                raise Failure(f"missing {needed}")
        if base64.b64encode(self.public_key.read_bytes()).decode() != values.get(
                "VELTO_UPDATE_PUBKEY"):
            raise Failure(f"{self.public_key} is not the public key the build was given")

    def query_target(self, version):
        """The request target of the shell's release query as `version`."""
        url = self.endpoint.replace("{{current_version}}", urllib.parse.quote(version, safe=""))
        for name, value in ENDPOINT_VALUES.items():
            url = url.replace("{{" + name + "}}", value)
        parts = urllib.parse.urlsplit(url)
        return parts.path + (f"?{parts.query}" if parts.query else "")


def appimage_version(path):
    found = APPIMAGE_NAME.fullmatch(path.name)
    if not path.is_file() or not found:
        raise Failure(f"{path} is no AppImage named Velto_Studio-VERSION-ARCH.AppImage")
    return found.group(1)


# --- the update service -------------------------------------------------------

def make_certificates(dir_path):
    """A test authority and a server certificate for 127.0.0.1 signed by it."""
    dir_path.mkdir()
    ca, ca_key = dir_path / "ca.pem", dir_path / "ca.key"
    server, server_key = dir_path / "server.pem", dir_path / "server.key"
    request, extensions = dir_path / "server.csr", dir_path / "server.ext"
    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run(["openssl", "req", "-x509", *curve, "-keyout", ca_key, "-out", ca, "-days", "2",
         "-subj", "/CN=Velto End-to-End Test CA"])
    run(["openssl", "req", "-new", *curve, "-keyout", server_key, "-out", request,
         "-subj", "/CN=127.0.0.1"])
    write(extensions, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                      "extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key,
         "-CAcreateserial", "-days", "2", "-out", server, "-extfile", extensions])
    return ca, server, server_key


@contextlib.contextmanager
def serving(port, routes, log, certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    FixedPortServer.port = port
    try:
        server = FixedPortServer(context, str(routes), str(log))
    except OSError as error:
        raise Failure(f"cannot listen on 127.0.0.1:{port} ({error.strerror}); the port is "
                      "fixed by the build's update endpoint, so free it and run again") from error
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


def publish(build, new_appimage, version, form, out):
    """Publishes NEW with the release tool; returns the manifest and the
    routes that serve the release."""
    base = f"https://127.0.0.1:{build.port}/release/"
    run([sys.executable, RELEASE_TOOL, "--version", version, "--notes", "end-to-end release",
         "--base-url", base, "--secret-key", build.secret_key, "--public-key", build.public_key,
         "--appimage-form", form, "--out", out, new_appimage])
    manifest = json.loads((out / "latest.json").read_text())
    routes = {}
    for file in out.iterdir():
        routes[urllib.parse.urlsplit(base).path + urllib.parse.quote(file.name, safe="")] = {
            "status": 200, "headers": {"Content-Type": "application/octet-stream"},
            "body_file": str(file), "ranges": True}
    return manifest, routes


# --- what runs on the machine -------------------------------------------------

def appimage_mounts(appimage, tmpdir):
    """The mounts of the AppImage file, or anywhere in TMPDIR: (source, point)."""
    return [(source, point) for source, point in mounts()
            if source == str(appimage) or point.startswith(f"{tmpdir}/")]


def processes_running(program):
    """The processes whose executable is the file `program`, or was it before
    it was replaced: the mounts' keepers and servers are the AppImage's
    runtime."""
    found = []
    for pid in pids():
        with contextlib.suppress(OSError):
            if os.readlink(f"/proc/{pid}/exe") in (str(program), f"{program} (deleted)"):
                found.append(pid)
    return sorted(found)


def mount_folders(tmpdir):
    return sorted(entry.name for entry in tmpdir.iterdir() if entry.name.startswith(".mount_"))


def shells_in_session(session):
    """The processes of the session that run the shell's executable."""
    found = []
    for pid in pids():
        try:
            if os.getsid(pid) != session:
                continue
            argv = Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(f"/usr/bin/{PROGRAM_NAME}".encode()):
            found.append(pid)
    return sorted(found)


def command_line(pid):
    try:
        parts = (Path("/proc") / str(pid) / "cmdline").read_bytes().split(b"\0")
    except OSError:
        return None
    return [part.decode(errors="replace") for part in parts[:-1]]


def bus_owner_pids(name):
    """The process IDs of every connection that owns or waits for the bus name."""
    def call(method, argument):
        return run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                    "--object-path", "/org/freedesktop/DBus", "--method",
                    f"org.freedesktop.DBus.{method}", argument], timeout=20)
    try:
        owners = re.findall(r"'([^']+)'", call("ListQueuedOwners", name))
    except Failure:
        return []  # the bus answers an error when no one owns the name
    return [int(re.search(r"uint32 (\d+)", call("GetConnectionUnixProcessID", owner)).group(1))
            for owner in owners]


def record_lines(path):
    if not path.exists():
        return []
    return path.read_bytes().decode(errors="replace").splitlines()


def status_messages(lines):
    messages = []
    for line in lines:
        with contextlib.suppress(ValueError):
            message = json.loads(line)
            if isinstance(message, dict) and "status" in message:
                messages.append(message)
    return messages


def wait_until(condition, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def end_session(session):
    """Ends whatever is left in the shell's session (web content processes)."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(session, signal.SIGKILL)


# --- one run --------------------------------------------------------------------

class Run:
    """One update of OLD to the release of NEW in the given form."""

    def __init__(self, build, old, new, form, timeout, checks):
        self.build, self.old, self.new, self.form = build, old, new, form
        self.timeout, self.checks = timeout, checks
        self.old_version, self.new_version = appimage_version(old), appimage_version(new)
        self.root = Path(tempfile.mkdtemp(prefix=f"velto-e2e-{form}-")).resolve()
        self.home = self.root / "home"
        self.tmp = self.home / "tmp"
        self.appimage = self.home / "Applications" / old.name
        self.data_dir = self.home / ".local" / "share" / build.app_id
        self.record = self.root / "backend-lines"
        self.requests = self.root / "backend-requests"
        self.service_log = self.root / "service.log"
        self.mounts_seen, self.backends_seen = [], set()

    def execute(self):
        ca, certificate, key = make_certificates(self.root / "tls")
        manifest, routes = publish(self.build, self.new, self.new_version, self.form,
                                   self.root / "release")
        entry = manifest.get("platforms", {}).get("linux-x86_64-appimage", {})
        named = urllib.parse.urlsplit(entry.get("url", "")).path
        self.checks.check(f"the manifest names the {self.form} form",
                          named.endswith(".AppImage.tar.gz" if self.form == "tar.gz"
                                         else ".AppImage"), named)
        body = json.dumps(manifest)
        for version in (self.old_version, self.new_version):
            routes[self.build.query_target(version)] = {
                "status": 200, "headers": {"Content-Type": "application/json"}, "body": body}
        route_file = self.root / "routes.json"
        write(route_file, json.dumps(routes))
        write(self.service_log, "")
        self.prepare_home()
        with serving(self.build.port, route_file, self.service_log, certificate, key):
            self.start_and_check(ca, named)

    def prepare_home(self):
        write(self.appimage, self.old.read_bytes(), APPIMAGE_MODE)
        write(self.data_dir / "desktop-preferences.json", json.dumps({"install_next_start": True}))
        for name, content in USER_FILES.items():
            write(self.data_dir / name, content)
        for folder in (self.tmp, self.home / "work"):
            folder.mkdir(parents=True)

    def environment(self, ca):
        dropped = ("APPIMAGE", "APPDIR", "OWD", "ARGV0", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                   "XDG_CONFIG_HOME", "XDG_STATE_HOME", "VELTO_STUDIO_")
        env = {name: value for name, value in os.environ.items()
               if not name.lower().endswith("_proxy") and not name.startswith(dropped)}
        env.update({"HOME": str(self.home), "TMPDIR": str(self.tmp), "SSL_CERT_FILE": str(ca),
                    "NO_PROXY": "127.0.0.1", "NO_AT_BRIDGE": "1",
                    "VELTO_STUDIO_RECORD": str(self.record),
                    "VELTO_STUDIO_REQUESTS": str(self.requests)})
        return env

    def start_and_check(self, ca, package_path):
        with open(self.root / "shell.out", "wb") as out, open(self.root / "shell.err", "wb") as err:
            shell = subprocess.Popen([str(self.appimage), *EXTRA_ARGUMENTS],
                                     env=self.environment(ca), cwd=self.home / "work",
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                     start_new_session=True, umask=SHELL_UMASK)
        try:
            self.watch_restart(shell)
            self.check_running(shell, package_path)
            self.check_files()
            self.check_end(shell)
        finally:
            end_session(shell.pid)
            if shell.poll() is None:
                shell.wait()
            self.unmount_leftovers()

    def watch_restart(self, shell):
        """Waits until the new program's backend has its status and its page
        was asked for, noting every mount and backend seen meanwhile."""
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline and shell.poll() is None:
            for _, point in appimage_mounts(self.appimage, self.tmp):
                if point not in self.mounts_seen:
                    self.mounts_seen.append(point)
            self.backends_seen.update(path for path in backend_paths()
                                      if path.startswith(f"{self.tmp}/"))
            if status_messages(record_lines(self.record)) and "GET /" in record_lines(
                    self.requests):
                break
            time.sleep(0.1)
        self.checks.check("the shell is still running after its update", shell.poll() is None,
                          f"it ended with status {shell.returncode}")

    def check_running(self, shell, package_path):
        checks = self.checks
        requests = [json.loads(line) for line in self.service_log.read_text().splitlines() if line]
        targets = [entry["target"] for entry in requests]
        old_query = self.build.query_target(self.old_version)
        new_query = self.build.query_target(self.new_version)
        if self.form == "appimage":
            self.check_delta(requests, old_query, package_path, new_query)
        else:
            checks.check(f"the old program asked the service as {self.old_version}, fetched "
                         f"the {self.form} package, then the new program asked as "
                         f"{self.new_version}",
                         targets == [old_query, package_path, new_query], f"requests {targets}")
        agents = [value for entry in requests if entry["target"] == new_query
                  for name, value in entry["headers"] if name.lower() == "user-agent"]
        checks.check(f"the new program's query names the updater {self.new_version}",
                     agents == [f"velto-studio-updater/{self.new_version}"], f"{agents}")

        # Every backend appends what it receives to the one record: a backend
        # of the old program would have left its own lines there.
        lines = record_lines(self.record)
        checks.check("the backend was launched once, by the new program, and told it is up "
                     "to date", status_messages(lines) == [
                         {"configured": True, "status": UP_TO_DATE}] and len(lines) == 1,
                     f"the backends received {lines}")
        checks.check("the new program's window shows its backend's page",
                     "GET /" in record_lines(self.requests),
                     f"requests {record_lines(self.requests)}")

        # The old mount leaves as its server sees the old program go, which
        # may be a moment after the new one is up.
        wait_until(lambda: len(appimage_mounts(self.appimage, self.tmp)) == 1, 10)
        mounts = appimage_mounts(self.appimage, self.tmp)
        checks.check("the old image's mount went when its program restarted: one mount left",
                     len(mounts) == 1, f"mounted now {mounts}, seen {self.mounts_seen}")
        current = mounts[0][1] if len(mounts) == 1 else None
        wait_until(lambda: len(processes_running(self.appimage)) == 2, 10)
        servers = processes_running(self.appimage)
        checks.check("two processes run from the AppImage file: the new mount's keeper and "
                     "its server", len(servers) == 2, f"processes {servers}")
        checks.check("the mount folders in TMPDIR are the new mount's alone",
                     current is not None and mount_folders(self.tmp) == [Path(current).name],
                     f"{mount_folders(self.tmp)}")
        running = [path for path in backend_paths() if path.startswith(f"{self.tmp}/")]
        checks.check("the one backend runs from the new mount", current is not None and all(
            path.startswith(f"{current}/") for path in self.backends_seen | set(running))
            and len(running) == 1, f"running {running}, seen {sorted(self.backends_seen)}")

        shells = shells_in_session(shell.pid)
        checks.check("one shell process runs, the one started (restarted in place)",
                     shells == [shell.pid], f"shell processes {shells}, started {shell.pid}")
        argv = command_line(shell.pid)
        checks.check("the new program has the old program's arguments",
                     argv is not None and argv[1:] == EXTRA_ARGUMENTS
                     and current is not None and argv[0].startswith(f"{current}/"),
                     f"it runs as {argv}")
        owners = bus_owner_pids(f"{self.build.app_id}.SingleInstance")
        checks.check("the single-instance name has one owner, the new program",
                     owners == [shell.pid], f"owners' processes {owners}")

    def check_delta(self, requests, old_query, package_path, new_query):
        """The AppImage came as a delta: its control file, then only ranges
        of the package, a small share of it."""
        targets = [entry["target"] for entry in requests]
        pieces = targets[2:-1]
        self.checks.check(
            f"the old program asked the service as {self.old_version}, read the control file, "
            f"fetched pieces of the AppImage, then the new program asked as {self.new_version}",
            targets[:2] == [old_query, package_path + ".zsync"] and targets[-1:] == [new_query]
            and pieces and all(target == package_path for target in pieces),
            f"requests {targets}")
        fetched, whole = 0, False
        for entry in requests:
            if entry["target"] != package_path:
                continue
            asked = [value for name, value in entry["headers"] if name.lower() == "range"]
            wanted = re.fullmatch(r"bytes=(\d+)-(\d+)", asked[0]) if asked else None
            if wanted:
                fetched += int(wanted[2]) - int(wanted[1]) + 1
            else:
                whole = True
        size = self.new.stat().st_size
        print(f"delta: {fetched} of {size} bytes fetched ({100 * fetched / size:.2f}%)",
              flush=True)
        self.checks.check("the pieces are ranges, together at most 5% of the new AppImage",
                          not whole and fetched <= size // 20,
                          f"{fetched} of {size} bytes, whole file asked: {whole}")

    def check_files(self):
        checks = self.checks
        new_bytes = self.new.read_bytes()
        checks.check(f"the AppImage file is now the {self.new_version} AppImage",
                     self.appimage.is_file() and self.appimage.read_bytes() == new_bytes)
        mode = stat.S_IMODE(self.appimage.stat().st_mode) if self.appimage.exists() else None
        checks.check("the AppImage file kept its mode", mode == APPIMAGE_MODE,
                     f"{oct(mode) if mode is not None else 'missing'}, was {oct(APPIMAGE_MODE)}")
        siblings = sorted(entry.name for entry in self.appimage.parent.iterdir())
        checks.check("the AppImage was replaced in place, nothing beside it",
                     siblings == [self.appimage.name], f"{siblings}")
        check_backup(checks, self.data_dir)

    def check_end(self, shell):
        checks = self.checks
        shell.send_signal(signal.SIGTERM)
        try:
            status = shell.wait(timeout=30)
        except subprocess.TimeoutExpired:
            status = None
        checks.check("the new program ended on SIGTERM", status == -signal.SIGTERM,
                     f"status {status}")
        # Nothing is ended for it: what the shell started must let go of the
        # mounts by itself.
        wait_until(lambda: not appimage_mounts(self.appimage, self.tmp)
                   and not mount_folders(self.tmp) and not processes_running(self.appimage), 20)
        mounts = appimage_mounts(self.appimage, self.tmp)
        checks.check("no mount of either image is left", not mounts, f"{mounts}")
        checks.check("no mount folder is left in TMPDIR", not mount_folders(self.tmp),
                     f"{mount_folders(self.tmp)}")
        left = sorted(entry.name for entry in self.tmp.iterdir())
        checks.check("nothing else is left in TMPDIR either", not left, f"{left}")
        running = processes_running(self.appimage)
        checks.check("no process of either image runs, their mounts' servers included",
                     not running, f"processes {running}")
        leftovers = [str(path) for path in self.root.rglob("current_app.AppImage")]
        leftovers += [str(path) for path in self.root.rglob("velto-appimage-update-*")]
        checks.check("no moved-aside program or install folder is left", not leftovers,
                     ", ".join(leftovers))

    def unmount_leftovers(self):
        for _, point in appimage_mounts(self.appimage, self.tmp):
            subprocess.run(["fusermount3", "-u", "-z", point], capture_output=True, check=False)

    def show_shell_errors(self):
        text = (self.root / "shell.err").read_bytes()[-4000:].decode(errors="replace").strip() \
            if (self.root / "shell.err").exists() else ""
        if text:
            print("the shell's standard error ends with:", flush=True)
            print("    " + "\n    ".join(text.splitlines()), flush=True)


def check_backup(checks, data_dir):
    root = data_dir / "update-backups"
    names = sorted(entry.name for entry in root.iterdir()) if root.is_dir() else []
    finished = [name for name in names if name.isdigit()]
    checks.check("one finished backup set and no working copy",
                 len(finished) == 1 and finished == names, f"{names}")
    if len(finished) != 1:
        return
    backup = root / finished[0]
    lost = [name for name, content in USER_FILES.items()
            if not (backup / name).is_file() or (backup / name).read_bytes() != content]
    checks.check("the backup set holds the user files", not lost, f"missing or changed: {lost}")


def fuse_missing():
    if not Path("/dev/fuse").is_char_device():
        return "/dev/fuse is missing"
    if os.geteuid() != 0 and not shutil.which("fusermount3"):
        return "fusermount3 is missing"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="the signed build directory")
    parser.add_argument("--old", required=True, type=Path, help="the AppImage that updates")
    parser.add_argument("--new", required=True, type=Path, help="the AppImage it updates to")
    parser.add_argument("--keys", type=Path, help="the minisign key pair (default: BUILD/keys)")
    parser.add_argument("--form", action="append", choices=FORMS,
                        help="the form the manifest names; repeat for more (default: both)")
    parser.add_argument("--timeout", type=float, default=120.0,
                        help="seconds the update and restart may take")
    args = parser.parse_args()

    print(f"== as {pwd.getpwuid(os.getuid()).pw_name} (uid {os.getuid()})", flush=True)
    missing = fuse_missing()
    if missing:
        print(f"SKIP: signed update end to end: {missing}; the AppImages cannot be mounted",
              flush=True)
        return SKIPPED
    build_dir = args.build.resolve()
    checks = Checks()
    for form in args.form or FORMS:
        print(f"== manifest naming the {form} form", flush=True)
        failed_before = checks.failed
        attempt = None
        try:
            build = Build(build_dir, (args.keys or build_dir / "keys").resolve())
            attempt = Run(build, args.old.resolve(), args.new.resolve(), form, args.timeout,
                          checks)
            attempt.execute()
        except Failure as error:
            checks.check("preparation", False, str(error))
        if attempt is None:
            continue
        if checks.failed > failed_before:
            attempt.show_shell_errors()
            print(f"files of the {form} run kept in {attempt.root}", flush=True)
        else:
            shutil.rmtree(attempt.root, ignore_errors=True)

    if checks.failed:
        print(f"FAIL: signed update end to end, {checks.failed} check(s) failed", flush=True)
        return 1
    print("PASS: signed update end to end", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
