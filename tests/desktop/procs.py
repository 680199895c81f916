#!/usr/bin/env python3
"""The Linux processes of one Wine prefix, read from /proc without starting Wine: quick enough to
check that something is still running right after an action, and blind to other prefixes on the
same machine, whose programs have the same names.

  procs.py list [NAME...]    prints "pid<TAB>name<TAB>start" for each process of $WINEPREFIX (Windows
                             programs, and wineserver), or only those whose program is one of the
                             NAMEs (ignoring case); exit 0 if any, 1 if none. A process whose
                             program has not started yet is named "loader" (see below)
  procs.py probes            prints "role<TAB>pid:start" for each running process of the probe
                             server (server, child or grandchild: the role its command line
                             names), the start being field 22 of /proc/PID/stat; exit 0 if they
                             are one tree, each role once, 1 if not
  procs.py threads           prints each process of $WINEPREFIX with its threads, grouped by
                             state and kernel wait: where a stalled test bed stands

Exit 2 means the look itself failed (/proc could not be read): never "none".

A process is known by its id and its start time, read when it was first seen: Linux hands ids out
again, and a later process under the same id is not the one that was seen. Under Wine the Linux
process of a Windows program is the program itself, running Wine's loader, with the Windows command
line as its arguments. Until the Windows program has started, the process still runs under the
loader's own name (its arguments are the loader's: the loader's path, then the program's), so what
it will run cannot be told from its name: it is listed as "loader", and a look for leftovers counts
it. race.py and bench/measure.py import it.
"""
import os
import sys


class LookFailed(Exception):
    """/proc could not be read: nothing can be said about what runs."""


def stat_fields(pid):
    """The fields of /proc/PID/stat from the state on (field 3 is [0]), or None if no such process.
    Raises LookFailed if /proc itself cannot be read."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        if not os.path.isdir("/proc/self"):
            raise LookFailed("/proc is not readable") from None
        return None
    except OSError as e:
        raise LookFailed(f"/proc/{pid}/stat: {e}") from e


def start_of(pid):
    """The process's start, in clock ticks since boot (field 22), or None if it is gone."""
    fields = stat_fields(pid)
    return int(fields[19]) if fields else None


def alive(pid, start=None):
    """Whether the process runs: not gone, not a zombie (Wine's processes are reparented to pid 1,
    which in a container may never reap them), and, given its start, still the same process."""
    fields = stat_fields(pid)
    if fields is None or fields[0] in ("Z", "X"):
        return False
    return start is None or int(fields[19]) == start


def arguments(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().decode(errors="replace").split("\0")
    except OSError:
        return []


def cmdline(pid):
    return " ".join(arguments(pid)).strip()


def program(pid):
    """The Windows program's file name, or "wineserver"; None for a process that is not Wine's."""
    try:
        exe = os.path.basename(os.readlink(f"/proc/{pid}/exe"))
    except OSError:
        return None
    if not exe.startswith("wine"):
        return None
    if exe.startswith("wineserver"):
        return "wineserver"
    # Wine sets the process's arguments from the Windows command line, whose first word names the
    # program as its starter wrote it, path and ".exe" optional; before that they are the loader's.
    first = (arguments(pid) or [""])[0]
    name = first.replace("\\", "/").rsplit("/", 1)[-1]
    if name == exe:
        return "loader"
    return name if name.lower().endswith(".exe") else name + ".exe"


def in_prefix(pid, prefix):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return f"WINEPREFIX={prefix}\0".encode() in f.read()
    except OSError:
        return False


def processes(prefix=None, names=()):
    """(pid, program) of each live process of the prefix, optionally only the named programs."""
    prefix = prefix or os.environ["WINEPREFIX"]
    wanted = {n.lower() for n in names}
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        name = program(pid)
        if name is None or (wanted and name.lower() not in wanted):
            continue
        if in_prefix(pid, prefix) and alive(pid):
            found.append((pid, name))
    return sorted(found)


def probe_role(pid):
    """The probe server's role, from the private first argument its child and grandchild get."""
    args = arguments(pid)
    for i, arg in enumerate(args[:-1]):
        if arg == "--probe-role":
            return args[i + 1]
    return "server"


def probes(prefix=None):
    """{role: [(pid, start), ...]} of the prefix's running probe processes."""
    found = {}
    for pid, _ in processes(prefix, ["quelvin-server.exe"]):
        start = start_of(pid)
        if start is not None:
            found.setdefault(probe_role(pid), []).append((pid, start))
    return found


def read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return "?"


def threads(pid):
    """"state wchan xN" for each kind of thread of the process, most common first."""
    kinds = {}
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return "gone"
    for tid in tasks:
        state = read(f"/proc/{pid}/task/{tid}/stat").rsplit(")", 1)[-1].split()[:1]
        kind = f"{(state or ['?'])[0]} {read(f'/proc/{pid}/task/{tid}/wchan') or '-'}"
        kinds[kind] = kinds.get(kind, 0) + 1
    return ", ".join(f"{k} x{n}" for k, n in sorted(kinds.items(), key=lambda kv: -kv[1]))


def main(argv):
    try:
        return look(argv)
    except Exception as e:  # noqa: BLE001 - whatever went wrong, the look said nothing
        print(f"procs.py: could not look: {type(e).__name__}: {e}", file=sys.stderr)
        return 2


def look(argv):
    if len(argv) == 2 and argv[1] == "probes":
        tree = probes()
        for role, found in sorted(tree.items()):
            for pid, start in found:
                print(f"{role}\t{pid}:{start}")
        whole = all(len(tree.get(role, [])) == 1 for role in ("server", "child", "grandchild"))
        return 0 if whole and len(tree) == 3 else 1
    if len(argv) == 2 and argv[1] == "threads":
        for pid, name in processes():
            print(f"{pid}\t{name}\t{threads(pid)}\t{cmdline(pid)[:160]}")
        return 0
    if len(argv) < 2 or argv[1] != "list":
        print(__doc__, file=sys.stderr)
        return 3
    found = [(pid, name, start_of(pid)) for pid, name in processes(names=argv[2:])]
    found = [f for f in found if f[2] is not None]
    for pid, name, start in found:
        print(f"{pid}\t{name}\t{start}")
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
