#!/usr/bin/env python3
"""The timed half of bench/install: runs the contenders under Wine, round by
round, checks what each one left, and writes the table.

Run by bench/install, which builds the programs, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  Standard library only.
"""

import argparse
import subprocess
import sys
import time

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import MiB, TIMEOUT, mark, median, spread, win  # noqa: E402

# What the scanner holds, as virus scanners hold new files: every file, and
# longer a program and the temporary archive.
SCAN_HOLD_MS = 200
SCAN_SLOW_MS = 1500


class Bench(benchlib.Bench):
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
                    self.fail("the scanner did not start watching")
                time.sleep(0.01)
            figures = self.first_start(self.a.launcher, "scanned-launcher", "the launcher under a scanner",
                                       work=work)
            if f"held ~{benchlib.TAG}_temp".encode() not in log.read_bytes():
                self.fail("the scanner never held the temporary archive: it did not scan")
            return figures
        finally:
            scanner.kill()
            scanner.wait()

    def nsis(self):
        work = self.fresh("nsis")
        # NSIS makes the folder itself; /D takes the rest of the line as it is.
        _, end, code = self.spawn([self.a.wine, str(self.a.installer), "/D=" + win(work, "\\")],
                                  self.runs_dir)
        if code != 0:
            self.fail(f"the NSIS installer exited with {code}")
        self.check_tree(work, "the NSIS installer")
        return {"exit": end}

    def run(self):
        benchlib.reset(self.runs_dir, self.installed)
        with self.wine_kept_up():
            # The installed game of the fast path, and the first check that
            # the launcher installs at all.
            self.install_for_later()
            contenders = [
                ("launcher", self.launcher_install), ("scanned", self.scanned_install),
                ("floor", self.floor_install),
                ("miniunz", self.miniunz), ("nsis", self.nsis),
                ("fast_launcher", self.fast_launcher), ("fast_direct", self.fast_direct),
                ("memory_launcher", self.memory_launcher), ("memory_direct", self.memory_direct),
            ]
            return benchlib.rounds(contenders, self.a.runs, round_line, after=self.clear_runs)


def round_line(results):
    last = {name: runs[-1] for name, runs in results.items()}
    return (f"launcher {last['launcher']['first_line']:.2f} s,"
            f" under a scanner {last['scanned']['first_line']:.2f} s,"
            f" floor {last['floor']['first_line']:.2f} s, miniunz {last['miniunz']['exit']:.2f} s,"
            f" NSIS {last['nsis']['exit']:.2f} s")


def table(a, results, files):
    med = lambda name, key: median(results[name], key)  # noqa: E731
    secs = lambda name, key: spread(results[name], key)  # noqa: E731
    ms = lambda name, key: spread(results[name], key, 1000, 0, " ms")  # noqa: E731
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
    return (f"# Installing the benchmark archive under Wine\n\n"
            f"Archive: {archive:,} bytes, {files:,} files. "
            f"Launcher built from {a.source}.\n\n"
            + benchlib.markdown(["", f"median of {a.runs} (min–max)", "goal", ""], rows))


def main():
    p = argparse.ArgumentParser(description=__doc__)
    benchlib.run_arguments(p, 5, "archive", "launcher", "floor", "game", "miniunz", "installer", "scanner")
    p.add_argument("--gnu-time", default="/usr/bin/time")
    a = p.parse_args()
    bench = Bench(a)
    results = bench.run()
    benchlib.save_runs(a, {"runs": a.runs, "archive_bytes": a.archive.stat().st_size,
                           "launcher_bytes": a.launcher.stat().st_size, "source": a.source, "results": results})
    benchlib.show_table(a, table(a, results, len(bench.expected)))


if __name__ == "__main__":
    main()
