#!/usr/bin/env python3
"""Measures the launcher against the least program that does its job its way, under Wine, on a desktop of its own.

  measure.py key=value...   (bench/run.sh passes them; see its list)
  measure.py work=... source=... save_state=FILE
                            writes the tree's state (commit, what is uncommitted) to FILE and exits

The programs: the launcher; the threaded floor, which does the launcher's whole job with its three
threads and its own icon, and which every goal is held against; and three that do less, kept as
references: the job floor (the same job on one thread), the floor and the start floor (see
bench/floor.cpp). Each runs from a staging folder that holds it and the probe server as
quelvin-server.exe. After a warm-up run of each, the runs come in `start_reps` blocks, each running
the launcher, the threaded floor and the job floor (the first `reps` blocks the other two as well)
once, in an order drawn from a seeded generator; before each run the previous one must be gone and
the machine quiet (a run that starts without the quiet is kept off every figure; three in a row end
the benchmark without a page). Then the launcher's stop, with trees of STOP_TREES processes and
taskkill working or hung, `stop_reps` times each, in a drawn order, under Wine's trace, from which
the stop's own time is read. An idle Wine program is kept running throughout, so no run pays for
starting Wine's desktop and services.

Per run: start to the probe's first log line; the program's own time to the server, from Wine's
creation stamps; start to the icon shown in the tray, read from the desktop's pixels; private
memory, PSS, RSS, threads and the mapping table once started and quiet; in the first `reps` blocks,
context switches of all the program's threads over the idle window; for the launcher, Quit from its
menu to its exit, and within that the lifetime of the taskkill it ran. Each goal is judged on the
blocks' pairs (Hodges-Lehmann estimate, Wilcoxon signed-rank 95 % interval), once: a run is one look
and is never pooled with another. The stop's deadline and taskkill's wait are read from the
launcher's source. Writes a JSON file of every sample, the page into the work folder, and
docs/performance.md (`out`) only from a full run of the committed tree's launcher with nothing it
builds or imports uncommitted from before the build (`tree_before`) to the end.
"""
import ctypes
import datetime
import glob
import hashlib
import json
import math
import os
import platform
import random
import re
import select
import statistics
import subprocess
import sys
import time

args = dict(a.split("=", 1) for a in sys.argv[1:])
REPS = int(args.get("reps", 5))
# Starting is cheap to repeat and the noisiest figure on a shared machine: it gets runs of its own.
START_REPS = max(REPS, int(args.get("start_reps", 15)))
IDLE_S = float(args.get("idle", 10))
QUICK = args.get("quick") == "1"
# How long each run waits for a quiet machine before it starts regardless (and says so).
SETTLE_S = float(args.get("settle", 20))
# The runs of each size of tree and kind of taskkill in the stop's table.
STOP_REPS = int(args.get("stop_reps", 3))
WORK = args["work"]
SOURCE = args["source"]
CLK_TCK = os.sysconf("SC_CLK_TCK")
# A load average above this at the start or the end of a run is named on the page as a warning.
BUSY_LOAD = 1.0
# What the benchmark builds and imports: a page may only come from a tree where all of it is committed.
USED_PATHS = ["CMakeLists.txt", "CMakePresets.json", "cmake", "cmd", "bench", "tests"]


def now():
    # /proc/<pid>/stat start times count from boot, so every time here does too.
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def log(*what):
    print(f"[bench {time.strftime('%H:%M:%S')}]", *what, flush=True)


def winpath(path):
    return "Z:" + path.replace("/", "\\")


def wait_for(what, limit, check, interval=0.05):
    deadline = now() + limit
    while True:
        value = check()
        if value:
            return value
        if now() > deadline:
            raise RuntimeError(f"no {what} within {limit} s")
        time.sleep(interval)


# --- the screen ----------------------------------------------------------------------------------
# The desktop tests' reader and process lister, so that the benchmark looks at the same things.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "desktop"))
import procs  # noqa: E402
from screen import Image as Shot, changed_box, icon_centres, taskbar_top  # noqa: E402
# The pointer through XTest in this process: xdotool takes 100-200 ms to start, which would blur
# the moment of a click.
from race import Display as Pointer  # noqa: E402


def icon_centre(shot):
    """Centre of the first tray icon of the launcher's design, or None."""
    centres = icon_centres(shot)
    return centres[0] if centres else None


pointer = None
tray = None


def settled_shot():
    """A screenshot equal to the one before it: nothing is still being drawn."""
    last = Shot()

    def again():
        nonlocal last
        shot = Shot()
        same = shot.pixels == last.pixels
        last = shot
        return same
    wait_for("steady screen", 10, again, 0.1)
    return last


class TrayArea:
    """The right end of the taskbar, where the first icons sit, read straight from X: one XGetImage
    of a few thousand pixels, compared as raw bytes, is cheap enough to repeat every few
    milliseconds while a program starts (a screenshot through ImageMagick takes 100 ms or more)."""
    WIDTH = 160
    ZPixmap = 2

    def __init__(self, display, shot):
        self.x11, self.display, self.window = display.x11, display.display, display.window
        top = taskbar_top(shot)
        self.box = (shot.width - self.WIDTH, top, self.WIDTH, shot.height - top)

    def read(self):
        x, y, width, height = self.box
        image = self.x11.XGetImage(self.display, self.window, x, y, width, height, 0xFFFFFFFF, self.ZPixmap)
        if not image:
            raise RuntimeError("XGetImage of the tray failed")
        try:
            return ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        finally:
            self.x11.XDestroyImage(image)


# How often the tray is read while a program starts. Every run reads it, icon or not, so that the
# reading weighs on every start alike.
TRAY_POLL_S = 0.003
# The tray as it looks with no program's icon, and with each program's, learnt in the warm-up.
tray_empty = None
tray_shown = {}


# --- processes -----------------------------------------------------------------------------------

alive = procs.alive
cmdline = procs.cmdline


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[19]) / CLK_TCK


def find_pids(program):
    # Other Wine prefixes on the machine have their own servers and taskkills, with the same names.
    return [pid for pid, _ in procs.processes(names=[program])]


def context_switches(pid):
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def rss_by_mapping(pid):
    """Resident KiB per mapped file (by name) or kind of anonymous memory."""
    totals, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if fields[0].endswith(":"):
                if fields[0] == "Rss:":
                    totals[name] = totals.get(name, 0) + int(fields[1])
            else:
                name = os.path.basename(fields[5]) if len(fields) > 5 else "[anonymous]"
    return totals


def memory(pid):
    """The program's own memory: private (clean and dirty) and PSS, in KiB, from smaps_rollup."""
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            key, _, value = line.partition(":")
            if value.strip().endswith("kB"):
                fields[key] = int(value.split()[0])
    return {"private_kib": fields["Private_Clean"] + fields["Private_Dirty"], "pss_kib": fields["Pss"]}


def cpu_stall_us():
    """Microseconds, since boot, in which some runnable task waited for a CPU; None where the kernel
    keeps no such count (no /proc/pressure/cpu, or PSI turned off)."""
    try:
        with open("/proc/pressure/cpu") as f:
            for line in f:
                if line.startswith("some "):
                    return int(line.split("total=")[1])
    except OSError:
        return None
    raise RuntimeError("/proc/pressure/cpu has no 'some' line")


