#!/usr/bin/env python3
"""Checks the committed tray icon: the ICO layout, each PNG's structure, and the picture.

    python3 check_ico.py path/to/quelvin.ico

The PNG decoder here is deliberately separate from the generator's encoder.
"""

import math
import struct
import sys
import unittest
import zlib

ICO_PATH = None

ICO_SIZE = 9068
# (width byte, height byte, size, offset); a 0 byte means 256.
DIRECTORY = [(16, 16, 825, 70), (32, 32, 2143, 895), (48, 48, 3532, 3038), (0, 0, 2498, 6570)]

TRANSPARENT = None
AMBER = (0xF5, 0x9E, 0x0B)
SLATE = (0x14, 0x17, 0x1D)
CYAN = (0x06, 0xB6, 0xD4)


class PngError(Exception):
    pass


def read_chunks(png):
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        raise PngError("bad signature")
    chunks, pos = [], 8
    while pos < len(png):
        if pos + 12 > len(png):
            raise PngError(f"truncated chunk at {pos}")
        (length,) = struct.unpack(">I", png[pos:pos + 4])
        kind = png[pos + 4:pos + 8]
        payload = png[pos + 8:pos + 8 + length]
        if len(payload) != length or pos + 12 + length > len(png):
            raise PngError(f"chunk {kind!r} runs past the end")
        (crc,) = struct.unpack(">I", png[pos + 8 + length:pos + 12 + length])
        if crc != zlib.crc32(kind + payload):
            raise PngError(f"bad CRC in {kind!r}")
        chunks.append((kind, payload))
        pos += 12 + length
    return chunks


def unfilter(raw, width, height, bpp=4):
    stride = width * bpp
    if len(raw) != height * (stride + 1):
        raise PngError(f"image data is {len(raw)} bytes, expected {height * (stride + 1)}")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = a
            elif kind == 2:
                pred = b
            elif kind == 3:
                pred = (a + b) // 2
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            else:
                raise PngError(f"row {y} has filter type {kind}")
            line[i] = (line[i] + pred) & 0xFF
        rows.append([tuple(line[x * bpp:(x + 1) * bpp]) for x in range(width)])
        prev = line
    return rows


def decode_rgba(png):
    """(width, height, rows of RGBA tuples); insists on IHDR, one IDAT, IEND and nothing else."""
    chunks = read_chunks(png)
    kinds = [k for k, _ in chunks]
    if kinds != [b"IHDR", b"IDAT", b"IEND"]:
        raise PngError(f"chunks are {kinds}")
    ihdr = chunks[0][1]
    if len(ihdr) != 13:
        raise PngError("IHDR is not 13 bytes")
    width, height, depth, colour, compression, filtering, interlace = struct.unpack(">IIBBBBB", ihdr)
    if (depth, colour, compression, filtering, interlace) != (8, 6, 0, 0, 0):
        raise PngError(f"not 8-bit RGBA non-interlaced: {depth, colour, compression, filtering, interlace}")
    if chunks[2][1]:
        raise PngError("IEND has a payload")
    # zlib checks the Adler-32; decompressobj also exposes trailing bytes after the stream.
    inflater = zlib.decompressobj()
    raw = inflater.decompress(chunks[1][1]) + inflater.flush()
    if not inflater.eof or inflater.unused_data:
        raise PngError("IDAT is not exactly one complete zlib stream")
    return width, height, unfilter(raw, width, height)


def design_colour(x, y, size):
    """The design's colour at a point of a size x size image (None outside the icon)."""
    s = size / 256
    dx, dy = x - size / 2, y - size / 2
    r = math.hypot(dx, dy)
    if r > 112 * s:
        return TRANSPARENT
    if r >= 96 * s or r <= 32 * s:
        return AMBER
    if r <= 80 * s and (abs(dx) <= 8 * s or abs(dy) <= 8 * s):
        return CYAN
    return SLATE


def colours_in_pixel(px, py, size, n=12, margin=0.01):
    """The design colours met across pixel (px, py), ignoring slivers thinner than margin."""
    points = [margin + (1 - 2 * margin) * i / (n - 1) for i in range(n)]
    return {design_colour(px + ox, py + oy, size) for oy in points for ox in points}


def sample(px, py, size, n=32):
    """(share of pixel (px, py) inside the icon, mean colour of that part or None)."""
    offsets = [(i + 0.5) / n for i in range(n)]
    colours = [design_colour(px + ox, py + oy, size) for oy in offsets for ox in offsets]
    inside = [c for c in colours if c is not TRANSPARENT]
    if not inside:
        return 0.0, None
    return len(inside) / len(colours), tuple(sum(c[i] for c in inside) / len(inside) for i in range(3))


def read_ico():
    with open(ICO_PATH, "rb") as f:
        return f.read()


