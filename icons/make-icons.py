#!/usr/bin/env python3
"""Renders the application icons from icon.svg.

Needs rsvg-convert (Debian package librsvg2-bin). The outputs are committed,
so building the program does not need this script or its tools. Run it from
anywhere after changing icon.svg:

    python3 icons/make-icons.py
"""

import pathlib
import struct
import subprocess
import tempfile
import zlib

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "icon.svg"

# Sizes kept inside the container formats. ICO entries of 256 px store 0 as
# their size byte; ICNS types name PNG payloads of the given edge length.
ICO_SIZES = (16, 24, 32, 48, 64, 128, 256)
ICNS_TYPES = ((b"icp4", 16), (b"icp5", 32), (b"icp6", 64), (b"ic07", 128),
              (b"ic08", 256), (b"ic09", 512))
PNG_OUTPUTS = (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256))


def render(size: int, workdir: pathlib.Path) -> bytes:
    target = workdir / f"{size}.png"
    subprocess.run(["rsvg-convert", "--width", str(size), "--height", str(size),
                    "--output", str(target), str(SOURCE)], check=True)
    data = target.read_bytes()
    check_rgba8(data, size)
    return data


def check_rgba8(png: bytes, size: int) -> None:
    """Refuses anything but a non-interlaced 8-bit RGBA PNG of the given size."""
    if png[:8] != b"\x89PNG\r\n\x1a\n" or png[12:16] != b"IHDR":
        raise SystemExit("renderer did not write a PNG")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", png[16:29])
    if (width, height, depth, colour, interlace) != (size, size, 8, 6, 0):
        raise SystemExit(f"unexpected PNG layout for {size} px: "
                         f"{width}x{height} depth {depth} colour type {colour} interlace {interlace}")
    if zlib.crc32(png[12:29]) != struct.unpack(">I", png[29:33])[0]:
        raise SystemExit("corrupt IHDR chunk")


def make_ico(images: dict) -> bytes:
    header = struct.pack("<HHH", 0, 1, len(ICO_SIZES))
    offset = len(header) + 16 * len(ICO_SIZES)
    directory, payload = b"", b""
    for size in ICO_SIZES:
        data = images[size]
        edge = 0 if size == 256 else size
        directory += struct.pack("<BBBBHHII", edge, edge, 0, 0, 1, 32, len(data), offset)
        payload += data
        offset += len(data)
    return header + directory + payload


def make_icns(images: dict) -> bytes:
    body = b"".join(kind + struct.pack(">I", 8 + len(images[size])) + images[size]
                    for kind, size in ICNS_TYPES)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main() -> None:
    sizes = sorted({*ICO_SIZES, *(size for _, size in ICNS_TYPES), *(size for _, size in PNG_OUTPUTS)})
    with tempfile.TemporaryDirectory() as scratch:
        images = {size: render(size, pathlib.Path(scratch)) for size in sizes}
    for name, size in PNG_OUTPUTS:
        (HERE / name).write_bytes(images[size])
    (HERE / "icon.ico").write_bytes(make_ico(images))
    (HERE / "icon.icns").write_bytes(make_icns(images))


if __name__ == "__main__":
    main()