def runnable_besides_me():
    """Tasks runnable on the machine now, less the one reading."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("procs_running "):
                return int(line.split()[1]) - 1
    raise RuntimeError("/proc/stat has no procs_running line")


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.split()
    return int(fields["VmRSS"][0]), int(fields["Threads"][0])


class Inotify:
    """Wakes on the first write to a file, which is when the probe logs its first line."""
    IN_MODIFY = 0x2

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_MODIFY) < 0:
            raise OSError(ctypes.get_errno(), "inotify")

    def ready(self, limit):
        """True once the file has been written to, waiting at most `limit` seconds for it."""
        return bool(select.select([self.fd], [], [], limit)[0])

    def close(self):
        os.close(self.fd)


def probe_lines(path):
    with open(path, encoding="utf-8") as f:
        return [dict(field.split("=", 1) for field in line.rstrip("\n").split("\t")) for line in f if line.strip()]


# --- the runs ------------------------------------------------------------------------------------

def wine_env(extra=None):
    env = dict(os.environ)
    env.update(WINEPATH=winpath(args["standin"]), QUELVIN_PROBE_LOG=winpath(f"{WORK}/probe.log"),
               QUELVIN_TASKKILL_LOG=winpath(f"{WORK}/taskkill.log"))
    env.update(extra or {})
    return env


# The launcher's runs: the normal one, and its stop, with taskkill working or hung (when the launcher
# must give up on it and end the tree itself), as the server's tree grows.
LAUNCHER_KINDS = {"launcher": {}, "stop": {}}
# The programs that show an icon, and whose icon each run shows.
ICON_OF = {"launcher": "launcher", "stop": "launcher", "threaded-floor": "threaded-floor", "job-floor": "job-floor"}
# The stop is measured with the server's tree this big: the probe's three, and then more of its
# "busy" children (QUELVIN_PROBE_BUSY).
STOP_TREES = (3, 16, 256)
# Before each run the machine must have been quiet for a while: over a QUIET_WINDOW_S window, a task
# waiting for a CPU no more than QUIET_STALL of the time (/proc/pressure/cpu, where the kernel has
# it), and on average no more than QUIET_RUNNABLE_PER_CORE tasks per core runnable besides this one
# (/proc/stat). The second catches what the first misses: one busy program on two cores leaves a core
# free, so hardly anything waits, yet it takes half of what Wine's processes would get at a start.
QUIET_WINDOW_S = 0.5
QUIET_STALL = 0.02
QUIET_RUNNABLE_PER_CORE = 0.1
QUIET_READ_S = 0.02
# Runs in a row that may start without that quiet before a full run gives up on the machine.
UNSETTLED_IN_A_ROW = 3
# The launcher's stop runs under Wine's trace, which stamps every line: the stop's own start, and the
# shell calls that make its icon.
STOP_TRACE = "+timestamp,+pid,+process,+systray"
# What the launcher's source states of its stop, read from it (launcher_constants): the stop's
# deadline from its start, what a taskkill is given, and the least it is ever started with.
LAUNCHER_CONSTANTS = ("stopDeadlineMs", "taskkillWaitMs", "taskkillLeastMs")


def launcher_constants(source):
    """The stop's constants as cmd/quelvin-launcher/server.cpp states them, each exactly once."""
    path = os.path.join(source, "cmd", "quelvin-launcher", "server.cpp")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found = {}
    for name in LAUNCHER_CONSTANTS:
        values = re.findall(rf"^constexpr DWORD {name} = (\d+);", text, re.MULTILINE)
        if len(values) != 1:
            raise RuntimeError(f"{path}: not one 'constexpr DWORD {name} = <ms>;' but {len(values)}")
        found[name] = int(values[0])
    return found


class MachineBusy(Exception):
    """The machine would not settle before UNSETTLED_IN_A_ROW runs in a row: no page comes from it."""


def quiet_enough(stall, runnable, cores):
    """Whether a window was quiet: `stall` the share of it with a task waiting for a CPU (None where
    the kernel keeps no such count), `runnable` the mean of the tasks runnable besides the reader."""
    return (stall is None or stall <= QUIET_STALL) and runnable <= QUIET_RUNNABLE_PER_CORE * cores


def learn_icon(kind):
    """The tray once it shows the program's icon: changed from the empty tray, then the same for
    half a second."""
    def settled():
        first = tray.read()
        if first == tray_empty:
            return None
        time.sleep(0.5)
        return first if tray.read() == first else None
    shown = wait_for(f"icon of the {kind} in the tray", 30, settled, 0.05)
    if kind == "launcher" and not icon_centre(Shot()):
        raise RuntimeError("the tray changed, but shows no icon of the launcher's design")
    return shown


def wait_out(what, limit, check, interval=0.05, attempts=3):
    """wait_for, where what is awaited is the end of the run before: a slow end gets two more waits,
    each said in the log, and only then is it an error. Returns the waits it took beyond the first."""
    for attempt in range(1, attempts + 1):
        try:
            wait_for(what, limit, check, interval)
            return attempt - 1
        except RuntimeError:
            if attempt == attempts:
                raise
            log(f"!!! WAIT AGAIN ({attempt} of {attempts - 1}): no {what} within {limit} s")
    return attempts - 1


def settle():
    """Waits until the previous run is wholly gone (no probe, no taskkill, the tray empty) and then
    for a quiet window (quiet_enough), up to SETTLE_S; returns what it found, for the sample. A run
    that starts without the quiet says so in its sample and is kept off every verdict."""
    waits = wait_out("end of the previous run's processes", 15,
                     lambda: not find_pids("quelvin-server.exe") and not find_pids("taskkill.exe"))
    # The previous program's icon must be gone, or this one's would be found elsewhere.
    waits += wait_out("empty tray before the start", 10, lambda: tray.read() == tray_empty)
    began, cores = now(), os.cpu_count()
    while True:
        stalled, at, runnable = cpu_stall_us(), now(), []
        while now() - at < QUIET_WINDOW_S:
            runnable.append(runnable_besides_me())
            time.sleep(QUIET_READ_S)
        after = cpu_stall_us()
        share = None if stalled is None or after is None else (after - stalled) / 1e6 / (now() - at)
        mean_runnable = statistics.fmean(runnable)
        quiet = quiet_enough(share, mean_runnable, cores)
        if quiet or now() - began > SETTLE_S:
            return {"stall": share, "runnable": mean_runnable, "quiet": quiet, "settle_s": now() - began,
                    "leftover_waits": waits}


def start_watched(kind, exe, env=None, trace=None):
    """Starts the program and reads the tray until the probe has logged its first line and, for a
    program with an icon, the icon is shown; Wine's trace goes to the file `trace`, if named.
    Returns the program and the sample's times."""
    for name in ("probe.log", "taskkill.log"):
        if os.path.exists(f"{WORK}/{name}"):
            os.remove(f"{WORK}/{name}")
    open(f"{WORK}/probe.log", "w").close()
    pointer.move(300, 300)
    settled = settle()
    shown = tray_shown.get(ICON_OF.get(kind))
    watch = Inotify(f"{WORK}/probe.log")
    try:
        started = now()
        with open(trace or os.devnull, "w") as trace_file:
            program = subprocess.Popen(["wine", exe], cwd=os.path.dirname(exe), env=wine_env(env),
                                       stdout=subprocess.DEVNULL, stderr=trace_file)
        first_line = icon_seen = gap = None
        reads, last_read = 0, started
        while first_line is None or (shown is not None and icon_seen is None):
            if now() - started > 30:
                raise RuntimeError(f"the {kind} " + ("logged nothing" if first_line is None else "showed no icon") +
                                   " within 30 s of its start")
            if first_line is None:
                # Woken at once by the write; otherwise on to the next read of the tray.
                if watch.ready(TRAY_POLL_S):
                    first_line = now()
            else:
                time.sleep(TRAY_POLL_S)
            at = now()
            pixels = tray.read()
            reads += 1
            # The icon came between the previous read and this one.
            if shown is not None and icon_seen is None and pixels == shown:
                icon_seen, gap = at, at - last_read
            last_read = at
    finally:
        watch.close()
    sample = {"kind": kind, "start_ms": (first_line - started) * 1000, "tray_reads": reads, "settle": settled}
    if icon_seen is not None:
        sample.update(icon_ms=(icon_seen - started) * 1000, icon_gap_ms=gap * 1000)
    return program, sample


