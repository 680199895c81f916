#!/usr/bin/env python3
"""Measures the launcher against two floor programs under Wine, on a desktop of its own.

  measure.py key=value...   (bench/run.sh passes them; see its list)

Every program runs from a staging folder that holds it and the probe server as quelvin-server.exe.
Runs alternate between them, first a discarded warm-up of each, then `reps` measured rounds whose
order flips every round, so that drift on a shared machine falls on all alike. An idle
Wine program is kept running throughout, so no run pays for starting Wine's desktop and services.

Per run: start to the probe's first log line; RSS and threads once started and quiet; context
switches of all the program's threads over the idle window; for the launcher, Quit from its menu
to its exit, and within that the lifetime of the taskkill it ran. The launcher also runs, `reps`
times, with a taskkill that hangs: the worst case of its stop. Writes a JSON file of every sample
and docs/performance.md.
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
WORK = args["work"]
CLK_TCK = os.sysconf("SC_CLK_TCK")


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
from screen import Image as Shot, changed_box, icon_centres  # noqa: E402
# The pointer through XTest in this process: xdotool takes 100-200 ms to start, which would blur
# the moment of a click.
from race import Display as Pointer  # noqa: E402


def icon_centre(shot):
    """Centre of the first tray icon of the launcher's design, or None."""
    centres = icon_centres(shot)
    return centres[0] if centres else None


pointer = None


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

    def wait(self, limit):
        ready, _, _ = select.select([self.fd], [], [], limit)
        at = now()
        os.close(self.fd)
        if not ready:
            raise RuntimeError(f"the probe logged nothing within {limit} s")
        return at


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
# The launcher's waits (server.cpp): what a taskkill is given, and the whole stop's deadline.
TASKKILL_WAIT_MS = 2000
STOP_DEADLINE_MS = 3000


def run(kind, exe, full):
    """One start and stop; only a full run also measures memory and idling."""
    for name in ("probe.log", "taskkill.log"):
        if os.path.exists(f"{WORK}/{name}"):
            os.remove(f"{WORK}/{name}")
    open(f"{WORK}/probe.log", "w").close()
    watch = Inotify(f"{WORK}/probe.log")
    pointer.move(300, 300)

    started = now()
    program = subprocess.Popen(["wine", exe], cwd=os.path.dirname(exe), env=wine_env(LAUNCHER_KINDS.get(kind)),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first_line = watch.wait(30)
    sample = {"kind": kind, "start_ms": (first_line - started) * 1000}

    # Each of the three logs once its own child exists, in no fixed order.
    wait_for("whole probe tree", 20, lambda: len(probe_lines(f"{WORK}/probe.log")) == 3)
    server = next(l for l in probe_lines(f"{WORK}/probe.log") if l["role"] == "server")
    icon = wait_for("tray icon", 30, lambda: icon_centre(Shot()), 0.1) if kind in LAUNCHER_KINDS else None
    # The Linux process is the Windows program itself (no wrapper in between).
    sample["linux_process"] = cmdline(program.pid).strip()
    assert os.path.basename(exe) in sample["linux_process"], sample["linux_process"]

    if full:
        sample.update(settle_and_idle(program))

    if kind in LAUNCHER_KINDS:
        sample.update(quit_from_menu(program, icon, kind == "launcher-hung", server["pid"]))
    else:
        # The floors have no Quit: end each and its tree from outside, with a taskkill that logs nothing.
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
    sample["rss_by_mapping"] = rss_by_mapping(program.pid)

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
    return found.stdout.strip()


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


# --- the report ----------------------------------------------------------------------------------

def machine():
    model = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "unknown")
    mem_kib = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemTotal"))
    wine = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    commit = subprocess.run(["git", "-C", args["source"], "log", "-1", "--format=%h %s"], capture_output=True,
                            text=True).stdout.strip() or "unknown"
    dirty = subprocess.run(["git", "-C", args["source"], "status", "--porcelain", "--", "cmd", "CMakeLists.txt",
                            "cmake", "bench"], capture_output=True, text=True).stdout.strip()
    return {
        "cpu": model, "cores": os.cpu_count(), "ram_gib": round(mem_kib / 1024 / 1024, 1),
        "kernel": f"{platform.system()} {platform.release()}", "wine": wine,
        "date": datetime.date.today().isoformat(),
        "commit": commit + (" (with uncommitted changes to the launcher or the bench)" if dirty else ""),
    }


def spread(values, digits=0):
    if not values:
        return "n/a"
    f = (lambda v: f"{v:.{digits}f}")
    return f"{f(min(values))} / {f(statistics.median(values))} / {f(max(values))}"


