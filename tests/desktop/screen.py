#!/usr/bin/env python3
"""Reads the Wine desktop for the demo, the desktop tests, the soak and the benchmark.

SHOT is a screenshot file (a PPM as `shoot` writes it, read as it is; any other format through
ImageMagick), or "-" for the desktop as it is now, read straight from X (the window named by
QUELVIN_DESKTOP_WINDOW, else the root window) with one XGetImage: no program is started for it.

  screen.py shoot FILE             writes the desktop as it is now to FILE, a PPM
  screen.py serve                  answers these commands, and procs.py's as "procs ARG...", one
                                   after another on stdin and stdout, for a shell that would otherwise
                                   start Python for each look of its polls: a request is the
                                   arguments, each as "a" and the argument ended by a NUL, then one
                                   more NUL; the answer is
                                   the exit status on a line, each line the command printed as "o"
                                   and the line, each it complained as "e" and the line, then "."

  screen.py icon SHOT SIZE ICO...  finds the one tray icon of the launcher's design (amber ring,
                                   cyan plus) and checks that it shows the image the tray picks for
                                   a SIZE-pixel slot out of the ICO files, 1:1 if it has that size;
                                   prints its centre "x y"; exit 1 if no such icon is there, 4 if
                                   something else is
  screen.py wait-icons N SECONDS   waits until the taskbar shows exactly N icons of that design
                                   and prints the centre "x y" of each, left to right; exit 1 if
                                   it never does within SECONDS
  screen.py cyan SHOT               prints, for each icon with the design's amber ring whatever its
                                   cross shows, how many of its pixels are exactly the cross's cyan;
                                   exit 1 if there is no such icon
  screen.py changed BEFORE AFTER   prints the box "x0 y0 x1 y1" (inclusive) of the pixels that
                                   differ; exit 1 if none do
  screen.py wait-same REF x0 y0 x1 y1 SECONDS
                                   waits until the box on the desktop equals that box in REF (a menu
                                   seen before is open again); exit 1 if it never does
  screen.py pixel SHOT X Y         prints the colour at X,Y as #RRGGBB
  screen.py text SHOT x0 y0 x1 y1 EXPECTED
                                   reads the text inside the box with tesseract; exit 0 if it is
                                   EXPECTED, 1 if not, 3 if tesseract is not installed

Exit 2 is a usage error and 5 a failure to look (a traceback says why). Needs libX11, ImageMagick's
convert (for files other than PPM, and the ICO files) and the standard library; bench/measure.py
and race.py import it.
"""
import colorsys
import ctypes
import functools
import os
import shutil
import struct
import subprocess
import sys
import time


def convert_tool():
    # /usr/bin/convert is ImageMagick itself; some machines put a thin stand-in earlier on the PATH.
    return "/usr/bin/convert" if shutil.which("/usr/bin/convert") else "convert"


def read_ppm(source, *options):
    if source.endswith(".ppm") and not options:
        with open(source, "rb") as f:
            return f.read()
    return subprocess.run([convert_tool(), source, *options, "-depth", "8", "ppm:-"],
                          check=True, capture_output=True).stdout


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong)]


class X:
    """The desktop's pixels read straight from the X server: the window QUELVIN_DESKTOP_WINDOW names,
    else the root window, on $DISPLAY."""
    ZPixmap = 2

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XGetImage.restype = ctypes.POINTER(XImage)
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XDestroyImage.argtypes = [ctypes.POINTER(XImage)]
        self.x11.XGetGeometry.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the X display")
        window = os.environ.get("QUELVIN_DESKTOP_WINDOW")
        self.window = int(window, 0) if window else self.x11.XDefaultRootWindow(self.display)

    def size(self):
        root, x, y = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_int()
        width, height, border, depth = ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint(), ctypes.c_uint()
        if not self.x11.XGetGeometry(self.display, self.window, *map(ctypes.byref, (root, x, y, width, height,
                                                                                     border, depth))):
            raise RuntimeError("XGetGeometry of the desktop failed")
        return width.value, height.value

    def rgb(self, x, y, width, height):
        """The box's pixels, row by row, as RGB bytes."""
        image = self.x11.XGetImage(self.display, self.window, x, y, width, height, 0xFFFFFFFF, self.ZPixmap)
        if not image:
            raise RuntimeError(f"XGetImage of {width}x{height} at {x},{y} failed")
        try:
            im = image.contents
            # Xvfb's and Xorg's 24-bit TrueColor: a pixel in 32 bits, blue in the low byte.
            if (im.bits_per_pixel, im.byte_order, im.red_mask, im.green_mask, im.blue_mask) != \
                    (32, 0, 0xFF0000, 0x00FF00, 0x0000FF):
                raise RuntimeError(f"a pixel format this cannot read: {im.bits_per_pixel} bits, byte order "
                                   f"{im.byte_order}, masks {im.red_mask:x} {im.green_mask:x} {im.blue_mask:x}")
            raw = ctypes.string_at(im.data, im.bytes_per_line * im.height)
            rgb = bytearray(3 * im.width * im.height)
            for row in range(im.height):
                line = raw[row * im.bytes_per_line:row * im.bytes_per_line + 4 * im.width]
                at = 3 * im.width * row
                rgb[at:at + 3 * im.width:3] = line[2::4]
                rgb[at + 1:at + 3 * im.width:3] = line[1::4]
                rgb[at + 2:at + 3 * im.width:3] = line[0::4]
            return bytes(rgb)
        finally:
            self.x11.XDestroyImage(image)

    def ppm(self):
        width, height = self.size()
        return b"P6\n%d %d\n255\n" % (width, height) + self.rgb(0, 0, width, height)


