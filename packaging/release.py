#!/usr/bin/env python3
"""Publishes a Velto Studio release for the shell's updater.

Signs each package of a build with minisign and writes the release manifest
that the shell's update client reads, together with the packages and their
.minisig files, into one directory that is then uploaded as it is. Each
AppImage is published twice: as it is, and as a .tar.gz that holds it; the
manifest names one of the two (--appimage-form). Beside each AppImage goes
its zsync control file, NAME.zsync.

    release.py --version 0.3.7 --notes-file NOTES \\
        --base-url https://downloads.example.com/0.3.7/ \\
        --secret-key release.key --out public/0.3.7 \\
        Velto_0.3.7_amd64.AppImage velto_0.3.7_amd64.deb

Nothing in the output directory changes unless the whole release succeeds:
everything is prepared in a hidden staging directory inside it, and the
manifest is renamed into place last, so that a client never reads a manifest
whose packages or signatures are missing.
"""

import argparse
import base64
import binascii
import datetime
import getpass
import gzip
import json
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time
import urllib.parse
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import List, Optional

PROGRAM = "release.py"
PASSWORD_VARIABLE = "VELTO_RELEASE_KEY_PASSWORD"

# The update client reads manifests up to this size and refuses larger ones.
MAX_MANIFEST_BYTES = 1 << 20
# A minisign key file is a few hundred bytes; anything far larger is not one.
MAX_KEY_FILE_BYTES = 64 * 1024

# Semantic Versioning 2.0.0, ASCII digits only.
SEMVER = re.compile(
    r"(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)"
    r"(?:-((?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)"
    r"(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?"
    r"(?:\+([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?")
RFC3339 = re.compile(
    r"([0-9]{4})-([0-9]{2})-([0-9]{2})[Tt]([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\.[0-9]+)?"
    r"(?:[Zz]|[+-]([0-9]{2}):([0-9]{2}))")
PLATFORM_KEY = re.compile(r"[A-Za-z0-9][A-Za-z0-9_.-]*")
ARCH_TOKEN = re.compile(
    r"(?<![a-z0-9])(x86_64|x86-64|amd64|aarch64|arm64|i386|i686|armv7l?|armhf)(?![a-z0-9])")
ARCH_NAMES = {"x86-64": "x86_64", "amd64": "x86_64", "arm64": "aarch64", "i386": "i686",
              "armv7l": "armv7", "armhf": "armv7"}

# Package types as the shell names them in its platform key.
APPIMAGE, DEB, RPM = "appimage", "deb", "rpm"
TYPE_NAMES = {APPIMAGE: "an AppImage", DEB: "a Debian package", RPM: "an RPM package"}
SHELL_NAMES = {APPIMAGE: "AppImage", DEB: "Debian", RPM: "RPM"}
# The key a shell falls back to when the key of its own type is missing.
GENERIC_KEY = re.compile(r"linux-[A-Za-z0-9_.]+")
GZIP_MAGIC = b"\x1f\x8b\x08"
ELF_MAGIC = b"\x7fELF"
# The forms of an AppImage that the manifest can name.
APPIMAGE_FORM, ARCHIVE_FORM = "appimage", "tar.gz"
ARCHIVE_SUFFIX = ".tar.gz"
ZSYNC_SUFFIX = ".zsync"


class ReleaseError(Exception):
    """A reason not to publish; the message is shown to the user as it is."""


def shown(value) -> str:
    """A file name or path as one line of text: bytes that are not UTF-8
    (Python hands them over as lone surrogates) and control characters are
    written as escapes."""
    text = os.fsencode(str(value)).decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else repr(c)[1:-1] for c in text)


