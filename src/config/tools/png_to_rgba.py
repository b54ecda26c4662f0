#!/usr/bin/env python3
"""Build tool: decodes a PNG into a C++ source file holding the default
window icon as RGBA pixels, rows from top to bottom.

    png_to_rgba.py <input.png> <output.cpp>

Reads non-interlaced 8-bit RGBA or RGB images; anything else stops the build
with a message, so a changed icon cannot slip in unnoticed.
"""

import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunks(data: bytes):
    if data[:8] != SIGNATURE:
        raise ValueError("not a PNG file")
    offset = 8
    while offset < len(data):
        if offset + 12 > len(data):
            raise ValueError("truncated chunk")
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        (crc,) = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        if len(body) != length or zlib.crc32(kind + body) != crc:
            raise ValueError(f"damaged {kind!r} chunk")
        yield kind, body
        offset += 12 + length
        if kind == b"IEND":
            return
    raise ValueError("no IEND chunk")


def paeth(a: int, b: int, c: int) -> int:
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def unfilter(raw: bytes, width: int, height: int, channels: int) -> bytearray:
    stride = width * channels
    pixels = bytearray()
    previous = bytearray(stride)
    pos = 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        if len(line) != stride:
            raise ValueError("truncated image data")
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            up_left = previous[i - channels] if i >= channels else 0
            if kind == 0:
                predictor = 0
            elif kind == 1:
                predictor = left
            elif kind == 2:
                predictor = up
            elif kind == 3:
                predictor = (left + up) // 2
            elif kind == 4:
                predictor = paeth(left, up, up_left)
            else:
                raise ValueError(f"unknown filter type {kind}")
            line[i] = (line[i] + predictor) & 0xFF
        pixels += line
        previous = line
    return pixels


def decode_rgba(data: bytes):
    header = None
    compressed = bytearray()
    for kind, body in chunks(data):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    channels = {6: 4, 2: 3}.get(colour)
    if depth != 8 or channels is None or interlace != 0:
        raise ValueError(f"unsupported PNG layout: depth {depth}, colour type {colour}, interlace {interlace}")
    pixels = unfilter(zlib.decompress(bytes(compressed)), width, height, channels)
    if channels == 3:
        rgba = bytearray()
        for i in range(0, len(pixels), 3):
            rgba += pixels[i:i + 3] + b"\xff"
        pixels = rgba
    return width, height, bytes(pixels)


def render(width: int, height: int, pixels: bytes, source: str) -> str:
    rows = []
    for i in range(0, len(pixels), 16):
        rows.append("    " + " ".join(f"{b}," for b in pixels[i:i + 16]))
    return (
        f"// Generated at build time from {source}. Do not edit.\n"
        '#include "config/generated.h"\n\n'
        "namespace velto::config::generated {\n"
        "namespace {\n\n"
        f"const std::uint8_t k_pixels[{len(pixels)}] = {{\n" + "\n".join(rows) + "\n};\n\n"
        "}  // namespace\n\n"
        "WindowIcon window_icon() {\n"
        f"    return WindowIcon{{{width}, {height}, std::span<const std::uint8_t>(k_pixels, sizeof k_pixels)}};\n"
        "}\n\n"
        "}  // namespace velto::config::generated\n"
    )


def main() -> int:
    if len(sys.argv) != 3:
        print(f"usage: {sys.argv[0]} <input.png> <output.cpp>", file=sys.stderr)
        return 2
    source, target = sys.argv[1], sys.argv[2]
    try:
        with open(source, "rb") as stream:
            width, height, pixels = decode_rgba(stream.read())
    except (OSError, ValueError, zlib.error) as error:
        print(f"{source}: {error}", file=sys.stderr)
        return 1
    with open(target, "w", encoding="ascii", newline="\n") as stream:
        stream.write(render(width, height, pixels, os.path.basename(source)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
