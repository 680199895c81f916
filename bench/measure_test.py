#!/usr/bin/env python3
"""Checks of the benchmark's own judgement, which bench/run.sh runs before it builds anything: which
trees may write the page, the statistics each goal is judged by (the Hodges-Lehmann estimate and
the Wilcoxon signed-rank interval), when a goal counts as met, not met or inconclusive, and the
warning of a busy machine. Standard library only; a second or two.

  python3 bench/measure_test.py
"""
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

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


def brute_force_depth(n, alpha=0.05):
    """The interval's depth by listing every one of the 2^n sign patterns: independent of the
    counting that measure.py does."""
    sums = sorted(sum(rank for rank in range(1, n + 1) if pattern >> (rank - 1) & 1) for pattern in range(2 ** n))
    c = -1
    while sum(1 for t in sums if t <= c + 1) <= alpha / 2 * 2 ** n:
        c += 1
    return c + 1


class Statistics(unittest.TestCase):
    def test_hodges_lehmann_is_the_median_of_the_walsh_averages(self):
        cases = [  # (values, estimate), worked by hand
            ([1, 2, 3], 2),  # 1, 1.5, 2, 2, 2.5, 3
            ([0, 0, 10], 2.5),  # 0, 0, 0, 5, 5, 10
            ([-1, 5], 2),  # -1, 2, 5
            ([4], 4),
        ]
        for values, estimate in cases:
            with self.subTest(values=values):
                self.assertEqual(measure.hodges_lehmann(values), estimate)

    def test_the_interval_depth_matches_the_published_critical_values(self):
        # Two-sided 0.05 critical values of the signed-rank statistic from the printed tables
        # (reject when T <= value): the depth is one more. n = 5 has none: P(T = 0) = 1/32 > 0.025.
        table = {5: None, 6: 0, 7: 2, 8: 3, 9: 5, 10: 8, 11: 10, 12: 13, 15: 25, 20: 52, 25: 89, 30: 137, 50: 434}
        for n, critical in table.items():
            with self.subTest(n=n):
                self.assertEqual(measure.signed_rank_depth(n), 0 if critical is None else critical + 1)

    def test_the_exact_depth_matches_counting_every_sign_pattern(self):
        for n in range(1, 15):
            with self.subTest(n=n):
                self.assertEqual(measure.signed_rank_depth(n), brute_force_depth(n))

    def test_the_normal_approximation_beyond_the_exact_counts(self):
        # By hand, critical value floor(mean - 0.5 - 1.95996 sd), sd = sqrt(n (n + 1) (2n + 1) / 24):
        # n = 101: mean 2575.5, sd 295.19, floor(2575.5 - 0.5 - 578.56) = 1996;
        # n = 102: mean 2626.5, sd 299.56, floor(2626.5 - 0.5 - 587.13) = 2038 (2039 without the
        # continuity correction); n = 200: mean 10050, sd 819.56, floor(10050 - 0.5 - 1606.30) = 8443.
        # The correction keeps the interval at least as wide as the exact count's.
        self.assertGreater(101, measure.EXACT_SIGNED_RANK_MAX)
        normal = {101: 1997, 102: 2039, 200: 8444}
        for n, depth in normal.items():
            with self.subTest(n=n):
                self.assertEqual(measure.signed_rank_depth(n), depth)
        exact_max = measure.EXACT_SIGNED_RANK_MAX
        try:
            measure.EXACT_SIGNED_RANK_MAX = 10 ** 6
            for n, depth in normal.items():
                with self.subTest(n=n, exact=True):
                    self.assertIn(measure.signed_rank_depth(n), (depth, depth + 1))
        finally:
            measure.EXACT_SIGNED_RANK_MAX = exact_max

    def test_the_interval_is_read_from_the_walsh_averages(self):
        cases = [  # (values, interval), by hand from the sorted Walsh averages
            (list(range(1, 11)), (3, 8)),  # depth 9: 1, 1.5, 2, 2, 2.5, 2.5, 3, 3, 3 | ... and mirrored
            (list(range(1, 7)), (1, 6)),  # depth 1: the least and the greatest
            ([5, 1, 4, 2, 6, 3], (1, 6)),  # order does not matter
            (list(range(1, 6)), None),  # too few for any 95 % interval
        ]
        for values, interval in cases:
            with self.subTest(values=values):
                self.assertEqual(measure.signed_rank_interval(values), interval)

    def test_verdicts(self):
        limit = math.log(1.10)
        spread = [-0.02, -0.01, 0, 0.01, 0.02, -0.015, 0.015, -0.005, 0.005, 0.0]
        cases = [  # (what, log ratios, verdict)
            ("all near 1.05", [math.log(1.05) + d for d in spread], "met"),
            ("all near 1.20", [math.log(1.20) + d for d in spread], "not met"),
            ("straddling 1.10", [math.log(1.10) + d for d in spread], "inconclusive at n = 10"),
            ("wide, centred at 1.00", [d * 10 for d in spread], "inconclusive at n = 10"),
            ("five identical at 1.00: no interval from five", [0.0] * 5, "inconclusive at n = 5"),
            ("the interval's upper end exactly on the limit", [limit] * 6, "met"),
            ("none", [], "no pairs"),
        ]
        for what, values, said in cases:
            with self.subTest(what):
                self.assertEqual(measure.verdict(values, limit)[0], said)

    def test_pairs_are_made_within_blocks(self):
        runs = [{"kind": "launcher", "block": 0, "start_ms": 110}, {"kind": "threaded-floor", "block": 0, "start_ms": 100},
                {"kind": "launcher", "block": 1, "start_ms": 300},  # its floor run is missing: no pair
                {"kind": "threaded-floor", "block": 2, "start_ms": 100}, {"kind": "launcher", "block": 2, "start_ms": 90},
                {"kind": "job-floor", "block": 2, "start_ms": 1}]
        self.assertEqual(measure.paired(runs, "start_ms", "launcher", "threaded-floor", "difference"), [10, -10])
        ratios = measure.paired(runs, "start_ms", "launcher", "threaded-floor", "ratio")
        self.assertEqual([round(math.exp(r), 6) for r in ratios], [1.1, 0.9])