def own_time_ms(server):
    """From the program's creation to its server's, both as Wine's server stamped them (100 ns)."""
    if not server.get("parentcreated", "").isdigit():
        raise RuntimeError(f"the probe could not read its parent's creation time: {server.get('parentcreated')!r}")
    return (int(server["created"]) - int(server["parentcreated"])) / 1e4


class TraceUnreadable(Exception):
    """A trace that does not show what it was read for: the figure is "could not read", never none."""


# A stamped line: seconds.milliseconds, the process and thread ids, the class and channel, the text.
TRACE_LINE = re.compile(r"^(\d+)\.(\d{3}):([0-9a-f]+):([0-9a-f]+):(\w+):(\w+):(.*)$")
NIM_DELETE = 2
NIM_NAMES = {0: "NIM_ADD", 1: "NIM_MODIFY", 2: "NIM_DELETE", 3: "NIM_SETFOCUS", 4: "NIM_SETVERSION"}


def trace_lines(text):
    """(milliseconds, process id, thread id, channel, text) of each stamped line of a Wine trace."""
    for line in text.splitlines():
        found = TRACE_LINE.match(line)
        if found:
            yield (int(found[1]) * 1000 + int(found[2]), int(found[3], 16), int(found[4], 16), found[6], found[7])


def read_stop_trace(text):
    """What the trace of a launcher's run and Quit shows, in the trace's own milliseconds: the shell
    calls before the stop (their messages, and the time from the fourth, when there is one, to the
    launcher's next traced step), and the stop's own time, from the first step of the thread that
    runs it (the one that starts taskkill, and traces nothing before the stop) to the icon's deletion
    that follows the stop."""
    lines = list(trace_lines(text))

    def starts(line, name):
        return (line[3] == "process" and line[4].startswith("CreateProcessInternalW app ")
                and name in line[4].split(" cmdline ")[0].lower())
    # The launcher is the process that `wine` started: the first to trace.
    launcher = lines[0][1] if lines else None
    own = [line for line in lines if line[1] == launcher]
    if not any(starts(line, "quelvin-server.exe") for line in own):
        raise TraceUnreadable("the trace shows no start of the server by the first process in it")
    calls = [(line, int(found[1])) for line in own
             if line[3] == "systray" and (found := re.search(r"dwMessage = (\d+)", line[4]))]
    taskkills = [index for index, line in enumerate(own) if starts(line, "taskkill")]
    if len(taskkills) != 1:
        raise TraceUnreadable(f"the launcher started taskkill {len(taskkills)} times, not once")
    asked = own[taskkills[0]]
    started = next((line for line in own[taskkills[0]:] if line[2] == asked[2] and
                    line[4].startswith("CreateProcessInternalW started process")), None)
    if started is None:
        raise TraceUnreadable("the trace shows taskkill asked for, but not started")
    watcher = asked[2]
    stop_start = next(line for line in own if line[2] == watcher)
    before = [(line, message) for line, message in calls if line[0] <= stop_start[0] and message != NIM_DELETE]
    deletes = [line for line, message in calls if message == NIM_DELETE]
    if len(deletes) != 1 or deletes[0][0] < stop_start[0]:
        raise TraceUnreadable(f"the trace shows {len(deletes)} deletions of the icon, not one after the stop's start")
    read = {"shell_calls": [message for _, message in before], "stop_start_at": stop_start[0],
            "taskkill_asked_at": asked[0], "taskkill_started_at": started[0], "stop_ms": deletes[0][0] - stop_start[0]}
    if len(before) >= 4:
        fourth = own.index(before[3][0])
        if fourth + 1 < len(own):
            read["after_fourth_call_ms"] = own[fourth + 1][0] - own[fourth][0]
    return read


def click_to_stop_ms(read, click_raw_ms, taskkill_start_raw_ms):
    """From the click to the stop's start, once the trace's clock is shown to be the one the times
    are converted to. Wine stamps its trace from CLOCK_MONOTONIC_RAW, cut to the millisecond; Linux
    counts a process's start in ticks since boot (10 ms). So taskkill's Linux process must start
    between the launcher's asking for it and its being started, and the stop start after the click:
    another clock (CLOCK_MONOTONIC is some 200 ms off here) fails one or the other."""
    since = read["stop_start_at"] - click_raw_ms
    if taskkill_start_raw_ms is None:
        raise TraceUnreadable("taskkill's Linux process was not seen, so the trace's clock could not be checked")
    tick = 1000 / CLK_TCK
    if not (read["taskkill_asked_at"] - 1 <= taskkill_start_raw_ms + tick
            and taskkill_start_raw_ms <= read["taskkill_started_at"] + 1 and -1 <= since <= 30000):
        raise TraceUnreadable(
            f"its clock is not CLOCK_MONOTONIC_RAW: by it the stop started {since:.0f} ms after the click, and "
            f"taskkill's Linux process {taskkill_start_raw_ms - read['taskkill_asked_at']:.0f} ms after the launcher "
            f"asked for it ({read['taskkill_started_at'] - read['taskkill_asked_at']:.0f} ms before it was started)")
    return max(since, 0)


