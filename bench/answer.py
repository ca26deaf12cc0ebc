#!/usr/bin/env python3
"""The timed half of bench/answer: first starts of launchers of several
payload sizes, each under bench/probe's probe.exe, which asks the loading
window every 100 ms whether it answers; every start checked; the table.

    answer.py --runs N --out DIR --wine WINE --probe EXE --game EXE
              --size LABEL ZIP LAUNCHER [--size ...] --md FILE --json FILE

Run by bench/answer, which builds the programs, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  The checks are benchlib's.  Standard library only.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import GAME_ENV, mark, median, spread, win  # noqa: E402

# The probe bounds the launcher's run itself (and ends it past that, as an
# error box would keep it up); a 1 GB first start takes well under a minute.
LAUNCHER_LIMIT = 600
GOAL_ANSWERED = 0.95
GOAL_SILENCE = 0.5


class Size:
    """One payload size: its archive, its launcher and their checks."""

    def __init__(self, label, zip_path, launcher, a):
        self.label = label
        self.launcher = launcher
        self.a = a
        ns = argparse.Namespace(out=a.out / label, archive=zip_path, launcher=launcher, game=a.game,
                                wine=a.wine)
        self.bench = benchlib.Bench(ns)
        self.archive_bytes = zip_path.stat().st_size

    def first_start(self):
        b = self.bench
        work = b.fresh("first")
        work.mkdir(parents=True)
        record, result = work.with_suffix(".record"), work.with_suffix(".probe")
        who = f"the {self.label} launcher under the probe"
        env = dict(b.env, **GAME_ENV, VANT_RECORD=win(record))
        os.sync()
        started = time.perf_counter()
        code = subprocess.run([self.a.wine, str(self.a.probe), win(result), win(self.launcher),
                               str(LAUNCHER_LIMIT)], cwd=work, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              timeout=LAUNCHER_LIMIT + 60).returncode
        took = time.perf_counter() - started
        figures = read_probe(result, who)
        if code != 0 or not figures["window"] or not figures["ended"]:
            b.fail(f"{who}: probe exit {code}: window seen {figures['window']},"
                   f" launcher ended {figures['ended']}")
        if figures["exit_code"] != 0:
            b.fail(f"{who} exited with {figures['exit_code']}")
        if figures["polls"] == 0:
            b.fail(f"{who}: the loading window was up {figures['shown_ms']:.0f} ms, not one poll")
        # A broken install must not look good: the game on its map, every
        # file there by name, size and CRC, nothing else left.
        benchlib.wait_for_map_line(record)
        b.check_record(record, who)
        b.check_launcher_dir(work, who)
        shutil.rmtree(work)
        polls = figures.pop("poll")
        return {"polls": figures["polls"], "answered": figures["answered"],
                "answered_share": figures["answered"] / figures["polls"],
                "longest_silence_s": figures["longest_silence_ms"] / 1000,
                "hung_polls": figures["hung_polls"], "found_s": figures["found_ms"] / 1000,
                "shown_s": figures["shown_ms"] / 1000, "launcher_s": figures["launcher_ms"] / 1000,
                "probe_run_s": took, "poll_log": polls}


def read_probe(path, who):
    """The probe's "name value" lines; "poll" lines as [ms, answered, hung, send ms]."""
    if not path.exists():
        sys.exit(f"answer: {who}: the probe wrote no result")
    figures = {"poll": []}
    for line in path.read_text().splitlines():
        name, *values = line.split()
        if name == "poll":
            at, ok, hung, send = values
            figures["poll"].append([float(at), int(ok), int(hung), float(send)])
        elif name == "error":
            sys.exit(f"answer: {who}: the probe failed: {line}")
        else:
            number = float(values[0])
            figures[name] = int(number) if number.is_integer() and "_ms" not in name else number
    return figures


def run_rounds(a, sizes):
    for s in sizes:
        benchlib.reset(s.bench.runs_dir)
    line = lambda results: ", ".join(  # noqa: E731
        f"{s.label} {results[s.label][-1]['answered']}/{results[s.label][-1]['polls']}"
        f" answered, {results[s.label][-1]['longest_silence_s']:.2f} s longest silence" for s in sizes)
    with sizes[0].bench.wine_kept_up():
        # Each round starts with the next size.
        return benchlib.rounds([(s.label, s.first_start) for s in sizes], a.runs, line)


def table(a, sizes, results, load):
    cols = [results[s.label] for s in sizes]
    n = a.runs

    def row(what, cell, goal=""):
        return [what, *(cell(r) for r in cols), goal]

    rows = [
        ["archive", *(f"{s.archive_bytes:,} bytes, {len(s.bench.expected):,} files" for s in sizes), ""],
        row(f"loading window up (found by the probe until gone), median of {n}",
            lambda r: spread(r, "shown_s")),
        row("polls (one every 100 ms, or at once after a send that waited out its 200 ms)",
            lambda r: spread(r, "polls", 1, 0, "")),
        row("answered within 200 ms (`SendMessageTimeoutW` of WM_NULL, SMTO_ABORTIFHUNG)",
            lambda r: f"{spread(r, 'answered_share', 100, 1, ' %')} ({mark(median(r, 'answered_share') >= GOAL_ANSWERED)})",
            "≥ 95 %"),
        row("longest stretch without an answer (from the window's appearance to its end)",
            lambda r: f"{spread(r, 'longest_silence_s')} ({mark(median(r, 'longest_silence_s') <= GOAL_SILENCE)})",
            "≤ 0.5 s"),
        row("`IsHungAppWindow` true: runs where it ever was / polls where it was, in all",
            lambda r: f"{sum(1 for x in r if x['hung_polls'])} of {len(r)} / {sum(x['hung_polls'] for x in r)}"
                      f" ({mark(not any(x['hung_polls'] for x in r))})",
            "never"),
        row(f"spawn to the window found, median of {n}", lambda r: spread(r, "found_s")),
        row(f"spawn to the launcher's exit, median of {n}", lambda r: spread(r, "launcher_s")),
    ]
    if len(sizes) > 1:
        big, small = cols[0], cols[-1]
        for what, key in (("window up", "shown_s"), ("longest silence", "longest_silence_s")):
            rows.append([f"{sizes[0].label} / {sizes[-1].label}: {what}, medians",
                         benchlib.ratio(median(big, key), median(small, key)), *[""] * len(sizes)])
    head = ["", *(benchlib.spaced(s.label) for s in sizes), "goal"]
    return (f"# Whether the loading window answers during a first start, under Wine\n\n"
            f"Launcher built from {a.source}. Load average at the start: {load[0]}, at the end: {load[1]}."
            f" Figures: the median (min–max) of the runs; a goal is judged on the median.\n\n"
            + benchlib.markdown(head, rows))


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    benchlib.run_arguments(p, 3, "game", "probe")
    p.add_argument("--size", nargs=3, action="append", required=True, metavar=("LABEL", "ZIP", "LAUNCHER"))
    a = p.parse_args()
    sizes = [Size(label, Path(z).resolve(), Path(l).resolve(), a) for label, z, l in a.size]
    load = [benchlib.load_average()]
    results = run_rounds(a, sizes)
    load.append(benchlib.load_average())
    benchlib.save_runs(a, {"runs": a.runs, "source": a.source, "load": load,
                           "sizes": {s.label: {"archive_bytes": s.archive_bytes, "results": results[s.label]}
                                     for s in sizes}})
    benchlib.show_table(a, table(a, sizes, results, load))
    for s in sizes:
        shutil.rmtree(s.bench.a.out)


if __name__ == "__main__":
    main()