def samples(kind, key, values):
    return [{"kind": kind, "block": block, key: value} for block, value in enumerate(values)]


def figure(figures, starts_with):
    return next(f for f in figures if f["figure"].startswith(starts_with))


def page(runs, load=(0.2, 0.3), deadline=3500):
    sizes = {"launcher": 69632, "threaded-floor": 45056, "job-floor": 22528, "floor": 16384, "start-floor": 15872}
    host = {"cpu": "test", "cores": 2, "ram_gib": 1.0, "kernel": "test", "wine": "test", "date": "today"}
    provenance = {"commit": "abc1234 test", "load": {"start": load[0], "end": load[1]}, "refusals": [], "seeds": [7],
                  "launcher_constants": {"stopDeadlineMs": deadline, "taskkillWaitMs": 2000, "taskkillLeastMs": 500}}
    return measure.report(runs, sizes, host, provenance)


class Goals(unittest.TestCase):
    floor = [500 + 10 * i for i in range(32)]

    def test_each_goal_is_judged_on_the_paired_interval(self):
        cases = [  # (what, key, the launcher's runs from the floor's, verdict)
            ("every start 5 % slower", "start_ms", lambda i, v: v * 1.05, "met"),
            ("every start 20 % slower", "start_ms", lambda i, v: v * 1.20, "not met"),
            # Ratios spread ±15 % about 1.10 (the blocks' noise): no side of the goal can be told.
            ("a launcher at 1.10, the pairs wide", "start_ms",
             lambda i, v: v * 1.10 * math.exp(0.03 * ((i * 7) % 11 - 5)), "inconclusive at n = 32"),
            # A few lucky runs do not carry a launcher that is slow in the rest.
            ("four lucky runs, the rest 20 % slower", "icon_ms", lambda i, v: v * (0.5 if i < 4 else 1.2), "not met"),
            ("the program's own time 2 % faster", "own_ms", lambda i, v: v * 0.98, "met"),
            ("private memory 100 KiB more", "private_kib", lambda i, v: v + 100, "met"),
            ("private memory 400 KiB more", "private_kib", lambda i, v: v + 400, "not met"),
            ("PSS 256 KiB more, give or take", "pss_kib", lambda i, v: v + 256 + (i % 5 - 2) * 8,
             "inconclusive at n = 32"),
        ]
        names = {"start_ms": "Start to the server", "icon_ms": "Start to the icon",
                 "own_ms": "The program's own time", "private_kib": "Private memory", "pss_kib": "PSS"}
        for what, key, launcher_of, said in cases:
            with self.subTest(what):
                runs = (samples("launcher", key, [launcher_of(i, v) for i, v in enumerate(self.floor)]) +
                        samples("threaded-floor", key, self.floor))
                self.assertEqual(figure(page(runs)[1], names[key])["met"], said)

    def test_wake_ups_against_the_threaded_floor(self):
        cases = [  # (what, launcher, threaded floor, verdict)
            ("no more wake-ups", [0, 0, 3, 0, 0], [0, 1, 0, 0, 0], "met"),
            ("more wake-ups", [2, 2, 3, 2, 2], [1, 1, 1, 1, 2], "not met"),
        ]
        for what, launcher, floor, said in cases:
            with self.subTest(what):
                runs = samples("launcher", "idle_switches", launcher) + samples("threaded-floor", "idle_switches", floor)
                self.assertEqual(figure(page(runs)[1], "Wake-ups")["met"], said)

    def test_the_stop_is_judged_by_its_own_time_against_the_deadline_the_source_states(self):
        def stop(tree, hung, own, exited, **more):
            run = {"kind": "stop", "block": 99, "tree": tree, "hung": hung, "tree_found": tree, "taskkill_runs": 1,
                   "tree_gone_ms": exited - 50, "quit_ms": exited, "click_to_stop_ms": 20, **more}
            if own is not None:
                run["stop_ms"] = own
            return run
        runs = [stop(256, False, 900, 950), stop(256, False, 1000, 1040),
                # The user waits 3.9 s from the click, but the stop itself kept its deadline.
                stop(256, True, 3400, 3900), stop(256, True, 2900, 3000),
                stop(16, True, 3600, 3700),
                stop(16, False, 300, 400), stop(16, False, None, 420, trace_unreadable="no deletion"),
                # Left out: it started on a busy machine.
                stop(3, True, 9000, 9100, settle={"quiet": False})]
        text = page(runs)[0]
        self.assertIn("| 256 | working | 2 | 256 / 256 / 256 | 2 | 900 / 950 / 1000 | 20 / 20 / 20 | 950 / 995 / 1040 "
                      "| 900 / 945 / 990 | n/a | met |", text)
        self.assertIn("| 256 | hung | 2 | 256 / 256 / 256 | 2 | 2900 / 3150 / 3400 | 20 / 20 / 20 | 3000 / 3450 / 3900 "
                      "| 2950 / 3400 / 3850 | n/a | met |", text)
        self.assertIn("| 16 | hung | 1 | 16 / 16 / 16 | 1 | 3600 / 3600 / 3600 |", text)
        self.assertIn("| 3700 / 3700 / 3700 | 3650 / 3650 / 3650 | n/a | **not met** |", text)
        self.assertIn("| 16 | working | 2 |", text)
        self.assertIn("| **inconclusive: 1 of 2 stops could not be read** |", text)
        self.assertIn("| 3 | hung | 0 | n/a | 0 | n/a | n/a | n/a | n/a | n/a | **no runs** |", text)
        self.assertIn("Each stop ≤ 3500 ms", text)
        # The deadline is the one the source states, not one the benchmark keeps.
        self.assertIn("| 256 | hung | 2 | 256 / 256 / 256 | 2 | 2900 / 3150 / 3400 | 20 / 20 / 20 | 3000 / 3450 / 3900 "
                      "| 2950 / 3400 / 3850 | n/a | **not met** |", page(runs, deadline=3000)[0])

    def test_runs_that_started_on_a_busy_machine_are_left_out(self):
        # Settled blocks: the launcher 5 % slower. Busy blocks: 50 % slower, and they would turn the verdict.
        busy = {"quiet": False, "stall": 0.01, "runnable": 1.0}
        runs = []
        for block, value in enumerate(self.floor):
            settle = busy if block % 2 else {"quiet": True, "stall": 0.0, "runnable": 0.0}
            runs += [{"kind": "launcher", "block": block, "start_ms": value * (1.5 if block % 2 else 1.05), "settle": settle},
                     {"kind": "threaded-floor", "block": block, "start_ms": value, "settle": settle}]
        text, figures = page(runs)
        row = figure(figures, "Start to the server")
        self.assertEqual(row["met"], "met")
        self.assertIn("n=16 pairs", row["figure"])
        self.assertIn("32 of 64 runs started without it", text)

    def test_n_counts_pairs(self):
        runs = (samples("launcher", "start_ms", self.floor + [999, 999]) + samples("threaded-floor", "start_ms", self.floor))
        self.assertIn("n=32 pairs", figure(page(runs)[1], "Start to the server")["figure"])

    def test_a_busy_machine_is_named_on_the_page(self):
        runs = samples("launcher", "start_ms", self.floor) + samples("threaded-floor", "start_ms", self.floor)
        for load, warned in (((0.4, 0.9), False), ((1.5, 0.3), True), ((0.2, 2.5), True)):
            with self.subTest(load=load):
                text = page(runs, load)[0]
                self.assertEqual("Warning: the machine was busy" in text, warned)
                self.assertIn(f"{load[0]:.2f} at the run's start, {load[1]:.2f} at the end of its starts", text)


