#!/usr/bin/env python3
"""Marks an ELF file as an AppImage of type 2.

    write_magic.py FILE

Writes 'A', 'I', 0x02 at offset 8 of FILE: the ABI version byte and the
padding of the ELF identification, zero in what the linker writes and not
read by Linux when it executes a program. Exits with status 1 and a message
when FILE is no 64-bit ELF file or those bytes are in use.
"""

import sys

MAGIC_OFFSET = 8
MAGIC = b"AI\x02"


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    path = sys.argv[1]
    with open(path, "r+b") as elf:
        ident = elf.read(16)
        if len(ident) < 16 or ident[:4] != b"\x7fELF" or ident[4] != 2:
            print(f"{path}: not a 64-bit ELF file", file=sys.stderr)
            return 1
        present = ident[MAGIC_OFFSET:MAGIC_OFFSET + len(MAGIC)]
        if present not in (bytes(len(MAGIC)), MAGIC):
            print(f"{path}: bytes {MAGIC_OFFSET}..{MAGIC_OFFSET + len(MAGIC) - 1} are in use",
                  file=sys.stderr)
            return 1
        elf.seek(MAGIC_OFFSET)
        elf.write(MAGIC)
    return 0


if __name__ == "__main__":
    sys.exit(main())
