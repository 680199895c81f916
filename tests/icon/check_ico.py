#!/usr/bin/env python3
"""Checks the committed tray icon files: each ICO's layout, each PNG's structure, and the picture.

    python3 check_ico.py path/to/icon-layout.txt

The layout file, written by the generator, names the ICO files beside it with their images'
sizes and offsets. The PNG decoder here is deliberately separate from the generator's encoder.
"""

import math
import os
import struct
import sys
import unittest
import zlib

LAYOUT_PATH = None

# The file whose layout is pinned (Explorer's icon), and the notification area's slots
# (SM_CXSMICON) in the steps of scaling that Windows offers from 100 % to 300 %, each of which one
# of the files must hold an image for.
PINNED = "quelvin.ico"
TRAY_SLOTS = [16, 20, 24, 28, 32, 36, 40, 48]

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


# The design's lengths in pixels at each size: (outline radius, band's inner radius, arm reach,
# arm half-thickness, dot radius, arms end square). 256 is the design as drawn, the arms cut by
# the circle of their reach. The small sizes are fitted to whole pixels so that the cross's edges
# fall on pixel edges: scaled, the 16-px cross would be one pixel wide across the centre's pixel
# corner, a blend of cyan and slate; fitted, it is two pixels of cyan (four at 48).
GEOMETRY = {
    16: (7, 6, 5, 1, 2, True),
    20: (9, 8, 6, 1, 3, True),
    24: (11, 9, 8, 1, 3, True),
    28: (12, 10, 9, 1, 4, True),
    32: (14, 12, 10, 1, 4, True),
    36: (16, 14, 11, 1, 5, True),
    40: (18, 15, 13, 1, 5, True),
    48: (21, 18, 15, 2, 6, True),
    256: (112, 96, 80, 8, 32, False),
}


def design_colour(x, y, size):
    """The design's colour at a point of a size x size image (None outside the icon)."""
    outer, band, reach, half, dot, square = GEOMETRY[size]
    dx, dy = x - size / 2, y - size / 2
    r = math.hypot(dx, dy)
    if r > outer:
        return TRANSPARENT
    if r >= band or r <= dot:
        return AMBER
    on_arm = max(abs(dx), abs(dy)) <= reach if square else r <= reach
    if on_arm and min(abs(dx), abs(dy)) <= half:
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


