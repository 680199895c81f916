#!/usr/bin/env python3
"""Writes the desktop's settings into a Wine prefix's user.reg, as `wine reg import` would, without
starting Wine: one desktop named Default of 1024x768 with the shell's taskbar, at the DPI given.

    desktop_settings.py USER_REG DPI

Only while no wineserver runs for the prefix: a running one keeps the registry in memory and writes
it back over the file when it ends. The file is replaced whole, never left half written. Exits 0
once written, 2 on a usage error, 1 when the file cannot be read or written.
"""
import os
import sys
import time

# The values, by key as user.reg names them (relative to HKEY_CURRENT_USER, backslashes doubled).
def wanted(dpi):
    return {
        r"Software\\Wine\\Explorer": {"Desktop": '"Default"'},
        r"Software\\Wine\\Explorer\\Desktops": {"Default": '"1024x768"'},
        r"Software\\Wine\\Explorer\\Desktops\\Default": {"EnableShell": "dword:00000001"},
        r"Control Panel\\Desktop": {"LogPixels": "dword:%08x" % dpi},
    }


def value_name(line):
    """The name of a value line ("Name"=...), or None for any other line."""
    if not line.startswith('"'):
        return None
    end = line.find('"=', 1)
    return line[1:end] if end > 0 else None


def apply(lines, settings, now):
    """lines: user.reg's lines without their ends. Returns them with every setting in place: a value
    replaced where its key has it, added to its key otherwise, and a key added at the end if
    missing. Names of keys and values compare without case, as Windows does."""
    out = list(lines)
    for key, values in settings.items():
        header = None
        for i, line in enumerate(out):
            if line.startswith("[") and line[1:].split("]", 1)[0].lower() == key.lower():
                header = i
                break
        if header is None:
            if out and out[-1] != "":
                out.append("")
            # The key's time as Wine writes it: seconds since 1970, and a FILETIME in hex.
            filetime = int(now * 10_000_000) + 116444736000000000
            out += ["[%s] %d" % (key, int(now)), "#time=%x" % filetime]
            header = len(out) - 2
        end = header + 1
        while end < len(out) and not out[end].startswith("["):
            end += 1
        for name, data in values.items():
            line = '"%s"=%s' % (name, data)
            for i in range(header + 1, end):
                found = value_name(out[i])
                if found is not None and found.lower() == name.lower():
                    out[i] = line
                    break
            else:
                # After the key's last line that is not blank.
                at = end
                while at > header + 1 and out[at - 1] == "":
                    at -= 1
                out.insert(at, line)
                end += 1
    return out


def main(argv):
    if len(argv) != 3 or not argv[2].isdigit():
        print("usage: desktop_settings.py USER_REG DPI", file=sys.stderr)
        return 2
    path, dpi = argv[1], int(argv[2])
    try:
        with open(path, encoding="utf-8", newline="\n") as f:
            text = f.read()
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        if not lines or not lines[0].startswith("WINE REGISTRY Version 2"):
            print(f"{path} is not a Wine registry file", file=sys.stderr)
            return 1
        out = apply(lines, wanted(dpi), time.time())
        temp = f"{path}.new.{os.getpid()}"
        with open(temp, "w", encoding="utf-8", newline="\n") as f:
            f.write("\n".join(out) + "\n")
        os.replace(temp, path)
    except OSError as e:
        print(f"could not write the desktop's settings into {path}: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
