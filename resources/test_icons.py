#!/usr/bin/env python3
"""Checks make_icons.py's output: the ICO files' layout, the drawings read
back from the PNG bytes, and that two runs give the same files."""

import os
import re
import struct
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_icons  # noqa: E402


def read_ico(data):
    """[(width, height, planes, bits, png bytes)] in the file's order."""
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    assert (reserved, kind) == (0, 1), "not an icon file"
    out = []
    for k in range(count):
        w, h, colours, res, planes, bits, size, offset = struct.unpack_from(
            "<BBBBHHII", data, 6 + 16 * k)
        assert colours == 0 and res == 0
        assert offset + size <= len(data), "image past the end of the file"
        out.append((w, h, planes, bits, data[offset:offset + size]))
    return out


def decode_png(data):
    """(width, height, rows of (r, g, b, a)) of an 8-bit RGBA PNG."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "no PNG signature"
    pos, idat, ihdr = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack_from(">I", data, pos)
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        (crc,) = struct.unpack_from(">I", data, pos + 8 + n)
        assert crc == zlib.crc32(kind + body) & 0xFFFFFFFF, "bad CRC"
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    w, h, depth, colour, _, _, interlace = ihdr
    assert (depth, colour, interlace) == (8, 6, 0), "not 8-bit RGBA"
    raw = zlib.decompress(idat)
    stride = w * 4
    rows, prev = [], bytearray(stride)
    for j in range(h):
        kind = raw[j * (stride + 1)]
        f = raw[j * (stride + 1) + 1:(j + 1) * (stride + 1)]
        row = bytearray(stride)
        for k in range(stride):
            a = row[k - 4] if k >= 4 else 0
            b = prev[k]
            c = prev[k - 4] if k >= 4 else 0
            pred = [0, a, b, (a + b) // 2, make_icons._paeth(a, b, c)][kind]
            row[k] = (f[k] + pred) & 0xFF
        rows.append([tuple(row[4 * i:4 * i + 4]) for i in range(w)])
        prev = row
    return w, h, rows


class Generated(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.paths = {k: os.path.join(d, k) for k in ("tray.ico", "app.ico", "tray.cpp")}
        make_icons.main(["--tray-ico", cls.paths["tray.ico"], "--app-ico", cls.paths["app.ico"],
                         "--tray-cpp", cls.paths["tray.cpp"]])
        cls.files = {k: open(p, "rb").read() for k, p in cls.paths.items()}
        cls.tray = {w: decode_png(png) for w, _, _, _, png in read_ico(cls.files["tray.ico"])}
        cls.app = {(w or 256): decode_png(png) for w, _, _, _, png in read_ico(cls.files["app.ico"])}

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_icon_directories(self):
        for name, sides in (("tray.ico", [16, 20, 24, 32, 40, 48, 64]),
                            ("app.ico", [0, 64, 48, 32, 16])):
            with self.subTest(name):
                entries = read_ico(self.files[name])
                self.assertEqual([e[0] for e in entries], sides)
                self.assertEqual([e[1] for e in entries], sides)
                for w, h, planes, bits, png in entries:
                    self.assertEqual((planes, bits), (1, 32))
                    pw, ph, _ = decode_png(png)
                    self.assertEqual((pw, ph), (w or 256, h or 256))

    def test_cpp_source_holds_the_tray_ico(self):
        text = self.files["tray.cpp"].decode("ascii")
        self.assertIn("namespace dorvel", text)
        self.assertIn("const unsigned char trayIcon[]", text)
        self.assertIn("const unsigned trayIconSize = sizeof trayIcon;", text)
        body = text[text.index("trayIcon[] = {"):text.index("};")]
        data = bytes(int(v, 16) for v in re.findall(r"0x([0-9a-f]{2})", body))
        self.assertEqual(data, self.files["tray.ico"])

    def test_two_runs_give_the_same_bytes(self):
        with tempfile.TemporaryDirectory() as d:
            again = {k: os.path.join(d, k) for k in self.paths}
            make_icons.main(["--tray-ico", again["tray.ico"], "--app-ico", again["app.ico"],
                             "--tray-cpp", again["tray.cpp"]])
            for k, p in again.items():
                with self.subTest(k):
                    self.assertEqual(open(p, "rb").read(), self.files[k])

    def test_tray_ring_at_every_size(self):
        # Points in the 64-pixel drawing's units, scaled to each size.
        points = [
            ((1, 1), "clear"),      # corner
            ((62, 2), "clear"),     # the other corner
            ((30, 30), "clear"),    # the hole's centre
            ((32, 32), "clear"),    # the image's centre is in the hole too
            ((14, 14), "ring"),     # band at the upper left
            ((48, 48), "ring"),     # band at the lower right
            ((32, 4), "ring"),      # top
            ((32, 58), "ring"),     # bottom
        ]
        for size, (_, _, rows) in self.tray.items():
            for (x, y), want in points:
                with self.subTest(size=size, point=(x, y)):
                    px = rows[int(y * size / 64)][int(x * size / 64)]
                    if want == "clear":
                        self.assertLess(px[3], 40)
                    else:
                        self.assertGreater(px[3], 215)
                        self.assertEqual(px[:3], make_icons.TRAY_BLUE)

    def test_tray_ring_geometry_at_64(self):
        _, _, rows = self.tray[64]
        solid = lambda x, y: rows[y][x][3] >= 128  # noqa: E731
        across = [x for x in range(64) if solid(x, 32)]
        self.assertAlmostEqual(max(across) - min(across) + 1, 60, delta=1)
        tall = [y for y in range(64) if solid(32, y)]
        self.assertAlmostEqual(max(tall) - min(tall) + 1, 60, delta=1)
        # Along the diagonal through the centre: the band is thinner at the
        # upper left than at the lower right (diagonal steps are 1.41 px).
        diag = [solid(k, k) for k in range(64)]
        upper = sum(diag[:30]) * 2 ** 0.5
        lower = sum(diag[30:]) * 2 ** 0.5
        self.assertAlmostEqual(upper, 10, delta=1.5)
        self.assertAlmostEqual(lower, 15, delta=1.5)
        # The hole is 35 across on its own row.
        hole = [x for x in range(4, 60) if not solid(x, 30)]
        self.assertAlmostEqual(len(hole), 35, delta=1)

    def test_app_icon_at_every_size(self):
        for size, (_, _, rows) in self.app.items():
            at = lambda fx, fy: rows[int(fy * size)][int(fx * size)]  # noqa: E731
            with self.subTest(size=size):
                self.assertLess(at(0, 0)[3], 16)                       # outside the corners
                self.assertLess(at(0.999, 0.999)[3], 16)
                self.assertEqual(at(0.5, 0.02), make_icons.APP_BLUE + (255,))  # square's edge
                self.assertEqual(at(0.5, 0.5), make_icons.APP_BLUE + (255,))   # ring's hole
                top, bottom = at(0.5, 0.25), at(0.5, 0.75)
                self.assertEqual(top[3], 255)
                self.assertEqual(bottom[3], 255)
                if size >= 32:  # small sizes blur the band with the square
                    self.assertGreater(min(top[:3]), 235)           # near white
                    self.assertLess(bottom[0], top[0] - 30)         # paler blue below
                    self.assertGreater(bottom[2], 235)

    def test_app_icon_geometry_at_256(self):
        _, _, rows = self.app[256]
        light = lambda x, y: sum(rows[y][x][:3]) > 500  # noqa: E731
        across = [x for x in range(256) if light(x, 128)]
        self.assertAlmostEqual(max(across) - min(across) + 1, 0.6 * 256, delta=2)
        side_band = sum(1 for x in range(128) if light(x, 128))
        top_band = sum(1 for y in range(128) if light(128, y))
        self.assertAlmostEqual(side_band, 25.6, delta=3)
        self.assertAlmostEqual(top_band, 25.6, delta=4)
        self.assertGreater(top_band, side_band)
        # Corner radius 3/16 of the side (48 px): on the top row the square
        # starts where that circle meets y = 0.5, and on the diagonal the
        # edge lies 48 - 48 / sqrt(2) = 14 px in.
        row0 = [x for x in range(256) if rows[0][x][3] >= 128]
        self.assertAlmostEqual(min(row0), 48 - (48 ** 2 - 47.5 ** 2) ** 0.5, delta=1.5)
        self.assertEqual(rows[11][11][3], 0)
        self.assertEqual(rows[16][16][3], 255)


if __name__ == "__main__":
    unittest.main(verbosity=2)