class Settling(unittest.TestCase):
    def test_what_counts_as_a_quiet_machine(self):
        cases = [  # (what, share of the window with a task waiting, mean tasks runnable besides the reader, cores, quiet)
            ("idle", 0.0, 0.0, 2, True),
            ("a little background work", 0.01, 0.15, 2, True),
            ("tasks waiting for a CPU", 0.05, 0.1, 2, False),
            # One busy program on two cores: a core stays free, so nothing waits, yet it takes half the machine.
            ("one CPU-bound program on two cores", 0.001, 1.0, 2, False),
            ("the same on eight cores, below a tenth a core", 0.0, 0.75, 8, True),
            ("no /proc/pressure/cpu: the runnable tasks alone", None, 0.0, 2, True),
            ("no /proc/pressure/cpu, and busy", None, 1.0, 2, False),
        ]
        for what, stall, runnable, cores, quiet in cases:
            with self.subTest(what):
                self.assertEqual(measure.quiet_enough(stall, runnable, cores), quiet)

    def test_a_kernel_without_pressure_counts_reads_as_unknown(self):
        with mock.patch("builtins.open", side_effect=FileNotFoundError("/proc/pressure/cpu")):
            self.assertIsNone(measure.cpu_stall_us())


class LauncherConstants(unittest.TestCase):
    def test_read_from_the_launchers_source(self):
        source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        found = measure.launcher_constants(source)
        self.assertEqual(set(found), {"stopDeadlineMs", "taskkillWaitMs", "taskkillLeastMs"})
        self.assertLess(found["taskkillWaitMs"], found["stopDeadlineMs"])

    def test_a_constant_not_stated_exactly_once_is_an_error(self):
        stated = "constexpr DWORD stopDeadlineMs = 3500;\nconstexpr DWORD taskkillWaitMs = 2000;\n"
        cases = [  # (what, the source's text, the constant named in the error)
            ("one missing", stated, "taskkillLeastMs"),
            ("one stated twice", stated + "constexpr DWORD taskkillLeastMs = 500;\nconstexpr DWORD stopDeadlineMs = 3000;\n",
             "stopDeadlineMs"),
        ]
        for what, text, named in cases:
            with self.subTest(what):
                source = tempfile.mkdtemp(prefix="bench-source-")
                self.addCleanup(subprocess.run, ["rm", "-rf", source], check=True)
                os.makedirs(os.path.join(source, "cmd", "quelvin-launcher"))
                with open(os.path.join(source, "cmd", "quelvin-launcher", "server.cpp"), "w") as f:
                    f.write(text)
                with self.assertRaisesRegex(RuntimeError, named):
                    measure.launcher_constants(source)


