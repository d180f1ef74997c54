#!/usr/bin/env python3
"""Draws the program's icon, the connect button of the main window (dark
disc, accent ring, power symbol), and writes it as a .ico with 256, 128,
64, 48, 32 and 16 pixel images, 32 bits per pixel (the 256 one as PNG).

With --state it draws the notification-area icon of one connection state
instead, at the small sizes the notification area takes (16 to 48 pixels):
  idle        muted ring and symbol: not connected;
  connecting  three quarters of an accent ring: connecting or reconnecting;
  connected   accent disc with a dark symbol, as the connected main window;
  failed      warning-coloured ring and symbol."""
import math
import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 16)
TRAY_SIZES = (48, 40, 32, 24, 20, 16)
BACKGROUND = (11, 24, 31)
RING = (16, 58, 63)
ACCENT = (39, 210, 190)
MUTED = (139, 172, 180)
WARNING = (240, 110, 90)

# Per state: outer ring, symbol, inner disc, and how much of the ring shows
# (degrees, clockwise from the top).
STATES = {
    "app": (ACCENT, ACCENT, BACKGROUND, 360),
    "idle": (MUTED, MUTED, BACKGROUND, 360),
    "connecting": (ACCENT, ACCENT, BACKGROUND, 270),
    "connected": (ACCENT, BACKGROUND, ACCENT, 360),
    "failed": (WARNING, WARNING, BACKGROUND, 360),
}
SAMPLES = 4  # per axis, for smooth edges


def shade(u, v, state="app"):
    """Colour and coverage at a point of the unit square (centre 0.5, 0.5)."""
    ring, symbol, disc, sweep = STATES[state]
    small = state != "app"  # thicker strokes that stay visible at 16 pixels
    dx, dy = u - 0.5, v - 0.5
    r = math.hypot(dx, dy)
    if r > 0.5:
        return None
    angle = math.degrees(math.atan2(dx, -dy))  # 0 at the top, clockwise
    if r > (0.40 if small else 0.44):
        return ring if angle % 360 <= sweep else RING
    # Power symbol: an arc open at the top and a bar through the opening.
    width = 0.06 if small else 0.035
    if abs(r - 0.2) < width and abs(angle) > 35:
        return symbol
    if abs(dx) < width and -0.27 < dy < 0.0:
        return symbol
    if state == "connected":
        return disc
    return BACKGROUND if r < 0.3 else RING


def pixels(size, state="app"):
    """Rows of BGRA pixels, top row first."""
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            total = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((x + (sx + 0.5) / SAMPLES) / size, (y + (sy + 0.5) / SAMPLES) / size, state)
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


def main(out, state="app"):
    images = []
    for size in SIZES if state == "app" else TRAY_SIZES:
        rows = pixels(size, state)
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
    if len(sys.argv) == 4 and sys.argv[2] == "--state" and sys.argv[3] in STATES:
        main(sys.argv[1], sys.argv[3])
    elif len(sys.argv) == 2:
        main(sys.argv[1])
    else:
        sys.exit("usage: make_icon.py OUT.ico [--state %s]" % "|".join(STATES))
