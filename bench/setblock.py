#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Rewrites the setup block of a copy of the executable:
    setblock.py FILE BAUD1 BAUD2 [PARITY1 PARITY2 DATA1 DATA2 STOP1 STOP2]"""
import struct
import sys

MARKER = b"~EXE^DATA^" + b"MARKER~\0"  # split, so this script never holds the marker whole


def main():
    path, *values = sys.argv[1:]
    words = [int(v) for v in values] + [0, 0, 8, 8, 1, 1][len(values) - 2:]
    data = bytearray(open(path, "rb").read())
    at = data.find(MARKER)
    if at < 0 or data.find(MARKER, at + 1) >= 0:
        sys.exit(f"{path}: setup block not found exactly once")
    data[at + len(MARKER):at + 34] = struct.pack("<2H6h", *words)
    open(path, "wb").write(data)


if __name__ == "__main__":
    main()