# The launcher's trace of a start and a Quit (WINEDEBUG=+timestamp,+pid,+process,+systray), cut
# down from a real one: the launcher is 0108, its window thread 010c, the thread of its ready
# action 0120 and the quit watcher 0124; the server 0110 starts a child of the same name.
STOP_TRACE = """\
it looks like wine32 is missing, you should install it.
36822.458:0108:010c:trace:process:CreateProcessInternalW app L"Z:\\\\tmp\\\\q\\\\quelvin-server.exe" cmdline L"\\"Z:\\\\tmp\\\\q\\\\quelvin-server.exe\\""
36822.477:0108:010c:trace:process:CreateProcessInternalW started process pid 0110 tid 0114
36822.612:0108:010c:fixme:msg:ChangeWindowMessageFilterEx 000000000001005A c042 1 0000000000000000
36822.617:0108:010c:trace:systray:Shell_NotifyIconW dwMessage = 0, nid->cbSize=976
36822.632:0108:010c:trace:systray:Shell_NotifyIconW dwMessage = 1, nid->cbSize=976
36822.638:0108:010c:trace:systray:Shell_NotifyIconW dwMessage = 4, nid->cbSize=976
36822.640:0108:010c:trace:systray:Shell_NotifyIconW dwMessage = 1, nid->cbSize=976
36822.641:0110:0114:trace:process:NtQueryInformationProcess (0xffffffffffffffff,0x00000007,0x21f888,0x00000008,(nil))
36822.643:0108:0120:trace:process:GetEnvironmentVariableW (L"PATHEXT" 0000000000C81A60 256)
36822.643:0108:0120:trace:process:GetEnvironmentVariableW (L"PATH" 0000000000C81C70 256)
36822.664:0110:0114:trace:process:CreateProcessInternalW app L"Z:\\\\tmp\\\\q\\\\quelvin-server.exe" cmdline L"\\"Z:\\\\tmp\\\\q\\\\quelvin-server.exe\\" child"
36825.676:0108:010c:fixme:imm:ImeSetActiveContext (000000000001005C, 1): stub
36827.304:0108:0124:trace:process:NtQueryInformationProcess (0x48,0x00000004,0x22bf9d0,0x00000020,(nil))
36827.312:0108:0124:trace:process:NtQueryInformationProcess (0x90,0x00000000,0x22bf6b0,0x00000030,0x22bf6ac)
36827.313:0108:0124:trace:process:CreateProcessInternalW app L"Z:\\\\work\\\\standin\\\\taskkill.exe" cmdline L"taskkill /T /F /PID 272"
36827.343:0108:0124:trace:process:CreateProcessInternalW started process pid 0158 tid 015c
36827.490:0158:015c:trace:process:GetEnvironmentVariableW (L"QUELVIN_TASKKILL_HANG" 0000000000000000 0)
36827.523:0108:0124:trace:process:NtQueryInformationProcess (0x48,0x00000004,0x22bfa50,0x00000020,(nil))
36827.529:0108:010c:trace:systray:Shell_NotifyIconW dwMessage = 2, nid->cbSize=976
"""


