#!/usr/bin/env python3
"""Draws the Quelvin tray icon and writes it as PNG-compressed ICO files, a preview and their layout.

    python3 tools/icongen/icongen.py [--out DIR] [--preview PATH]

quelvin.ico has a fixed layout (sizes and offsets of its four images are pinned), so every
image is encoded to an exact byte count; the run fails if one cannot be reached.
quelvin-tray-sizes.ico holds the notification area's sizes that quelvin.ico lacks, drawn from
the same design, each simply as small as this zlib makes it. icon-layout.txt lists both files'
images, for the checks. The output depends only on this script and the zlib build, and the
committed files are the artefact: regenerating with another zlib may give different (equally
valid) bytes.
"""

import argparse
import os
import struct
import sys
import zlib

REPO = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# Design, in units of the 256-pixel image (centre at 128,128).
OUTER_R = 112  # transparent beyond
BAND_R = 96  # amber band from here out to OUTER_R
ARM_R = 80  # plus arms reach this far from the centre
ARM_HALF = 8  # arms are 16 thick
DOT_R = 32  # amber dot over the centre

TRANSPARENT = (0, 0, 0, 0)
AMBER = (0xF5, 0x9E, 0x0B, 255)
SLATE = (0x14, 0x17, 0x1D, 255)
CYAN = (0x06, 0xB6, 0xD4, 255)

# The one copy of the pinned ICO's layout: (pixels, exact PNG size in bytes); its directory is
# derived from these. The checks read it from the layout file this script writes.
ICO_NAME = "quelvin.ico"
IMAGES = [(16, 825), (32, 2143), (48, 3532), (256, 2498)]
ICO_SIZE = 9068

# The notification area's slot is SM_CXSMICON: 16 px at 100 % scaling and 4 px more for every
# 25 %. These are the slots up to 250 % that the pinned file has no image for; shrinking its
# 32-px image into them blurs the cross's two-pixel arms into the slate.
SIZES_NAME = "quelvin-tray-sizes.ico"
TRAY_SIZES = [20, 24, 28, 36, 40]

LAYOUT_NAME = "icon-layout.txt"

# Sizes drawn on the pixel grid rather than scaled: see Shape.fitted.
FITTED = {16, 32, 48} | set(TRAY_SIZES)

# Supersampling per axis as (outline, inner boundaries), most preferred first; 1 is a hard
# edge. The large image gives up smoothness only when it does not fit its byte budget,
# keeping the outline smooth longest: it is the edge seen against arbitrary backgrounds.
SAMPLES = {
    **{size: [(8, 8)] for size in sorted(FITTED)},
    256: [(4, 4), (3, 3), (2, 2), (4, 2), (3, 2), (4, 1), (3, 1), (2, 1), (1, 1)],
}

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Shape:
    """The design's lengths in pixels of one image, centred on the image."""

    def __init__(self, size, outer, band, arm, arm_half, dot, square_tips):
        self.centre = size / 2
        self.outer, self.band, self.arm, self.arm_half, self.dot = outer, band, arm, arm_half, dot
        self.square_tips = square_tips

    @classmethod
    def scaled(cls, size):
        s = size / 256
        return cls(size, OUTER_R * s, BAND_R * s, ARM_R * s, ARM_HALF * s, DOT_R * s, square_tips=False)

    @classmethod
    def fitted(cls, size):
        """Every length rounded to whole pixels, so that the cross's edges, the band's width and the
        dot's radius fall on pixel edges along the axes. Scaled as drawn, the 16-px cross is one
        pixel wide and centred on a pixel corner: a two-pixel blend of cyan and slate. The arms are
        at least two pixels thick (an even count, so they stay centred on the even-sized image),
        the band at least one, and the arms end square, on a pixel edge, instead of on an arc."""
        s = size / 256

        def whole(length):
            return int(length * s + 0.5)

        outer = whole(OUTER_R)
        band = outer - max(1, whole(OUTER_R - BAND_R))
        return cls(size, outer, band, whole(ARM_R), max(1, whole(ARM_HALF)), whole(DOT_R), square_tips=True)

    @classmethod
    def for_size(cls, size):
        return cls.fitted(size) if size in FITTED else cls.scaled(size)

    def colour_at(self, x, y):
        """Colour of the design at a point, in pixel coordinates."""
        dx, dy = x - self.centre, y - self.centre
        r2 = dx * dx + dy * dy
        if r2 > self.outer ** 2:
            return TRANSPARENT
        if r2 >= self.band ** 2 or r2 <= self.dot ** 2:
            return AMBER
        ax, ay = abs(dx), abs(dy)
        if self.square_tips:
            on_arm = max(ax, ay) <= self.arm
        else:
            on_arm = r2 <= self.arm ** 2
        if on_arm and min(ax, ay) <= self.arm_half:
            return CYAN
        return SLATE