_x = None


def desktop_ppm():
    global _x
    if _x is None:
        _x = X()
    return _x.ppm()


class Image:
    """An RGB image as PPM bytes: a file (any format ImageMagick reads) or, for "-", the desktop."""

    def __init__(self, source="-", *options, ppm=None):
        if ppm is None:
            ppm = desktop_ppm() if source == "-" else read_ppm(source, *options)
        magic, size, maxval, self.pixels = ppm.split(b"\n", 3)
        if magic != b"P6" or maxval != b"255":
            raise ValueError(f"{source}: unexpected PPM header")
        self.width, self.height = map(int, size.split())
        self.stride = 3 * self.width
        # What follows this image when ImageMagick wrote several, one after another.
        self.pixels, self.after = self.pixels[:self.stride * self.height], self.pixels[self.stride * self.height:]

    @classmethod
    def every(cls, source, *options):
        """Each image of a file of several (an ICO's, in its directory's order), after the options."""
        ppm, images = read_ppm(source, *options), []
        while ppm:
            images.append(cls(source, ppm=ppm))
            ppm = images[-1].after
        return images

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return self.pixels[i], self.pixels[i + 1], self.pixels[i + 2]

    def row(self, y):
        return self.pixels[y * self.stride:(y + 1) * self.stride]

    def box(self, x0, y0, x1, y1):
        return [self.pixels[3 * (y * self.width + x0):3 * (y * self.width + x1 + 1)] for y in range(y0, y1 + 1)]


def changed_box(before, after):
    """The inclusive box [x0, y0, x1, y1] of the pixels that differ, or None."""
    if (before.width, before.height) != (after.width, after.height):
        raise ValueError("screenshots differ in size")
    if before.pixels == after.pixels:
        return None
    box = None
    for y in range(before.height):
        a, b = before.row(y), after.row(y)
        if a == b:
            continue
        first = next(i for i in range(len(a)) if a[i] != b[i]) // 3
        last = next(i for i in range(len(a) - 1, -1, -1) if a[i] != b[i]) // 3
        box = [first, y, last, y] if box is None else [min(box[0], first), box[1], max(box[2], last), y]
    return box


# --- the tray icon -------------------------------------------------------------------------------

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


def taskbar_top(shot):
    """The first row of the taskbar, measured in the middle of the screen, away from the menu and
    the Start button: its height follows the DPI and the theme."""
    middle = shot.width // 2
    background = shot.at(middle, shot.height - 1)
    top = shot.height - 1
    while top > 0 and shot.at(middle, top - 1) == background:
        top -= 1
    return top


