#!/usr/bin/env python3
"""Reads the Wine desktop for the soak and fault tests, quicker than one screenshot file a look:
SHOT is a PNG file, or "-" for the screen as it is now (grabbed straight from X as PPM).

  shots.py icons SHOT                  prints the centre "x y" of each tray icon of the launcher's
                                       design (amber ring, cyan plus), left to right; exit 1 if none
  shots.py wait-icons N SECONDS        waits until the taskbar shows exactly N such icons and prints
                                       them as above; exit 1 if it never does within SECONDS
  shots.py wait-same REF x0 y0 x1 y1 SECONDS
                                       waits until the inclusive box on the screen equals that box
                                       in the shot REF (a menu seen before is open again); exit 1 if
                                       it never does within SECONDS
"""
import colorsys
import subprocess
import sys
import time

TASKBAR_HEIGHT = 20


class Image:
    def __init__(self, path):
        if path == "-":
            command = ["import", "-window", "root", "-depth", "8", "ppm:-"]
        else:
            command = ["/usr/bin/convert", path, "-depth", "8", "ppm:-"]
        ppm = subprocess.run(command, check=True, capture_output=True).stdout
        magic, size, maxval, self.pixels = ppm.split(b"\n", 3)
        if magic != b"P6" or maxval != b"255":
            raise ValueError(f"{path}: unexpected PPM header")
        self.width, self.height = map(int, size.split())

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return self.pixels[i], self.pixels[i + 1], self.pixels[i + 2]

    def box(self, x0, y0, x1, y1):
        return [self.pixels[3 * (y * self.width + x0):3 * (y * self.width + x1 + 1)] for y in range(y0, y1 + 1)]


def colour(rgb):
    h, s, v = colorsys.rgb_to_hsv(*(c / 255 for c in rgb))
    if s < 0.5 or v < 0.3:
        return None
    if 30 <= h * 360 <= 45 and v > 0.7:
        return "amber"
    if 180 <= h * 360 <= 200:
        return "cyan"
    return None


def find_icons(shot):
    points = []
    for y in range(shot.height - TASKBAR_HEIGHT, shot.height):
        for x in range(shot.width // 2, shot.width):
            kind = colour(shot.at(x, y))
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
    centres = []
    for g in groups:
        if sum(p[2] == "amber" for p in g) >= 4 and sum(p[2] == "cyan" for p in g) >= 4:
            xs, ys = [p[0] for p in g], [p[1] for p in g]
            centres.append(((min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2))
    return centres


def poll(seconds, look):
    deadline = time.monotonic() + seconds
    while True:
        if look():
            return 0
        if time.monotonic() > deadline:
            return 1
        time.sleep(0.05)


def main(argv):
    if len(argv) == 3 and argv[1] == "icons":
        centres = find_icons(Image(argv[2]))
        for x, y in centres:
            print(x, y)
        return 0 if centres else 1
    if len(argv) == 4 and argv[1] == "wait-icons":
        want = int(argv[2])
        seen = []

        def look():
            seen[:] = find_icons(Image("-"))
            return len(seen) == want
        status = poll(float(argv[3]), look)
        for x, y in seen:
            print(x, y)
        if status:
            print(f"{len(seen)} icons, not {want}", file=sys.stderr)
        return status
    if len(argv) == 8 and argv[1] == "wait-same":
        box = list(map(int, argv[3:7]))
        reference = Image(argv[2]).box(*box)
        return poll(float(argv[7]), lambda: Image("-").box(*box) == reference)
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
