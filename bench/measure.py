#!/usr/bin/env python3
"""Measures the launcher against the least program that does its job, under Wine, on a desktop of its own.

  measure.py key=value...   (bench/run.sh passes them; see its list)

The programs: the launcher; the job floor, which does the launcher's whole job in the best order and
is what every goal is a ratio to; and two floors that do less, kept as references (see
bench/floor.cpp). Each runs from a staging folder that holds it and the probe server as
quelvin-server.exe. Runs alternate between them, first a warm-up of each, then `start_reps` rounds
whose order flips every round, so that drift on a shared machine falls on all alike; the first
`reps` rounds also measure memory and idling, and run the launcher's worst-case stop. An idle Wine
program is kept running throughout, so no run pays for starting Wine's desktop and services.

Per run: start to the probe's first log line; start to the icon shown in the tray (for the launcher
and the job floor), read from the desktop's pixels; RSS, threads and the mapping table once started
and quiet; context switches of all the program's threads over the idle window; for the launcher,
Quit from its menu to its exit, and within that the lifetime of the taskkill it ran. Writes a JSON
file of every sample, the page into the work folder, and docs/performance.md (`out`) only from a
full run of the committed tree's launcher with nothing it builds or imports uncommitted.
"""
import ctypes
import datetime
import json
import os
import platform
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


# The launcher's runs: the normal one, and the worst case of its stop, where taskkill hangs and the
# launcher must give up on it and end the tree itself.
LAUNCHER_KINDS = {"launcher": {}, "launcher-hung": {"QUELVIN_TASKKILL_HANG": "1"}}
# The programs that show an icon, and whose icon each run shows.
ICON_OF = {"launcher": "launcher", "launcher-hung": "launcher", "job-floor": "job-floor"}
# The launcher's waits (server.cpp): what a taskkill is given, and the whole stop's deadline.
TASKKILL_WAIT_MS = 2000
STOP_DEADLINE_MS = 3000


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