def is_utf8(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False
    return True


@dataclass
class Package:
    source: Path
    name: str
    key: str
    package_type: Optional[str]  # None when only an explicit key names it
    archive: bool = False        # an AppImage inside a gzip-compressed tar
    # For an AppImage given as it is, the .tar.gz made to hold it.
    archive_name: Optional[str] = None

    def published_names(self) -> List[str]:
        return [self.name] + ([self.archive_name] if self.archive_name else [])

    def zsync_names(self) -> List[str]:
        """The zsync control file published beside an AppImage given as it is."""
        return [self.name + ZSYNC_SUFFIX] if self.archive_name else []


def parse_arguments(argv: List[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description="Sign the packages of a Velto Studio build with minisign and write the "
                    "release manifest the shell's updater reads.",
        epilog=f"""\
Platform keys:
  Each PACKAGE gets the key linux-ARCH-TYPE. TYPE comes from the file name:
  .AppImage, or .tar.gz/.tgz holding one (both "appimage"), .deb or .rpm.
  ARCH comes from an architecture named in the file name (amd64, x86_64,
  arm64, ...), otherwise from --arch. Write KEY=PACKAGE to give a key
  yourself. A package whose own path holds "=" is written with a "./" in
  front.

  A shell asks for the key of its own type, linux-ARCH-TYPE, and falls back
  to the generic key linux-ARCH (no type) when that is missing. The generic
  key serves AppImage shells, e.g. linux-x86_64=Velto.AppImage for AppImage
  shells and shells that do not know their package type. Debian and RPM
  shells fall back to it too but cannot install an AppImage: publish their
  packages under linux-ARCH-deb and linux-ARCH-rpm. The tool warns, and
  still publishes, when the generic key would hand a shell a package of
  another type than its own.

Password:
  A key made with "minisign -G -W" needs none. For a protected key the
  password is asked for once at the terminal, or read from the environment
  variable {PASSWORD_VARIABLE} when there is no terminal. It is handed to
  minisign on its standard input only, and never printed.

AppImages:
  An AppImage is published as it is and as NAME.tar.gz, which holds it as
  its only entry (mode 0755, owned by root), each with its .minisig. The
  manifest names the AppImage itself unless --appimage-form tar.gz is
  given: the shell installs either, and the AppImage needs no unpacking and
  is the very file that ends up installed, so its .minisig also checks an
  installed copy. The .tar.gz saves about half a megabyte, what gzip takes
  off the runtime at the AppImage's start (the image after it is compressed
  already), and serves downloads that would lose the executable bit. A
  .tar.gz given as PACKAGE is published as it is.

  Beside each AppImage goes NAME.zsync, its zsync control file (made by
  zsyncmake), whose URL is the AppImage's: a zsync client given an older
  AppImage as its seed fetches only the blocks that changed. It carries no
  signature; the AppImage's .minisig checks what the client rebuilt.

Output:
  OUT receives each package, its .minisig, each AppImage's .zsync and the
  manifest (default latest.json). A package's URL is BASE_URL followed by
  its file name, percent-encoded; file names must be UTF-8. Each signature's trusted
  comment starts with version:VERSION, the version the manifest offers,
  which the shell compares with the offer. Nothing in OUT changes when the
  release fails.""")
    parser.add_argument("--version", required=True,
                        help="the release's semantic version, e.g. 0.3.7 (a leading v is dropped)")
    notes = parser.add_mutually_exclusive_group()
    notes.add_argument("--notes", help="the release notes")
    notes.add_argument("--notes-file", type=Path,
                       help="a UTF-8 file with the release notes (final line breaks dropped)")
    parser.add_argument("--pub-date",
                        help="the publication time in RFC 3339 form (default: SOURCE_DATE_EPOCH "
                             "when it is set, else now, in UTC)")
    parser.add_argument("--base-url", required=True,
                        help="the HTTPS URL the packages will be downloaded from")
    parser.add_argument("--secret-key", required=True, type=Path,
                        help="the minisign secret key file")
    parser.add_argument("--public-key", type=Path,
                        help="a minisign public key file: every signature is checked against it "
                             "before anything is published")
    parser.add_argument("--out", required=True, type=Path,
                        help="the output directory (made when missing)")
    parser.add_argument("--manifest-name", default="latest.json",
                        help="the manifest's file name in OUT (default: %(default)s)")
    parser.add_argument("--appimage-form", choices=(APPIMAGE_FORM, ARCHIVE_FORM),
                        default=APPIMAGE_FORM,
                        help="which form of each AppImage the manifest names: the AppImage "
                             "itself or the .tar.gz that holds it; both are published "
                             "(default: %(default)s)")
    parser.add_argument("--arch", default="x86_64",
                        help="the architecture of packages whose name gives none "
                             "(default: %(default)s)")
    parser.add_argument("--minisign", default="minisign",
                        help="the minisign program (default: the one on PATH)")
    parser.add_argument("--timeout", type=float, default=300.0,
                        help="seconds one minisign run may take (default: %(default)s)")
    parser.add_argument("--allow-http", action="store_true",
                        help="allow a base URL without HTTPS; only shells built to accept "
                             "insecure transport will download from it")
    parser.add_argument("packages", nargs="+", metavar="PACKAGE",
                        help="a package file, or KEY=FILE")
    return parser.parse_args(argv)


def checked_version(text: str) -> str:
    version = text[1:] if text.startswith("v") else text
    match = SEMVER.fullmatch(version)
    if not match or any(int(part) >= 1 << 64 for part in match.group(1, 2, 3)):
        raise ReleaseError(f"--version {text!r} is not a semantic version such as 0.3.7")
    return version


def source_date_epoch() -> Optional[int]:
    """SOURCE_DATE_EPOCH, the time a reproducible release is dated by, or
    None when it is not set."""
    text = os.environ.get("SOURCE_DATE_EPOCH")
    if text is None:
        return None
    if not re.fullmatch(r"[0-9]{1,12}", text):
        raise ReleaseError(f"SOURCE_DATE_EPOCH {text!r} is not a number of seconds since 1970")
    return int(text)


def checked_pub_date(text: Optional[str]) -> str:
    if text is None:
        epoch = source_date_epoch()
        when = (datetime.datetime.now(datetime.timezone.utc) if epoch is None else
                datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc))
        return when.strftime("%Y-%m-%dT%H:%M:%SZ")
    match = RFC3339.fullmatch(text)
    valid = match is not None
    if valid:
        year, month, day, hour, minute, second = (int(part) for part in match.group(*range(1, 7)))
        try:
            datetime.date(year, month, day)
        except ValueError:
            valid = False
        # A leap second can only end a minute.
        valid = valid and hour <= 23 and minute <= 59 and (
            second <= 59 or (second == 60 and minute == 59))
        if match.group(7) is not None:
            valid = valid and int(match.group(7)) <= 23 and int(match.group(8)) <= 59
    if not valid:
        raise ReleaseError(f"--pub-date {text!r} is not an RFC 3339 date-time such as "
                           "2024-05-01T12:30:00Z")
    return text


def read_notes(arguments: argparse.Namespace) -> Optional[str]:
    if arguments.notes_file is None:
        # Bytes that are not UTF-8 would reach the manifest as lone surrogate
        # escapes, which JSON readers such as the shell's refuse.
        if arguments.notes is not None and not is_utf8(arguments.notes):
            raise ReleaseError("--notes is not UTF-8 text")
        return arguments.notes
    if not arguments.notes_file.is_file():
        raise ReleaseError(f"notes file {shown(arguments.notes_file)} is not a file")
    try:
        return arguments.notes_file.read_text(encoding="utf-8").rstrip("\r\n")
    except (OSError, UnicodeDecodeError) as error:
        raise ReleaseError(f"cannot read the notes file {shown(arguments.notes_file)}: "
                           f"{error}") from None


def checked_base_url(text: str, allow_http: bool) -> str:
    parts = urllib.parse.urlsplit(text)
    if parts.scheme not in (("https", "http") if allow_http else ("https",)) or not parts.netloc:
        raise ReleaseError(f"--base-url {text!r} is not an https:// URL with a host; the shell "
                           "refuses packages it cannot fetch over HTTPS")
    if parts.query or parts.fragment or any(ord(c) <= 32 or ord(c) >= 127 for c in text):
        raise ReleaseError(f"--base-url {text!r} must be a plain URL without spaces, query "
                           "or fragment")
    return text if text.endswith("/") else text + "/"


def package_type_of(name: str):
    """The package type a file name says, and whether it is an archive."""
    lower = name.lower()
    if lower.endswith(".appimage"):
        return APPIMAGE, False
    if lower.endswith(".tar.gz") or lower.endswith(".tgz"):
        return APPIMAGE, True
    if lower.endswith(".deb"):
        return DEB, False
    if lower.endswith(".rpm"):
        return RPM, False
    return None, False


def arch_of(name: str, default: str) -> str:
    found = {ARCH_NAMES.get(token, token) for token in ARCH_TOKEN.findall(name.lower())}
    if len(found) > 1:
        raise ReleaseError(f"{name} names more than one architecture ({', '.join(sorted(found))}); "
                           "give its platform key as KEY=FILE")
    return found.pop() if found else default


def classify(argument: str, default_arch: str) -> Package:
    key = None
    path_text = argument
    prefix, equals, rest = argument.partition("=")
    if equals and PLATFORM_KEY.fullmatch(prefix):
        key, path_text = prefix, rest
    source = Path(path_text)
    name = source.name
    if not source.is_file():
        raise ReleaseError(f"package '{shown(path_text)}' is not a file")
    if any(ord(c) < 32 or ord(c) == 127 for c in name):
        raise ReleaseError(f"package file name '{shown(name)}' holds control characters")
    if not is_utf8(name):
        # The name goes into the signature's trusted comment, which the shell
        # reads as UTF-8 text, and a URL that servers map back to a file name.
        raise ReleaseError(f"package file name '{shown(name)}' is not UTF-8; rename the file")
    package_type, archive = package_type_of(name)
    archive_name = name + ARCHIVE_SUFFIX if package_type == APPIMAGE and not archive else None
    if key is None:
        if package_type is None:
            raise ReleaseError(f"cannot tell the package type of {name}: name it *.AppImage, "
                               "*.tar.gz, *.deb or *.rpm, or give its platform key as KEY=FILE")
        key = f"linux-{arch_of(name, default_arch)}-{package_type}"
    else:
        named_type = key.rsplit("-", 1)[-1].lower()
        if package_type and named_type in (APPIMAGE, DEB, RPM) and named_type != package_type:
            raise ReleaseError(f"platform key {key} is for {named_type} shells, but {name} is "
                               f"of type {package_type}")
    return Package(source, name, key, package_type, archive, archive_name)


def names_appimage(path: str) -> bool:
    # The shell takes the first regular file whose name ends in ".AppImage",
    # case included.
    name = path.rsplit("/", 1)[-1]
    dot = name.rfind(".")
    return dot > 0 and name[dot + 1:] == "AppImage"


def archive_entry_name(appimage_name: str) -> str:
    """The AppImage's name inside its .tar.gz, spelt as the shell looks for it."""
    if names_appimage(appimage_name):
        return appimage_name
    return appimage_name[:appimage_name.rfind(".")] + ".AppImage"


def write_archive(appimage: Path, mtime: float, archive: Path) -> None:
    """Writes a .tar.gz that holds `appimage` alone, executable by everyone,
    owned by root and dated `mtime`: the same AppImage and date always give
    the same bytes."""
    with open(appimage, "rb") as source:
        entry = tarfile.TarInfo(archive_entry_name(appimage.name))
        entry.size = os.fstat(source.fileno()).st_size
        entry.mtime = int(mtime)
        entry.mode = 0o755
        entry.uid = entry.gid = 0
        entry.uname = entry.gname = "root"
        with open(archive, "wb") as raw:
            # No name and no time in the gzip header.
            with gzip.GzipFile(filename="", mode="wb", fileobj=raw, mtime=0) as compressed:
                with tarfile.open(fileobj=compressed, mode="w", format=tarfile.PAX_FORMAT,
                                  encoding="utf-8") as tar:
                    tar.addfile(entry, source)
            raw.flush()
            os.fsync(raw.fileno())


def is_deb(head: bytes) -> bool:
    """Whether a file starts as the shell expects a Debian package to: an ar
    archive whose first member is "debian-binary"."""
    if len(head) < 68 or not head.startswith(b"!<arch>\n") or head[66:68] != b"`\n":
        return False
    member = head[8:24]  # the name field, padded with spaces, perhaps with a "/"
    if not member.startswith(b"debian-binary"):
        return False
    rest = member[len(b"debian-binary"):]
    return rest.removeprefix(b"/").strip(b" ") == b""


def check_contents(package: Package) -> None:
    """Refuses a package the shell would download and then fail to install."""
    path, name = package.source, package.name
    try:
        with open(path, "rb") as file:
            head = file.read(68)
        if package.package_type == APPIMAGE and not package.archive:
            if not head.startswith(ELF_MAGIC):
                raise ReleaseError(f"{name} is not an AppImage (no ELF header)")
        elif package.archive:
            if not head.startswith(GZIP_MAGIC):
                raise ReleaseError(f"{name} is not gzip-compressed")
            with tarfile.open(path, mode="r:gz", encoding="utf-8",
                              errors="surrogateescape") as archive:
                for member in archive:
                    # The shell may pass over an entry whose name it cannot
                    # read and then install another one, or none.
                    if not is_utf8(member.name):
                        raise ReleaseError(f"{name} holds an entry whose name "
                                           f"'{shown(member.name)}' is not UTF-8")
                    if member.isreg() and names_appimage(member.name):
                        inner = archive.extractfile(member)
                        if inner is None or not inner.read(4).startswith(ELF_MAGIC):
                            raise ReleaseError(f"{member.name} in {name} is not an AppImage")
                        if member.mode & 0o100 == 0:
                            raise ReleaseError(
                                f"{member.name} in {name} is not executable by its owner (mode "
                                f"{member.mode & 0o7777:04o}); pack it after chmod u+x")
                        return
            raise ReleaseError(f"{name} holds no regular file named *.AppImage")
        elif package.package_type == DEB:
            if not is_deb(head):
                raise ReleaseError(f"{name} is not a Debian package")
        elif package.package_type == RPM:
            if not head.startswith(b"\xed\xab\xee\xdb") or path.stat().st_size < 97:
                raise ReleaseError(f"{name} is not an RPM package")
    except (OSError, tarfile.TarError, EOFError, zlib.error) as error:
        raise ReleaseError(f"cannot read {name}: {error}") from None


def check_packages(packages: List[Package], manifest_name: str) -> None:
    keys, names = {}, {manifest_name: "the manifest"}
    for package in packages:
        if package.key in keys:
            raise ReleaseError(f"{keys[package.key]} and {package.name} both have the platform "
                               f"key {package.key}; give one of them another key as KEY=FILE")
        keys[package.key] = package.name
        files = [(package.name, shown(package.source))]
        if package.archive_name:
            files.append((package.archive_name,
                          f"the {ARCHIVE_SUFFIX} made of {shown(package.source)}"))
        files = [(name + suffix, what) for name, what in files for suffix in ("", ".minisig")]
        files += [(name, f"the zsync control file of {shown(package.source)}")
                  for name in package.zsync_names()]
        for name, what in files:
            if name in names:
                raise ReleaseError(f"{what} would overwrite {names[name]} in the output "
                                   "directory")
            names[name] = what


def fallback_warnings(packages: List[Package]) -> List[str]:
    """Warnings for generic keys that shells of another package type fall
    back to and would fail to install."""
    keys = {package.key for package in packages}
    warnings = []
    for package in packages:
        if not GENERIC_KEY.fullmatch(package.key) or package.package_type not in TYPE_NAMES:
            continue
        missing = [other for other in TYPE_NAMES
                   if other != package.package_type and f"{package.key}-{other}" not in keys]
        if missing:
            shells = " and ".join(SHELL_NAMES[other] for other in missing)
            typed = ", ".join(f"{package.key}-{other}" for other in missing)
            warnings.append(
                f"{package.key} carries {TYPE_NAMES[package.package_type]} ({package.name}), "
                f"which {shells} shells would download and fail to install, as they fall back to "
                f"it without a key of their own: publish their packages under {typed}")
    return warnings


def key_is_encrypted(path: Path) -> bool:
    """Whether a minisign secret key file is protected by a password."""
    try:
        if not path.is_file():
            raise ReleaseError(f"secret key {shown(path)} is not a file")
        if path.stat().st_size > MAX_KEY_FILE_BYTES:
            raise ReleaseError(f"{shown(path)} is not a minisign secret key")
        lines = path.read_bytes().splitlines()
    except OSError as error:
        raise ReleaseError(f"cannot read the secret key {shown(path)}: {error.strerror}") from None
    try:
        # After the comment line: signature algorithm "Ed", then the key
        # derivation algorithm, "Sc" (scrypt) or two zero bytes for none.
        blob = base64.b64decode(lines[1], validate=True) if len(lines) >= 2 else b""
    except (binascii.Error, ValueError):
        blob = b""
    if blob[:2] != b"Ed" or blob[2:4] not in (b"Sc", b"\0\0"):
        raise ReleaseError(f"{shown(path)} is not a minisign secret key")
    return blob[2:4] == b"Sc"


def obtain_password(key: Path) -> str:
    password = os.environ.get(PASSWORD_VARIABLE)
    if password is None:
        if sys.stdin is None or not sys.stdin.isatty():
            raise ReleaseError(f"the secret key {shown(key)} is protected by a password: run at "
                               f"a terminal or set {PASSWORD_VARIABLE}")
        password = getpass.getpass(f"Password for {shown(key)}: ")
    if "\n" in password or "\r" in password:
        raise ReleaseError("the key's password must be a single line")
    return password


def run_minisign(arguments: List[str], password: Optional[str], timeout: float, what: str,
                 cwd: Path) -> None:
    # The password goes on standard input only; minisign has no use for it in
    # its environment. Its progress lines are of no interest, its errors are.
    environment = {name: value for name, value in os.environ.items() if name != PASSWORD_VARIABLE}
    try:
        done = subprocess.run(arguments, input=(password + "\n").encode() if password is not None
                              else b"", stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              cwd=cwd, env=environment, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        raise ReleaseError(f"{arguments[0]} did not {what} within {timeout:g} seconds") from None
    except OSError as error:
        raise ReleaseError(f"cannot run {arguments[0]}: {error.strerror}") from None
    if done.returncode != 0:
        # minisign prints its prompts and its reason, never the password.
        said = done.stderr.decode("utf-8", "replace").replace("Password: ", "").strip()
        raise ReleaseError(f"{arguments[0]} could not {what} (status {done.returncode}): "
                           f"{said[-2000:]}")


def write_zsync(name: str, url: str, timeout: float, control: Path) -> None:
    """Writes the zsync control file of the AppImage `name` beside it, with
    the URL it is published at: absolute, so that the control file still
    serves when it is copied elsewhere, such as to a folder for the latest
    release that an AppImage's update information names."""
    appimage = control.parent / name
    # The AppImage goes in on standard input, so that zsyncmake writes no
    # file time and the same AppImage always gives the same control file.
    try:
        with open(appimage, "rb") as source:
            done = subprocess.run(["zsyncmake", "-e", "-f", name, "-u", url, "-o", str(control)],
                                  stdin=source, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, timeout=timeout, check=False)
    except subprocess.TimeoutExpired:
        raise ReleaseError(f"zsyncmake did not describe {name} within {timeout:g} "
                           "seconds") from None
    except OSError as error:
        raise ReleaseError(f"cannot run zsyncmake for {name}: {error.strerror}") from None
    if done.returncode != 0:
        said = done.stderr.decode("utf-8", "replace").strip()
        raise ReleaseError(f"zsyncmake could not describe {name} (status {done.returncode}): "
                           f"{said[-2000:]}")
    with open(control, "rb") as file:
        os.fsync(file.fileno())


def write_file(path: Path, data: bytes) -> None:
    with open(path, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())


def fsync_dir(path: Path) -> None:
    descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def stage_release(arguments, version, packages, staging: Path, password) -> dict:
    """Copies and signs every package into `staging`, with the .tar.gz of
    each AppImage; returns the platforms."""
    # minisign runs inside the staging directory, so that its messages name
    # the package files as the user knows them.
    minisign = arguments.minisign
    if "/" in minisign:
        minisign = str(Path(minisign).absolute())
    secret_key = str(arguments.secret_key.absolute())
    platforms = {}
    # With SOURCE_DATE_EPOCH, the same packages and key give the same files.
    epoch = source_date_epoch()
    signed_at = int(time.time()) if epoch is None else epoch
    for package in packages:
        shutil.copyfile(package.source, staging / package.name)
        with open(staging / package.name, "rb") as file:
            os.fsync(file.fileno())
        if package.archive_name:
            write_archive(staging / package.name,
                          package.source.stat().st_mtime if epoch is None else epoch,
                          staging / package.archive_name)
        for zsync_name in package.zsync_names():
            write_zsync(package.name, published_url(arguments, package.name), arguments.timeout,
                        staging / zsync_name)
        for name in package.published_names():
            local, signature = "./" + name, "./" + name + ".minisig"
            # The shell compares the first token that starts with "version:"
            # with the version on offer; it comes first because a file name
            # may hold spaces and anything after them.
            trusted = f"version:{version}\ttimestamp:{signed_at}\tfile:{name}"
            run_minisign([minisign, "-S", "-s", secret_key, "-m", local, "-x", signature,
                          "-t", trusted], password, arguments.timeout, f"sign {name}", staging)
            if arguments.public_key is not None:
                run_minisign([minisign, "-V", "-q", "-p", str(arguments.public_key.absolute()),
                              "-m", local, "-x", signature], None, arguments.timeout,
                             f"verify {name} with {shown(arguments.public_key)}", staging)
        named = package.name
        if package.archive_name and arguments.appimage_form == ARCHIVE_FORM:
            named = package.archive_name
        platforms[package.key] = {
            "url": published_url(arguments, named),
            # The client takes the whole .minisig file, base64-encoded.
            "signature": base64.b64encode(
                (staging / (named + ".minisig")).read_bytes()).decode("ascii"),
        }
    return platforms


def published_url(arguments: argparse.Namespace, name: str) -> str:
    return arguments.base_url + urllib.parse.quote(name, safe="")


def publish(arguments: argparse.Namespace) -> None:
    version = checked_version(arguments.version)
    pub_date = checked_pub_date(arguments.pub_date)
    notes = read_notes(arguments)
    arguments.base_url = checked_base_url(arguments.base_url, arguments.allow_http)
    manifest_name = arguments.manifest_name
    if manifest_name in ("", ".", "..") or "/" in manifest_name or manifest_name.startswith(
            ".") or not is_utf8(manifest_name):
        raise ReleaseError(f"--manifest-name '{shown(manifest_name)}' must be a plain UTF-8 "
                           "file name")
    if not re.fullmatch(r"[a-z0-9_]+", arguments.arch):
        raise ReleaseError(f"--arch {arguments.arch!r} is not an architecture such as x86_64")
    if not arguments.timeout > 0:
        raise ReleaseError("--timeout must be a positive number of seconds")
    if arguments.public_key is not None and not arguments.public_key.is_file():
        raise ReleaseError(f"public key {shown(arguments.public_key)} is not a file")
    packages = [classify(argument, arguments.arch) for argument in arguments.packages]
    check_packages(packages, manifest_name)
    for package in packages:
        check_contents(package)
    for warning in fallback_warnings(packages):
        print(f"{PROGRAM}: warning: {warning}", file=sys.stderr)
    password = obtain_password(arguments.secret_key) if key_is_encrypted(
        arguments.secret_key) else None

    try:
        arguments.out.mkdir(parents=True, exist_ok=True)
        staging = Path(tempfile.mkdtemp(prefix=".release-", dir=arguments.out))
    except OSError as error:
        raise ReleaseError(f"cannot write to {shown(arguments.out)}: {error.strerror}") from None
    try:
        manifest = {"version": version}
        if notes is not None:
            manifest["notes"] = notes
        manifest["pub_date"] = pub_date
        manifest["platforms"] = stage_release(arguments, version, packages, staging, password)
        text = (json.dumps(manifest, indent=2) + "\n").encode("utf-8")
        if len(text) > MAX_MANIFEST_BYTES:
            raise ReleaseError(f"the manifest would be {len(text)} bytes; the shell reads at "
                               f"most {MAX_MANIFEST_BYTES} (are the notes that long?)")
        write_file(staging / manifest_name, text)
        # The manifest goes last, so that no client reads it before its
        # packages and signatures are in place.
        for package in packages:
            for published in package.published_names():
                for name in (published, published + ".minisig"):
                    os.replace(staging / name, arguments.out / name)
            # A control file goes after the AppImage whose URL it gives.
            for name in package.zsync_names():
                os.replace(staging / name, arguments.out / name)
        os.replace(staging / manifest_name, arguments.out / manifest_name)
        fsync_dir(arguments.out)
    except OSError as error:
        raise ReleaseError(f"cannot write the release into {shown(arguments.out)}: "
                           f"{error}") from None
    finally:
        shutil.rmtree(staging, ignore_errors=True)
        if staging.exists():
            print(f"{PROGRAM}: warning: could not remove {shown(staging)}", file=sys.stderr)

    for package in packages:
        named = manifest["platforms"][package.key]["url"]
        print(f"{package.key}: {named}")
        for name in package.published_names():
            if published_url(arguments, name) != named:
                print(f"  also published: {published_url(arguments, name)}")
        for name in package.zsync_names():
            print(f"  zsync control file: {published_url(arguments, name)}")
    print(f"wrote {shown(arguments.out / manifest_name)} for version {version}")


def main(argv: List[str]) -> int:
    arguments = parse_arguments(argv)
    try:
        publish(arguments)
    except ReleaseError as error:
        print(f"{PROGRAM}: error: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROGRAM}: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