def run(kind, exe, block, full, tree=3, hung=False):
    """One start and stop; every run measures memory once quiet, a full one also idling. A stop run
    (the launcher's) first lets the server grow its tree to `tree` processes."""
    env = dict(LAUNCHER_KINDS.get(kind, {}))
    if hung:
        env["QUELVIN_TASKKILL_HANG"] = "1"
    if tree > 3:
        env["QUELVIN_PROBE_BUSY"] = str(tree - 3)
    trace = None
    if kind == "stop":
        env["WINEDEBUG"] = STOP_TRACE
        trace = f"{WORK}/stop-trace.out"
    program, sample = start_watched(kind, exe, env, trace)
    sample["block"] = block

    # Each of the three logs once its own child exists, in no fixed order.
    wait_for("whole probe tree", 20, lambda: len([line for line in probe_lines(f"{WORK}/probe.log")
                                                   if line["role"] in ("server", "child", "grandchild")]) == 3)
    server = next(line for line in probe_lines(f"{WORK}/probe.log") if line["role"] == "server")
    sample["own_ms"] = own_time_ms(server)
    if kind in ICON_OF and ICON_OF[kind] not in tray_shown:
        tray_shown[ICON_OF[kind]] = learn_icon(kind)
    icon = wait_for("tray icon", 30, lambda: icon_centre(Shot()), 0.1) if kind in LAUNCHER_KINDS else None
    # The Linux process is the Windows program itself (no wrapper in between).
    sample["linux_process"] = cmdline(program.pid).strip()
    assert os.path.basename(exe) in sample["linux_process"], sample["linux_process"]

    if kind == "stop":
        if tree > 3:
            # One "busy" child after another; each logs its line, and the server says when it is done.
            wait_for("the server's busy children", 600,
                     lambda: any(line["role"] == "busy-done" for line in probe_lines(f"{WORK}/probe.log")), 0.5)
        sample.update(tree=tree, hung=hung, tree_found=len(find_pids("quelvin-server.exe")))
    else:
        sample.update(settle_and_idle(program, full))

    if kind in LAUNCHER_KINDS:
        sample.update(quit_from_menu(program, icon, hung, server["pid"], stop=kind == "stop"))
        if trace and sample["taskkill_runs"]:
            with open(trace, encoding="utf-8", errors="replace") as f:
                try:
                    read = read_stop_trace(f.read())
                    to_stop = click_to_stop_ms(read, sample.pop("click_raw_ms"), sample.pop("taskkill_start_raw_ms", None))
                    sample.update({k: v for k, v in read.items() if not k.endswith("_at")}, click_to_stop_ms=to_stop)
                except TraceUnreadable as why:
                    log(f"!!! the stop's trace could not be read: {why}")
                    sample["trace_unreadable"] = str(why)
    else:
        # The floors are ended from outside, each with its tree, by a taskkill that logs nothing.
        env = wine_env({"QUELVIN_TASKKILL_LOG": ""})
        subprocess.run(["wine", f"{args['standin']}/taskkill.exe", "/T", "/F", "/PID", server["ppid"]], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        program.wait(15)
    wait_for("end of the probe tree", 60, lambda: not find_pids("quelvin-server.exe"))
    return sample


def settle_and_idle(program, full):
    sample = {}
    # Quiet: two half-second windows in a row without a context switch, or after 5 s regardless.
    quiet_since, last = None, context_switches(program.pid)
    deadline = now() + 5
    while now() < deadline:
        time.sleep(0.5)
        count = context_switches(program.pid)
        quiet_since = (quiet_since or now()) if count == last else None
        last = count
        if quiet_since and now() - quiet_since >= 0.5:
            break
    sample["rss_kib"], sample["threads"] = status(program.pid)
    sample.update(memory(program.pid))
    if not full:
        return sample
    # The programs' own files have different names: one row for both in the table.
    mappings = rss_by_mapping(program.pid)
    own = os.path.basename(program.args[1])
    if own in mappings:
        mappings["[the program's executable]"] = mappings.pop(own)
    sample["rss_by_mapping"] = mappings

    # The idle window: nothing is synchronised on it, it is what is measured.
    before = context_switches(program.pid)
    time.sleep(IDLE_S)
    sample["idle_switches"] = context_switches(program.pid) - before
    return sample


class StrangerListed(Exception):
    """A process older than the server's tree was listed under it, so the launcher rightly ran no
    taskkill: the sample measured another stop, and the run is made again."""


def strangers_under(server_id):
    """Processes listed under the server's tree that are older than what they are listed under."""
    found = subprocess.run(["wine", args["pslist"], "--older-under", str(server_id)], env=wine_env(),
                           capture_output=True, text=True, timeout=20)
    # Only a look that completed says so in its last line; Wine's loader also exits 1 when it fails.
    listing = found.stdout.replace("\r", "").strip()
    if found.returncode not in (0, 1) or not listing.endswith("pslist: complete"):
        raise RuntimeError(f"could not look for strangers: pslist exited with {found.returncode}: "
                           f"{(found.stdout + found.stderr)[-300:]}")
    return listing.removesuffix("pslist: complete").strip()


def check_hung(result):
    """A hung taskkill ends only when the launcher gives up on it, and only then does the launcher end
    the tree itself: a tree gone before taskkill's end was ended by a taskkill that did not hang, and
    the run measured something else."""
    if "taskkill_end_ms" not in result:
        raise RuntimeError("taskkill was told to hang, but its end was not seen")
    if result.get("tree_gone_ms", math.inf) < result["taskkill_end_ms"]:
        raise RuntimeError(f"taskkill did not hang: the server's tree was gone {result['tree_gone_ms']:.0f} ms "
                           f"after the click, before taskkill's end at {result['taskkill_end_ms']:.0f} ms")


def quit_from_menu(program, icon, hung, server_id, stop=False):
    # Read before the click, so that Wine's start stays out of what is measured.
    strangers = strangers_under(server_id)
    before = settled_shot()
    pointer.click(*icon)
    pointer.move(300, 300)
    box = wait_for("menu", 10, lambda: changed_box(before, settled_shot()), 0.05)
    # Known by id and start; each checked only until it is seen gone.
    tree = {pid: procs.start_of(pid) for pid in find_pids("quelvin-server.exe")}
    clicked = pointer.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)
    # The same moment by the clock that stamps Wine's trace.
    clicked_raw = clicked + time.clock_gettime(time.CLOCK_MONOTONIC_RAW) - now()

    taskkill, taskkill_start, taskkill_end, tree_gone, exited = None, None, None, None, None
    deadline = clicked + 30
    while exited is None:
        if now() > deadline:
            raise RuntimeError("the launcher did not exit within 30 s of Quit")
        if taskkill is None and os.path.exists(f"{WORK}/taskkill.log"):
            found = find_pids("taskkill.exe")
            if found:
                taskkill = found[0]
                taskkill_start = start_time(taskkill)
        if taskkill is not None and taskkill_end is None and not alive(taskkill):
            taskkill_end = now()
        if tree_gone is None:
            tree = {pid: start for pid, start in tree.items() if start is not None and alive(pid, start)}
            if not tree:
                tree_gone = now()
        if program.poll() is not None:
            exited = now()
        time.sleep(0.002)
    if program.returncode != 0:
        raise RuntimeError(f"the launcher exited with {program.returncode}")
    result = {"quit_ms": (exited - clicked) * 1000, "click_raw_ms": clicked_raw * 1000}
    if taskkill_start is not None:
        result["taskkill_start_raw_ms"] = (taskkill_start + clicked_raw - clicked) * 1000
    if tree_gone is not None:
        result["tree_gone_ms"] = (tree_gone - clicked) * 1000
    if taskkill_start is not None and taskkill_end is not None:
        result["taskkill_ms"] = (taskkill_end - taskkill_start) * 1000
        result["click_to_taskkill_ms"] = (taskkill_start - clicked) * 1000
        result["after_taskkill_ms"] = (exited - taskkill_end) * 1000
        result["taskkill_end_ms"] = (taskkill_end - clicked) * 1000
    if not os.path.exists(f"{WORK}/taskkill.log") and strangers:
        raise StrangerListed(strangers.replace("\n", "; "))
    if os.path.exists(f"{WORK}/taskkill.log"):
        with open(f"{WORK}/taskkill.log") as f:
            result["taskkill_runs"] = sum(1 for line in f if line.strip())
    else:
        result["taskkill_runs"] = 0
    if result["taskkill_runs"] == 0:
        # The launcher ends the tree itself when it cannot prove that taskkill would reach only the
        # tree: that stop is measured as it is, said in its row, but a Quit figure must be taskkill's.
        if not stop:
            raise RuntimeError("the launcher ran no taskkill, and no process older than the server's tree was "
                               "listed under it")
        return result
    if hung:
        check_hung(result)
    return result


# --- where and when ------------------------------------------------------------------------------

def git(source, *command):
    """The output of a git command in the source tree; a git that fails is an error, never "clean"."""
    done = subprocess.run(["git", "-C", source, *command], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"git {' '.join(command)} failed: {done.stderr.strip()}")
    return done.stdout


def tree_state(source):
    """The commit checked out, and what of USED_PATHS is uncommitted (changed or untracked)."""
    commit = git(source, "rev-parse", "HEAD").strip()
    uncommitted = git(source, "status", "--porcelain", "--untracked-files=all", "--", *USED_PATHS).splitlines()
    return commit, uncommitted


def changed_between(source, first, last):
    """What of USED_PATHS differs between two commits."""
    if first == last:
        return []
    return git(source, "diff", "--name-only", first, last, "--", *USED_PATHS).split()


def load_average():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "unknown")
    mem_kib = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal"))
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    return {
        "cpu": model, "cores": os.cpu_count(), "ram_gib": round(mem_kib / 1024 / 1024, 1),
        "kernel": f"{platform.system()} {platform.release()}", "wine": wine,
        "date": datetime.date.today().isoformat(),
    }


def refusals(start, end, quick, launcher_from_tree, changed=()):
    """Why a run may not write docs/performance.md, given the tree's state at its start and its end
    and what of USED_PATHS another commit checked out meanwhile changed; none if it may."""
    why = []
    if quick:
        why.append("a quick run has too few samples for the page")
    if not launcher_from_tree:
        why.append("the launcher measured is another build (QUELVIN_BENCH_LAUNCHER), not this tree's")
    for moment, (commit, uncommitted) in (("start", start), ("end", end)):
        if uncommitted:
            shown = "; ".join(line.strip() for line in uncommitted[:8]) + (" ..." if len(uncommitted) > 8 else "")
            why.append(f"at the run's {moment}, what it builds or imports was uncommitted: {shown}")
    if changed:
        why.append(f"the commit changed during the run, from {start[0][:7]} to {end[0][:7]}, in what it builds or "
                   f"imports: {'; '.join(changed[:8])}" + (" ..." if len(changed) > 8 else ""))
    return why


