#!/usr/bin/env python3
"""Gives every member of a Debian package (an ar archive) mode 0644.

    deb_member_modes.py PACKAGE...

CPack writes each member with the mode its temporary file had, which
follows the umask of whoever builds; the same tree must give the same
package under any umask. The archive is changed in place: a mode is a
fixed-width field of each member's header. Exits with status 1 and a
message when a file is no ar archive.
"""

import sys

MAGIC = b"!<arch>\n"
HEADER = 60
MODE_AT, MODE_WIDTH = 40, 8
SIZE_AT, SIZE_WIDTH = 48, 10
MODE = b"100644".ljust(MODE_WIDTH)


def set_modes(path):
    with open(path, "r+b") as archive:
        if archive.read(len(MAGIC)) != MAGIC:
            raise ValueError(f"{path} is no ar archive")
        end = archive.seek(0, 2)
        at = len(MAGIC)
        while at < end:
            archive.seek(at)
            header = archive.read(HEADER)
            if len(header) != HEADER or header[58:60] != b"`\n":
                raise ValueError(f"{path} has a damaged member header at byte {at}")
            size = int(header[SIZE_AT:SIZE_AT + SIZE_WIDTH].decode("ascii").strip() or "x")
            archive.seek(at + MODE_AT)
            archive.write(MODE)
            # Members start at even offsets.
            at += HEADER + size + size % 2


def main():
    try:
        for path in sys.argv[1:]:
            set_modes(path)
    except (OSError, ValueError) as error:
        print(f"deb_member_modes: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
