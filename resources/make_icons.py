#!/usr/bin/env python3
"""Draws the helper's two icons and writes them as Windows icon files.

- The tray ring: a solid blue ring on a transparent background, seven PNG
  images of 16 to 64 pixels in one ICO file, and the same bytes as a C++
  source that defines dorvel::trayIcon and dorvel::trayIconSize.
- The executable's icon: a blue rounded square holding a light ring, five
  PNG images of 256, 64, 48, 32 and 16 pixels in one ICO file, largest first
  (windres numbers the RT_ICON resources in the file's order).

Only the standard library is used. The output depends on nothing but this
file: the same script gives byte-identical files, so the build can run it
every time without churning the executable.

Edges are anti-aliased by supersampling: pixels near an edge are sampled on
an 8 by 8 grid, the rest once at their centre.
"""

import argparse
import math
import os
import struct
import sys
import zlib

# ---- the designs -----------------------------------------------------------

# The ring's blue and geometry, in the units of the 64-pixel image: ring 60
# across and centred; hole 35 across, its centre 2 up and 2 left of the
# image's, so the band is about 10 wide at the upper left and 15 at the
# lower right. Every other size is the same drawing scaled.
TRAY_BLUE = (47, 95, 232)
TRAY_BASE = 64.0
TRAY_OUTER_RADIUS = 30.0
TRAY_HOLE_RADIUS = 17.5
TRAY_HOLE_SHIFT = (-2.0, -2.0)
TRAY_SIZES = (16, 20, 24, 32, 40, 48, 64)

# The executable's icon, as fractions of the side: the square's corner
# radius, the ring's outer radius and its hole (an ellipse a little wider
# than tall, so the band is thicker at top and bottom than at the sides).
APP_BLUE = (31, 79, 214)
APP_CORNER = 3.0 / 16.0
APP_RING_OUTER = 0.30
APP_HOLE_HALF_WIDTH = 0.208   # band at the sides: 0.092 of the side
APP_HOLE_HALF_HEIGHT = 0.188  # band at top and bottom: 0.112 of the side
APP_RING_TOP = (255, 255, 255)
APP_RING_BOTTOM = (184, 208, 255)
# The ring shades from the top towards the bottom and, less, the right.
APP_SHADE_DIRECTION = (0.42, 1.0)
APP_SIZES = (256, 64, 48, 32, 16)

GRID = 8  # subsamples per pixel side near an edge


def _near(distances, margin):
    return any(abs(d) < margin for d in distances)


class TrayRing:
    """The tray's ring, drawn at one size."""

    def __init__(self, size):
        f = size / TRAY_BASE
        self.cx = self.cy = size / 2.0
        self.outer = TRAY_OUTER_RADIUS * f
        self.hx = self.cx + TRAY_HOLE_SHIFT[0] * f
        self.hy = self.cy + TRAY_HOLE_SHIFT[1] * f
        self.hole = TRAY_HOLE_RADIUS * f

    def distances(self, x, y):
        d_out = math.hypot(x - self.cx, y - self.cy) - self.outer
        d_hole = math.hypot(x - self.hx, y - self.hy) - self.hole
        return d_out, d_hole

    def sample(self, x, y):
        """Premultiplied (r, g, b, a) of one point, each 0..1."""
        d_out, d_hole = self.distances(x, y)
        if d_out < 0.0 and d_hole >= 0.0:
            return (TRAY_BLUE[0] / 255.0, TRAY_BLUE[1] / 255.0, TRAY_BLUE[2] / 255.0, 1.0)
        return (0.0, 0.0, 0.0, 0.0)


class AppIcon:
    """The executable's rounded square with its ring, drawn at one size."""

    def __init__(self, size):
        self.size = float(size)
        self.c = size / 2.0
        self.corner = APP_CORNER * size
        self.outer = APP_RING_OUTER * size
        self.a = APP_HOLE_HALF_WIDTH * size
        self.b = APP_HOLE_HALF_HEIGHT * size
        dx, dy = APP_SHADE_DIRECTION
        n = math.hypot(dx, dy)
        self.shade = (dx / n, dy / n)

    def distances(self, x, y):
        px, py = x - self.c, y - self.c
        # Rounded square: the usual signed distance of a box with round corners.
        inner = self.c - self.corner
        qx, qy = abs(px) - inner, abs(py) - inner
        d_square = (math.hypot(max(qx, 0.0), max(qy, 0.0))
                    + min(max(qx, qy), 0.0) - self.corner)
        d_out = math.hypot(px, py) - self.outer
        # The hole's distance is underestimated on purpose (scaled by the
        # shorter half-axis): it only decides where to supersample.
        k = math.hypot(px / self.a, py / self.b)
        d_hole = (k - 1.0) * min(self.a, self.b)
        return d_square, d_out, d_hole

    def ring_colour(self, x, y):
        px, py = x - self.c, y - self.c
        t = (px * self.shade[0] + py * self.shade[1] + self.outer) / (2.0 * self.outer)
        t = min(max(t, 0.0), 1.0)
        t = t * t * (3.0 - 2.0 * t)  # smooth at both ends
        return tuple((APP_RING_TOP[i] + (APP_RING_BOTTOM[i] - APP_RING_TOP[i]) * t) / 255.0
                     for i in range(3))

    def sample(self, x, y):
        d_square, d_out, d_hole = self.distances(x, y)
        if d_square >= 0.0:
            return (0.0, 0.0, 0.0, 0.0)
        if d_out < 0.0 and d_hole >= 0.0:
            r, g, b = self.ring_colour(x, y)
            return (r, g, b, 1.0)
        return (APP_BLUE[0] / 255.0, APP_BLUE[1] / 255.0, APP_BLUE[2] / 255.0, 1.0)