def icon_boxes(shot, cyan_needed=4):
    """The inclusive boxes of the icons of the launcher's design in the taskbar's right half, left
    to right, and the taskbar's top row. An icon has some amber and `cyan_needed` cyan pixels."""
    top = taskbar_top(shot)
    points = []
    for y in range(top, shot.height):
        for x in range(shot.width // 2, shot.width):
            kind = hue_class(shot.at(x, y))
            if kind:
                points.append((x, y, kind))
    # Within one icon the ring leaves no column empty; between two icons several columns are.
    points.sort()
    groups, last_x = [], None
    for p in points:
        if last_x is None or p[0] - last_x > 2:
            groups.append([])
        groups[-1].append(p)
        last_x = p[0]
    boxes = []
    for g in groups:
        if sum(p[2] == "amber" for p in g) >= 4 and sum(p[2] == "cyan" for p in g) >= cyan_needed:
            xs, ys = [p[0] for p in g], [p[1] for p in g]
            boxes.append((min(xs), min(ys), max(xs), max(ys)))
    return boxes, top


def icon_centres(shot):
    return [((x0 + x1) // 2, (y0 + y1) // 2) for x0, y0, x1, y1 in icon_boxes(shot)[0]]


CYAN = (0x06, 0xB6, 0xD4)


def cyan_pixels(image, left=0, up=0, width=None, height=None):
    """How many pixels of the box are exactly the cross's cyan: a cross blurred into the slate has
    few or none."""
    width = image.width if width is None else width
    height = image.height if height is None else height
    return sum(image.at(x, y) == CYAN for y in range(up, up + height) for x in range(left, left + width))


def icon_widths(ico_path):
    with open(ico_path, "rb") as f:
        data = f.read()
    _, kind, count = struct.unpack_from("<3H", data, 0)
    if kind != 1:
        raise ValueError(f"{ico_path}: not an icon file")
    return [(data[6 + 16 * i] or 256) for i in range(count)]


@functools.lru_cache(maxsize=32)
def drawn_icons(path, scaling, size, background):
    """Each image of the ICO file scaled to the slot over the background: the same for every look of
    a run (`serve` answers them all), so ImageMagick draws them once."""
    return Image.every(path, "-filter", scaling, "-resize", f"{size}x{size}",
                       "-background", "#%02x%02x%02x" % background, "-alpha", "remove")


def fitting_image(widths, size):
    """The image the tray should show in a slot of `size` pixels: the smallest at least that wide,
    else the largest; of equal widths, the first listed."""
    fitting = [i for i, w in enumerate(widths) if w >= size]
    if fitting:
        return min(fitting, key=lambda i: (widths[i], i))
    return max(range(len(widths)), key=lambda i: (widths[i], -i))


def mean_difference(shot, left, up, icon):
    total = sum(abs(a - b)
                for y in range(icon.height) for x in range(icon.width)
                for a, b in zip(shot.at(left + x, up + y), icon.at(x, y)))
    return total / (icon.width * icon.height * 3)


def find_icon(shot, ico_paths, size):
    """Exit 0 and the centre if the icon is there, 1 if no icon of its design is, 4 if something
    else is. The tray picks its image out of all of `ico_paths`, in that order."""
    boxes, top = icon_boxes(shot)
    if not boxes:
        print("no icon with amber and cyan in the taskbar", file=sys.stderr)
        return 1
    if len(boxes) > 1:
        print(f"{len(boxes)} icons of the launcher's design in the taskbar, not one", file=sys.stderr)
        return 4
    x0, y0, x1, y1 = boxes[0]
    if x1 - x0 >= size or y1 - y0 >= size:
        print(f"amber and cyan spread over {x1 - x0 + 1}x{y1 - y0 + 1} pixels, more than one {size}-pixel icon",
              file=sys.stderr)
        return 4

    # Each image of the files as the shell would draw it in the slot, over the taskbar's colour. The
    # one the tray should pick must match (a scaled one less closely: Wine's scaling is matched only
    # roughly by these filters), and no other image may match clearly better.
    background = shot.at(shot.width // 2, shot.height - 1)
    widths = [width for path in ico_paths for width in icon_widths(path)]
    drawn = {scaling: [icon for path in ico_paths for icon in drawn_icons(path, scaling, size, background)]
             for scaling in ("point", "box")}
    if any(len(icons) != len(widths) for icons in drawn.values()):
        raise ValueError(f"ImageMagick read {len(drawn['point'])} images from the files, their directories list {len(widths)}")
    scores = []
    for index in range(len(widths)):
        scores.append(min(((mean_difference(shot, left, up, icons[index]), left, up)
                           for icons in drawn.values()
                           for left in range(max(0, x1 - size + 1), min(x0, shot.width - size) + 1)
                           for up in range(max(top, y1 - size + 1), min(y0, shot.height - size) + 1)),
                          default=(float("inf"), 0, 0)))
    expected = fitting_image(widths, size)
    score, left, up = scores[expected]
    limit = 8 if widths[expected] == size else 10
    if score > limit or score > min(s[0] for s in scores) + 1:
        print(f"the icon does not show the {widths[expected]}-pixel image; mean differences by image width: " +
              ", ".join(f"{w}: {s[0]:.1f}" for w, s in zip(widths, scores)), file=sys.stderr)
        return 4
    # An image of the slot's own size is drawn 1:1, so its cross shows every cyan pixel it has;
    # shrunk from a larger image, the arms blur into the slate and lose them.
    if widths[expected] == size:
        shown, has = cyan_pixels(shot, left, up, size, size), cyan_pixels(drawn["point"][expected])
        if shown != has:
            print(f"the icon's cross shows {shown} pixels of cyan, the {size}-pixel image has {has}", file=sys.stderr)
            return 4
    print(left + size // 2, up + size // 2)
    return 0


# --- text ----------------------------------------------------------------------------------------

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


def poll(seconds, look, interval=0.05):
    deadline = time.monotonic() + seconds
    while not look():
        if time.monotonic() > deadline:
            return False
        time.sleep(interval)
    return True


def main(argv):
    command, operands = (argv[1], argv[2:]) if len(argv) > 1 else ("", [])
    if command == "shoot" and len(operands) == 1:
        # Whole or not at all: a look at the file never finds half a picture.
        temp = f"{operands[0]}.{os.getpid()}.tmp"
        with open(temp, "wb") as f:
            f.write(desktop_ppm())
        os.replace(temp, operands[0])
        return 0
    if command == "icon" and len(operands) >= 3:
        return find_icon(Image(operands[0]), operands[2:], int(operands[1]))
    if command == "wait-icons" and len(operands) == 2:
        want, seen = int(operands[0]), []

        def look():
            seen[:] = icon_centres(Image())
            return len(seen) == want
        found = poll(float(operands[1]), look)
        for x, y in seen:
            print(x, y)
        if not found:
            print(f"{len(seen)} icons, not {want}", file=sys.stderr)
        return 0 if found else 1
    if command == "cyan" and len(operands) == 1:
        shot = Image(operands[0])
        boxes = icon_boxes(shot, cyan_needed=0)[0]
        for x0, y0, x1, y1 in boxes:
            print(cyan_pixels(shot, x0, y0, x1 - x0 + 1, y1 - y0 + 1))
        return 0 if boxes else 1
    if command == "changed" and len(operands) == 2:
        box = changed_box(Image(operands[0]), Image(operands[1]))
        if box is None:
            return 1
        print(*box)
        return 0
    if command == "wait-same" and len(operands) == 6:
        box = list(map(int, operands[1:5]))
        reference = Image(operands[0]).box(*box)
        return 0 if poll(float(operands[5]), lambda: Image().box(*box) == reference) else 1
    if command == "pixel" and len(operands) == 3:
        print("#%02X%02X%02X" % Image(operands[0]).at(int(operands[1]), int(operands[2])))
        return 0
    if command == "text" and len(operands) == 6:
        return text(operands[0], *map(int, operands[1:5]), operands[5])
    print(__doc__, file=sys.stderr)
    return 2


def serve():
    import contextlib
    import io
    import traceback
    import procs
    requests, answers = sys.stdin.buffer, sys.stdout.buffer
    while True:
        args, arg = [], bytearray()
        while True:
            byte = requests.read(1)
            if not byte:
                return 0
            if byte != b"\0":
                arg += byte
            elif arg:
                args.append(arg[1:].decode())
                arg = bytearray()
            else:
                break
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                if args[:1] == ["procs"]:
                    status = procs.main(["procs.py"] + args[1:])
                else:
                    status = main(["screen.py"] + args)
            except SystemExit as e:
                status = e.code if isinstance(e.code, int) else 2
            except Exception:
                traceback.print_exc()
                status = 5
        answer = [str(status)]
        answer += ["o" + line for line in out.getvalue().splitlines()]
        answer += ["e" + line for line in err.getvalue().splitlines()]
        answers.write(("\n".join(answer + ["."]) + "\n").encode())
        answers.flush()


if __name__ == "__main__":
    if sys.argv[1:] == ["serve"]:
        sys.exit(serve())
    try:
        sys.exit(main(sys.argv))
    except Exception:
        # Not 1: to "icon" that would mean the icon is absent.
        import traceback
        traceback.print_exc()
        sys.exit(5)
