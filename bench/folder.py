#!/usr/bin/env python3
"""The two halves of bench/folder: a game archive with one big folder, and
the rounds under Wine that time a first start of the launcher against the
floor on it and check both.

    folder.py archive --game-exe FILE OUT_ZIP
    folder.py run --runs N --out DIR --wine WINE --archive ZIP --launcher EXE
                  --floor EXE --game EXE --md FILE --json FILE

Run by bench/folder, which builds the programs, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  The starts and their checks are bench/install's.
Standard library only.
"""

import argparse
import json
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import install  # noqa: E402
from install import MAP  # noqa: E402
from scale import small_text  # noqa: E402

PACK = HERE.parent / "payload" / "pack.py"
SEED = "folder"
FILES = 16000
FOLDER = "data/"
SUFFIXES = (".txt", ".cfg", ".lua", ".csv")
# Under Wine every file made in a folder of thousands costs a look through
# the folder: a first start here takes minutes, not the 2 that bench/install
# gives a start.
START_TIMEOUT = 1800


# -- the archive --

def make_archive(a):
    """The game, its map and FILES small text files side by side in one
    folder, packed as a packager's build packs a folder."""
    src = a.out.with_name(a.out.name + ".src")
    shutil.rmtree(src, ignore_errors=True)
    rng = random.Random(SEED)
    (src / FOLDER).mkdir(parents=True)
    for i in range(FILES):
        (src / FOLDER / f"piece {i:05d}{SUFFIXES[i % len(SUFFIXES)]}").write_bytes(small_text(rng))
    shutil.copyfile(a.game_exe, src / "vant.exe")
    rows = ["".join(rng.choice("....~~#*") for _ in range(60)) for _ in range(30)]
    (src / MAP).parent.mkdir(parents=True)
    (src / MAP).write_text("name Quillmarsh\nsize 60 30\nstart 2 5\nlayout\n" + "\n".join(rows) + "\n")
    subprocess.run([sys.executable, "-B", str(PACK), str(src), str(a.out)], check=True)
    shutil.rmtree(src)
    print(f"folder: {a.out.name}: {a.out.stat().st_size:,} bytes")


# -- the rounds --

def run_rounds(a, bench):
    shutil.rmtree(bench.runs_dir, ignore_errors=True)
    bench.runs_dir.mkdir(parents=True)
    keeper = bench.start_keeper()
    contenders = [("launcher", bench.launcher_install), ("floor", bench.floor_install)]
    results = {name: [] for name, _ in contenders}
    try:
        # A warm-up round, then the counted ones, the other contender first
        # each round.
        for round_no in range(a.runs + 1):
            order = contenders if round_no % 2 else contenders[::-1]
            started = time.monotonic()
            for name, measure in order:
                figures = measure()
                for p in bench.runs_dir.glob("*"):
                    if p.is_dir():
                        shutil.rmtree(p)
                if round_no:
                    results[name].append(figures)
            took = time.monotonic() - started
            if round_no == 0:
                print(f"folder: warm-up round done in {took:.0f} s", flush=True)
                continue
            print(f"folder: round {round_no}/{a.runs} in {took:.0f} s: launcher"
                  f" {results['launcher'][-1]['first_line']:.1f} s, floor {results['floor'][-1]['first_line']:.1f} s",
                  flush=True)
    finally:
        keeper.kill()
        keeper.wait()
    return results


def table(a, results, files):
    def secs(name, key):
        values = [r[key] for r in results[name]]
        return f"{statistics.median(values):.2f} s ({min(values):.2f}–{max(values):.2f})"

    med = lambda name: statistics.median(r["first_line"] for r in results[name])  # noqa: E731
    ratio = med("launcher") / med("floor")
    rows = [
        ("first start with the launcher: spawn to the game's first record line", secs("launcher", "first_line"), ""),
        ("the same, spawn to the launcher's exit", secs("launcher", "exit"), ""),
        ("floor (the least a first start does, its files unpacked at build time): spawn to the game's first"
         " record line", secs("floor", "first_line"), ""),
        ("launcher / floor (both to the game's first line)", f"{ratio:.2f} ({'pass' if ratio <= 1.0 else 'miss'})",
         "≤ 1.0"),
    ]
    out = [f"| | median of {a.runs} rounds (min–max) | goal |", "|---|---|---|"]
    out += [f"| {what} | {cell} | {goal} |" for what, cell, goal in rows]
    return (f"# A first start into one big folder under Wine\n\n"
            f"Archive: {a.archive.stat().st_size:,} bytes, {files:,} files, {FILES:,} of them in `{FOLDER}`. "
            f"Launcher built from {a.source}.\n\n" + "\n".join(out) + "\n")


def run(a):
    install.TIMEOUT = START_TIMEOUT
    bench = install.Bench(a)
    results = run_rounds(a, bench)
    a.json.write_text(json.dumps({"runs": a.runs, "archive_bytes": a.archive.stat().st_size,
                                  "files": len(bench.expected), "source": a.source, "results": results},
                                 indent=2) + "\n")
    text = table(a, results, len(bench.expected))
    a.md.write_text(text)
    shutil.rmtree(bench.runs_dir)
    print()
    print(text, end="")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    ar = sub.add_parser("archive")
    ar.add_argument("--game-exe", type=Path, required=True)
    ar.add_argument("out", type=lambda s: Path(s).resolve())
    ru = sub.add_parser("run")
    ru.add_argument("--runs", type=int, default=3)
    for name in ("out", "archive", "launcher", "floor", "game", "md", "json"):
        ru.add_argument(f"--{name}", type=lambda s: Path(s).resolve(), required=True)
    ru.add_argument("--wine", required=True)
    ru.add_argument("--source", default="the working tree")
    a = p.parse_args()
    if a.what == "archive":
        make_archive(a)
    else:
        run(a)


if __name__ == "__main__":
    main()
