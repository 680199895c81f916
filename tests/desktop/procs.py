#!/usr/bin/env python3
"""The Linux processes of one Wine prefix, read from /proc without starting Wine: quick enough to
check that something is still running right after an action, and blind to other prefixes on the
same machine, whose programs have the same names.

  procs.py list [NAME...]    prints "pid<TAB>name" for each process of $WINEPREFIX (Windows
                             programs, and wineserver), or only those whose program is one of the
                             NAMEs (ignoring case); exit 0 if any, 1 if none
  procs.py threads           prints each process of $WINEPREFIX with its threads, grouped by
                             state and kernel wait: where a stalled test bed stands

Under Wine the Linux process of a Windows program is the program itself, running Wine's loader,
with the Windows command line as its arguments. bench/measure.py imports it.
"""
import os
import sys


def alive(pid):
    # Wine's processes are reparented to pid 1, which in a container may never reap them.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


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
    # program as its starter wrote it, path and ".exe" optional.
    first = (arguments(pid) or [""])[0]
    name = first.replace("\\", "/").rsplit("/", 1)[-1]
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
    if len(argv) == 2 and argv[1] == "threads":
        for pid, name in processes():
            print(f"{pid}\t{name}\t{threads(pid)}\t{cmdline(pid)[:160]}")
        return 0
    if len(argv) < 2 or argv[1] != "list":
        print(__doc__, file=sys.stderr)
        return 2
    found = processes(names=argv[2:])
    for pid, name in found:
        print(f"{pid}\t{name}")
    return 0 if found else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
