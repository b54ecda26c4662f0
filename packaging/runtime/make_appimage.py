#!/usr/bin/env python3
"""Makes an AppImage: the runtime followed by a SquashFS image of an AppDir.

    make_appimage.py --runtime RUNTIME --appdir APPDIR --output FILE
                     [--compression gzip|xz|zstd|lz4|lzo]

The runtime must carry the AppImage type 2 mark and end where its ELF file
ends, since it finds the image there. The AppDir must hold an executable
AppRun. mksquashfs makes the image with every file owned by root and without
extended attributes; the AppImage is written beside FILE and renamed into
place, mode 0755. Exits with status 1 and a message on failure.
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


def make(runtime_path, appdir, output, compression):
    runtime = runtime_path.read_bytes()
    if runtime[MAGIC_OFFSET:MAGIC_OFFSET + len(MAGIC)] != MAGIC:
        raise Failed(f"{runtime_path} carries no AppImage type 2 mark at offset {MAGIC_OFFSET}")
    end = elf_end(runtime)
    if end != len(runtime):
        raise Failed(f"{runtime_path} holds {len(runtime)} bytes, but its ELF file ends at {end}")
    apprun = appdir / "AppRun"
    if not apprun.is_file() or not os.access(apprun, os.X_OK):
        raise Failed(f"{appdir} holds no executable AppRun")
    output.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix=".appimage-", dir=output.parent) as scratch:
        image = pathlib.Path(scratch) / "image.sqfs"
        made = subprocess.run(
            ["mksquashfs", str(appdir), str(image), "-root-owned", "-noappend", "-no-xattrs",
             "-comp", compression, "-no-progress", "-quiet"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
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
    args = parser.parse_args()
    try:
        make(args.runtime, args.appdir, args.output, args.compression)
    except (Failed, OSError) as error:
        print(f"make_appimage: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