# --- the report ----------------------------------------------------------------------------------

def spread(values, digits=0):
    if not values:
        return "n/a"
    f = (lambda v: f"{v:.{digits}f}")
    return f"{f(min(values))} / {f(statistics.median(values))} / {f(max(values))}"


GOAL_RATIO = 1.10
# The launcher's private memory and PSS may exceed the floor's by this much.
GOAL_MEMORY_KIB = 256
# Each goal is judged on a two-sided 95 % interval.
ALPHA = 0.05
# Up to this many pairs the signed-rank statistic's critical value is counted exactly; beyond, the
# normal approximation (with the continuity correction, which errs on the wide side) is close enough.
EXACT_SIGNED_RANK_MAX = 100


def walsh_averages(values):
    """The means of every pair of values, each value with itself included, in order."""
    return sorted((values[i] + values[j]) / 2 for i in range(len(values)) for j in range(i, len(values)))


def hodges_lehmann(values):
    """The estimate of the centre that goes with the signed-rank test: the median of the Walsh averages."""
    return statistics.median(walsh_averages(values))


def signed_rank_depth(n, alpha=ALPHA):
    """How deep into the n(n+1)/2 sorted Walsh averages each end of the two-sided 1 - alpha
    interval lies (1 is the smallest and the largest): one more than the largest c with
    P(T+ <= c) <= alpha / 2 under no difference; 0 if even c = 0 is too likely, when n is too small
    for any interval."""
    if n < 1:
        return 0
    total = n * (n + 1) // 2
    if n <= EXACT_SIGNED_RANK_MAX:
        # The number of subsets of the ranks 1..n with each sum: P(T+ = t) is ways[t] / 2^n.
        ways = [1] + [0] * total
        for rank in range(1, n + 1):
            for t in range(total, rank - 1, -1):
                ways[t] += ways[t - rank]
        below, c = 0, -1
        while below + ways[c + 1] <= alpha / 2 * 2 ** n:
            below += ways[c + 1]
            c += 1
        return c + 1
    mean, sd = total / 2, math.sqrt(n * (n + 1) * (2 * n + 1) / 24)
    z = statistics.NormalDist().inv_cdf(1 - alpha / 2)
    return max(0, math.floor(mean - 0.5 - z * sd) + 1)


def signed_rank_interval(values, alpha=ALPHA):
    """The two-sided 1 - alpha interval for the centre, from the Walsh averages; None when there are
    too few values for one."""
    depth = signed_rank_depth(len(values), alpha)
    if depth == 0:
        return None
    walsh = walsh_averages(values)
    return walsh[depth - 1], walsh[len(walsh) - depth]


def verdict(values, limit):
    """Judges the centre of the values (paired log ratios, or paired differences) against an upper
    limit: met when the whole interval is at or below it, not met when all of it is above, and
    otherwise, or with too few values for an interval, inconclusive at that many pairs. Returns the
    verdict, the estimate and the interval (or None)."""
    if not values:
        return "no pairs", None, None
    estimate, interval = hodges_lehmann(values), signed_rank_interval(values)
    if interval is not None and interval[1] <= limit:
        return "met", estimate, interval
    if interval is not None and interval[0] > limit:
        return "not met", estimate, interval
    return f"inconclusive at n = {len(values)}", estimate, interval


PROGRAMS = ("launcher", "threaded-floor", "job-floor", "floor", "start-floor")


def paired(samples, key, first, second, how):
    """For each block that ran both programs with the figure: ln(first / second) (how="ratio") or
    first - second (how="difference")."""
    by_block = {}
    for s in samples:
        if key in s and s["kind"] in (first, second):
            by_block.setdefault(s["block"], {})[s["kind"]] = s[key]
    pairs = []
    for block in sorted(by_block):
        values = by_block[block]
        if first in values and second in values:
            pairs.append(math.log(values[first] / values[second]) if how == "ratio" else values[first] - values[second])
    return pairs


def judged(pairs, how, limit):
    """The verdict on paired figures, with the estimate and interval as the page shows them."""
    said, estimate, interval = verdict(pairs, math.log(limit) if how == "ratio" else limit)
    if estimate is None:
        return said, "n/a"
    shown = (lambda v: f"{math.exp(v):.3f}") if how == "ratio" else (lambda v: f"{v:+.0f}")
    text = shown(estimate) + (f" [{shown(interval[0])}, {shown(interval[1])}]" if interval else " [too few pairs]")
    return said, f"{text}, n = {len(pairs)}"


def settled(sample):
    """Whether a run started on a quiet machine; a sample without the record (a test's) counts as one."""
    return sample.get("settle", {}).get("quiet", True)