def start_watched(kind, exe):
    """Starts the program and reads the tray until the probe has logged its first line and, for a
    program with an icon, the icon is shown. Returns the program and the sample's times."""
    for name in ("probe.log", "taskkill.log"):
        if os.path.exists(f"{WORK}/{name}"):
            os.remove(f"{WORK}/{name}")
    open(f"{WORK}/probe.log", "w").close()
    # The previous program's icon must be gone, or this one's would be found elsewhere.
    wait_for("empty tray before the start", 10, lambda: tray.read() == tray_empty, 0.05)
    pointer.move(300, 300)
    shown = tray_shown.get(ICON_OF.get(kind))
    watch = Inotify(f"{WORK}/probe.log")
    try:
        started = now()
        program = subprocess.Popen(["wine", exe], cwd=os.path.dirname(exe),
                                   env=wine_env(LAUNCHER_KINDS.get(kind)),
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
    sample = {"kind": kind, "start_ms": (first_line - started) * 1000, "tray_reads": reads}
    if icon_seen is not None:
        sample.update(icon_ms=(icon_seen - started) * 1000, icon_gap_ms=gap * 1000)
    return program, sample


def run(kind, exe, full):
    """One start and stop; only a full run also measures memory and idling."""
    program, sample = start_watched(kind, exe)

    # Each of the three logs once its own child exists, in no fixed order.
    wait_for("whole probe tree", 20, lambda: len(probe_lines(f"{WORK}/probe.log")) == 3)
    server = next(line for line in probe_lines(f"{WORK}/probe.log") if line["role"] == "server")
    if kind in ICON_OF and ICON_OF[kind] not in tray_shown:
        tray_shown[ICON_OF[kind]] = learn_icon(kind)
    icon = wait_for("tray icon", 30, lambda: icon_centre(Shot()), 0.1) if kind in LAUNCHER_KINDS else None
    # The Linux process is the Windows program itself (no wrapper in between).
    sample["linux_process"] = cmdline(program.pid).strip()
    assert os.path.basename(exe) in sample["linux_process"], sample["linux_process"]

    if full:
        sample.update(settle_and_idle(program))

    if kind in LAUNCHER_KINDS:
        sample.update(quit_from_menu(program, icon, kind == "launcher-hung", server["pid"]))
    else:
        # The floors are ended from outside, each with its tree, by a taskkill that logs nothing.
        env = wine_env({"QUELVIN_TASKKILL_LOG": ""})
        subprocess.run(["wine", f"{args['standin']}/taskkill.exe", "/T", "/F", "/PID", server["ppid"]], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        program.wait(15)
    wait_for("end of the probe tree", 15, lambda: not find_pids("quelvin-server.exe"))
    return sample


def settle_and_idle(program):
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


def quit_from_menu(program, icon, hung, server_id):
    # Read before the click, so that Wine's start stays out of what is measured.
    strangers = strangers_under(server_id)
    before = settled_shot()
    pointer.click(*icon)
    pointer.move(300, 300)
    box = wait_for("menu", 10, lambda: changed_box(before, settled_shot()), 0.05)
    tree = find_pids("quelvin-server.exe")
    clicked = pointer.click((box[0] + box[2]) // 2, (box[1] + box[3]) // 2)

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
        if tree_gone is None and not any(alive(pid) for pid in tree):
            tree_gone = now()
        if program.poll() is not None:
            exited = now()
        time.sleep(0.002)
    if program.returncode != 0:
        raise RuntimeError(f"the launcher exited with {program.returncode}")
    result = {"quit_ms": (exited - clicked) * 1000}
    if tree_gone is not None:
        result["tree_gone_ms"] = (tree_gone - clicked) * 1000
    if taskkill_start is not None and taskkill_end is not None:
        result["taskkill_ms"] = (taskkill_end - taskkill_start) * 1000
        result["click_to_taskkill_ms"] = (taskkill_start - clicked) * 1000
        result["after_taskkill_ms"] = (exited - taskkill_end) * 1000
    if not os.path.exists(f"{WORK}/taskkill.log") and strangers:
        raise StrangerListed(strangers.replace("\n", "; "))
    with open(f"{WORK}/taskkill.log") as f:
        result["taskkill_runs"] = sum(1 for line in f if line.strip())
    if hung:
        # The launcher gives a taskkill 2 s before it takes it for hung: a stop that ends sooner did
        # not have taskkill hung, and measured something else.
        if result.get("taskkill_ms", 0) < TASKKILL_WAIT_MS or result["quit_ms"] < TASKKILL_WAIT_MS:
            raise RuntimeError(f"taskkill did not hang: it ran {result.get('taskkill_ms', 0):.0f} ms and the stop "
                               f"took {result['quit_ms']:.0f} ms, less than the {TASKKILL_WAIT_MS} ms it is given")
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


def low_rank(n):
    """Which fastest run stands for the low end of n: the slowest of the fastest fifth (the 3rd of
    15), so that one lucky run cannot move it."""
    return max(1, n // 5)


def low_end(values):
    return sorted(values)[low_rank(len(values)) - 1]


def ordinal(k):
    return f"{k}{'th' if 10 <= k % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(k % 10, 'th')}"


GOAL_RATIO = 1.10


def report(samples, sizes, host, provenance):
    by_kind = {kind: [s for s in samples if s["kind"] == kind]
               for kind in ("launcher", "job-floor", "floor", "start-floor", "launcher-hung")}
    L, J, H = by_kind["launcher"], by_kind["job-floor"], by_kind["launcher-hung"]

    def col(rows, key, scale=1):
        return [s[key] * scale for s in rows if key in s]

    figures = []

    def add(name, launcher, job, ratio, goal, met, floor="—", start_floor="—"):
        figures.append({"figure": name, "launcher": launcher, "job_floor": job, "ratio": ratio, "goal": goal,
                        "met": {True: "yes", False: "**no**", None: "—"}[met], "floor": floor,
                        "start_floor": start_floor})

    def start_row(name, key, references):
        lv, jv = col(L, key), col(J, key)
        ref = [spread(col(by_kind[k], key)) if references else "no icon" for k in ("floor", "start-floor")]
        if not lv or not jv:
            add(f"{name}, n={len(lv)}", spread(lv), spread(jv), "n/a", "", None, *ref)
            return
        k = low_rank(min(len(lv), len(jv)))
        low = sorted(lv)[k - 1] / sorted(jv)[k - 1]
        add(f"{name}, n={len(lv)}", spread(lv), spread(jv),
            f"{low:.2f} ({ordinal(k)} fastest); median {statistics.median(lv) / statistics.median(jv):.2f}",
            f"{ordinal(k)} fastest ≤ {GOAL_RATIO:.2f} × the job floor's", low <= GOAL_RATIO, *ref)

    start_row("Start to the server's first log line (ms)", "start_ms", True)
    start_row("Start to the icon shown (ms)", "icon_ms", False)

    lv, jv = col(L, "idle_switches"), col(J, "idle_switches")
    add(f"Wake-ups (context switches) in {IDLE_S:g} s idle, all threads, n={len(lv)}", spread(lv), spread(jv),
        "n/a" if not (lv and jv) else f"{statistics.median(lv):.0f} vs {statistics.median(jv):.0f} (medians)",
        "median ≤ the job floor's", None if not (lv and jv) else statistics.median(lv) <= statistics.median(jv),
        spread(col(by_kind["floor"], "idle_switches")), spread(col(by_kind["start-floor"], "idle_switches")))

    lv, jv = col(L, "rss_kib", 1 / 1024), col(J, "rss_kib", 1 / 1024)
    rss_ratio = statistics.median(lv) / statistics.median(jv) if lv and jv else None
    add(f"RSS once started (MiB), n={len(lv)}", spread(lv, 1), spread(jv, 1),
        "n/a" if rss_ratio is None else f"{rss_ratio:.2f} (medians)", f"≤ {GOAL_RATIO:.2f}",
        None if rss_ratio is None else rss_ratio <= GOAL_RATIO,
        spread(col(by_kind["floor"], "rss_kib", 1 / 1024), 1), spread(col(by_kind["start-floor"], "rss_kib", 1 / 1024), 1))

    add(f"Threads once started, n={len(col(L, 'threads'))}", spread(col(L, "threads")), spread(col(J, "threads")),
        "—", "—", None, spread(col(by_kind["floor"], "threads")), spread(col(by_kind["start-floor"], "threads")))

    for name, key in (("Quit: menu click to exit (ms)", "quit_ms"), ("… taskkill's lifetime (ms)", "taskkill_ms"),
                      ("… click to taskkill's start (ms)", "click_to_taskkill_ms"),
                      ("… taskkill's end to exit (ms)", "after_taskkill_ms"),
                      ("… click to the server's tree gone (ms)", "tree_gone_ms")):
        values = col(L, key)
        add(f"{name}, n={len(values)}", spread(values), "—", "—", "—", None)

    def worst(name, key, goal, judge):
        values = col(H, key)
        add(f"{name}, n={len(values)}", spread(values), "—", "—", goal, judge(values) if values else None)
    worst("Worst-case stop, taskkill hung: menu click to exit (ms)", "quit_ms", f"min ≥ {TASKKILL_WAIT_MS}",
          lambda v: min(v) >= TASKKILL_WAIT_MS)
    worst("… taskkill's lifetime (ms)", "taskkill_ms", f"min ≥ {TASKKILL_WAIT_MS}", lambda v: min(v) >= TASKKILL_WAIT_MS)
    worst("… click to the server's tree gone (ms)", "tree_gone_ms", f"{TASKKILL_WAIT_MS} ≤ each ≤ {STOP_DEADLINE_MS}",
          lambda v: min(v) >= TASKKILL_WAIT_MS and max(v) <= STOP_DEADLINE_MS)

    add("Executable size, stripped (bytes)", str(sizes["launcher"]), str(sizes["job-floor"]),
        f"{sizes['launcher'] / sizes['job-floor']:.2f}", "< 131072", sizes["launcher"] < 131072,
        str(sizes["floor"]), str(sizes["start-floor"]))

    gaps = col(L + H + J, "icon_gap_ms")
    reads = col(L + H + J, "tray_reads")
    loads = provenance["load"]
    busy = [f"{moment} {value:.2f}" for moment, value in loads.items() if value > BUSY_LOAD]
    lines = [
        "# Performance",
        "",
        "Written by `bash bench/run.sh`; do not edit by hand. The launcher (release build) is measured",
        "against the *job floor* (`bench/floor.cpp`), the least program that does the launcher's whole job",
        "in the best order: only KERNEL32 and the C runtime are mapped until it has started the server",
        "exactly as the launcher starts it (hidden, without the busy pointer, standard handles on NUL and",
        "only those inherited, in a job of its own that lets processes break away only when they ask, the",
        "same creation flags); then user32 (delay-loaded) and shell32, a hidden top-level window, a stock",
        "icon with the tooltip in the notification area, the one-item menu and a message loop; on Quit or",
        "at the session's end it ends the tree through the job. It carries the launcher's manifest, so the",
        "loader does the same work. Every goal is a ratio to it.",
        "",
        "Two floors that do less are kept as references, with no goal against them. Both start the server",
        "the same way. The *floor* imports user32 at load time and then only waits in GetMessage: no",
        "window, no icon, no shell32, no menu. The *start floor* imports only KERNEL32 and the C runtime",
        "and then sleeps.",
        "",
        "All run under Wine on an Xvfb virtual desktop with an idle Wine program keeping the desktop up.",
        "Runs alternate between the four, the order flipping every round, after one warm-up run of each.",
        "Figures are min / median / max over n runs of each. A start is judged at its low end, the",
        (f"{ordinal(low_rank(START_REPS))} fastest of {START_REPS}, which a busy machine disturbs least and one lucky run cannot move;"
         if low_rank(START_REPS) > 1 else
         f"fastest of {START_REPS} (too few runs for a low end that one lucky run cannot move);"),
        "memory and wake-ups by their medians.",
        "",
    ]
    if busy:
        lines += [f"**Warning: the machine was busy during this run (load average over 1 minute above {BUSY_LOAD:g}: "
                  f"{', '.join(busy)}); its times say less about the programs than a quiet run's would.**", ""]
    lines += [
        "| Figure | Launcher | Job floor | Launcher ÷ job floor | Goal | Met | Floor (does less) | Start floor (does less) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for f in figures:
        lines.append(f"| {f['figure']} | {f['launcher']} | {f['job_floor']} | {f['ratio']} | {f['goal']} | {f['met']} "
                     f"| {f['floor']} | {f['start_floor']} |")
    lines += ["", "Where the launcher's resident memory differs from the job floor's (KiB, the runs of median RSS):",
              "", "| Mapping | Launcher | Job floor | Difference |", "|---|---|---|---|"]
    lines += [f"| {name} | {l} | {f} | {d:+d} |" for name, l, f, d in rss_difference(L, J)]
    lines += [
        "",
        "How each figure is taken:",
        "",
        "- *Start to the server*: from starting `wine program.exe` to the first write to the probe",
        "  server's log, seen through inotify. All include Wine starting the program and the server's",
        "  console; the probe logs once it has started its own child.",
        "- *Start to the icon*: from what the desktop shows. While a program starts, the taskbar's right",
        f"  {TrayArea.WIDTH} pixels are read straight from the X server (XGetImage of a few thousand pixels, no",
        f"  screenshot) every {TRAY_POLL_S * 1000:g} ms or so, in every run, icon or not, so the reading weighs on all",
        "  alike; the icon is shown at the first read equal to the tray as it looked with that program's",
        "  icon, learnt in its warm-up run. A time is late by at most the gap between that read and the one",
        f"  before: here {spread(gaps, 1)} ms (min / median / max), with {spread(reads)} reads a start.",
        "- *Wake-ups*: context switches, voluntary and involuntary, summed over",
        "  `/proc/<pid>/task/*/status` of the program's own Linux process (under Wine the Linux process",
        "  started by `wine prog.exe` is the Windows process itself), over the idle window once the",
        "  program is quiet (the icon shown, the server tree up).",
        "- *RSS and threads*: `/proc/<pid>/status` at the start of the idle window; the mappings",
        "  from `/proc/<pid>/smaps`.",
        "- *Quit*: from the click on \"Quit Quelvin\" (the button's release, sent through XTest) to",
        "  the launcher's exit. The taskkill it runs is the project's stand-in (Wine's own has no",
        "  `/T`); its lifetime runs from its Linux process's start (10 ms resolution) to its end.",
        "  The server's tree is gone when none of its three Linux processes is left. The floors are",
        "  ended from outside and have no Quit figure.",
        "- *Worst-case stop*: the same Quit with a stand-in taskkill that never returns",
        "  (`QUELVIN_TASKKILL_HANG=1`): the launcher gives up on it after the 2 s it gives taskkill",
        "  and ends the tree itself; a run that ends sooner did not hang and stops the benchmark. The",
        "  stop's deadline is 3 s from its start; Windows shows its \"apps are preventing shutdown\"",
        "  screen for a program still busy 5 s into the end of a session.",
        "",
        "Machine and run:",
        "",
        f"- CPU: {host['cpu']}, {host['cores']} cores",
        f"- RAM: {host['ram_gib']} GiB",
        f"- Kernel: {host['kernel']}",
        f"- Wine: {host['wine']}",
        f"- Date: {host['date']}",
        f"- Load average over 1 minute: {loads['start']:.2f} at the run's start, {loads['end']:.2f} at its end",
        f"- Commit: {provenance['commit']}",
    ]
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


def run_measured(kind, exe, full):
    for attempt in range(1, 4):
        try:
            return run(kind, exe, full=full)
        except StrangerListed as stranger:
            log(f"!!! RUN AGAIN ({attempt} of 3): a process older than the server's tree was listed under it "
                f"({stranger}), so the launcher rightly ran no taskkill")
            wait_for("end of the probe tree", 15, lambda: not find_pids("quelvin-server.exe"))
    raise RuntimeError("a stranger was listed under the server's tree in 3 runs")


def main():
    global pointer, tray, tray_empty
    pointer = Pointer((0, 0))
    programs = [("launcher", args["launcher"]), ("job-floor", args["job_floor"]), ("floor", args["floor"]),
                ("start-floor", args["start_floor"])]
    # Taken first, so that the commit named is the one built, even if another lands during the runs.
    host, start_state, start_load = machine(), tree_state(SOURCE), load_average()
    from_tree = args.get("launcher_from_tree") == "1"
    if refusals(start_state, start_state, QUICK, from_tree):
        log("this run will not write docs/performance.md: " +
            "; ".join(refusals(start_state, start_state, QUICK, from_tree)))
    log(f"load average over 1 minute at the start: {start_load:.2f}")
    samples = []
    wait_for("taskbar", 30, lambda: Shot().at(1023, 767) == (255, 255, 255), 0.2)
    tray = TrayArea(pointer, Shot())
    tray_empty = tray.read()
    log("warm-up")
    for kind, exe in programs:
        run_measured(kind, exe, full=False)
    for rep in range(START_REPS):
        pair = programs if rep % 2 == 0 else programs[::-1]
        for kind, exe in pair:
            runs = [(kind, exe, rep < REPS)]
            if kind == "launcher" and rep < REPS:
                runs.append(("launcher-hung", exe, False))
            for run_kind, run_exe, full in runs:
                sample = run_measured(run_kind, run_exe, full)
                samples.append(sample)
                log(f"{rep + 1}/{START_REPS}", json.dumps({k: round(v, 1) if isinstance(v, float) else v
                                                             for k, v in sample.items()
                                                             if k not in ("linux_process", "rss_by_mapping")}))
    end_state, end_load = tree_state(SOURCE), load_average()
    refused = refusals(start_state, end_state, QUICK, from_tree, changed_between(SOURCE, start_state[0], end_state[0]))
    commit = git(SOURCE, "log", "-1", "--format=%h %s", start_state[0]).strip()
    provenance = {"commit": commit, "load": {"start": start_load, "end": end_load}, "refusals": refused}
    sizes = {kind: os.path.getsize(exe) for kind, exe in programs}
    text, figures = report(samples, sizes, host, provenance)
    with open(f"{WORK}/samples.json", "w") as f:
        json.dump({"samples": samples, "sizes": sizes, "machine": host, "provenance": provenance}, f, indent=1)
    with open(f"{WORK}/performance.md", "w") as f:
        f.write(text)
    print()
    width = max(len(f["figure"]) for f in figures)
    print(f"{'figure':<{width}}  {'launcher (min/med/max)':<24} {'job floor (min/med/max)':<24} {'launcher ÷ job floor':<38} goal")
    for f in figures:
        print(f"{f['figure']:<{width}}  {f['launcher']:<24} {f['job_floor']:<24} {f['ratio']:<38} {f['goal']} {f['met']}")
    print(f"\nload average over 1 minute: {start_load:.2f} at the start, {end_load:.2f} at the end"
          + (f" (above {BUSY_LOAD:g}: a busy machine)" if max(start_load, end_load) > BUSY_LOAD else ""))
    print(f"the launcher's Linux process runs {samples[0]['linux_process']!r}; every sample: {WORK}/samples.json")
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
