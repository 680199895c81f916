#!/usr/bin/env python3
"""Reads screenshots of the Wine desktop for the desktop tests.

  screen.py icon SHOT ICO SIZE     finds the tray icon in the taskbar and checks that it shows the
                                   ICO's image for a SIZE-pixel slot; prints its centre "x y"; exit 1
                                   if no amber or cyan is there, 4 if something else is
  screen.py changed BEFORE AFTER   prints the box "x0 y0 x1 y1" (inclusive) of the pixels that
                                   differ; exit 1 if none do
  screen.py pixel SHOT X Y         prints the colour at X,Y as #RRGGBB
  screen.py text SHOT x0 y0 x1 y1 EXPECTED
                                   reads the text inside the box with tesseract; exit 0 if it is
                                   EXPECTED, 1 if not, 3 if tesseract is not installed

Only ImageMagick's convert and the standard library are needed.
"""
import colorsys
import shutil
import struct
import subprocess
import sys

def convert_tool():
    # /usr/bin/convert is ImageMagick itself; some machines put a thin stand-in earlier on the PATH.
    return "/usr/bin/convert" if shutil.which("/usr/bin/convert") else "convert"


class Image:
    def __init__(self, source, *options):
        ppm = subprocess.run([convert_tool(), source, *options, "-depth", "8", "ppm:-"],
                             check=True, capture_output=True).stdout
        magic, size, maxval, self.pixels = ppm.split(b"\n", 3)
        if magic != b"P6" or maxval != b"255":
            raise ValueError(f"{source}: unexpected PPM header")
        self.width, self.height = map(int, size.split())

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return self.pixels[i], self.pixels[i + 1], self.pixels[i + 2]


def hue_class(rgb):
    h, s, v = colorsys.rgb_to_hsv(*(c / 255 for c in rgb))
    h *= 360
    if s < 0.5 or v < 0.3:
        return None
    if 30 <= h <= 45 and v > 0.7:
        return "amber"
    if 180 <= h <= 200:
        return "cyan"
    return None


def icon_widths(ico_path):
    with open(ico_path, "rb") as f:
        data = f.read()
    _, kind, count = struct.unpack_from("<3H", data, 0)
    if kind != 1:
        raise ValueError(f"{ico_path}: not an icon file")
    return [(data[6 + 16 * i] or 256) for i in range(count)]


def fitting_image(widths, size):
    """The image the tray should show in a slot of `size` pixels: the smallest at least that wide."""
    fitting = [(w, i) for i, w in enumerate(widths) if w >= size]
    return min(fitting)[1] if fitting else max((w, i) for i, w in enumerate(widths))[1]


def mean_difference(shot, left, up, icon):
    total = sum(abs(a - b)
                for y in range(icon.height) for x in range(icon.width)
                for a, b in zip(shot.at(left + x, up + y), icon.at(x, y)))
    return total / (icon.width * icon.height * 3)