def report(all_samples, sizes, host, provenance):
    # Only the runs that started on a quiet machine are judged or shown; the rest are counted.
    samples = [s for s in all_samples if settled(s)]
    constants = provenance["launcher_constants"]
    deadline = constants["stopDeadlineMs"]
    by_kind = {kind: [s for s in samples if s["kind"] == kind] for kind in PROGRAMS + ("stop",)}
    L, T, J = by_kind["launcher"], by_kind["threaded-floor"], by_kind["job-floor"]

    def col(rows, key, scale=1):
        return [s[key] * scale for s in rows if key in s]

    figures = []

    def add(name, launcher, threaded, compared, goal, met, job="—", floor="—", start_floor="—"):
        figures.append({"figure": name, "launcher": launcher, "threaded_floor": threaded, "compared": compared,
                        "goal": goal, "met": met, "job_floor": job, "floor": floor, "start_floor": start_floor})

    def others(key, scale=1, digits=0):
        return [spread(col(by_kind[k], key, scale), digits) for k in ("job-floor", "floor", "start-floor")]

    def goal_row(name, key, how, limit, goal, scale=1, digits=0):
        pairs = paired(samples, key, "launcher", "threaded-floor", how)
        said, compared = judged(pairs, how, limit)
        add(f"{name}, n={len(pairs)} pairs", spread(col(L, key, scale), digits), spread(col(T, key, scale), digits),
            compared, goal, said, *others(key, scale, digits))

    ratio_goal = f"≤ {GOAL_RATIO:.2f} × the threaded floor's"
    goal_row("Start to the server's first log line (ms)", "start_ms", "ratio", GOAL_RATIO, ratio_goal)
    goal_row("The program's own time to the server (ms, Wine's stamps)", "own_ms", "ratio", GOAL_RATIO, ratio_goal,
             digits=1)
    goal_row("Start to the icon shown (ms)", "icon_ms", "ratio", GOAL_RATIO, ratio_goal)
    memory_goal = f"≤ +{GOAL_MEMORY_KIB} KiB over the threaded floor's"
    goal_row("Private memory once started (KiB)", "private_kib", "difference", GOAL_MEMORY_KIB, memory_goal)
    goal_row("PSS once started (KiB)", "pss_kib", "difference", GOAL_MEMORY_KIB, memory_goal)
    rss = paired(samples, "rss_kib", "launcher", "threaded-floor", "difference")
    add(f"RSS once started (KiB), n={len(rss)} pairs", spread(col(L, "rss_kib")), spread(col(T, "rss_kib")),
        judged(rss, "difference", GOAL_MEMORY_KIB)[1], "— (mostly Wine's shared libraries)", "—", *others("rss_kib"))

    lv, tv = col(L, "idle_switches"), col(T, "idle_switches")
    add(f"Wake-ups (context switches) in {IDLE_S:g} s idle, all threads, n={len(lv)} / {len(tv)} runs", spread(lv),
        spread(tv),
        "n/a" if not (lv and tv) else f"{statistics.median(lv):.0f} vs {statistics.median(tv):.0f} (medians)",
        "median ≤ the threaded floor's",
        "no runs" if not (lv and tv) else "met" if statistics.median(lv) <= statistics.median(tv) else "not met",
        *others("idle_switches"))
    add(f"Threads once started, n={len(col(L, 'threads'))} runs", spread(col(L, "threads")), spread(col(T, "threads")),
        "—", "—", "—", *others("threads"))

    for name, key in (("Quit: menu click to exit (ms)", "quit_ms"), ("… taskkill's lifetime (ms)", "taskkill_ms"),
                      ("… click to taskkill's start (ms)", "click_to_taskkill_ms"),
                      ("… taskkill's end to exit (ms)", "after_taskkill_ms"),
                      ("… click to the server's tree gone (ms)", "tree_gone_ms")):
        values = col(L, key)
        add(f"{name}, n={len(values)} runs", spread(values), "—", "—", "—", "—")

    add("Executable size, stripped (bytes)", str(sizes["launcher"]), str(sizes["threaded-floor"]),
        f"{sizes['launcher'] - sizes['threaded-floor']:+d}", "< 131072", "met" if sizes["launcher"] < 131072 else "not met",
        str(sizes["job-floor"]), str(sizes["floor"]), str(sizes["start-floor"]))

    # What the launcher's three threads and own icon cost under Wine: the threaded floor against the
    # job floor, with no goal.
    price = []
    for name, key, how in (("Start to the server's first log line", "start_ms", "ratio"),
                           ("The program's own time to the server", "own_ms", "ratio"),
                           ("Start to the icon shown", "icon_ms", "ratio"),
                           ("Private memory (KiB)", "private_kib", "difference"),
                           ("PSS (KiB)", "pss_kib", "difference")):
        # No goal: the limit only lets judged() format the figure.
        price.append((name, judged(paired(samples, key, "threaded-floor", "job-floor", how), how,
                                   GOAL_RATIO if how == "ratio" else GOAL_MEMORY_KIB)[1]))

    stops = []
    for size in STOP_TREES:
        for hung in (False, True):
            runs = [s for s in by_kind["stop"] if s["tree"] == size and s["hung"] == hung]
            own = col(runs, "stop_ms")
            unread = len(runs) - len(own)
            if not runs:
                met = "no runs"
            elif any(ms > deadline for ms in own):
                met = "not met"
            elif unread:
                met = f"inconclusive: {unread} of {len(runs)} stops could not be read"
            else:
                met = "met"
            ran = sum(1 for r in runs if r.get("taskkill_runs"))
            stops.append((size, "hung" if hung else "working", len(runs), spread(col(runs, "tree_found")), ran,
                          spread(own), spread(col(runs, "click_to_stop_ms")), spread(col(runs, "quit_ms")),
                          spread(col(runs, "tree_gone_ms")), spread(col(runs, "taskkill_ms")), met))

    # The shell calls the launcher makes before its icon is whole, and what the fourth costs.
    traced = [s for s in by_kind["stop"] if "shell_calls" in s]
    call_counts = sorted({len(s["shell_calls"]) for s in traced})
    call_orders = sorted({" ".join(NIM_NAMES.get(m, str(m)) for m in s["shell_calls"]) for s in traced})
    after_fourth = col(traced, "after_fourth_call_ms")

    gaps = col(L + T + J, "icon_gap_ms")
    reads = col(L + T + J, "tray_reads")
    settles = [s["settle"] for s in all_samples if "settle" in s]
    unquiet = sum(1 for s in settles if not s["quiet"])
    no_pressure = sum(1 for s in settles if s.get("stall", 0) is None)
    leftover_waits = sum(s.get("leftover_waits", 0) for s in settles)
    loads = provenance["load"]
    busy = [f"{moment} {value:.2f}" for moment, value in loads.items() if value > BUSY_LOAD]
    lines = [
        "# Performance",
        "",
        "Written by `bash bench/run.sh`; do not edit by hand. The launcher (release build) is measured",
        "against the *threaded floor* (`bench/floor.cpp`), the least program that does the launcher's",
        "whole job the way the launcher is built to do it: only KERNEL32 and the C runtime are mapped until",
        "it has started the server exactly as the launcher starts it (hidden, without the busy pointer,",
        "standard handles on NUL and only those inherited, in a job of its own that lets processes break",
        "away only when they ask, the same creation flags); then user32 (delay-loaded) and shell32, a",
        "hidden top-level window, the icon and the empty menu; a second thread makes the icon's image from",
        "the program's own ICO resources at the notification area's size, gives it and the tooltip to",
        "the shell, asks for version 4, adds the one item and starts a third thread, which waits for the",
        "item's choice and then ends the tree through the job and the window. It registers for",
        "\"TaskbarCreated\" and sets its shutdown level as the launcher does, and carries the launcher's",
        "manifest, so the loader does the same work. Every goal is held against it.",
        "",
        "Three programs are kept as references, with no goal against them; all start the server the same",
        "way. The *job floor* does the same job on one thread with a stock icon: the column shows what",
        "the launcher's threads and icon cost under Wine. The *floor* imports user32 at load time and",
        "then only waits in GetMessage; the *start floor* imports only KERNEL32 and the C runtime and",
        "sleeps.",
        "",
        "All run under Wine on an Xvfb virtual desktop with an idle Wine program keeping the desktop up.",
        f"The runs come in blocks: each block runs the launcher, the threaded floor and the job floor (the",
        f"first {REPS} blocks the floor and the start floor too) once each, in an order drawn at random",
        f"(seed {', '.join(str(seed) for seed in provenance['seeds'])}), after one warm-up run of each.",
        "Before every run the previous run's processes are gone (a slow end is waited out twice more, said",
        f"in the log: {leftover_waits} such waits), the tray is empty, and the machine has been quiet for "
        f"{QUIET_WINDOW_S:g} s:",
        f"a task waiting for a CPU at most {QUIET_STALL:.0%} of the time (by `/proc/pressure/cpu`; "
        f"{no_pressure} of {len(settles)} runs could not read it),",
        f"and on average at most {QUIET_RUNNABLE_PER_CORE:g} tasks per core runnable besides the benchmark's reader "
        f"(`/proc/stat`), on {host['cores']} cores.",
        f"Each run waits up to {SETTLE_S:g} s for that. **{unquiet} of {len(settles)} runs started without it; they are "
        "left out of every figure, pair and verdict below.**",
        f"{UNSETTLED_IN_A_ROW} such runs in a row end a full run without a page.",
        "",
        "Each goal is judged on the pairs of one block: the ratio of the launcher's time to the threaded",
        "floor's (in logs), or the difference of their memory; n counts the pairs. The estimate is the",
        "Hodges-Lehmann one (the median of the pairs' Walsh averages), in brackets its 95 % interval from",
        "the Wilcoxon signed-rank test. A goal is *met* when the whole interval lies within it, *not met*",
        "when the whole interval lies beyond it, and otherwise *inconclusive* at that many pairs.",
        "**One look:** every verdict is this run's alone, on the number of blocks fixed before it began.",
        "Runs are never pooled: a goal that is inconclusive here stays so, and a second run is a second",
        "look, to be read beside this one rather than added to it. Spreads are min / median / max.",
        "",
        "Settings: " + ", ".join(f"{name} {value}" for name, value in provenance.get("settings", {}).items()) + ".",
        "",
    ]
    if busy:
        lines += [f"**Warning: the machine was busy during this run (load average over 1 minute above {BUSY_LOAD:g}: "
                  f"{', '.join(busy)}); its times say less about the programs than a quiet run's would.**", ""]
    lines += [
        "| Figure | Launcher | Threaded floor | Launcher against it: estimate [95 % interval] | Goal | Verdict "
        "| Job floor (one thread) | Floor (does less) | Start floor (does less) |",
        "|---|---|---|---|---|---|---|---|---|",
    ]
    for f in figures:
        verdict_shown = f"**{f['met']}**" if f["met"] not in ("met", "—") else f["met"]
        lines.append(f"| {f['figure']} | {f['launcher']} | {f['threaded_floor']} | {f['compared']} | {f['goal']} "
                     f"| {verdict_shown} | {f['job_floor']} | {f['floor']} | {f['start_floor']} |")
    lines += ["", "What the launcher's three threads and own icon cost under Wine: the threaded floor against the job",
              "floor (estimate [95 % interval]; times as ratios, memory as differences):", "",
              "| Figure | Threaded floor against the job floor |", "|---|---|"]
    lines += [f"| {name} | {text} |" for name, text in price]
    lines += ["", f"The stop as the server's tree grows: Quit from the menu, with the stand-in taskkill working or hung. "
              f"The stop's own time, from its start to the icon's deletion that follows it, is judged against the "
              f"deadline the launcher states ({deadline} ms from the stop's start, `stopDeadlineMs` in "
              f"`cmd/quelvin-launcher/server.cpp`); click to exit is what a user sees:", "",
              "| Tree (processes) | taskkill | n | Processes found | Runs with a taskkill | The stop's own time (ms) "
              "| Click to the stop's start (ms) | Click to exit (ms) | Click to the tree gone (ms) | taskkill's lifetime (ms) "
              f"| Each stop ≤ {deadline} ms |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    lines += [f"| {size} | {how} | {n} | {found} | {ran} | {own} | {to_stop} | {exits} | {gone} | {life} | "
              f"{met if met == 'met' else f'**{met}**'} |"
              for size, how, n, found, ran, own, to_stop, exits, gone, life, met in stops]
    lines += ["", "A run without a taskkill is one where the launcher could not prove that taskkill would reach only",
              "the server's tree, and ended the tree itself; its stop is not read from the trace."]
    lines += ["", "The shell calls the launcher makes before its icon is whole (from the same traced runs, "
              f"n = {len(traced)}): {'; '.join(call_orders) or 'none read'}."]
    if after_fourth:
        lines += [f"The fourth call is the tooltip's own NIM_MODIFY, after the image (the second) and version 4 (the "
                  f"third): it comes after the icon is shown, so it cannot delay the icon. From its start to the "
                  f"launcher's next traced step (the Quit item added, the quit watcher started and the search for "
                  f"taskkill begun, all included): {spread(after_fourth)} ms; the threaded floor gives the tooltip "
                  f"with the image and makes three."]
    lines += ["", "Where the launcher's resident memory differs from the threaded floor's (KiB, the runs of median RSS):",
              "", "| Mapping | Launcher | Threaded floor | Difference |", "|---|---|---|---|"]
    lines += [f"| {name} | {l} | {f} | {d:+d} |" for name, l, f, d in rss_difference(L, T)]
    lines += [
        "",
        "How each figure is taken:",
        "",
        "- *Start to the server*: from starting `wine program.exe` to the first write to the probe",
        "  server's log, seen through inotify. All include Wine starting the program and the server's",
        "  console; the probe logs once it has started its own child.",
        "- *The program's own time to the server*: the server's creation time less the program's, both",
        "  as Wine's server stamped them (100 ns units; the probe logs its own and its parent's). It leaves",
        "  out Wine's start of the program before its creation and the server's start after its own: it",
        "  is the part the program controls.",
        "- *Start to the icon*: from what the desktop shows. While a program starts, the taskbar's right",
        f"  {TrayArea.WIDTH} pixels are read straight from the X server (XGetImage of a few thousand pixels, no",
        f"  screenshot) every {TRAY_POLL_S * 1000:g} ms or so, in every run, icon or not, so the reading weighs on all",
        "  alike; the icon is shown at the first read equal to the tray as it looked with that program's",
        "  icon, learnt in its warm-up run. A time is late by at most the gap between that read and the one",
        f"  before: here {spread(gaps, 1)} ms (min / median / max), with {spread(reads)} reads a start.",
        "- *Memory*: once the program is quiet (the icon shown, the server tree up, two half-second",
        "  windows without a context switch, or 5 s), from `/proc/<pid>/smaps_rollup`: private memory",
        "  (clean and dirty), which is the program's own, and PSS, which shares each shared page out among",
        "  those that map it. RSS, from `/proc/<pid>/status`, counts every shared library whole and is kept",
        "  only for reference; the mappings from `/proc/<pid>/smaps`.",
        f"- *Wake-ups*: in the first {REPS} blocks, context switches, voluntary and involuntary, summed over",
        "  `/proc/<pid>/task/*/status` of the program's own Linux process (under Wine the Linux process",
        f"  started by `wine prog.exe` is the Windows process itself), over {IDLE_S:g} s once it is quiet.",
        "- *Quit*: from the click on \"Quit Quelvin\" (the button's release, sent through XTest) to",
        "  the launcher's exit. The taskkill it runs is the project's stand-in (Wine's own has no",
        "  `/T`); its lifetime runs from its Linux process's start (10 ms resolution) to its end.",
        "  The server's tree is gone when none of its Linux processes is left. The floors are ended from",
        "  outside and have no Quit figure.",
        "- *The stop as the tree grows*: the probe server starts its child and grandchild and then, one",
        "  after another, the rest of the tree (`QUELVIN_PROBE_BUSY`); Quit is chosen once all have",
        "  started. A hung taskkill (`QUELVIN_TASKKILL_HANG=1`) never returns: the launcher gives up on it",
        f"  after at most the {constants['taskkillWaitMs']} ms it gives taskkill (`taskkillWaitMs`), and ends the tree",
        "  itself; a run whose tree is gone before taskkill's end did not hang and stops the benchmark.",
        "  Windows shows its \"apps are preventing shutdown\" screen for a program still busy 5 s into the",
        "  end of a session.",
        f"- *The stop's own time*: these runs alone run under Wine's trace (`WINEDEBUG={STOP_TRACE}`), inherited",
        "  by the server's tree too, which makes them a little slower than the runs above. The stop starts",
        "  at the first traced step of the thread that starts taskkill, which traces nothing before the stop,",
        "  and ends at the icon's deletion (`NIM_DELETE`), which the launcher asks for once the stop has",
        "  returned; both are stamped by Wine in milliseconds of CLOCK_MONOTONIC_RAW, which every run checks",
        "  against the click. A stop that cannot be read so is counted, never taken for one in time.",
        "",
        "Machine and run:",
        "",
        f"- CPU: {host['cpu']}, {host['cores']} cores",
        f"- RAM: {host['ram_gib']} GiB",
        f"- Kernel: {host['kernel']}",
        f"- Wine: {host['wine']}",
        f"- Date: {host['date']}",
        f"- Load average over 1 minute: {loads['start']:.2f} at the run's start, {loads['end']:.2f} at the end of its "
        "starts (before the stops, whose big trees raise it by themselves)",
        f"- Commit: {provenance['commit']}",
    ]
    lines += [f"- Compiler ({what}): {version}" for what, version in provenance.get("compilers", {}).items()]
    lines += ["", "SHA-256 of each program measured:", ""]
    lines += [f"- `{name}`: {digest}" for name, digest in provenance.get("sha256", {}).items()]
    if provenance["refusals"]:
        lines += ["", "**Not a page for docs/: " + " ".join(f"{why}." for why in provenance["refusals"]) + "**"]
    return "\n".join(lines) + "\n", figures


