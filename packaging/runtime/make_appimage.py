#!/usr/bin/env python3
"""Makes an AppImage: the runtime followed by a SquashFS image of an AppDir.

    make_appimage.py --runtime RUNTIME --appdir APPDIR --output FILE
                     [--compression gzip|xz|zstd|lz4|lzo]
                     [--update-information TEXT] [--mtime SECONDS]

The runtime must carry the AppImage type 2 mark and end where its ELF file
ends, since it finds the image there. The AppDir must hold an executable
AppRun. mksquashfs makes the image with every file owned by root and without
extended attributes; the AppImage is written beside FILE and renamed into
place, mode 0755. The update information (such as zsync|URL) goes into the
runtime's .upd_info section, padded with zero bytes; empty leaves the
section zero. With --mtime, every time in the image and the image's own is
that one, so that the same AppDir always gives the same bytes. Exits with
status 1 and a message on failure.
"""

import argparse
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

MAGIC_OFFSET = 8
MAGIC = b"AI\x02"
UPDATE_SECTION = b".upd_info"
# The image's data block size. A byte that changes between two releases
# changes its whole compressed block, which a delta update then fetches:
# at 8 KiB (rather than mksquashfs's 128 KiB) a new version costs a few
# percent of the file, for an image a few percent larger.
BLOCK_SIZE = 8192


class Failed(Exception):
    pass


def elf_end(data):
    """Where the 64-bit little-endian ELF file at the start of data ends."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise Failed("the runtime is no 64-bit little-endian ELF file")
    (phoff, shoff) = struct.unpack_from("<QQ", data, 0x20)
    (ehsize, phentsize, phnum, shentsize, shnum) = struct.unpack_from("<HHHHH", data, 0x34)
    end = max(ehsize, phoff + phnum * phentsize, shoff + shnum * shentsize)
    for index in range(phnum):
        (offset, _, _, filesz) = struct.unpack_from("<QQQQ", data, phoff + index * phentsize + 8)
        end = max(end, offset + filesz)
    for index in range(shnum):
        base = shoff + index * shentsize
        (kind,) = struct.unpack_from("<I", data, base + 4)
        (offset, size) = struct.unpack_from("<QQ", data, base + 24)
        if kind != 8:  # SHT_NOBITS takes no room in the file
            end = max(end, offset + size)
    return end


def section(data, name):
    """The file offset and size of the ELF section called name."""
    (shoff,) = struct.unpack_from("<Q", data, 0x28)
    (shentsize, shnum, shstrndx) = struct.unpack_from("<HHH", data, 0x3A)
    if shentsize != 64 or shstrndx >= shnum or shoff + shnum * shentsize > len(data):
        raise Failed("the runtime's section header table is damaged")
    (names_offset, names_size) = struct.unpack_from("<QQ", data, shoff + shstrndx * 64 + 24)
    names = data[names_offset:names_offset + names_size]
    for index in range(shnum):
        (name_at, kind) = struct.unpack_from("<II", data, shoff + index * 64)
        (offset, size) = struct.unpack_from("<QQ", data, shoff + index * 64 + 24)
        if names[name_at:names.find(b"\0", name_at)] == name and kind != 8:
            if offset + size > len(data):
                raise Failed(f"the runtime's {name.decode()} section lies outside it")
            return offset, size
    raise Failed(f"the runtime has no {name.decode()} section")


def with_update_information(runtime, text):
    """The runtime with text in its .upd_info section, the rest zero."""
    if any(ord(c) < 0x21 or ord(c) > 0x7E for c in text):
        raise Failed("the update information must be printable ASCII without spaces")
    (offset, size) = section(runtime, UPDATE_SECTION)
    # A zero byte always ends the text, for readers that take it as a C string.
    if len(text) >= size:
        raise Failed(f"the update information holds {len(text)} bytes; the "
                     f"{UPDATE_SECTION.decode()} section holds {size - 1} and a zero byte")
    filled = text.encode("ascii").ljust(size, b"\0")
    return runtime[:offset] + filled + runtime[offset + size:]


def make(runtime_path, appdir, output, compression, update_information="", mtime=None):
    runtime = runtime_path.read_bytes()
    if runtime[MAGIC_OFFSET:MAGIC_OFFSET + len(MAGIC)] != MAGIC:
        raise Failed(f"{runtime_path} carries no AppImage type 2 mark at offset {MAGIC_OFFSET}")
    end = elf_end(runtime)
    if end != len(runtime):
        raise Failed(f"{runtime_path} holds {len(runtime)} bytes, but its ELF file ends at {end}")
    runtime = with_update_information(runtime, update_information)
    apprun = appdir / "AppRun"
    if not apprun.is_file() or not os.access(apprun, os.X_OK):
        raise Failed(f"{appdir} holds no executable AppRun")
    output.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".appimage-", dir=output.parent) as scratch:
        image = pathlib.Path(scratch) / "image.sqfs"
        # mksquashfs refuses times given both ways; the times given here
        # already follow SOURCE_DATE_EPOCH where the build sets it.
        environment = dict(os.environ)
        if mtime is not None:
            environment.pop("SOURCE_DATE_EPOCH", None)
        made = subprocess.run(
            ["mksquashfs", str(appdir), str(image), "-root-owned", "-noappend", "-no-xattrs",
             "-comp", compression, "-b", str(BLOCK_SIZE), "-no-progress", "-quiet"]
            + ([] if mtime is None else ["-mkfs-time", str(mtime), "-all-time", str(mtime)]),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=environment)
        if made.returncode != 0:
            raise Failed(f"mksquashfs failed ({made.returncode}):\n{made.stdout}")
        partial = pathlib.Path(scratch) / "AppImage"
        with open(partial, "wb") as appimage, open(image, "rb") as filesystem:
            appimage.write(runtime)
            shutil.copyfileobj(filesystem, appimage)
        os.chmod(partial, 0o755)
        os.replace(partial, output)


def main():
    parser = argparse.ArgumentParser(description="Makes an AppImage of an AppDir.")
    parser.add_argument("--runtime", required=True, type=pathlib.Path)
    parser.add_argument("--appdir", required=True, type=pathlib.Path)
    parser.add_argument("--output", required=True, type=pathlib.Path)
    parser.add_argument("--compression", default="gzip",
                        choices=("gzip", "xz", "zstd", "lz4", "lzo"))
    parser.add_argument("--update-information", default="",
                        help="AppImage update information, such as zsync|URL (default: none)")
    parser.add_argument("--mtime", type=int, default=None,
                        help="seconds since 1970 for every time in the image")
    args = parser.parse_args()
    try:
        make(args.runtime, args.appdir, args.output, args.compression, args.update_information,
             args.mtime)
    except (Failed, OSError) as error:
        print(f"make_appimage: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
