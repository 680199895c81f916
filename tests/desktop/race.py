#!/usr/bin/env python3
"""Acts inside a stop that a hung taskkill holds open, and proves each action landed inside it.

  race.py key=value... ACTION...

With the launcher's menu already open at `menu`, it chooses Quit, waits for the stop's taskkill
(a new Linux process of $WINEPREFIX running taskkill.exe with /T) and, inside the window the launcher gives
that taskkill, performs each ACTION:

  quit            clicks the icon, waits until the menu is drawn as in `menu_shot`, chooses Quit
  signal:FIFO     writes a line to FIFO, which releases a Wine program started beforehand that runs
                  the session's end or a close from outside. Starting that program's command takes
                  Wine longer than the launcher takes to start taskkill, so it is released as Quit is
                  chosen. It lands when it reaches the launcher's window: a close takes the icon
                  away first; a session's end, which stops the tree before the icon goes, holds the
                  window's thread waiting for the running stop (seen from /proc as that thread
                  waiting on a futex, the launcher's lock, twice in a row). The icon must still be
                  there, and the thread not waiting, once the stop has begun; either sign must then
                  come while the stop runs.

The quits come first, in order, while the icon is there; then the signals are awaited.

Keys: icon=X,Y (the icon's centre), menu=x0,y0,x1,y1 (the open menu's box), menu_shot=PNG (a
screenshot of that menu), icon_size=N, window_s (2, what the launcher gives taskkill), left_s (1,
the least of the window each action is meant to leave; less is reported, not failed: the action
still landed inside the stop), offset=X,Y (the desktop's place on the display), launcher=PID (the
launcher's Linux process, whose first thread runs its window).

Everything inside the window is done in this process: clicks through XTest, the screen through
XGetImage of the few pixels needed, processes from /proc by the ids learnt before the first Quit.
The window opens at the taskkill's Linux process's start (10 ms resolution), before the launcher's
own wait for it begins, so the time left is if anything understated. At each action it checks that
the hung taskkill and the three probe processes still run; it prints one line per step.

  race.py hung-stop window_s=2 deadline_s=4 ready=FILE
                  for a stop that finds taskkill hung, whatever asks for it: writes FILE once it has
                  taken note of the processes already running, then waits for the stop's taskkill
                  and for the end of the three probe processes, and checks that they ended no
                  sooner than window_s after the taskkill's start (a taskkill that did not hang
                  would have ended them itself, at once), by the last look that still saw one
                  running, and no later than deadline_s after it, by the first that saw none.

Exit 0: every action landed inside the stop. Exit 3: the race's precondition failed, as seen from
here: an action came after the window (the stop's 2 s for taskkill were over) or landed before the
stop's taskkill was seen; the run may be repeated. Exit 4: the hung taskkill, or a process of the
server's tree, ended while the window was still open: nothing but the launcher's stop or the
session's end can have ended it, and only the session's end's own trace, which the caller reads
once it is over, can tell which (one "race: ended early: taskkill" or "race: ended early: probe
ROLE" line each). Exit 1: anything else, such as a menu that never opened; a failure of the
launcher is not to be repeated.
"""
import ctypes
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import procs  # noqa: E402
from screen import Image, X, hue_class  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


class NotRaced(Exception):
    pass


class EndedEarly(Exception):
    """Something of the stop ended inside the window; `what` names each ("taskkill", "probe ROLE")."""

    def __init__(self, message, what):
        super().__init__(message)
        self.what = what