def rss_difference(launcher_runs, floor_runs, rows=10):
    def median_run(runs):
        runs = sorted((r for r in runs if "rss_by_mapping" in r), key=lambda r: r["rss_kib"])
        return runs[len(runs) // 2]["rss_by_mapping"] if runs else {}
    l, f = median_run(launcher_runs), median_run(floor_runs)
    names = sorted(set(l) | set(f), key=lambda n: -abs(l.get(n, 0) - f.get(n, 0)))
    table = [(n, l.get(n, 0), f.get(n, 0), l.get(n, 0) - f.get(n, 0)) for n in names[:rows]]
    rest = names[rows:]
    rl, rf = sum(l.get(n, 0) for n in rest), sum(f.get(n, 0) for n in rest)
    table.append((f"{len(rest)} others", rl, rf, rl - rf))
    table.append(("total", sum(l.values()), sum(f.values()), sum(l.values()) - sum(f.values())))
    return table


def run_measured(kind, exe, block, full, **stop):
    for attempt in range(1, 4):
        try:
            return run(kind, exe, block, full, **stop)
        except StrangerListed as stranger:
            log(f"!!! RUN AGAIN ({attempt} of 3): a process older than the server's tree was listed under it "
                f"({stranger}), so the launcher rightly ran no taskkill")
            wait_for("end of the probe tree", 15, lambda: not find_pids("quelvin-server.exe"))
    raise RuntimeError("a stranger was listed under the server's tree in 3 runs")


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def compiler_versions(build):
    """The compilers a build folder was configured with, for each language it enabled (C++ always; C
    where the project has it): a toolchain file sets them outside the cache, so they are read from
    CMake's records of them, each with the first line of its --version."""
    found = {}
    for language, shown in (("C", "C"), ("CXX", "C++")):
        records = glob.glob(os.path.join(build, "CMakeFiles", "*", f"CMake{language}Compiler.cmake"))
        if not records and language == "C":
            continue
        if len(records) != 1:
            raise RuntimeError(f"{build}: not one record of the {shown} compiler but {len(records)}")
        with open(records[0]) as f:
            named = re.search(rf'^set\(CMAKE_{language}_COMPILER "([^"]+)"\)', f.read(), re.MULTILINE)
        if not named:
            raise RuntimeError(f"{records[0]} names no CMAKE_{language}_COMPILER")
        done = subprocess.run([named[1], "--version"], capture_output=True, text=True, check=True)
        found[shown] = f"{named[1]}: {done.stdout.splitlines()[0]}"
    return found


def main():
    global pointer, tray, tray_empty
    if "save_state" in args:
        # bench/run.sh keeps the tree's state from before its build, for the end of the run to be held against.
        with open(args["save_state"], "w") as f:
            json.dump(tree_state(SOURCE), f)
        return 0
    pointer = Pointer((0, 0))
    exes = {kind: args[kind.replace("-", "_")] for kind in PROGRAMS}
    # Taken first, so that the commit named is the one built, even if another lands during the runs.
    host, start_load = machine(), load_average()
    start_state = tuple(json.load(open(args["tree_before"]))) if "tree_before" in args else tree_state(SOURCE)
    from_tree = args.get("launcher_from_tree") == "1"
    measured = dict(exes, **{"quelvin-server.exe (probe)": os.path.join(os.path.dirname(exes["launcher"]),
                                                                         "quelvin-server.exe"),
                             "taskkill.exe (stand-in)": os.path.join(args["standin"], "taskkill.exe")})
    digests = {name: sha256(path) for name, path in measured.items()}
    compilers = {f"{what}, {language}": version for what, key in (("launcher", "build"), ("floors", "floor_build"))
                 if key in args for language, version in compiler_versions(args[key]).items()}
    constants = launcher_constants(SOURCE)
    seed = int(args["seed"]) if args.get("seed") else random.SystemRandom().randrange(2 ** 32)
    rng, seeds = random.Random(seed), [seed]
    settings = {"blocks": START_REPS, "of them with idling and all five programs": REPS, "idle window (s)": IDLE_S,
                "stops of each kind": STOP_REPS, "settle wait (s)": SETTLE_S, "quick": QUICK}
    if refusals(start_state, start_state, QUICK, from_tree):
        log("this run will not write docs/performance.md: " +
            "; ".join(refusals(start_state, start_state, QUICK, from_tree)))
    log(f"load average over 1 minute at the start: {start_load:.2f}; seed {seed}; the stop's constants {constants}")
    samples = []
    first_block = 0
    wait_for("taskbar", 30, lambda: Shot().at(1023, 767) == (255, 255, 255), 0.2)
    tray = TrayArea(pointer, Shot())
    tray_empty = tray.read()

    unsettled_in_a_row = 0

    def note(sample):
        nonlocal unsettled_in_a_row
        samples.append(sample)
        unsettled_in_a_row = 0 if settled(sample) else unsettled_in_a_row + 1
        # A quick run only checks that it all works, busy machine or not: it never writes the page.
        if unsettled_in_a_row >= UNSETTLED_IN_A_ROW and not QUICK:
            last = sample["settle"]
            raise MachineBusy(f"{unsettled_in_a_row} runs in a row started without a quiet machine, each after "
                              f"{SETTLE_S:g} s of waiting for it (the last: a task waiting for a CPU "
                              + ("(unknown)" if last["stall"] is None else f"{last['stall']:.0%}")
                              + f" of the time, {last['runnable']:.2f} tasks runnable besides the reader)")
        log(f"block {sample['block']}", json.dumps({k: round(v, 1) if isinstance(v, float) else v
                                                    for k, v in sample.items()
                                                    if k not in ("linux_process", "rss_by_mapping", "settle")}))

    try:
        log("warm-up")
        for kind in rng.sample(PROGRAMS, len(PROGRAMS)):
            run_measured(kind, exes[kind], -1, full=False)
        for rep in range(START_REPS):
            kinds = list(PROGRAMS if rep < REPS else PROGRAMS[:3])
            rng.shuffle(kinds)
            for kind in kinds:
                note(run_measured(kind, exes[kind], first_block + rep, rep < REPS))
        # Before the stops, whose trees of 256 processes raise the load average by themselves.
        end_load = load_average()
        stops = [(size, hung) for size in STOP_TREES for hung in (False, True)] * STOP_REPS
        rng.shuffle(stops)
        for size, hung in stops:
            note(run_measured("stop", exes["launcher"], first_block + START_REPS, False, tree=size, hung=hung))
    except MachineBusy as busy:
        print(f"REFUSED: the machine would not settle: {busy}. No page was written; run the benchmark again on a "
              "quiet machine.")
        return 3

    end_state = tree_state(SOURCE)
    refused = refusals(start_state, end_state, QUICK, from_tree, changed_between(SOURCE, start_state[0], end_state[0]))
    commit = git(SOURCE, "log", "-1", "--format=%H %s", start_state[0]).strip()
    provenance = {"commit": commit, "commit_full": start_state[0], "load": {"start": start_load, "end": end_load},
                  "refusals": refused, "seeds": seeds, "sha256": digests, "compilers": compilers, "quick": QUICK,
                  "settings": settings, "launcher_constants": constants}
    sizes = {kind: os.path.getsize(exe) for kind, exe in exes.items()}
    with open(f"{WORK}/samples.json", "w") as f:
        json.dump({"samples": samples, "sizes": sizes, "machine": host, "provenance": provenance}, f, indent=1)
    text, figures = report(samples, sizes, host, provenance)
    with open(f"{WORK}/performance.md", "w") as f:
        f.write(text)
    print()
    width = max(len(f["figure"]) for f in figures)
    print(f"{'figure':<{width}}  {'launcher (min/med/max)':<24} {'threaded floor':<24} {'estimate [95 % interval]':<44} verdict")
    for f in figures:
        print(f"{f['figure']:<{width}}  {f['launcher']:<24} {f['threaded_floor']:<24} {f['compared']:<44} {f['met']}")
    print(f"\nload average over 1 minute: {start_load:.2f} at the start, {end_load:.2f} at the end of the starts"
          + (f" (above {BUSY_LOAD:g}: a busy machine)" if max(start_load, end_load) > BUSY_LOAD else ""))
    launcher_process = next(s["linux_process"] for s in samples if s["kind"] == "launcher")
    print(f"the launcher's Linux process runs {launcher_process!r}; every sample: {WORK}/samples.json")
    if refused:
        print(f"NOT written to {args['out']}: " + "; ".join(refused))
        print(f"the page is in {WORK}/performance.md")
        # Only a full run is meant for the page: one that could not write it says so in its status.
        return 0 if QUICK else 3
    with open(args["out"], "w") as f:
        f.write(text)
    print(f"wrote {args['out']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
