#!/usr/bin/env python3
"""Checks the icon generator's exact-size zlib streams, which regenerating the icon relies on.

    python3 check_icongen.py path/to/tools/icongen
"""

import os
import random
import struct
import sys
import unittest
import zlib


class ExactSizeStreamTest(unittest.TestCase):
    def test_padding_is_a_valid_empty_tail_of_every_size_from_two(self):
        self.assertIsNone(icongen.padding(0))
        self.assertIsNone(icongen.padding(1))
        for size in range(2, 120):
            with self.subTest(size=size):
                tail = icongen.empty_blocks(icongen.padding(size))
                self.assertEqual(len(tail), size)
                stream = b"\x78\xda" + tail + struct.pack(">I", zlib.adler32(b""))
                inflater = zlib.decompressobj()
                self.assertEqual(inflater.decompress(stream) + inflater.flush(), b"")
                self.assertTrue(inflater.eof)
                self.assertEqual(inflater.unused_data, b"")

    def test_hits_every_size_from_the_smallest_to_well_above(self):
        rng = random.Random(7)
        cases = {
            "image-like": bytes(rng.choice(b"\x00\x00\x00\x14\x17\x1d\xf5\x9e\x0b") for _ in range(5000)),
            "random": bytes(rng.randrange(256) for _ in range(3000)),
            "zeros, several stored blocks": bytes(140000),
        }
        for name, data in cases.items():
            smallest = len(icongen.deflate_prefix(data, 9, zlib.Z_DEFAULT_STRATEGY)) + 2 + 2 + 4
            for target in [smallest, smallest + 1, smallest + 7, smallest + 333, len(data) + 40]:
                with self.subTest(data=name, target=target):
                    stream = icongen.zlib_stream_of_size(data, target)
                    self.assertIsNotNone(stream)
                    self.assertEqual(len(stream), target)
                    inflater = zlib.decompressobj()
                    self.assertEqual(inflater.decompress(stream) + inflater.flush(), data)
                    self.assertTrue(inflater.eof)
                    self.assertEqual(inflater.unused_data, b"")
            with self.subTest(data=name, target="too small"):
                self.assertIsNone(icongen.zlib_stream_of_size(data, smallest - 1))


class LayoutFileTest(unittest.TestCase):
    """The checks read the icon files' layout from the file the generator wrote; it must still say
    what the generator's own table pins, so that an edit to either shows."""

    def test_committed_layout_is_the_generators_table(self):
        path = os.path.join(icongen.REPO, "cmd", "quelvin-launcher", icongen.LAYOUT_NAME)
        with open(path, encoding="ascii") as f:
            lines = [line.rstrip("\n") for line in f if not line.startswith("#")]
        pinned = [(size, bytes(png_size)) for size, png_size in icongen.IMAGES]
        expected = icongen.layout_lines(icongen.ICO_NAME, pinned)
        self.assertEqual(lines[:len(expected)], expected)
        self.assertEqual(expected[0], f"file {icongen.ICO_NAME} {icongen.ICO_SIZE}")
        rest = lines[len(expected):]
        self.assertEqual(rest[0].split()[:2], ["file", icongen.SIZES_NAME])
        self.assertEqual([int(line.split()[0]) for line in rest[1:]], icongen.TRAY_SIZES)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: check_icongen.py path/to/tools/icongen")
    sys.path.insert(0, sys.argv.pop(1))
    sys.dont_write_bytecode = True  # keep the source tree clean
    import icongen  # noqa: E402

    unittest.main(verbosity=2)