def now():
    # /proc/<pid>/stat start times count from boot.
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def find_new_taskkill(known):
    """The stop's taskkill among the processes of $WINEPREFIX not in `known` (ids of /proc seen
    before the stop): the one asked for the tree (/T), as (pid, start); a close from outside runs
    Wine's without it. None if there is none yet."""
    prefix = os.environ["WINEPREFIX"]
    for entry in os.listdir("/proc"):
        if entry in known or not entry.isdigit():
            continue
        pid = int(entry)
        # A new process becomes Wine's, and takes the Windows program's name, only once it has
        # started: it is looked at again until then.
        name = procs.program(pid)
        if (name is not None and name.lower() == "taskkill.exe" and
                "/T" in (a.upper() for a in procs.arguments(pid)) and procs.in_prefix(pid, prefix)):
            start = procs.start_of(pid)
            if start is not None:
                return pid, start
    return None


def the_probes():
    """{role: (pid, start)} of the server's tree, which must be up: three processes, a role each."""
    found = procs.probes()
    if sorted(found) != ["child", "grandchild", "server"] or any(len(v) != 1 for v in found.values()):
        raise RuntimeError(f"the probe processes running before the stop are not one tree of three: {found}")
    return {role: v[0] for role, v in found.items()}


class Display:
    """The pointer through XTest, and boxes of the screen through XGetImage: no program started."""

    def __init__(self, offset):
        self.screen = X()
        self.x11, self.display, self.window = self.screen.x11, self.screen.display, self.screen.window
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                                   ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.dx, self.dy = offset

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, self.dx + x, self.dy + y, 0)
        self.x11.XSync(self.display, 0)

    def click(self, x, y, button=1):
        """Clicks at x, y and moves off; returns when the button went up, which is when a menu acts."""
        self.move(x, y)
        self.xtst.XTestFakeButtonEvent(self.display, button, 1, 0)
        self.x11.XSync(self.display, 0)
        self.xtst.XTestFakeButtonEvent(self.display, button, 0, 0)
        self.x11.XSync(self.display, 0)
        at = now()
        self.move(300, 300)
        return at

    def box(self, x0, y0, x1, y1):
        """The rows of the inclusive box as RGB bytes, as screen.Image.box gives them."""
        width = x1 - x0 + 1
        rgb = self.screen.rgb(x0, y0, width, y1 - y0 + 1)
        return [rgb[3 * width * row:3 * width * (row + 1)] for row in range(y1 - y0 + 1)]


