#!/usr/bin/env python3
"""One real start of a shell built with signed updates, run as an AppImage.

The shell (executable and module) is copied into a throw-away AppDir and
started with APPIMAGE naming a small script that stands in for the
installed AppImage. A local HTTPS update service
(tests/updates/service_server.py, on the fixed port the build's endpoint
names) offers a newer release: another script, signed with the build's
minisign key. With "install_next_start" set, the start-time
update must back up the data, replace the AppImage file and restart into the
new program with the same arguments, all without launching the backend.

Every check prints a PASS or FAIL line; the exit status is 0 only when all
of them pass. The temporary directory is kept after a failure and named in
the output, so that its logs can be read.
"""

import argparse
import base64
import contextlib
import json
import os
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
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE_DIR / "tests" / "updates"))
sys.path.insert(0, str(SOURCE_DIR / "tests" / "support"))
import service_server  # noqa: E402 - found through the paths set just above
from shell_tree import PROGRAM_NAME, built_module, copy_shell_tree  # noqa: E402

EXTRA_ARGUMENTS = ["--one", "two three", ""]
USER_FILES = {
    "notes/today.txt": b"a note the update must not lose\n",
    "projects/alpha/scene.json": b'{"frames": 24}\n',
}


class Failure(Exception):
    """A step of the preparation failed; the run cannot go on."""


class FixedPortServer(service_server.Server):
    """The update service, on the port the build's endpoint names."""

    port = 0

    def server_bind(self):
        self.server_address = ("127.0.0.1", self.port)
        super().server_bind()


def run(arguments, **options):
    try:
        result = subprocess.run(arguments, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=60, check=False, **options)
    except subprocess.TimeoutExpired as error:
        raise Failure(f"{arguments[0]} did not finish within {error.timeout:g} s") from error
    if result.returncode != 0:
        raise Failure(f"{arguments[0]} failed ({result.returncode}): "
                      f"{result.stderr.decode(errors='replace').strip()}")
    return result.stdout


def write(path, data, mode=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode())
    if mode is not None:
        path.chmod(mode)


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


