#!/usr/bin/env python3
"""The two halves of bench/folder: a game archive with one big folder, and
the rounds under Wine that time a first start of the launcher against the
floor on it and check both.

    folder.py archive --game-exe FILE OUT_ZIP
    folder.py run --runs N --out DIR --wine WINE --archive ZIP --launcher EXE
                  --floor EXE --game EXE --md FILE --json FILE

Run by bench/folder, which builds the programs, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  The starts and their checks are benchlib's.
Standard library only.
"""

import argparse
import random
import shutil
import sys
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import mark, median, spread  # noqa: E402

SEED = "folder"
FILES = 16000
FOLDER = "data/"
SUFFIXES = (".txt", ".cfg", ".lua", ".csv")
# Under Wine every file made in a folder of thousands costs a look through
# the folder: a first start here takes minutes, not the 2 that benchlib
# gives a start.
START_TIMEOUT = 1800


def make_archive(a):
    """The game, its map and FILES small text files side by side in one
    folder, packed as a packager's build packs a folder."""
    src = a.out.with_name(a.out.name + ".src")
    shutil.rmtree(src, ignore_errors=True)
    rng = random.Random(SEED)
    (src / FOLDER).mkdir(parents=True)
    for i in range(FILES):
        (src / FOLDER / f"piece {i:05d}{SUFFIXES[i % len(SUFFIXES)]}").write_bytes(benchlib.small_text(rng))
    shutil.copyfile(a.game_exe, src / "vant.exe")
    benchlib.write_map(src, rng)
    benchlib.pack(src, a.out)
    shutil.rmtree(src)
    print(f"folder: {a.out.name}: {a.out.stat().st_size:,} bytes")


def table(a, results, files):
    r = median(results["launcher"], "first_line") / median(results["floor"], "first_line")
    rows = [
        ("first start with the launcher: spawn to the game's first record line",
         spread(results["launcher"], "first_line"), ""),
        ("the same, spawn to the launcher's exit", spread(results["launcher"], "exit"), ""),
        ("floor (the least a first start does, its files unpacked at build time): spawn to the game's first"
         " record line", spread(results["floor"], "first_line"), ""),
        ("launcher / floor (both to the game's first line)", f"{r:.2f} ({mark(r <= 1.0)})", "≤ 1.0"),
    ]
    return (f"# A first start into one big folder under Wine\n\n"
            f"Archive: {a.archive.stat().st_size:,} bytes, {files:,} files, {FILES:,} of them in `{FOLDER}`. "
            f"Launcher built from {a.source}.\n\n"
            + benchlib.markdown(["", f"median of {a.runs} rounds (min–max)", "goal"], rows))


def run(a):
    benchlib.TIMEOUT = START_TIMEOUT
    bench = benchlib.Bench(a)
    benchlib.reset(bench.runs_dir)
    line = lambda results: (f"launcher {results['launcher'][-1]['first_line']:.1f} s,"  # noqa: E731
                            f" floor {results['floor'][-1]['first_line']:.1f} s")
    with bench.wine_kept_up():
        results = benchlib.rounds([("launcher", bench.launcher_install), ("floor", bench.floor_install)],
                                  a.runs, line, after=bench.clear_runs)
    benchlib.save_runs(a, {"runs": a.runs, "archive_bytes": a.archive.stat().st_size,
                           "files": len(bench.expected), "source": a.source, "results": results})
    benchlib.show_table(a, table(a, results, len(bench.expected)))
    shutil.rmtree(bench.runs_dir)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    benchlib.archive_arguments(sub)
    benchlib.run_arguments(sub.add_parser("run"), 3, "archive", "launcher", "floor", "game")
    a = p.parse_args()
    if a.what == "archive":
        make_archive(a)
    else:
        run(a)


if __name__ == "__main__":
    main()