def render(size, edge_samples, fill_samples):
    """Rows of straight-alpha RGBA tuples.

    A pixel's alpha is the share of edge_samples x edge_samples points inside the icon.
    Its colour averages the inside points of that grid where the pixel straddles the
    silhouette, and a fill_samples x fill_samples grid where it is wholly inside, so the
    outline and the inner boundaries can be smoothed to different degrees. Sample points
    sit strictly inside the pixel, so a boundary on a pixel edge gives no blend."""
    shape = Shape.for_size(size)

    def grid(px, py, n):
        offsets = [(i + 0.5) / n for i in range(n)]
        return [shape.colour_at(px + ox, py + oy) for oy in offsets for ox in offsets]

    def mean(colours):
        # Integer rounding keeps the output independent of float formatting.
        n = len(colours)
        return tuple((2 * sum(c[i] for c in colours) + n) // (2 * n) for i in range(3))

    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            points = grid(px, py, edge_samples)
            inside = [c for c in points if c[3]]
            total = len(points)
            if not inside:
                row.append(TRANSPARENT)
            elif len(inside) < total:
                row.append(mean(inside) + ((2 * 255 * len(inside) + total) // (2 * total),))
            else:
                fill = points if fill_samples == edge_samples else grid(px, py, fill_samples)
                row.append(mean(fill) + (255,))
        rows.append(row)
    return rows


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def filter_row(kind, cur, prev, bpp=4):
    out = bytearray(len(cur))
    for i, v in enumerate(cur):
        a = cur[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        pred = (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]
        out[i] = (v - pred) & 0xFF
    return bytes(out)


def filtered_scanlines(rows, strategy):
    """Filtered image data; strategy is a filter type 0-4 for every row, or 'minsum'."""
    width = len(rows[0]) * 4
    prev = bytes(width)
    out = bytearray()
    for row in rows:
        cur = bytes(v for px in row for v in px)
        if strategy == "minsum":
            # The usual heuristic: the filter whose output bytes, read as signed, sum smallest.
            candidates = [filter_row(k, cur, prev) for k in range(5)]
            costs = [sum(v if v < 128 else 256 - v for v in f) for f in candidates]
            kind = costs.index(min(costs))
            line = candidates[kind]
        else:
            kind = strategy
            line = filter_row(kind, cur, prev)
        out.append(kind)
        out += line
        prev = cur
    return bytes(out)


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.nbits = 0

    def bits(self, value, count):
        self.acc |= value << self.nbits
        self.nbits += count
        while self.nbits >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.nbits -= 8

    def align(self):
        if self.nbits:
            self.bits(0, 8 - self.nbits)

    def raw(self, data):
        assert self.nbits == 0
        self.out += data


def empty_blocks(kinds):
    """Empty deflate blocks ('F' fixed Huffman, 10 bits; 'S' stored, aligned + 4 bytes),
    starting byte-aligned; the last one is final."""
    w = BitWriter()
    for i, kind in enumerate(kinds):
        final = int(i == len(kinds) - 1)
        if kind == "F":
            w.bits(final, 1)
            w.bits(1, 2)  # BTYPE 01
            w.bits(0, 7)  # end-of-block, code 256
        else:
            w.bits(final, 1)
            w.bits(0, 2)  # BTYPE 00
            w.align()
            w.raw(struct.pack("<HH", 0, 0xFFFF))
    w.align()
    return bytes(w.out)


def padding_table(limit=11):
    """Shortest run of empty blocks for each byte count from 2 to `limit` (all reachable)."""
    table = {}
    frontier = [""]
    while not set(range(2, limit + 1)) <= set(table):
        frontier = [seq + k for seq in frontier for k in "FS"]
        for seq in frontier:
            table.setdefault(len(empty_blocks(seq)), seq)
    return {n: seq for n, seq in table.items() if n <= limit}


PADDING = padding_table()


def padding(gap):
    """Empty blocks filling exactly `gap` bytes (2 or more), else None. Leading stored
    blocks add 5 bytes each and leave the stream aligned, so large gaps reduce to the table."""
    if gap in PADDING:
        return PADDING[gap]
    if gap < min(PADDING):
        return None
    extra = (gap - 7) // 5  # leaves 7 to 11 bytes for the table
    return "S" * extra + PADDING[gap - 5 * extra]


def stored_blocks(data):
    """Non-final stored blocks carrying `data` verbatim, starting byte-aligned."""
    out = bytearray()
    for i in range(0, len(data), 0xFFFF):
        chunk = data[i:i + 0xFFFF]
        out += struct.pack("<BHH", 0, len(chunk), len(chunk) ^ 0xFFFF) + chunk
    return bytes(out)


def deflate_prefix(data, level, strategy):
    """Raw deflate of `data`, ended with a sync flush so the stream stays open and aligned."""
    c = zlib.compressobj(level, zlib.DEFLATED, -15, 9, strategy)
    return c.compress(data) + c.flush(zlib.Z_SYNC_FLUSH)


def zlib_stream_of_size(data, target, level=9, strategy=zlib.Z_DEFAULT_STRATEGY, log=None):
    """A zlib stream of exactly `target` bytes that inflates to `data`, or None.

    Layout: header | deflate(data[:k]) sync-flushed | data[k:] in stored blocks | empty
    blocks, the last final | Adler-32. k is the longest prefix for which the leftover
    can be made up exactly by empty blocks; storing one more byte raw costs about one more
    byte, so scanning k downward from the full length walks the size up to the target."""
    header = bytes([0x78, 0xDA])
    trailer = struct.pack(">I", zlib.adler32(data))

    def size_without_padding(k):
        return len(header) + len(deflate_prefix(data[:k], level, strategy)) + \
            len(stored_blocks(data[k:])) + len(trailer)

    n = len(data)
    if size_without_padding(n) + min(PADDING) > target:
        return None
    # The size grows (not quite monotonically) as k falls: bisect for the longest prefix
    # that still leaves room for the smallest padding, then step down until the gap left
    # is one the empty blocks make up exactly.
    lo, hi = 0, n
    while lo < hi:
        mid = (lo + hi) // 2
        if size_without_padding(mid) + min(PADDING) <= target:
            hi = mid
        else:
            lo = mid + 1
    for k in range(lo, -1, -1):
        gap = target - size_without_padding(k)
        if padding(gap) is not None:
            body = deflate_prefix(data[:k], level, strategy) + stored_blocks(data[k:])
            stream = header + body + empty_blocks(padding(gap)) + trailer
            assert len(stream) == target
            assert zlib.decompress(stream) == data
            if log is not None:
                log.append(f"{k} of {n} bytes deflated, {n - k} stored, empty blocks {padding(gap)}")
            return stream
        if gap < 0:
            break
    return None


def chunk(kind, payload):
    return struct.pack(">I", len(payload)) + kind + payload + \
        struct.pack(">I", zlib.crc32(kind + payload))


def png(width, height, colour_type, zstream):
    ihdr = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return PNG_SIGNATURE + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zstream) + chunk(b"IEND", b"")


PNG_OVERHEAD = len(png(1, 1, 6, b""))


def encode_exact(size, png_size):
    """The image at `size` as an RGBA PNG of exactly `png_size` bytes."""
    target = png_size - PNG_OVERHEAD
    for edge, fill in SAMPLES[size]:
        rows = render(size, edge, fill)
        # Cheapest filtering first (best chance to fit), then keep the first that fits.
        candidates = []
        for strategy in ("minsum", 0, 1, 2, 3, 4):
            data = filtered_scanlines(rows, strategy)
            compressed = len(deflate_prefix(data, 9, zlib.Z_DEFAULT_STRATEGY))
            candidates.append((compressed, str(strategy), data))
        candidates.sort(key=lambda c: (c[0], c[1]))
        for compressed, strategy, data in candidates:
            log = []
            stream = zlib_stream_of_size(data, target, log=log)
            if stream is not None:
                print(f"{size:3}px: {edge}x{edge} samples on the outline, {fill}x{fill} inside, filter {strategy}; "
                      f"IDAT {len(stream)} bytes: {log[0]}", file=sys.stderr)
                return png(size, size, 6, stream), rows
    raise SystemExit(f"icongen: cannot encode the {size}px image in exactly {png_size} bytes")


def encode_smallest(size):
    """The image at `size` as an RGBA PNG, as small as the filters and zlib's settings here make it."""
    ((edge, fill),) = SAMPLES[size]
    rows = render(size, edge, fill)
    best = None
    for strategy in ("minsum", 0, 1, 2, 3, 4):
        data = filtered_scanlines(rows, strategy)
        for zstrategy in (zlib.Z_DEFAULT_STRATEGY, zlib.Z_FILTERED):
            c = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zstrategy)
            stream = c.compress(data) + c.flush()
            if best is None or len(stream) < len(best[0]):
                best = stream, strategy
    stream, strategy = best
    print(f"{size:3}px: {edge}x{edge} samples on the outline, {fill}x{fill} inside, filter {strategy}; "
          f"IDAT {len(stream)} bytes", file=sys.stderr)
    return png(size, size, 6, stream), rows


def ico(images):
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size == 256 else size  # a byte: 0 stands for 256
        # Planes 0: Windows ignores the field for PNG images, and this file pins it.
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 0, 32, len(data), offset)
        offset += len(data)
    for _, data in images:
        out += data
    return bytes(out)


def layout_lines(name, images):
    """One icon file in the layout file: its name and size, then each image's pixels, bytes and offset."""
    offset = 6 + 16 * len(images)
    lines = [f"file {name} {offset + sum(len(data) for _, data in images)}"]
    for size, data in images:
        lines.append(f"{size} {len(data)} {offset}")
        offset += len(data)
    return lines


def preview(rendered, background=(0xC8, 0xC8, 0xC8), gap=16):
    """The images side by side at native size, composited over a neutral grey."""
    height = max(len(rows) for rows in rendered) + 2 * gap
    width = sum(len(rows) for rows in rendered) + gap * (len(rendered) + 1)
    canvas = [[background] * width for _ in range(height)]
    x0 = gap
    for rows in rendered:
        n = len(rows)
        y0 = (height - n) // 2
        for y, row in enumerate(rows):
            for x, (r, g, b, a) in enumerate(row):
                canvas[y0 + y][x0 + x] = tuple(
                    (c * a + bg * (255 - a) + 127) // 255 for c, bg in zip((r, g, b), background))
        x0 += n + gap
    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in canvas)
    return png(width, height, 2, zlib.compress(raw, 9))


def main():
    here = os.path.join(REPO, "cmd", "quelvin-launcher")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=here, help=f"folder for {ICO_NAME}, {SIZES_NAME} and {LAYOUT_NAME}")
    parser.add_argument("--preview", default=os.path.join(REPO, "docs", "icon-preview.png"))
    args = parser.parse_args()

    images, sizes, rendered = [], [], {}
    for size, png_size in IMAGES:
        data, rendered[size] = encode_exact(size, png_size)
        images.append((size, data))
    icon = ico(images)
    if len(icon) != ICO_SIZE:
        raise SystemExit(f"icongen: ICO is {len(icon)} bytes, expected {ICO_SIZE}")
    for size in TRAY_SIZES:
        data, rendered[size] = encode_smallest(size)
        sizes.append((size, data))

    layout = ["# Written by tools/icongen/icongen.py: each icon file's images as pixels, bytes and offset."]
    layout += layout_lines(ICO_NAME, images) + layout_lines(SIZES_NAME, sizes)
    outputs = {ICO_NAME: icon, SIZES_NAME: ico(sizes), LAYOUT_NAME: "\n".join(layout + [""]).encode("ascii")}
    for name, data in outputs.items():
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(data)
    with open(args.preview, "wb") as f:
        f.write(preview([rendered[size] for size in sorted(rendered)]))
    print(f"wrote {', '.join(f'{name} ({len(data)} bytes)' for name, data in outputs.items())} in {args.out}, "
          f"and {args.preview}", file=sys.stderr)


if __name__ == "__main__":
    main()
