#!/usr/bin/env python3
"""The timed half of bench/install: runs the contenders under Wine, round by
round, checks what each one left, and writes the table.

Run by bench/install, which builds the programs, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  Standard library only.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time
import zipfile
import zlib
from pathlib import Path

TAG = "QMSH"
DATA = f"!{TAG}_data"
MAP = "worlds/Quillmarsh/Quillmarsh.map"
TIMEOUT = 120          # seconds; an error box would otherwise wait for ever
POLL = 0.001
GAME_GRACE = 10        # seconds a game may take to write its line once its starter ended
MiB = 1 << 20
# What the scanner holds, as virus scanners hold new files: every file, and
# longer a program and the temporary archive.
SCAN_HOLD_MS = 200
SCAN_SLOW_MS = 1500
# The game records what it was given and quits without a window: nothing of
# it is left running when the next contender starts.
GAME_ENV = {"VANT_EXIT": "1"}


def win(path, sep="/"):
    """The Windows name of a host path: drive Z: is the host's root."""
    return "Z:" + str(path).replace("/", sep)


class Bench:
    def __init__(self, a):
        self.a = a
        self.runs_dir = a.out / "runs"
        self.installed = a.out / "installed"
        self.env = dict(os.environ)
        with zipfile.ZipFile(a.archive) as z:
            self.expected = {i.filename: (i.file_size, i.CRC) for i in z.infolist() if not i.is_dir()}
        self.serial = 0

    # -- checks: a contender that left the wrong files must not look fast --

    def check_tree(self, where, who):
        found = {}
        for dirpath, _, files in os.walk(where):
            for name in files:
                path = Path(dirpath, name)
                found[path.relative_to(where).as_posix()] = path
        missing = sorted(set(self.expected) - set(found))
        extra = sorted(set(found) - set(self.expected))
        if missing or extra:
            sys.exit(f"install: {who} left {len(found)} files in {where}, not {len(self.expected)}"
                     f" (missing {missing[:3]}, extra {extra[:3]})")
        for name, path in found.items():
            data = path.read_bytes()
            if (len(data), zlib.crc32(data)) != self.expected[name]:
                sys.exit(f"install: {who} wrote {name} wrong")

    def check_record(self, record, who):
        lines = record.read_text(encoding="utf-8").splitlines() if record.exists() else []
        if not lines or not lines[0].startswith("pid ") or "map 1" not in lines:
            sys.exit(f"install: after {who} the game did not start on its map: {lines[:6]}")

    def check_launcher_dir(self, work, who):
        left = sorted(p.name for p in work.iterdir())
        if left != [DATA]:
            sys.exit(f"install: {who} left {left} in its working directory, not only {DATA}")
        self.check_tree(work / DATA, who)

    # -- spawning --

    def fresh(self, name):
        self.serial += 1
        return self.runs_dir / f"{self.serial:03d}-{name}"

    def spawn(self, args, cwd, record=None, extra_env=None, watch=None):
        """Runs args; returns (seconds to the record's first line or None,
        seconds to exit, exit code).  watch, if given, is called with the
        seconds since spawn at every poll of the record."""
        env = dict(self.env, **(extra_env or {}))
        if record:
            env["VANT_RECORD"] = win(record)
        # Whatever the last contender wrote goes to the disk outside the
        # timed span, not inside the next one's.
        os.sync()
        start = time.perf_counter()
        proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        watchdog = threading.Timer(TIMEOUT, proc.kill)
        watchdog.start()
        # A blocking wait sees the exit at once; polling would round it.
        ended = []
        waiter = threading.Thread(target=lambda: (proc.wait(), ended.append(time.perf_counter())))
        waiter.start()
        first = None
        while record:
            if watch:
                watch(time.perf_counter() - start)
            if has_line(record):
                first = time.perf_counter() - start
                break
            # The floor ends as soon as it has started the game, which may
            # not have written its line yet.
            if ended and time.perf_counter() - ended[0] > GAME_GRACE:
                break
            time.sleep(POLL)
        waiter.join()
        end = ended[0] - start
        watchdog.cancel()
        if end >= TIMEOUT:
            program = next(Path(arg).name for arg in args if arg.endswith(".exe"))
            sys.exit(f"install: {program} still running after {TIMEOUT} s (an error box?)")
        return first, end, proc.returncode

    # -- the contenders; each returns its figures for this round --

    def first_start(self, program, name, who, work=None):
        """A first start of program in a fresh, empty working directory (or
        `work`, made already), checked as the launcher's is."""
        if work is None:
            work = self.fresh(name)
            work.mkdir(parents=True)
        record = work.with_suffix(".record")
        first, end, _ = self.spawn([self.a.wine, str(program)], work, record, GAME_ENV)
        if first is None:
            sys.exit(f"install: {who} ended and the game never wrote a line")
        # Outside the timed span: a game started by the floor may still be
        # running, and the next contender must find it gone.
        wait_for_map_line(record)
        self.check_record(record, who)
        self.check_launcher_dir(work, who)
        return {"first_line": first, "exit": end}

    def launcher_install(self):
        return self.first_start(self.a.launcher, "launcher", "the launcher")

    def scanned_install(self):
        """The launcher's first start with a scanner watching its working
        directory, as a virus scanner holds what is new: every file for
        SCAN_HOLD_MS after its last change, programs and the temporary
        archive for SCAN_SLOW_MS."""
        work = self.fresh("scanned")
        work.mkdir(parents=True)
        log = work.with_suffix(".scanner")
        scanner = subprocess.Popen([self.a.wine, str(self.a.scanner), win(work, "\\"), str(SCAN_HOLD_MS),
                                    str(SCAN_SLOW_MS), f"bench_scanner_{self.serial}", win(log, "\\")],
                                   env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + TIMEOUT
            while not (log.exists() and log.read_bytes().startswith(b"watching")):
                if scanner.poll() is not None or time.monotonic() > deadline:
                    sys.exit("install: the scanner did not start watching")
                time.sleep(0.01)
            figures = self.first_start(self.a.launcher, "scanned-launcher", "the launcher under a scanner",
                                       work=work)
            if b"held ~QMSH_temp" not in log.read_bytes():
                sys.exit("install: the scanner never held the temporary archive: it did not scan")
            return figures
        finally:
            scanner.kill()
            scanner.wait()

    def floor_install(self):
        return self.first_start(self.a.floor, "floor", "the floor")

    def miniunz(self):
        work = self.fresh("miniunz")
        work.mkdir(parents=True)
        _, end, code = self.spawn([self.a.wine, str(self.a.miniunz), "-x", "-o", win(self.a.archive),
                                   "-d", win(work)], work.parent)
        if code != 0:
            sys.exit(f"install: miniunz exited with {code}")
        self.check_tree(work, "miniunz")
        return {"exit": end}

    def nsis(self):
        work = self.fresh("nsis")
        # NSIS makes the folder itself; /D takes the rest of the line as it is.
        _, end, code = self.spawn([self.a.wine, str(self.a.installer), "/D=" + win(work, "\\")],
                                  self.runs_dir)
        if code != 0:
            sys.exit(f"install: the NSIS installer exited with {code}")
        self.check_tree(work, "the NSIS installer")
        return {"exit": end}

    def fast_launcher(self):
        record = self.fresh("fast-launcher").with_suffix(".record")
        first, end, _ = self.spawn([self.a.wine, str(self.a.launcher)], self.installed, record,
                                   GAME_ENV)
        self.check_record(record, "the launcher on an installed game")
        self.check_launcher_dir(self.installed, "the launcher on an installed game")
        return {"first_line": first, "exit": end}

    def direct_args(self):
        # The game as the launcher starts it: from the working directory,
        # given the full name of the map.
        return [self.a.wine, str(self.installed / DATA / "vant.exe"), win(self.installed / DATA / MAP, "\\")]

    def fast_direct(self):
        record = self.fresh("fast-direct").with_suffix(".record")
        first, end, _ = self.spawn(self.direct_args(), self.installed, record, GAME_ENV)
        self.check_record(record, "vant.exe")
        return {"first_line": first, "exit": end}

    def peak(self, args, cwd, record, who):
        report = record.with_suffix(".time")
        _, _, code = self.spawn([self.a.gnu_time, "-v", "-o", str(report), *args], cwd, record,
                                GAME_ENV)
        text = report.read_text()
        if code != 0:
            sys.exit(f"install: {who} under GNU time exited with {code}:\n{text}")
        self.check_record(record, who)
        return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))

    def memory_launcher(self):
        work = self.fresh("memory-launcher")
        work.mkdir(parents=True)
        kb = self.peak([self.a.wine, str(self.a.launcher)], work, work.with_suffix(".record"),
                       "the launcher under GNU time")
        self.check_launcher_dir(work, "the launcher under GNU time")
        return {"max_rss_kb": kb}

    def memory_direct(self):
        record = self.fresh("memory-direct").with_suffix(".record")
        return {"max_rss_kb": self.peak(self.direct_args(), self.installed, record, "vant.exe under GNU time")}

    # -- the run --

    def start_keeper(self):
        """A game with one hidden window and no end, for the whole run: the
        prefix's desktop and services stay up, so no contender starts them."""
        record = self.runs_dir / "keeper.record"
        env = dict(self.env, VANT_WINDOWS="0", VANT_HIDDEN="1", VANT_RECORD=win(record))
        keeper = subprocess.Popen([self.a.wine, str(self.a.game)], cwd=self.runs_dir, env=env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + TIMEOUT
        while not (record.exists() and "ready" in record.read_text()):
            if keeper.poll() is not None or time.monotonic() > deadline:
                sys.exit("install: the idle game that keeps Wine up did not start")
            time.sleep(0.05)
        return keeper

    def run(self):
        shutil.rmtree(self.runs_dir, ignore_errors=True)
        shutil.rmtree(self.installed, ignore_errors=True)
        self.runs_dir.mkdir(parents=True)
        self.installed.mkdir(parents=True)
        keeper = self.start_keeper()
        try:
            # The installed game of the fast path, and the first check that
            # the launcher installs at all.
            self.spawn([self.a.wine, str(self.a.launcher)], self.installed,
                       self.runs_dir / "installed.record", GAME_ENV)
            self.check_record(self.runs_dir / "installed.record", "the launcher")
            self.check_launcher_dir(self.installed, "the launcher")

            contenders = [
                ("launcher", self.launcher_install), ("scanned", self.scanned_install),
                ("floor", self.floor_install),
                ("miniunz", self.miniunz), ("nsis", self.nsis),
                ("fast_launcher", self.fast_launcher), ("fast_direct", self.fast_direct),
                ("memory_launcher", self.memory_launcher), ("memory_direct", self.memory_direct),
            ]
            results = {name: [] for name, _ in contenders}
            # One round to warm the page cache and Wine, then the counted ones;
            # each round starts one contender later, so none is always first.
            for round_no in range(self.a.runs + 1):
                k = round_no % len(contenders)
                for name, measure in contenders[k:] + contenders[:k]:
                    figures = measure()
                    for p in self.runs_dir.glob("*"):
                        if p.is_dir():
                            shutil.rmtree(p)
                    if round_no:
                        results[name].append(figures)
                if round_no == 0:
                    print("install: warm-up round done", flush=True)
                    continue
                last = {name: runs[-1] for name, runs in results.items()}
                print(f"install: round {round_no}/{self.a.runs}: launcher {last['launcher']['first_line']:.2f} s,"
                      f" under a scanner {last['scanned']['first_line']:.2f} s,"
                      f" floor {last['floor']['first_line']:.2f} s, miniunz {last['miniunz']['exit']:.2f} s,"
                      f" NSIS {last['nsis']['exit']:.2f} s", flush=True)
        finally:
            keeper.kill()
            keeper.wait()
        return results


def wait_for_map_line(record):
    """Until the game has written its last line, or for GAME_GRACE."""
    deadline = time.monotonic() + GAME_GRACE
    while time.monotonic() < deadline:
        if any(line.startswith("map ") for line in record.read_text(encoding="utf-8").splitlines()):
            return
        time.sleep(POLL)


def has_line(record):
    try:
        if record.stat().st_size == 0:
            return False
        with open(record, "rb") as f:
            return b"\n" in f.read(4096)
    except FileNotFoundError:
        return False


def table(a, results, files):
    med = lambda name, key: statistics.median(r[key] for r in results[name])
    spread = lambda name, key: (min(r[key] for r in results[name]), max(r[key] for r in results[name]))

    def secs(name, key):
        lo, hi = spread(name, key)
        return f"{med(name, key):.2f} s ({lo:.2f}–{hi:.2f})"

    def ms(name, key):
        lo, hi = spread(name, key)
        return f"{med(name, key) * 1000:.0f} ms ({lo * 1000:.0f}–{hi * 1000:.0f})"

    mark = lambda ok: "pass" if ok else "miss"
    archive = a.archive.stat().st_size
    install = med("launcher", "first_line")
    r_mz = install / med("miniunz", "exit")
    r_nsis = install / med("nsis", "exit")
    r_floor = install / med("floor", "first_line")
    r_scanned = med("scanned", "first_line") / install
    rss_l = med("memory_launcher", "max_rss_kb")
    rss_d = med("memory_direct", "max_rss_kb")
    rss_diff = (rss_l - rss_d) * 1024
    rss_goal = archive + 16 * MiB
    fast_diff = med("fast_launcher", "first_line") - med("fast_direct", "first_line")
    weight = a.launcher.stat().st_size - archive
    n = a.runs
    rows = [
        ("first start with the launcher: spawn to the game's first record line", secs("launcher", "first_line"), "", ""),
        ("the same, spawn to the launcher's exit", secs("launcher", "exit"), "", ""),
        (f"first start under a scanner (each new file held {SCAN_HOLD_MS} ms after its last change, programs and the "
         f"temporary archive {SCAN_SLOW_MS / 1000:g} s): spawn to the game's first record line",
         secs("scanned", "first_line"), "", ""),
        ("first start under the scanner / without it", f"{r_scanned:.2f}", "", ""),
        ("floor (the least a first start does, its files unpacked at build time): spawn to the game's first record line",
         secs("floor", "first_line"), "", ""),
        ("miniunz -x -o: spawn to exit", secs("miniunz", "exit"), "", ""),
        ("NSIS installer, progress page: spawn to exit", secs("nsis", "exit"), "", ""),
        ("launcher (to the game's first line) / miniunz", f"{r_mz:.2f}", "≤ 1.25", mark(r_mz <= 1.25)),
        ("launcher (to the game's first line) / NSIS", f"{r_nsis:.2f}", "< 0.5", mark(r_nsis < 0.5)),
        ("launcher / floor (both to the game's first line)", f"{r_floor:.2f}", "≤ 1.0", mark(r_floor <= 1.0)),
        ("peak memory (GNU time's maximum resident set size), wine running the launcher's first start", f"{rss_l / 1024:.1f} MiB", "", ""),
        ("peak memory, wine running vant.exe directly", f"{rss_d / 1024:.1f} MiB", "", ""),
        ("difference", f"{rss_diff / MiB:.1f} MiB ({rss_diff:,} bytes)",
         f"≤ archive + 16 MiB = {rss_goal / MiB:.1f} MiB", mark(rss_diff <= rss_goal)),
        ("later start with the launcher: spawn to the game's first record line", ms("fast_launcher", "first_line"), "", ""),
        ("vant.exe started directly: spawn to its first record line", ms("fast_direct", "first_line"), "", ""),
        ("difference", f"{fast_diff * 1000:+.0f} ms", "≤ 50 ms", mark(fast_diff <= 0.050)),
        ("launcher.exe minus the archive",
         f"{weight:,} bytes = {weight / 1e6:.3f} MB = {weight / MiB:.3f} MiB",
         "≤ 1 MiB (1,048,576 bytes)", mark(weight <= MiB)),
    ]
    out = [f"| | median of {n} (min–max) | goal | |", "|---|---|---|---|"]
    out += [f"| {a_} | {b} | {c} | {d} |" for a_, b, c, d in rows]
    head = (f"# Installing the benchmark archive under Wine\n\n"
            f"Archive: {archive:,} bytes, {files:,} files. "
            f"Launcher built from {a.source}.\n\n")
    return head + "\n".join(out) + "\n"


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--runs", type=int, default=5)
    for name in ("out", "archive", "launcher", "floor", "game", "miniunz", "installer", "scanner", "md", "json"):
        p.add_argument(f"--{name}", type=lambda s: Path(s).resolve(), required=True)
    p.add_argument("--wine", required=True)
    p.add_argument("--gnu-time", default="/usr/bin/time")
    p.add_argument("--source", default="the working tree")
    a = p.parse_args()
    bench = Bench(a)
    results = bench.run()
    text = table(a, results, len(bench.expected))
    a.md.write_text(text)
    a.json.write_text(json.dumps({"runs": a.runs, "archive_bytes": a.archive.stat().st_size,
                                  "launcher_bytes": a.launcher.stat().st_size, "source": a.source,
                                  "results": results}, indent=2) + "\n")
    print()
    print(text, end="")


if __name__ == "__main__":
    main()