def find_icon(shot_path, ico_path, size):
    """Exit 0 and the centre if the icon is there, 1 if no amber or cyan is, 4 if something else is."""
    shot = Image(shot_path)
    # The taskbar's top, found in the middle of the screen, away from the menu and the Start button.
    middle = shot.width // 2
    background = shot.at(middle, shot.height - 1)
    top = shot.height - 1
    while top > 0 and shot.at(middle, top - 1) == background:
        top -= 1
    found = {"amber": [], "cyan": []}
    for y in range(top, shot.height):
        for x in range(shot.width // 2, shot.width):
            kind = hue_class(shot.at(x, y))
            if kind:
                found[kind].append((x, y))
    if len(found["amber"]) < 4 or len(found["cyan"]) < 4:
        print(f"no amber and cyan in the taskbar ({len(found['amber'])} amber, {len(found['cyan'])} cyan pixels)",
              file=sys.stderr)
        return 1
    points = found["amber"] + found["cyan"]
    x0, x1 = min(p[0] for p in points), max(p[0] for p in points)
    y0, y1 = min(p[1] for p in points), max(p[1] for p in points)
    if x1 - x0 >= size or y1 - y0 >= size:
        print(f"amber and cyan spread over {x1 - x0 + 1}x{y1 - y0 + 1} pixels, more than one {size}-pixel icon",
              file=sys.stderr)
        return 4

    # Each image of the file as the shell would draw it in the slot, over the taskbar's colour. The
    # one the tray should pick must match (a scaled one less closely: Wine's scaling is matched only
    # roughly by these filters), and no other image may match clearly better.
    widths = icon_widths(ico_path)
    scores = []
    for index, width in enumerate(widths):
        candidates = []
        for scaling in ("point", "box"):
            icon = Image(f"{ico_path}[{index}]", "-filter", scaling, "-resize", f"{size}x{size}",
                         "-background", "#%02x%02x%02x" % background, "-alpha", "remove")
            candidates += [(mean_difference(shot, left, up, icon), left, up)
                           for left in range(max(0, x1 - size + 1), min(x0, shot.width - size) + 1)
                           for up in range(max(top, y1 - size + 1), min(y0, shot.height - size) + 1)]
        scores.append(min(candidates, default=(float("inf"), 0, 0)))
    expected = fitting_image(widths, size)
    score, left, up = scores[expected]
    limit = 8 if widths[expected] == size else 10
    if score > limit or score > min(s[0] for s in scores) + 1:
        print(f"the icon does not show the {widths[expected]}-pixel image; mean differences by image width: " +
              ", ".join(f"{w}: {s[0]:.1f}" for w, s in zip(widths, scores)), file=sys.stderr)
        return 4
    print(left + size // 2, up + size // 2)
    return 0


def changed(before_path, after_path):
    before, after = Image(before_path), Image(after_path)
    if (before.width, before.height) != (after.width, after.height):
        raise ValueError("screenshots differ in size")
    if before.pixels == after.pixels:
        return 1
    stride = 3 * before.width
    rows = [y for y in range(before.height)
            if before.pixels[y * stride:(y + 1) * stride] != after.pixels[y * stride:(y + 1) * stride]]
    columns = [x for x in range(before.width)
               if any(before.at(x, y) != after.at(x, y) for y in rows)]
    print(columns[0], rows[0], columns[-1], rows[-1])
    return 0


def text(shot_path, x0, y0, x1, y1, expected):
    if not shutil.which("tesseract"):
        return 3
    box = f"{x1 - x0 + 1}x{y1 - y0 + 1}+{x0}+{y0}"
    seen = []
    # Small screen fonts read differently at different enlargements; one clean reading is enough.
    for scale in ("300%", "200%", "400%"):
        png = subprocess.run([convert_tool(), shot_path, "-crop", box, "+repage", "-colorspace", "gray",
                              "-resize", scale, "-bordercolor", "white", "-border", "20", "png:-"],
                             check=True, capture_output=True).stdout
        read = subprocess.run(["tesseract", "-", "-", "--psm", "7"], input=png,
                              capture_output=True).stdout.decode(errors="replace").strip()
        if read == expected:
            print(read)
            return 0
        seen.append(read)
    print(f"read {seen!r}, expected {expected!r}", file=sys.stderr)
    return 1


def main(argv):
    if len(argv) == 5 and argv[1] == "icon":
        return find_icon(argv[2], argv[3], int(argv[4]))
    if len(argv) == 4 and argv[1] == "changed":
        return changed(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "pixel":
        print("#%02X%02X%02X" % Image(argv[2]).at(int(argv[3]), int(argv[4])))
        return 0
    if len(argv) == 8 and argv[1] == "text":
        return text(argv[2], *map(int, argv[3:7]), argv[7])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception:
        # Not 1: to "icon" that would mean the icon is absent.
        import traceback
        traceback.print_exc()
        sys.exit(5)