def render(design, size):
    """Straight-alpha RGBA bytes, row by row from the top."""
    out = bytearray()
    offsets = [(k + 0.5) / GRID for k in range(GRID)]
    n = GRID * GRID
    for j in range(size):
        for i in range(size):
            x, y = i + 0.5, j + 0.5
            # A pixel whose centre is more than a pixel from every edge lies
            # wholly on one side of each.
            if not _near(design.distances(x, y), 0.75):
                r, g, b, a = design.sample(x, y)
            else:
                r = g = b = a = 0.0
                for oy in offsets:
                    for ox in offsets:
                        sr, sg, sb, sa = design.sample(i + ox, j + oy)
                        r += sr * sa
                        g += sg * sa
                        b += sb * sa
                        a += sa
                if a > 0.0:
                    r, g, b = r / a, g / a, b / a
                a /= n
            alpha = int(round(a * 255.0))
            if alpha == 0:
                out += b"\0\0\0\0"
            else:
                out += bytes((int(round(r * 255.0)), int(round(g * 255.0)),
                              int(round(b * 255.0)), alpha))
    return bytes(out)


# ---- PNG and ICO -----------------------------------------------------------

def _chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def _paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def _filter_rows(rgba, size):
    """Each row with the PNG filter that leaves the smallest sum of bytes
    (read as signed), the usual heuristic."""
    stride = size * 4
    prev = bytes(stride)
    out = bytearray()
    for j in range(size):
        row = rgba[j * stride:(j + 1) * stride]
        candidates = []
        for kind in range(5):
            f = bytearray(stride)
            for k in range(stride):
                left = row[k - 4] if k >= 4 else 0
                up = prev[k]
                ul = prev[k - 4] if k >= 4 else 0
                if kind == 0:
                    pred = 0
                elif kind == 1:
                    pred = left
                elif kind == 2:
                    pred = up
                elif kind == 3:
                    pred = (left + up) // 2
                else:
                    pred = _paeth(left, up, ul)
                f[k] = (row[k] - pred) & 0xFF
            cost = sum(v if v < 128 else 256 - v for v in f)
            candidates.append((cost, kind, f))
        cost, kind, f = min(candidates, key=lambda c: (c[0], c[1]))
        out.append(kind)
        out += f
        prev = row
    return bytes(out)


def png(rgba, size):
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    idat = zlib.compress(_filter_rows(rgba, size), 9)
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", ihdr) + _chunk(b"IDAT", idat)
            + _chunk(b"IEND", b""))


def ico(images):
    """An ICO file of (size, png bytes) in the given order."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        side = 0 if size >= 256 else size  # 0 stands for 256
        entries += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        data += image
        offset += len(image)
    return header + entries + data


def tray_images():
    return [(s, png(render(TrayRing(s), s), s)) for s in TRAY_SIZES]


def app_images():
    return [(s, png(render(AppIcon(s), s), s)) for s in APP_SIZES]


def cpp_source(data):
    lines = [
        "// Generated by resources/make_icons.py: the tray's ring as an ICO file",
        "// (seven PNG images, 16 to 64 pixels). Do not edit; edit the script.",
        "",
        "namespace dorvel {",
        "",
        "extern const unsigned char trayIcon[];",
        "extern const unsigned trayIconSize;",
        "",
        "const unsigned char trayIcon[] = {",
    ]
    for k in range(0, len(data), 16):
        lines.append("    " + ", ".join("0x%02x" % v for v in data[k:k + 16]) + ",")
    lines += [
        "};",
        "const unsigned trayIconSize = sizeof trayIcon;",
        "",
        "}  // namespace dorvel",
        "",
    ]
    return "\n".join(lines)


def _write(path, data):
    """Writes only when the content changed, so that a rerun leaves the
    files' times alone and nothing downstream rebuilds."""
    if isinstance(data, str):
        data = data.encode("ascii")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tray-ico", help="the tray ring's ICO file")
    ap.add_argument("--tray-cpp", help="the C++ source holding the tray ring")
    ap.add_argument("--app-ico", help="the executable's ICO file")
    ap.add_argument("--png-dir", help="also write every image as a PNG file here")
    args = ap.parse_args(argv)

    tray = tray_images()
    app = app_images()
    tray_ico = ico(tray)
    if args.tray_ico:
        _write(args.tray_ico, tray_ico)
    if args.tray_cpp:
        _write(args.tray_cpp, cpp_source(tray_ico))
    if args.app_ico:
        _write(args.app_ico, ico(app))
    if args.png_dir:
        for name, images in (("tray", tray), ("app", app)):
            for size, image in images:
                _write(os.path.join(args.png_dir, "%s-%d.png" % (name, size)), image)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
