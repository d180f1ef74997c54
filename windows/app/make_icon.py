#!/usr/bin/env python3
"""Draws the program's icon, the connect button of the main window (dark
disc, accent ring, power symbol), and writes it as a .ico with 256, 128,
64, 48, 32 and 16 pixel images, 32 bits per pixel (the 256 one as PNG)."""
import math
import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 16)
BACKGROUND = (11, 24, 31)
RING = (16, 58, 63)
ACCENT = (39, 210, 190)
SAMPLES = 4  # per axis, for smooth edges


def shade(u, v):
    """Colour and coverage at a point of the unit square (centre 0.5, 0.5)."""
    dx, dy = u - 0.5, v - 0.5
    r = math.hypot(dx, dy)
    if r > 0.5:
        return None
    if r > 0.44:
        return ACCENT
    # Power symbol: an arc open at the top and a bar through the opening.
    angle = math.degrees(math.atan2(dx, -dy))  # 0 at the top, clockwise
    if abs(r - 0.2) < 0.035 and abs(angle) > 35:
        return ACCENT
    if abs(dx) < 0.035 and -0.27 < dy < 0.0:
        return ACCENT
    return BACKGROUND if r < 0.3 else RING


def pixels(size):
    """Rows of BGRA pixels, top row first."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            total = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size)
                    if c:
                        total[0] += c[2]
                        total[1] += c[1]
                        total[2] += c[0]
                        total[3] += 255
            n = SAMPLES * SAMPLES
            covered = total[3] // 255
            if covered:
                row += bytes((total[0] // covered, total[1] // covered, total[2] // covered, total[3] // n))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    body = bytearray()
    for r in rows:
        body += b"\0"
        for i in range(0, len(r), 4):
            b, g, rr, a = r[i:i + 4]
            body += bytes((rr, g, b, a))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(body), 9)) + chunk(b"IEND", b"")


def dib(size, rows):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(reversed(rows))
    mask_row = ((size + 31) // 32) * 4
    return header + colour + bytes(mask_row * size)


def main(out):
    images = []
    for size in SIZES:
        rows = pixels(size)
        images.append((size, png(size, rows) if size == 256 else dib(size, rows)))
    data = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, blob in images:
        dim = 0 if size == 256 else size
        data += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    data += b"".join(blob for _, blob in images)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main(sys.argv[1])