def report(samples, sizes, host):
    L = [s for s in samples if s["kind"] == "launcher"]
    F = [s for s in samples if s["kind"] == "floor"]
    S = [s for s in samples if s["kind"] == "start-floor"]
    H = [s for s in samples if s["kind"] == "launcher-hung"]

    def col(rows, key, scale=1):
        return [s[key] * scale for s in rows if key in s]

    figures = []

    def row(name, key, goal, judge=None, scale=1, digits=0, ratio=True, min_ratio=False, start_floor=False,
            launcher_only=None):
        """judge(launcher, floor, start floor) gets the three lists of values. With launcher_only
        (samples of a launcher run that has no floor to compare with), judge(launcher) alone."""
        if launcher_only is not None:
            lv = col(launcher_only, key, scale)
            met = judge(lv) if judge and lv else None
            figures.append({"figure": f"{name}, n={len(lv)}", "launcher": spread(lv, digits), "floor": "—",
                            "start_floor": "—", "ratio": "—", "start_ratio": "—", "goal": goal,
                            "met": "yes" if met else ("—" if met is None else "**no**")})
            return
        lv, fv, sv = col(L, key, scale), col(F, key, scale), col(S, key, scale) if start_floor else []
        lm = statistics.median(lv) if lv else None

        def against(floor_values):
            fm = statistics.median(floor_values) if floor_values else None
            if not ratio or lm is None or not fm:
                return "n/a"
            return f"{lm / fm:.2f}" + (f" (min {min(lv) / min(floor_values):.2f})" if min_ratio and min(floor_values) else "")
        met = judge(lv, fv, sv) if judge and lv and fv and (sv or not start_floor) else None
        figures.append({"figure": f"{name}, n={len(lv)}", "launcher": spread(lv, digits),
                        "floor": spread(fv, digits), "start_floor": spread(sv, digits) if start_floor else "—",
                        "ratio": against(fv), "start_ratio": against(sv) if start_floor else "—", "goal": goal,
                        "met": "yes" if met else ("—" if met is None else "**no**")})

    median = statistics.median
    row("Start to the server's first log line (ms)", "start_ms", "min ≤ 1.10 × start floor's min",
        lambda l, f, s: min(l) <= 1.10 * min(s), min_ratio=True, start_floor=True)
    row("Context switches in %g s idle, all threads" % IDLE_S, "idle_switches", "≤ floor + 5",
        lambda l, f, s: median(l) <= median(f) + 5, ratio=False)
    row("RSS once started (MiB)", "rss_kib", "ratio ≤ 1.5", lambda l, f, s: median(l) <= 1.5 * median(f),
        scale=1 / 1024, digits=1)
    row("Threads once started", "threads", "—", ratio=False)
    row("Quit: menu click to exit (ms)", "quit_ms", "—", ratio=False)
    row("… taskkill's lifetime (ms)", "taskkill_ms", "—", ratio=False)
    row("… click to taskkill's start (ms)", "click_to_taskkill_ms", "—", ratio=False)
    row("… taskkill's end to exit (ms)", "after_taskkill_ms", "—", ratio=False)
    row("… click to the server's tree gone (ms)", "tree_gone_ms", "—", ratio=False)
    row("Worst-case stop, taskkill hung: menu click to exit (ms)", "quit_ms", f"min ≥ {TASKKILL_WAIT_MS}",
        lambda l: min(l) >= TASKKILL_WAIT_MS, launcher_only=H)
    row("… taskkill's lifetime (ms)", "taskkill_ms", f"min ≥ {TASKKILL_WAIT_MS}", lambda l: min(l) >= TASKKILL_WAIT_MS,
        launcher_only=H)
    row("… click to the server's tree gone (ms)", "tree_gone_ms", f"{TASKKILL_WAIT_MS} ≤ each ≤ {STOP_DEADLINE_MS}",
        lambda l: min(l) >= TASKKILL_WAIT_MS and max(l) <= STOP_DEADLINE_MS, launcher_only=H)
    figures.append({"figure": "Executable size, stripped (bytes)", "launcher": str(sizes["launcher"]),
                    "floor": str(sizes["floor"]), "start_floor": str(sizes["start-floor"]),
                    "ratio": f"{sizes['launcher'] / sizes['floor']:.2f}", "start_ratio": "—",
                    "goal": "< 131072", "met": "yes" if sizes["launcher"] < 131072 else "**no**"})

    lines = [
        "# Performance",
        "",
        "Written by `bash bench/run.sh`; do not edit by hand. The launcher (release build) is measured",
        "against two floor programs (`bench/floor.cpp`), under Wine on an Xvfb virtual desktop with",
        "an idle Wine program keeping the desktop up. Both floors start the server exactly as the",
        "launcher does, with no C++ library, no tray and no second thread:",
        "",
        "- the *floor* is the least tray program: it imports user32 at load time, as any window",
        "  program does, and then only waits in GetMessage. Whatever the launcher costs beyond it,",
        "  in memory, idling or size, is the launcher's own.",
        "- the *start floor* imports only KERNEL32 and the C runtime, and then sleeps: no window",
        "  library is mapped at all. It is the least a start can cost here, the physical limit of",
        "  the time from starting the program to the server's start. The launcher loads its window",
        "  libraries only after the server's start, so it is held to this floor.",
        "",
        "Runs alternate between the three, the order flipping every round, after one warm-up run of",
        "each. Figures are min / median / max over n runs of each; a ratio is of the medians, and",
        "for the start also of the minimums, which a busy machine disturbs least.",
        "",
        "| Figure | Launcher | Floor | Start floor | Ratio to floor | Ratio to start floor | Goal | Met |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for f in figures:
        lines.append(f"| {f['figure']} | {f['launcher']} | {f['floor']} | {f['start_floor']} | {f['ratio']} "
                     f"| {f['start_ratio']} | {f['goal']} | {f['met']} |")
    lines += ["", "Where the launcher's extra resident memory lies (KiB, the runs of median RSS):", "",
              "| Mapping | Launcher | Floor | Difference |", "|---|---|---|---|"]
    lines += [f"| {name} | {l} | {f} | {d:+d} |" for name, l, f, d in rss_difference(L, F)]
    lines += [
        "",
        "How each figure is taken:",
        "",
        "- *Start*: from starting `wine program.exe` to the first write to the probe server's log,",
        "  seen through inotify. All include Wine starting the program and the server's console.",
        "- *Context switches*: voluntary and involuntary, summed over `/proc/<pid>/task/*/status` of",
        "  the program's own Linux process (under Wine the Linux process started by `wine prog.exe`",
        "  is the Windows process itself), over the idle window once the program is quiet (the icon",
        "  shown, the server tree up).",
        "- *RSS and threads*: `/proc/<pid>/status` at the start of the idle window; the mappings",
        "  from `/proc/<pid>/smaps`.",
        "- *Quit*: from the click on \"Quit Quelvin\" (the button's release, sent through XTest) to",
        "  the launcher's exit. The taskkill it runs is the project's stand-in (Wine's own has no",
        "  `/T`); its lifetime runs from its Linux process's start (10 ms resolution) to its end.",
        "  The server's tree is gone when none of its three Linux processes is left.",
        "- *Worst-case stop*: the same Quit with a stand-in taskkill that never returns",
        "  (`QUELVIN_TASKKILL_HANG=1`): the launcher gives up on it after the 2 s it gives taskkill",
        "  and ends the tree itself; a run that ends sooner did not hang and stops the benchmark. The",
        "  stop's deadline is 3 s from its start; Windows shows its \"apps are preventing shutdown\"",
        "  screen for a program still busy 5 s into the end of a session.",
        "",
        "Machine:",
        "",
        f"- CPU: {host['cpu']}, {host['cores']} cores (shared with other work)",
        f"- RAM: {host['ram_gib']} GiB",
        f"- Kernel: {host['kernel']}",
        f"- Wine: {host['wine']}",
        f"- Date: {host['date']}",
        f"- Commit: {host['commit']}",
        "",
    ]
    return "\n".join(lines), figures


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
    global pointer
    pointer = Pointer((0, 0))
    launcher, floor, start_floor = args["launcher"], args["floor"], args["start_floor"]
    order = [("launcher", launcher), ("floor", floor), ("start-floor", start_floor)]
    # Taken first, so the commit named is the one built, even if another lands during the runs.
    host = machine()
    samples = []
    wait_for("taskbar", 30, lambda: Shot().at(1023, 767) == (255, 255, 255), 0.2)
    log("warm-up")
    for kind, exe in order:
        run(kind, exe, full=False)
    for rep in range(START_REPS):
        pair = order if rep % 2 == 0 else order[::-1]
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
    sizes = {"launcher": os.path.getsize(launcher), "floor": os.path.getsize(floor),
             "start-floor": os.path.getsize(start_floor)}
    text, figures = report(samples, sizes, host)
    with open(f"{WORK}/samples.json", "w") as f:
        json.dump({"samples": samples, "sizes": sizes, "machine": host}, f, indent=1)
    with open(args["out"], "w") as f:
        f.write(text)
    print()
    width = max(len(f["figure"]) for f in figures)
    print(f"{'figure':<{width}}  {'launcher (min/med/max)':<24} {'floor (min/med/max)':<24} "
          f"{'start floor (min/med/max)':<26} {'to floor':<17} {'to start floor':<17} goal")
    for f in figures:
        print(f"{f['figure']:<{width}}  {f['launcher']:<24} {f['floor']:<24} {f['start_floor']:<26} {f['ratio']:<17} "
              f"{f['start_ratio']:<17} {f['goal']} {f['met']}")
    print(f"\nthe launcher's Linux process runs {samples[0]['linux_process']!r}; every sample: {WORK}/samples.json")
    print(f"wrote {args['out']}")


if __name__ == "__main__":
    main()