class StopTrace(unittest.TestCase):
    def test_the_stop_and_the_shell_calls_read_from_the_trace(self):
        read = measure.read_stop_trace(STOP_TRACE)
        self.assertEqual(read, {"shell_calls": [0, 1, 4, 1], "stop_start_at": 36827304, "taskkill_asked_at": 36827313,
                                "taskkill_started_at": 36827343, "stop_ms": 225, "after_fourth_call_ms": 3})

    def test_a_trace_that_cannot_show_the_stop_is_unreadable(self):
        lines = STOP_TRACE.splitlines(keepends=True)
        without = (lambda *parts: "".join(line for line in lines if not all(part in line for part in parts)))
        taskkill = next(line for line in lines if "taskkill.exe" in line)
        cases = [  # (what, trace, said)
            ("no start of the server by the launcher", without(":0108:", "quelvin-server.exe"), "no start of the server"),
            ("taskkill asked for, never started", without("pid 0158"), "not started"),
            ("no taskkill", without("taskkill.exe"), "taskkill 0 times"),
            ("taskkill twice", STOP_TRACE + taskkill, "taskkill 2 times"),
            ("no deletion of the icon", without("dwMessage = 2"), "0 deletions"),
            ("the icon deleted before the stop", without("dwMessage = 2").replace(
                "36822.617:0108:010c:trace:systray:Shell_NotifyIconW dwMessage = 0",
                "36822.617:0108:010c:trace:systray:Shell_NotifyIconW dwMessage = 2"), "not one after the stop's start"),
            ("nothing stamped: a trace without +timestamp", "\n".join(line.split(":", 1)[1] for line in lines[1:]),
             "no start of the server"),
        ]
        for what, trace, said in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(measure.TraceUnreadable, said):
                    measure.read_stop_trace(trace)

    def test_the_traces_clock_is_checked_against_the_click_and_taskkills_start(self):
        read = measure.read_stop_trace(STOP_TRACE)  # taskkill asked for at 36827313, started at 36827343
        cases = [  # (what, the click, taskkill's Linux start (10 ms ticks), by CLOCK_MONOTONIC_RAW; from the click)
            ("the same clock", 36827250, 36827320, 54),
            ("the stop's first step in the click's millisecond", 36827304.6, 36827310, 0),
            ("taskkill's start read a tick early", 36827250, 36827304, 54),
        ]
        for what, click, taskkill, since in cases:
            with self.subTest(what):
                self.assertEqual(measure.click_to_stop_ms(read, click, taskkill), since)
        cases = [  # (what, the click, taskkill's Linux start)
            ("the stop before the click", 36827306, 36827320),
            ("the trace some 200 ms behind: taskkill started before it was asked for", 36827250 - 192, 36827320 - 192),
            ("the trace some 200 ms ahead: taskkill started after it was started", 36827250 + 192, 36827320 + 192),
            ("the stop 30 s after the click", 36797000, 36827320),
        ]
        for what, click, taskkill in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(measure.TraceUnreadable, "CLOCK_MONOTONIC_RAW"):
                    measure.click_to_stop_ms(read, click, taskkill)
        with self.assertRaisesRegex(measure.TraceUnreadable, "could not be checked"):
            measure.click_to_stop_ms(read, 36827250, None)

    def test_a_hung_taskkill_ends_before_the_tree(self):
        measure.check_hung({"taskkill_end_ms": 2050, "tree_gone_ms": 2200})
        measure.check_hung({"taskkill_end_ms": 2050})  # the tree not seen gone: not a taskkill that worked
        for result, said in (({"taskkill_end_ms": 2050, "tree_gone_ms": 1900}, "did not hang"),
                             ({"tree_gone_ms": 2200}, "end was not seen")):
            with self.subTest(result=result):
                with self.assertRaisesRegex(RuntimeError, said):
                    measure.check_hung(result)


if __name__ == "__main__":
    unittest.main()
