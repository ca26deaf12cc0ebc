#!/usr/bin/env python3
"""The timed half of bench/answer: first starts of launchers of several
payload sizes, each under bench/probe's probe.exe, which asks the loading
window every 100 ms whether it answers; every start checked; the table.

    answer.py --runs N --out DIR --wine WINE --probe EXE --game EXE
              --size LABEL ZIP LAUNCHER [--size ...] --md FILE --json FILE

Run by bench/answer, which builds the programs, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  The checks are bench/install's.  Standard library only.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
sys.path.insert(0, str(Path(__file__).resolve().parent))
import install  # noqa: E402
from install import GAME_ENV, win  # noqa: E402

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
        self.bench = install.Bench(ns)
        self.archive_bytes = zip_path.stat().st_size

    def reset(self):
        shutil.rmtree(self.bench.runs_dir, ignore_errors=True)
        self.bench.runs_dir.mkdir(parents=True)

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
            sys.exit(f"answer: {who}: probe exit {code}: window seen {figures['window']},"
                     f" launcher ended {figures['ended']}")
        if figures["exit_code"] != 0:
            sys.exit(f"answer: {who} exited with {figures['exit_code']}")
        if figures["polls"] == 0:
            sys.exit(f"answer: {who}: the loading window was up {figures['shown_ms']:.0f} ms, not one poll")
        # A broken install must not look good: the game on its map, every
        # file there by name, size and CRC, nothing else left.
        install.wait_for_map_line(record)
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
        s.reset()
    keeper = sizes[0].bench.start_keeper()
    results = {s.label: [] for s in sizes}
    try:
        # A warm-up round (page cache, Wine), then the counted ones; each
        # round starts with the next size, so none is always first.
        for round_no in range(a.runs + 1):
            started = time.monotonic()
            k = round_no % len(sizes)
            for s in sizes[k:] + sizes[:k]:
                figures = s.first_start()
                if round_no:
                    results[s.label].append(figures)
            took = time.monotonic() - started
            if round_no == 0:
                print(f"answer: warm-up round done in {took:.0f} s", flush=True)
                continue
            line = ", ".join(f"{s.label} {results[s.label][-1]['answered']}/{results[s.label][-1]['polls']}"
                             f" answered, {results[s.label][-1]['longest_silence_s']:.2f} s longest silence"
                             for s in sizes)
            print(f"answer: round {round_no}/{a.runs} in {took:.0f} s: {line}", flush=True)
    finally:
        keeper.kill()
        keeper.wait()
    return results


def table(a, sizes, results, load):
    mark = lambda ok: "pass" if ok else "miss"
    med = lambda runs, key: statistics.median(r[key] for r in runs)

    def spread(runs, key, scale, digits, unit):
        lo, hi = min(r[key] for r in runs), max(r[key] for r in runs)
        return f"{med(runs, key) * scale:.{digits}f}{unit} ({lo * scale:.{digits}f}–{hi * scale:.{digits}f})"

    cols = [results[s.label] for s in sizes]
    n = a.runs

    def row(what, cell, goal=""):
        return f"| {what} | " + " | ".join(cell(r) for r in cols) + f" | {goal} |"

    rows = [
        "| archive | " + " | ".join(f"{s.archive_bytes:,} bytes, {len(s.bench.expected):,} files" for s in sizes) + " | |",
        row(f"loading window up (found by the probe until gone), median of {n}",
            lambda r: spread(r, "shown_s", 1, 2, " s")),
        row("polls (one every 100 ms, or at once after a send that waited out its 200 ms)",
            lambda r: spread(r, "polls", 1, 0, "")),
        row("answered within 200 ms (`SendMessageTimeoutW` of WM_NULL, SMTO_ABORTIFHUNG)",
            lambda r: f"{spread(r, 'answered_share', 100, 1, ' %')} ({mark(med(r, 'answered_share') >= GOAL_ANSWERED)})",
            "≥ 95 %"),
        row("longest stretch without an answer (from the window's appearance to its end)",
            lambda r: f"{spread(r, 'longest_silence_s', 1, 2, ' s')} ({mark(med(r, 'longest_silence_s') <= GOAL_SILENCE)})",
            "≤ 0.5 s"),
        row("`IsHungAppWindow` true: runs where it ever was / polls where it was, in all",
            lambda r: f"{sum(1 for x in r if x['hung_polls'])} of {len(r)} / {sum(x['hung_polls'] for x in r)}"
                      f" ({mark(not any(x['hung_polls'] for x in r))})",
            "never"),
        row(f"spawn to the window found, median of {n}", lambda r: spread(r, "found_s", 1, 2, " s")),
        row(f"spawn to the launcher's exit, median of {n}", lambda r: spread(r, "launcher_s", 1, 2, " s")),
    ]
    if len(sizes) > 1:
        big, small = cols[0], cols[-1]
        ratio = lambda key: med(big, key) / med(small, key) if med(small, key) else float("nan")
        rows.append(f"| {sizes[0].label} / {sizes[-1].label}: window up, medians | {ratio('shown_s'):.2f} |"
                    + " |" * (len(sizes) - 1) + " |")
        rows.append(f"| {sizes[0].label} / {sizes[-1].label}: longest silence, medians |"
                    f" {ratio('longest_silence_s'):.2f} |" + " |" * (len(sizes) - 1) + " |")
    head = ("| | " + " | ".join(re.sub(r"(\d)([A-Za-z])", r"\1 \2", s.label) for s in sizes) + " | goal |\n" + "|---" * (len(sizes) + 2) + "|\n")
    return (f"# Whether the loading window answers during a first start, under Wine\n\n"
            f"Launcher built from {a.source}. Load average at the start: {load[0]}, at the end: {load[1]}."
            f" Figures: the median (min–max) of the runs; a goal is judged on the median.\n\n"
            + head + "\n".join(rows) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--runs", type=int, default=3)
    for name in ("out", "game", "probe", "md", "json"):
        p.add_argument(f"--{name}", type=lambda s: Path(s).resolve(), required=True)
    p.add_argument("--size", nargs=3, action="append", required=True, metavar=("LABEL", "ZIP", "LAUNCHER"))
    p.add_argument("--wine", required=True)
    p.add_argument("--source", default="the working tree")
    a = p.parse_args()
    sizes = [Size(label, Path(z).resolve(), Path(l).resolve(), a) for label, z, l in a.size]
    load = [f"{os.getloadavg()[0]:.2f}"]
    results = run_rounds(a, sizes)
    load.append(f"{os.getloadavg()[0]:.2f}")
    a.json.write_text(json.dumps({"runs": a.runs, "source": a.source, "load": load,
                                  "sizes": {s.label: {"archive_bytes": s.archive_bytes, "results": results[s.label]}
                                            for s in sizes}}, indent=2) + "\n")
    text = table(a, sizes, results, load)
    a.md.write_text(text)
    for s in sizes:
        shutil.rmtree(s.bench.a.out)
    print()
    print(text, end="")


if __name__ == "__main__":
    main()