def read_layout():
    """{file name: (file size, [(pixels, bytes, offset), ...])}, in the layout file's order."""
    files, current = {}, None
    with open(LAYOUT_PATH, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "file":
                current = files[words[1]] = (int(words[2]), [])
            else:
                current[1].append(tuple(map(int, words)))
    return files


def read_ico(name=PINNED):
    with open(os.path.join(os.path.dirname(LAYOUT_PATH), name), "rb") as f:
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
        _, size, offset = read_layout()[PINNED][1][0]
        good = read_ico()[offset:offset + size]
        png = bytearray(good)
        decode_rgba(bytes(png))
        png[40] ^= 0x01  # inside IDAT's payload
        with self.assertRaisesRegex(PngError, "CRC"):
            decode_rgba(bytes(png))
        text = struct.pack(">I", 1) + b"tEXt" + b"x" + struct.pack(">I", zlib.crc32(b"tEXtx"))
        with self.assertRaisesRegex(PngError, "chunks"):
            decode_rgba(good[:33] + text + good[33:])


class IcoLayoutTest(unittest.TestCase):
    def test_both_files_are_listed(self):
        self.assertEqual(list(read_layout()), [PINNED, "quelvin-tray-sizes.ico"])

    def test_header_and_directory(self):
        for name, (file_size, images) in read_layout().items():
            ico = read_ico(name)
            self.assertEqual(len(ico), file_size, name)
            self.assertEqual(struct.unpack("<HHH", ico[:6]), (0, 1, len(images)), name)
            for i, (pixels, size, offset) in enumerate(images):
                with self.subTest(file=name, entry=i):
                    entry = struct.unpack("<BBBBHHII", ico[6 + 16 * i:22 + 16 * i])
                    # width and height bytes (0 for 256), colours 0, reserved 0, planes 0, 32 bits per pixel
                    self.assertEqual(entry, (pixels % 256, pixels % 256, 0, 0, 0, 32, size, offset))

    def test_images_back_to_back_to_the_end(self):
        for name, (file_size, images) in read_layout().items():
            end = 6 + 16 * len(images)
            for i, (_, size, offset) in enumerate(images):
                with self.subTest(file=name, entry=i):
                    self.assertEqual(offset, end)
                    end = offset + size
            self.assertEqual(end, file_size, name)

    def test_every_slot_has_an_image_of_its_size(self):
        # A slot without its own image gets a larger one scaled down, and the cross's arms blur.
        widths = {pixels for _, images in read_layout().values() for pixels, _, _ in images}
        self.assertEqual([slot for slot in TRAY_SLOTS if slot not in widths], [])


class ImageTest(unittest.TestCase):
    def images(self):
        """(pixels, PNG bytes) of every image of both files."""
        for name, (_, images) in read_layout().items():
            ico = read_ico(name)
            for pixels, size, offset in images:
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
                                self.assertEqual((r, g, b, a), want + (255,), where)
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
                self.assertEqual(seen, {TRANSPARENT, AMBER, SLATE, CYAN})
                if pixels < 256:
                    self.assertGreater(blends, 0, "inner edges are not smoothed")

    # A cut across the upper arm, halfway between the dot and the band, at each small size:
    # (row, first column, colours from there), S slate, C cyan. The same cut is made through the
    # other three arms by symmetry. Every pixel must be exactly one colour and opaque.
    CROSS_SECTIONS = {
        16: (4, 4, "SSSCCSSS"),
        20: (5, 6, "SSSCCSSS"),
        24: (6, 8, "SSSCCSSS"),
        28: (7, 10, "SSSCCSSS"),
        32: (8, 12, "SSSCCSSS"),
        36: (9, 14, "SSSCCSSS"),
        40: (10, 16, "SSSCCSSS"),
        48: (12, 19, "SSSCCCCSSS"),
    }
    # Along the arm, from its tip towards the centre, up to the dot's edge: (tip row, length).
    ALONG_THE_ARM = {16: (3, 3), 20: (4, 3), 24: (4, 5), 28: (5, 5), 32: (6, 6), 36: (7, 6), 40: (7, 8), 48: (9, 9)}

    def test_cross_is_whole_pixels_of_cyan_at_small_sizes(self):
        names = {"S": SLATE, "C": CYAN}
        for pixels, png in self.images():
            if pixels == 256:
                continue
            _, _, rows = decode_rgba(png)
            last = pixels - 1

            def arms(x, y):
                """The pixel at (x, y) of the upper arm and its images in the other three."""
                return {"up": rows[y][x], "down": rows[last - y][x], "left": rows[x][y], "right": rows[x][last - y]}

            cut_row, first, colours = self.CROSS_SECTIONS[pixels]
            for i, name in enumerate(colours):
                for arm, got in arms(first + i, cut_row).items():
                    with self.subTest(size=pixels, cut="across", arm=arm, at=i):
                        self.assertEqual(got, names[name] + (255,))
            tip_row, length = self.ALONG_THE_ARM[pixels]
            for y in range(tip_row, tip_row + length):
                for column in (pixels // 2 - 1, pixels // 2):
                    for arm, got in arms(column, y).items():
                        with self.subTest(size=pixels, cut="along", arm=arm, row=y, column=column):
                            self.assertEqual(got, CYAN + (255,))
            # No pixel anywhere is a blend of cyan with the field: the cross has no soft edge.
            cyan_share = [(x, y) for y in range(pixels) for x in range(pixels)
                          if rows[y][x][:3] != CYAN[:3] and 0 < self.share_of(rows[y][x], CYAN, SLATE) < 1]
            with self.subTest(size=pixels, cut="no cyan-slate blends"):
                self.assertEqual(cyan_share, [])

    @staticmethod
    def share_of(pixel, colour, other):
        """How far pixel lies from `other` towards `colour`, if it lies on the line between them (else 0)."""
        r, g, b, a = pixel
        if a != 255:
            return 0
        span = [c - o for c, o in zip(colour, other)]
        shares = [(p - o) / d for p, o, d in zip((r, g, b), other, span)]
        if max(shares) - min(shares) > 0.05:
            return 0
        return sum(shares) / 3

    def test_outline_alpha_follows_coverage(self):
        # Small sizes must be smooth; the large one may have harder edges but not misplaced ones.
        for pixels, png in self.images():
            with self.subTest(size=pixels):
                _, _, rows = decode_rgba(png)
                partial = 0
                outline = GEOMETRY[pixels][0]
                for y in range(pixels):
                    for x in range(pixels):
                        r = math.hypot(x + 0.5 - pixels / 2, y + 0.5 - pixels / 2)
                        if abs(r - outline) > 1:
                            continue
                        a = rows[y][x][3]
                        partial += 0 < a < 255
                        self.assertLessEqual(abs(a / 255 - sample(x, y, pixels)[0]), 0.5 if pixels == 256 else 0.1,
                                             f"alpha {a} at ({x},{y}) of {pixels}")
                if pixels < 256:
                    self.assertGreater(partial, 4 * pixels / 16, "outline is not anti-aliased")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_ico.py path/to/icon-layout.txt")
    LAYOUT_PATH = sys.argv.pop(1)
    unittest.main(verbosity=2)
