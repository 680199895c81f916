#!/usr/bin/env python3
"""Checks of the benchmark's own judgement, which bench/run.sh runs before it builds anything: which
trees may write the page, which run stands for a start's low end, when a goal counts as met, and the
warning of a busy machine. Standard library only; a second or two.

  python3 bench/measure_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

# measure.py reads its keys when imported; these only let it load.
own_argv, sys.argv = sys.argv, [sys.argv[0], "work=/nonexistent", "source=/nonexistent"]
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import measure  # noqa: E402

sys.argv = own_argv


def git(repo, *command):
    subprocess.run(["git", "-C", repo, *command], check=True, capture_output=True)


class TreeState(unittest.TestCase):
    """Everything the benchmark builds or imports must be committed for the page; the page itself
    and the prose around it need not be."""

    def setUp(self):
        self.repo = tempfile.mkdtemp(prefix="bench-tree-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.repo], check=True)
        git(self.repo, "init", "-q")
        git(self.repo, "config", "user.email", "bench@example.com")
        git(self.repo, "config", "user.name", "bench")
        for path in ("CMakeLists.txt", "cmd/quelvin-launcher/main.cpp", "tests/tools/probe_server.cpp",
                     "tests/desktop/screen.py", "bench/floor.cpp", "docs/performance.md", "README.md"):
            self.write(path, "first\n")
        git(self.repo, "add", "-A")
        git(self.repo, "commit", "-qm", "first")

    def write(self, path, text):
        full = os.path.join(self.repo, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)

    def test_what_counts_as_uncommitted(self):
        cases = [  # (what is done to the committed tree, the path that must be named, or None)
            ("nothing", None, None),
            ("the probe server changed", "tests/tools/probe_server.cpp", "tests/tools/probe_server.cpp"),
            ("a desktop helper added, untracked", "tests/desktop/new_helper.py", "tests/desktop/new_helper.py"),
            ("the launcher changed", "cmd/quelvin-launcher/main.cpp", "cmd/quelvin-launcher/main.cpp"),
            ("the floor changed", "bench/floor.cpp", "bench/floor.cpp"),
            ("the top-level build changed", "CMakeLists.txt", "CMakeLists.txt"),
            ("the page itself changed", "docs/performance.md", None),
            ("the README changed", "README.md", None),
        ]
        commit = subprocess.run(["git", "-C", self.repo, "rev-parse", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
        for what, path, named in cases:
            with self.subTest(what):
                git(self.repo, "checkout", "-q", "--", ".")
                git(self.repo, "clean", "-qfd")
                if path:
                    self.write(path, "changed\n")
                state_commit, uncommitted = measure.tree_state(self.repo)
                self.assertEqual(state_commit, commit)
                if named is None:
                    self.assertEqual(uncommitted, [])
                else:
                    self.assertTrue(any(line.endswith(named) for line in uncommitted),
                                    f"{named} is not named as uncommitted: {uncommitted}")

    def test_a_commit_made_during_the_run_counts_only_if_it_changed_what_is_used(self):
        first = measure.tree_state(self.repo)[0]
        cases = [  # (what the next commit changes, what must be named)
            ("README.md", []),
            ("docs/performance.md", []),
            ("tests/desktop/screen.py", ["tests/desktop/screen.py"]),
        ]
        for path, named in cases:
            with self.subTest(path):
                git(self.repo, "reset", "-q", "--hard", first)
                self.write(path, f"changed for {path}\n")
                git(self.repo, "commit", "-qam", f"change {path}")
                last = measure.tree_state(self.repo)[0]
                self.assertEqual(measure.changed_between(self.repo, first, last), named)

    def test_a_git_that_fails_is_an_error_not_a_clean_tree(self):
        with self.assertRaises(RuntimeError):
            measure.tree_state(os.path.join(self.repo, "no-such-folder"))


class Refusals(unittest.TestCase):
    clean = ("a" * 40, [])

    def test_which_runs_may_write_the_page(self):
        dirty = ("a" * 40, [" M tests/tools/probe_server.cpp"])
        moved = ("b" * 40, [])
        used = ["cmd/quelvin-launcher/server.cpp"]
        cases = [  # (what, start, end, quick, launcher from the tree, changed by a commit meanwhile, a phrase of each reason)
            ("a full run of a clean tree", self.clean, self.clean, False, True, [], []),
            ("a quick run", self.clean, self.clean, True, True, [], ["quick run"]),
            ("another build of the launcher", self.clean, self.clean, False, False, [], ["another build"]),
            ("uncommitted at the start", dirty, dirty, False, True, [], ["run's start", "run's end"]),
            ("made uncommitted during the run", self.clean, dirty, False, True, [], ["run's end"]),
            ("another commit during the run, changing nothing used", self.clean, moved, False, True, [], []),
            ("another commit during the run, changing the launcher", self.clean, moved, False, True, used,
             ["commit changed"]),
        ]
        for what, start, end, quick, from_tree, changed, phrases in cases:
            with self.subTest(what):
                why = measure.refusals(start, end, quick, from_tree, changed)
                self.assertEqual(len(why), len(phrases), why)
                for phrase, reason in zip(phrases, why):
                    self.assertIn(phrase, reason)
        self.assertIn("tests/tools/probe_server.cpp", " ".join(measure.refusals(self.clean, dirty, False, True)))


def samples(kind, key, values):
    return [{"kind": kind, key: value} for value in values]


def figure(figures, starts_with):
    return next(f for f in figures if f["figure"].startswith(starts_with))


def page(runs, load=(0.2, 0.3)):
    sizes = {"launcher": 69632, "job-floor": 22528, "floor": 16384, "start-floor": 15872}
    host = {"cpu": "test", "cores": 2, "ram_gib": 1.0, "kernel": "test", "wine": "test", "date": "today"}
    provenance = {"commit": "abc1234 test", "load": {"start": load[0], "end": load[1]}, "refusals": []}
    return measure.report(runs, sizes, host, provenance)


class Goals(unittest.TestCase):
    floor = [500 + 10 * i for i in range(15)]  # the job floor's 3rd fastest is 520

    def test_a_start_is_judged_at_its_low_end(self):
        cases = [  # (what, the launcher's 15 starts, met)
            ("every run within 10 %", [int(v * 1.05) for v in self.floor], "yes"),
            # One or two lucky runs below the floor's must not carry a launcher that is slow otherwise.
            ("two lucky runs, the rest 20 % slower", [400, 450] + [int(v * 1.2) for v in self.floor[2:]], "**no**"),
            # Nor must a few slow runs of the launcher sink it.
            ("slow outliers, the low end within 10 %", [int(v * 1.08) for v in self.floor[:12]] + [2000] * 3, "yes"),
            ("the low end at 12 %", [int(v * 1.12) for v in self.floor], "**no**"),
        ]
        for what, launcher, met in cases:
            with self.subTest(what):
                for key, name in (("start_ms", "Start to the server"), ("icon_ms", "Start to the icon")):
                    runs = samples("launcher", key, launcher) + samples("job-floor", key, self.floor)
                    self.assertEqual(figure(page(runs)[1], name)["met"], met, name)

    def test_the_low_end_is_the_slowest_of_the_fastest_fifth(self):
        for n, rank in ((15, 3), (10, 2), (5, 1), (3, 1), (1, 1)):
            with self.subTest(n=n):
                self.assertEqual(measure.low_rank(n), rank)
                self.assertEqual(measure.low_end(list(range(n, 0, -1))), rank)

    def test_memory_and_wake_ups_against_the_job_floor(self):
        cases = [  # (what, key, launcher, job floor, figure, met)
            ("memory 8 % over", "rss_kib", [19800] * 5, [18333] * 5, "RSS", "yes"),
            ("memory 12 % over", "rss_kib", [20533] * 5, [18333] * 5, "RSS", "**no**"),
            ("no more wake-ups", "idle_switches", [0, 0, 3, 0, 0], [0, 1, 0, 0, 0], "Wake-ups", "yes"),
            ("more wake-ups", "idle_switches", [2, 2, 3, 2, 2], [1, 1, 1, 1, 2], "Wake-ups", "**no**"),
        ]
        for what, key, launcher, job_floor, name, met in cases:
            with self.subTest(what):
                runs = samples("launcher", key, launcher) + samples("job-floor", key, job_floor)
                self.assertEqual(figure(page(runs)[1], name)["met"], met)

    def test_a_busy_machine_is_named_on_the_page(self):
        runs = samples("launcher", "start_ms", self.floor) + samples("job-floor", "start_ms", self.floor)
        for load, warned in (((0.4, 0.9), False), ((1.5, 0.3), True), ((0.2, 2.5), True)):
            with self.subTest(load=load):
                text = page(runs, load)[0]
                self.assertEqual("Warning: the machine was busy" in text, warned)
                self.assertIn(f"{load[0]:.2f} at the run's start, {load[1]:.2f} at its end", text)


if __name__ == "__main__":
    unittest.main()