def start_service(port, routes, log, certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(certificate, key)
    FixedPortServer.port = port
    try:
        server = FixedPortServer(context, str(routes), str(log))
    except OSError as error:
        raise Failure(f"cannot listen on 127.0.0.1:{port} ({error.strerror}); the port is "
                      "fixed by the build's update endpoint, so free it and run again") from error
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


@contextlib.contextmanager
def serving(port, routes, log, certificate, key):
    server = start_service(port, routes, log, certificate, key)
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


def project_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    found = re.search(r"project\([^)]*\bVERSION\s+(\d+)\.(\d+)\.(\d+)", text)
    if not found:
        raise Failure("no VERSION in the project() call of CMakeLists.txt")
    return tuple(int(part) for part in found.groups())


def recording_script(record, marker):
    """A program that writes its $0 and arguments (NUL-terminated) and then a marker."""
    return (f"#!/bin/sh\n"
            f"printf '%s\\0' \"$0\" \"$@\" > '{record}'\n"
            f"printf 'done\\n' > '{marker}'\n")


def recording_program(record, marker, path):
    """The same as an ELF executable, compiled here: the updater installs only
    programs, and a release is one."""
    source = path.with_suffix(".c")
    write(source, "#include <stdio.h>\n"
                  "int main(int argc, char** argv) {\n"
                  f"    FILE* record = fopen({json.dumps(str(record))}, \"w\");\n"
                  "    for (int i = 0; i < argc; ++i) fprintf(record, \"%s%c\", argv[i], 0);\n"
                  "    fclose(record);\n"
                  f"    FILE* marker = fopen({json.dumps(str(marker))}, \"w\");\n"
                  "    fputs(\"done\\n\", marker);\n"
                  "    fclose(marker);\n"
                  "    return 0;\n"
                  "}\n")
    run(["cc", "-O1", "-o", path, source])
    source.unlink()


def sign(package, secret_key):
    signature = package.with_name(package.name + ".minisig")
    run(["minisign", "-S", "-s", secret_key, "-m", package, "-x", signature])
    return base64.b64encode(signature.read_bytes()).decode()


def read_record(path):
    parts = path.read_bytes().split(b"\0")
    return [part.decode(errors="replace") for part in parts[:-1]]


def wait_for_shell(process, timeout, backend_record):
    """Waits for the shell's process to end: its exit status, or None and why it was stopped.

    A launched backend means that no restart is coming, so the wait ends there.
    """
    deadline = time.monotonic() + timeout
    why = f"still running after {timeout:g} s"
    while time.monotonic() < deadline:
        try:
            return process.wait(timeout=0.2), ""
        except subprocess.TimeoutExpired:
            if backend_record.exists():
                why = "it launched the backend"
                break
    os.killpg(process.pid, signal.SIGKILL)
    process.wait()
    return None, why


def end_leftovers(process):
    """Ends what the shell started and left in its process group (web content processes)."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Checks:
    def __init__(self):
        self.failed = 0

    def check(self, name, passed, detail=""):
        shown = f" ({detail})" if detail and not passed else ""
        print(f"{'PASS' if passed else 'FAIL'}: {name}{shown}", flush=True)
        if not passed:
            self.failed += 1


def finished_backups(backup_root):
    if not backup_root.is_dir():
        return [], []
    names = sorted(entry.name for entry in backup_root.iterdir())
    return [name for name in names if name.isdigit()], [n for n in names if not n.isdigit()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", required=True, type=Path, help="the signed build directory")
    parser.add_argument("--port", required=True, type=int, help="the port of the build's endpoint")
    parser.add_argument("--keys", type=Path, help="minisign keys (default: BUILD/keys)")
    parser.add_argument("--app-id", default="com.velto.velto-studio")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds the shell may run")
    args = parser.parse_args()
    build = args.build.resolve()
    keys = (args.keys or build / "keys").resolve()

    root = Path(tempfile.mkdtemp(prefix="velto-e2e-")).resolve()
    checks = Checks()
    try:
        prepare_and_run(args, build, keys, root, checks)
    except Failure as error:
        checks.check("preparation", False, str(error))

    if checks.failed:
        print(f"FAIL: signed update end to end, {checks.failed} check(s) failed; "
              f"files kept in {root}", flush=True)
        return 1
    shutil.rmtree(root, ignore_errors=True)
    print("PASS: signed update end to end", flush=True)
    return 0


def prepare_and_run(args, build, keys, root, checks):
    secret_key = keys / "update.key"
    shell_binary = build / "bin" / PROGRAM_NAME
    for needed in (secret_key, shell_binary, Path(built_module(shell_binary))):
        if not needed.is_file():
            raise Failure(f"missing {needed}")

    ca, certificate, certificate_key = make_certificates(root / "tls")
    routes, service_log = root / "routes.json", root / "service.log"
    write(routes, "{}")
    write(service_log, "")
    with serving(args.port, routes, service_log, certificate, certificate_key):
        run_shell_and_check(args, keys, root, checks, shell_binary, routes, service_log, ca)


def run_shell_and_check(args, keys, root, checks, shell_binary, routes, service_log, ca):
    secret_key = keys / "update.key"

    # The AppDir that the AppImage runtime would have mounted.
    appdir = root / "AppDir"
    program, resources = (Path(path) for path in copy_shell_tree(shell_binary, appdir / "usr"))
    backend_record = root / "backend-launched"
    write(resources / "python" / "velto-studio",
          f"#!/bin/sh\nprintf '%s\\n' \"$@\" >> '{backend_record}'\n", 0o755)

    appimage = root / "apps" / "Velto_Studio-x86_64.AppImage"
    old_record, old_marker = root / "old-ran.args", root / "old-ran"
    write(appimage, recording_script(old_record, old_marker), 0o755)
    old_mode = stat.S_IMODE(appimage.stat().st_mode)

    new_record, new_marker = root / "new-ran.args", root / "new-ran"
    package = root / "release" / "Velto_Studio-x86_64.AppImage"
    package.parent.mkdir(parents=True, exist_ok=True)
    recording_program(new_record, new_marker, package)
    package_bytes = package.read_bytes()
    signature = sign(package, secret_key)

    major, minor, patch = project_version()
    version = f"{major}.{minor}.{patch + 1}"
    base = f"https://127.0.0.1:{args.port}"
    manifest = {"version": f"v{version}", "notes": "end-to-end release",
                "platforms": {"linux-x86_64-appimage": {"url": f"{base}/package",
                                                        "signature": signature}}}
    write(routes, json.dumps({
        "/manifest": {"status": 200, "headers": {"Content-Type": "application/json"},
                      "body": json.dumps(manifest)},
        "/package": {"status": 200, "headers": {"Content-Type": "application/octet-stream"},
                     "body_base64": base64.b64encode(package_bytes).decode()},
    }))

    data_dir = root / "data" / args.app_id
    write(data_dir / "desktop-preferences.json", json.dumps({"install_next_start": True}))
    for name, content in USER_FILES.items():
        write(data_dir / name, content)
    for name in ("home", "cache", "config", "tmp", "work"):
        (root / name).mkdir()

    env = {name: value for name, value in os.environ.items()
           if not name.lower().endswith("_proxy") and not name.startswith(("APPIMAGE", "APPDIR"))}
    env.update({
        "HOME": str(root / "home"), "XDG_DATA_HOME": str(root / "data"),
        "XDG_CACHE_HOME": str(root / "cache"), "XDG_CONFIG_HOME": str(root / "config"),
        "TMPDIR": str(root / "tmp"), "SSL_CERT_FILE": str(ca),
        "APPDIR": str(appdir), "APPIMAGE": str(appimage), "NO_PROXY": "127.0.0.1",
        "NO_AT_BRIDGE": "1",
    })
    with open(root / "shell.out", "wb") as out, open(root / "shell.err", "wb") as err:
        # A restrictive umask shows whether the new file's mode is copied from
        # the old one rather than left to how the file was created.
        process = subprocess.Popen([str(program), *EXTRA_ARGUMENTS], env=env, cwd=root / "work",
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                   start_new_session=True, umask=0o077)
        status, why = wait_for_shell(process, args.timeout, backend_record)
        end_leftovers(process)

    show_shell_errors(root, status)
    checks.check("the shell ended with exit status 0", status == 0,
                 f"stopped because {why}" if status is None else f"status {status}")
    checks.check("the AppImage file holds the new release", appimage.is_file()
                 and appimage.read_bytes() == package_bytes)
    new_mode = stat.S_IMODE(appimage.stat().st_mode) if appimage.exists() else None
    checks.check("the AppImage file kept the old file's mode", new_mode == old_mode,
                 f"{oct(new_mode) if new_mode is not None else 'missing'}, was {oct(old_mode)}")
    ran = read_record(new_record) if new_marker.exists() else None
    checks.check("the new program ran from the AppImage path with the same arguments",
                 ran == [str(appimage), *EXTRA_ARGUMENTS],
                 f"ran as {ran!r}")
    checks.check("the old program was not run", not old_marker.exists())
    check_backup(checks, data_dir)
    leftovers = [str(path) for path in root.rglob("current_app.AppImage")]
    checks.check("no current_app.AppImage is left", not leftovers, ", ".join(leftovers))
    checks.check("the backend was never launched", not backend_record.exists())
    requests = [json.loads(line) for line in service_log.read_text().splitlines() if line]
    targets = [(entry["method"], entry["target"]) for entry in requests]
    checks.check("the service got the manifest request", ("GET", "/manifest") in targets,
                 f"requests {targets}")
    checks.check("the service got the package request", ("GET", "/package") in targets,
                 f"requests {targets}")


def check_backup(checks, data_dir):
    finished, others = finished_backups(data_dir / "update-backups")
    checks.check("one finished backup set and no working copy", len(finished) == 1 and not others,
                 f"sets {finished}, others {others}")
    if len(finished) != 1:
        return
    backup = data_dir / "update-backups" / finished[0]
    lost = [name for name, content in USER_FILES.items()
            if not (backup / name).is_file() or (backup / name).read_bytes() != content]
    checks.check("the backup set holds the user files", not lost, f"missing or changed: {lost}")


def show_shell_errors(root, status):
    """Shows the end of the shell's standard error when it did not end cleanly."""
    text = (root / "shell.err").read_bytes()[-4000:].decode(errors="replace").strip()
    if status == 0 or not text:
        return
    print("the shell's standard error ends with:", flush=True)
    print("    " + "\n    ".join(text.splitlines()), flush=True)


if __name__ == "__main__":
    sys.exit(main())