class DecoderTest(unittest.TestCase):
    """The checks below are only as good as the decoder, so pin its unfiltering down."""

    # Previous row and filtered current row, one value per 4-byte pixel, with the expected
    # current row. The Paeth row picks a, c and b in turn; the last pixel wraps past 255.
    PREV = [100, 100, 70, 200]
    FILTERED = [10, 20, 30, 200]
    EXPECTED = {
        0: [10, 20, 30, 200],
        1: [10, 30, 60, 4],
        2: [110, 120, 100, 144],
        3: [60, 100, 115, 101],
        4: [110, 130, 130, 144],
    }

    def test_every_filter_type(self):
        for kind, expected in self.EXPECTED.items():
            with self.subTest(filter=kind):
                raw = bytes([0]) + bytes(v for v in self.PREV for _ in range(4)) + \
                    bytes([kind]) + bytes(v for v in self.FILTERED for _ in range(4))
                rows = unfilter(raw, 4, 2)
                self.assertEqual(rows[1], [(v,) * 4 for v in expected])

    def test_rejects_bad_crc_and_extra_chunks(self):
        ico = read_ico()
        png = bytearray(ico[70:70 + 825])
        decode_rgba(bytes(png))
        png[40] ^= 0x01  # inside IDAT's payload
        with self.assertRaisesRegex(PngError, "CRC"):
            decode_rgba(bytes(png))
        text = struct.pack(">I", 1) + b"tEXt" + b"x" + struct.pack(">I", zlib.crc32(b"tEXtx"))
        good = ico[70:70 + 825]
        with self.assertRaisesRegex(PngError, "chunks"):
            decode_rgba(good[:33] + text + good[33:])


class IcoLayoutTest(unittest.TestCase):
    def test_header_and_directory(self):
        ico = read_ico()
        self.assertEqual(len(ico), ICO_SIZE)
        self.assertEqual(struct.unpack("<HHH", ico[:6]), (0, 1, 4))
        for i, (w, h, size, offset) in enumerate(DIRECTORY):
            with self.subTest(entry=i):
                entry = struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i])
                # colours 0, reserved 0, planes 0, 32 bits per pixel
                self.assertEqual(entry, (w, h, 0, 0, 0, 32, size, offset))

    def test_images_back_to_back_to_the_end(self):
        ico = read_ico()
        end = 6 + 16 * len(DIRECTORY)
        for i, (_, _, size, offset) in enumerate(DIRECTORY):
            with self.subTest(entry=i):
                self.assertEqual(offset, end)
                end = offset + size
        self.assertEqual(end, len(ico))


class ImageTest(unittest.TestCase):
    def images(self):
        ico = read_ico()
        for w, h, size, offset in DIRECTORY:
            pixels = w or 256
            self.assertEqual(w, h)
            yield pixels, ico[offset:offset + size]

    def test_png_structure(self):
        for pixels, png in self.images():
            with self.subTest(size=pixels):
                # Chunks must fill the entry exactly: read_chunks fails on any leftover.
                width, height, rows = decode_rgba(png)
                self.assertEqual((width, height), (pixels, pixels))
                self.assertEqual(len(rows), pixels)

    def test_pixels_follow_the_design(self):
        for pixels, png in self.images():
            with self.subTest(size=pixels):
                _, _, rows = decode_rgba(png)
                seen = set()
                blends = 0
                for y in range(pixels):
                    for x in range(pixels):
                        r, g, b, a = rows[y][x]
                        met = colours_in_pixel(x, y, pixels)
                        where = f"pixel ({x},{y}) of {pixels}: {rows[y][x]} over {met}"
                        if len(met) == 1:
                            (want,) = met
                            seen.add(want)
                            if want is TRANSPARENT:
                                self.assertEqual(a, 0, where)
                            else:
                                self.assertEqual(a, 255, where)
                                for got, expected in zip((r, g, b), want):
                                    self.assertLessEqual(abs(got - expected), 1, where)
                            continue
                        # On an edge: colour within the span of what the pixel covers.
                        opaque = [c for c in met if c is not TRANSPARENT]
                        if TRANSPARENT not in met:
                            self.assertEqual(a, 255, where)
                        if a == 0:
                            continue
                        for channel, got in enumerate((r, g, b)):
                            lo = min(c[channel] for c in opaque)
                            hi = max(c[channel] for c in opaque)
                            self.assertTrue(lo - 2 <= got <= hi + 2, where)
                        if (r, g, b) not in (AMBER, SLATE, CYAN):
                            blends += 1
                        if pixels < 256:
                            # Smoothed: the mix of colours in the proportions they cover.
                            _, mean = sample(x, y, pixels)
                            for got, expected in zip((r, g, b), mean):
                                self.assertLessEqual(abs(got - expected), 12, where)
                # At 16 the arms are one pixel wide and straddle two columns: no pure cyan.
                expected = {TRANSPARENT, AMBER, SLATE} | ({CYAN} if pixels >= 32 else set())
                self.assertEqual(seen, expected)
                if pixels < 256:
                    self.assertGreater(blends, 0, "inner edges are not smoothed")

    def test_outline_alpha_follows_coverage(self):
        # Small sizes must be smooth; the large one may have harder edges but not misplaced ones.
        tolerance = {16: 0.1, 32: 0.1, 48: 0.1, 256: 0.5}
        for pixels, png in self.images():
            with self.subTest(size=pixels):
                _, _, rows = decode_rgba(png)
                partial = 0
                s = pixels / 256
                for y in range(pixels):
                    for x in range(pixels):
                        r = math.hypot(x + 0.5 - pixels / 2, y + 0.5 - pixels / 2)
                        if abs(r - 112 * s) > 1:
                            continue
                        a = rows[y][x][3]
                        partial += 0 < a < 255
                        self.assertLessEqual(abs(a / 255 - sample(x, y, pixels)[0]), tolerance[pixels],
                                             f"alpha {a} at ({x},{y}) of {pixels}")
                if pixels < 256:
                    self.assertGreater(partial, 4 * pixels / 16, "outline is not anti-aliased")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_ico.py path/to/quelvin.ico")
    ICO_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