class Race:
    def __init__(self, args):
        self.args = args
        self.window_s = float(args.get("window_s", 2))
        self.left_s = float(args.get("left_s", 1))
        self.icon = tuple(map(int, args["icon"].split(",")))
        self.menu = tuple(map(int, args["menu"].split(",")))
        self.menu_rows = Image(args["menu_shot"]).box(*self.menu)
        half = int(args.get("icon_size", 16)) // 2
        self.icon_box = (self.icon[0] - half, self.icon[1] - half, self.icon[0] + half - 1, self.icon[1] + half - 1)
        self.x = Display(tuple(map(int, args.get("offset", "0,0").split(","))))
        self.began = None
        self.taskkill = None  # (pid, start)
        self.probes = the_probes()
        self.known = set(os.listdir("/proc"))
        self.margins = []
        self.launcher = int(args["launcher"]) if "launcher" in args else None

    def say(self, what):
        into = "" if self.began is None else f" at {1000 * (now() - self.began):.0f} ms into the window"
        print(f"race: {what}{into}", flush=True)

    def ended(self):
        """What of the first stop has ended: "taskkill" and "probe ROLE" for each."""
        watched = [("taskkill", self.taskkill)] + [(f"probe {role}", p) for role, p in sorted(self.probes.items())]
        return [name for name, (pid, start) in watched if not procs.alive(pid, start)]

    def landed(self, what):
        """The action, done before now, landed inside the stop's window: the window's 2 s are not over
        and the hung taskkill and the server's tree still run. The launcher gives up on taskkill only
        once those 2 s are over, and nothing of the tree ends before that; so whatever ended sooner
        is the launcher's fault, unless the session's end ended it (exit 4, for the caller to judge)."""
        at = now()
        ended = self.ended()
        into = 1000 * (at - self.began)
        if at > self.began + self.window_s:
            raise NotRaced(f"{what} {into:.0f} ms into the window, after the stop's "
                           f"{1000 * self.window_s:.0f} ms for taskkill were over")
        if ended:
            raise EndedEarly(f"{', '.join(ended)} had ended when {what}, {into:.0f} ms into the window, "
                             f"before the stop's {1000 * self.window_s:.0f} ms for taskkill were over", ended)
        left = self.began + self.window_s - at
        self.margins.append(left)
        print(f"race: {what} {into:.0f} ms into the window, {1000 * left:.0f} ms of it left; "
              f"the hung taskkill and the 3 probe processes still run", flush=True)
        if left < self.left_s:
            # Raced all the same; the margin is what a slow machine eats into, so it is reported.
            print(f"race: NOTE: only {1000 * left:.0f} ms of the window were left, less than the "
                  f"{1000 * self.left_s:.0f} ms aimed for: this machine is slow now", flush=True)

    def wait(self, what, limit, check, interval=0.01):
        deadline = now() + limit
        while not check():
            if now() > deadline:
                return False
            time.sleep(interval)
        return True

    def first_quit(self, signals):
        x0, y0, x1, y1 = self.menu
        self.x.click((x0 + x1) // 2, (y0 + y1) // 2)
        self.say("chose Quit")
        for fifo in signals:
            self.release(fifo)

        def found():
            self.taskkill = find_new_taskkill(self.known)
            return self.taskkill is not None
        if not self.wait("taskkill", 10, found, 0.005):
            raise RuntimeError("no taskkill started within 10 s of Quit")
        self.began = self.taskkill[1] / CLK_TCK
        self.say(f"the stop's taskkill started (Linux pid {self.taskkill[0]})")
        self.landed("the stop's taskkill was first seen")
        if signals and (self.icon_gone() or self.window_thread_waits()):
            raise NotRaced("what was released had reached the launcher's window before the stop was seen: "
                           "it landed before the stop")
        # The chosen menu closes before the icon can open it again.
        if not self.wait("menu closed", 5, lambda: self.x.box(*self.menu) != self.menu_rows):
            raise RuntimeError("the menu was still open 5 s after Quit was chosen")

    def quit_again(self):
        self.x.click(*self.icon)
        deadline = self.began + self.window_s

        def drawn():
            if now() > deadline:
                raise NotRaced("the menu had not opened again when the window closed")
            return self.x.box(*self.menu) == self.menu_rows
        if not self.wait("menu", 5, drawn):
            raise RuntimeError("no menu within 5 s of clicking the icon")
        self.say("the menu is open again")
        self.landed("the menu is open again")
        x0, y0, x1, y1 = self.menu
        self.x.click((x0 + x1) // 2, (y0 + y1) // 2)
        self.landed("the second Quit was chosen")

    def icon_gone(self):
        return not any(hue_class(row[i:i + 3]) for row in self.x.box(*self.icon_box) for i in range(0, len(row), 3))

    def window_thread_waits(self):
        """The launcher's window thread waits on a lock (a futex), as it does only when a session's
        end or a close has run into a stop under way; idle, it waits for messages from Wine's server."""
        if self.launcher is None:
            return False
        def waits():
            try:
                with open(f"/proc/{self.launcher}/task/{self.launcher}/wchan") as f:
                    return "futex" in f.read()
            except OSError:
                return False
        if not waits():
            return False
        time.sleep(0.02)
        return waits()

    def release(self, fifo):
        name = os.path.basename(fifo)
        if self.icon_gone():
            raise RuntimeError(f"the icon was gone before {name} was released")
        if self.window_thread_waits():
            raise RuntimeError(f"the launcher's window thread already waited on a lock before {name} was released, "
                               "so that cannot show when it lands")
        # Not blocking: a process that is not waiting any more is an error, not a hang.
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            raise RuntimeError(f"nothing waits on {name}: {e}") from e
        os.write(fd, b"go\n")
        os.close(fd)
        self.say(f"released {name}")

    def signal_landed(self, fifo):
        name = os.path.basename(fifo)
        seen = []

        def arrived():
            if self.icon_gone():
                seen.append("had taken the icon away")
            elif self.window_thread_waits():
                seen.append("holds the launcher's window thread waiting for the stop")
            return bool(seen)
        if not self.wait("arrival", 10, arrived):
            raise RuntimeError(f"nothing showed {name} reaching the launcher 10 s after it was released")
        self.landed(f"{name} {seen[-1]}")

    def run(self, actions):
        signals = [a.split(":", 1)[1] for a in actions if a.startswith("signal:")]
        quits = [a for a in actions if a == "quit"]
        if len(signals) + len(quits) != len(actions):
            raise ValueError(f"unknown actions in {actions!r}")
        self.first_quit(signals)
        for _ in quits:
            self.quit_again()
        for fifo in signals:
            self.signal_landed(fifo)
        print("race: raced; ms of the window left at each action: " +
              " ".join(f"{1000 * m:.0f}" for m in self.margins) + f"; least {1000 * min(self.margins):.0f}",
              flush=True)


def hung_stop(args):
    window_s = float(args.get("window_s", 2))
    probes = the_probes().values()
    known = set(os.listdir("/proc"))
    with open(args["ready"], "w") as f:
        f.write("ready\n")
    deadline = now() + 20
    taskkill = None
    while taskkill is None:
        if now() > deadline:
            raise RuntimeError("no taskkill started within 20 s")
        taskkill = find_new_taskkill(known)
        time.sleep(0.005)
    began = taskkill[1] / CLK_TCK
    taskkill = taskkill[0]
    # The tree ended between the last look that still saw a probe running and the first that saw
    # none: the first bounds the end from above, the last from below (a late look on a loaded
    # machine must not make an early end read as late).
    last_running = now()
    while any(procs.alive(pid, start) for pid, start in probes):
        last_running = now()
        if last_running > deadline + 10:
            raise RuntimeError("the probe processes still ran 10 s after taskkill started")
        time.sleep(0.005)
    took = now() - began
    ran = last_running - began
    print(f"hung stop: the server's tree ended between {1000 * ran:.0f} and {1000 * took:.0f} ms after the "
          f"stop's taskkill started (Linux pid {taskkill})", flush=True)
    if ran < window_s:
        print(f"hung stop: FAILED: it was last seen running {1000 * ran:.0f} ms after, which does not show the "
              f"{1000 * window_s:.0f} ms a hung taskkill is given, so taskkill may not have hung", flush=True)
        return 1
    deadline_s = float(args.get("deadline_s", 4))
    if took > deadline_s:
        print(f"hung stop: FAILED: that is more than the stop's deadline allows ({1000 * deadline_s:.0f} ms)",
              flush=True)
        return 1
    return 0


def main(argv):
    if argv[1:2] == ["hung-stop"]:
        try:
            return hung_stop(dict(a.split("=", 1) for a in argv[2:]))
        except Exception as e:  # noqa: BLE001 - the message is the test's
            print(f"hung stop: FAILED: {e}", flush=True)
            return 1
    args = dict(a.split("=", 1) for a in argv[1:] if "=" in a and not a.startswith("signal:"))
    actions = [a for a in argv[1:] if "=" not in a or a.startswith("signal:")]
    if not {"icon", "menu", "menu_shot"} <= args.keys():
        print(__doc__, file=sys.stderr)
        return 2
    try:
        Race(args).run(actions)
    except NotRaced as e:
        print(f"race: DID NOT RACE: {e}", flush=True)
        return 3
    except EndedEarly as e:
        for what in e.what:
            print(f"race: ended early: {what}", flush=True)
        print(f"race: ENDED EARLY: {e}", flush=True)
        return 4
    except Exception as e:  # noqa: BLE001 - the message is the test's
        print(f"race: FAILED: {e}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
