#!/usr/bin/env python3
"""Converts a 24/32-bit TrueColor XWD file (xwd's output) to an RGB PNG."""
import struct
import sys
import zlib


def shift_of(mask):
    shift = 0
    while mask and not mask & 1:
        mask >>= 1
        shift += 1
    return shift


def main(source, target):
    data = open(source, "rb").read()
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    byte_order, bits, line = header[7], header[11], header[12]
    masks = header[14:17]
    offset = header_size + 12 * header[19]
    step = bits // 8
    order = "little" if byte_order == 0 else "big"
    shifts = [shift_of(mask) for mask in masks]
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        base = offset + y * line
        for x in range(width):
            value = int.from_bytes(data[base + x * step:base + (x + 1) * step], order)
            for mask, shift in zip(masks, shifts):
                rows.append((value & mask) >> shift)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b"")
    open(target, "wb").write(png)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
