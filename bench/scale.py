#!/usr/bin/env python3
"""The two halves of bench/scale: the archives of several sizes it builds
launchers around, and the rounds under Wine that time and check them.

    scale.py archive --bytes N --game-exe FILE OUT_ZIP
    scale.py run --runs N --out DIR --wine WINE --miniunz EXE --game EXE
                 --size LABEL ZIP BUILD_DIR [--size ...] --md FILE --json FILE

Run by bench/scale, which builds the programs, makes the Wine prefix and
keeps its wineserver up; WINEPREFIX and the other Wine settings come from
the environment.  The starts themselves are benchlib's, checks
included.  Standard library only.
"""

import argparse
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import DATA, MiB, mark, median, spread  # noqa: E402

# -- the archive: the same small files at every size, then stored noise --

SEED = "scale"
SMALL_FILES = 3000
FILES_PER_FOLDER = 100
SUFFIXES = (".txt", ".cfg", ".lua", ".csv")
MUSIC = "worlds/Quillmarsh/music/"
TRACK = 64 * MiB            # noise goes in pieces no bigger than this
# What a stored entry adds besides its data and twice its name: its local
# header and its central record (ZIP's fixed sizes; the packer writes no
# extra fields).
ENTRY_BYTES = 30 + 46


def write_game(src, game_exe):
    rng = random.Random(SEED)
    for i in range(SMALL_FILES):
        path = src / "data" / f"set {i // FILES_PER_FOLDER:02d}" / f"entry {i:04d}{SUFFIXES[i % len(SUFFIXES)]}"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(benchlib.small_text(rng))
    shutil.copyfile(game_exe, src / "vant.exe")
    (src / MUSIC).mkdir(parents=True)
    (src / MUSIC / "folder.cfg").write_bytes(b"shuffle = 0\nvolume = 80\n")
    benchlib.write_map(src, rng)


def track_sizes(room):
    """(name, data size) of the noise entries that fill room bytes of archive."""
    count = max(1, math.ceil(room / TRACK))
    names = [f"{MUSIC}track {i + 1:02d}.ogg" for i in range(count)]
    data = room - sum(ENTRY_BYTES + 2 * len(n) for n in names)
    if data < count:
        sys.exit(f"scale: {room} bytes left for the noise, too few for {count} entries")
    sizes = [data // count] * count
    sizes[-1] += data - sum(sizes)
    return list(zip(names, sizes))


def make_archive(a):
    """The archive of about a.bytes: packed once without the noise to learn
    what the small files take, then again with it."""
    src = a.out.with_name(a.out.name + ".src")
    shutil.rmtree(src, ignore_errors=True)
    write_game(src, a.game_exe)
    base = benchlib.pack(src, a.out)
    if base >= a.bytes:
        sys.exit(f"scale: the small files alone take {base:,} bytes, more than {a.bytes:,}")
    for name, size in track_sizes(a.bytes - base):
        # Noise in a file the packer stores (.ogg): its size in the archive is exact.
        data = random.Random(f"{SEED} {name}").randbytes(size)
        (src / name).write_bytes(b"OggS" + data[4:])
    made = benchlib.pack(src, a.out)
    shutil.rmtree(src)
    print(f"scale: {a.out.name}: {made:,} bytes")


# -- the rounds --

class Size:
    """One payload size: its archive, its build and the starts of its launcher."""

    def __init__(self, label, zip_path, build, a):
        self.label = label
        self.zip = zip_path
        self.build = build
        self.launcher = build / "launcher.exe"
        self.log = a.out / f"{label}.rebuild.log"
        ns = argparse.Namespace(out=a.out / label, archive=zip_path, launcher=self.launcher,
                                game=a.game, miniunz=a.miniunz, wine=a.wine, gnu_time=a.gnu_time)
        self.bench = benchlib.Bench(ns)

    def reset(self):
        benchlib.reset(self.bench.runs_dir, self.bench.installed)
        self.log.write_text("")

    def install(self):
        self.bench.install_for_later(f"the {self.label} launcher")
        self.stamp = self.game_stamp()

    def game_stamp(self):
        info = (self.bench.installed / DATA / "vant.exe").stat()
        return info.st_ino, info.st_mtime_ns

    def later(self):
        figures = self.bench.fast_launcher()
        self.check_not_installed_again(f"the {self.label} launcher on an installed game")
        return figures

    def check_not_installed_again(self, who):
        # A launcher that installs on every start passes every other check:
        # only its time would show it.
        if self.game_stamp() != self.stamp:
            self.bench.fail(f"{who} installed the game again")

    def embed(self):
        """The step a packager waits for after the archive changed."""
        before = self.launcher.stat().st_mtime_ns
        os.utime(self.zip)
        os.sync()
        start = time.perf_counter()
        with open(self.log, "a") as log:
            subprocess.run(["cmake", "--build", str(self.build), "--target", "launcher", "--parallel", "2"],
                           stdout=log, stderr=subprocess.STDOUT, check=True)
        seconds = time.perf_counter() - start
        if self.launcher.stat().st_mtime_ns <= before:
            self.bench.fail(f"touching {self.zip.name} did not rebuild {self.launcher}")
        return {"seconds": seconds}

    def later_memory(self):
        record = self.bench.fresh("memory-later").with_suffix(".record")
        who = f"the {self.label} launcher on an installed game under GNU time"
        kb = self.bench.peak([self.bench.a.wine, str(self.launcher)], self.bench.installed, record, who)
        self.bench.check_launcher_dir(self.bench.installed, who)
        self.check_not_installed_again(who)
        return {"max_rss_kb": kb}

    def contenders(self, later):
        b = self.bench
        return ([("embed", self.embed), ("first", b.launcher_install), ("miniunz", b.miniunz),
                 ("first_memory", b.memory_launcher), ("later_memory", self.later_memory),
                 ("direct_memory", b.memory_direct)]
                + [("later", self.later), ("direct", b.fast_direct)] * later)


def run_rounds(a, sizes):
    for s in sizes:
        s.reset()
    with sizes[0].bench.wine_kept_up():
        for s in sizes:
            s.install()
        # Each kind of start for every size in turn: the sizes meet the
        # machine as it is at that moment.  A size's later starts come
        # a.later times a round, their figures under one key.
        contenders = [((s.label, name), measure) for kinds in zip(*(s.contenders(a.later) for s in sizes))
                      for s, (name, measure) in zip(sizes, kinds)]
        line = lambda results: "first starts: " + ", ".join(  # noqa: E731
            f"{s.label} {results[(s.label, 'first')][-1]['first_line']:.2f} s" for s in sizes)
        by_start = benchlib.rounds(contenders, a.runs, line,
                                   after=lambda: [s.bench.clear_runs() for s in sizes])
    results = {s.label: {} for s in sizes}
    for (label, name), runs in by_start.items():
        results[label][name] = runs
    return results


# -- the table --

def slope(xs, ys):
    """Least-squares change of ys per 100 MB of xs."""
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs) * 1e8


def figures(sizes, results):
    """Per size, the medians and the cells of the table."""
    out = []
    for s in sizes:
        r = results[s.label]
        archive = s.zip.stat().st_size
        mib = lambda name: median(r[name], "max_rss_kb") / 1024  # noqa: E731
        f = {
            "archive_bytes": archive,
            "entries": len(s.bench.expected),
            "embed_s": median(r["embed"], "seconds"),
            "first_s": median(r["first"], "first_line"),
            "miniunz_s": median(r["miniunz"], "exit"),
            "first_mib": mib("first_memory"),
            "direct_mib": mib("direct_memory"),
            "later_mib": mib("later_memory"),
            "later_ms": median(r["later"], "first_line") * 1000,
            "direct_ms": median(r["direct"], "first_line") * 1000,
            "weight": s.launcher.stat().st_size - archive,
        }
        f["ratio"] = f["first_s"] / f["miniunz_s"]
        f["later_diff_ms"] = f["later_ms"] - f["direct_ms"]
        f["later_diff_mib"] = f["later_mib"] - f["direct_mib"]
        f["cells"] = {
            "embed": spread(r["embed"], "seconds"),
            "first": spread(r["first"], "first_line"),
            "miniunz": spread(r["miniunz"], "exit"),
            "later": spread(r["later"], "first_line", 1000, 0, " ms"),
            "direct": spread(r["direct"], "first_line", 1000, 0, " ms"),
        }
        out.append(f)
    return out


def table(a, sizes, results, load):
    fs = figures(sizes, results)
    xs = [f["archive_bytes"] for f in fs]

    def row(what, cell, goal="", grow=None):
        """grow: (the figure's key, how to write its change per 100 MB)."""
        growth = "" if grow is None or len(fs) < 2 else grow[1](slope(xs, [f[grow[0]] for f in fs]))
        return [what, *(cell(f) for f in fs), growth, goal]

    # Rounded before the sign is written: no "-0 ms".
    signed = lambda v, digits: f"{round(v, digits) + 0.0:+.{digits}f}"  # noqa: E731
    secs = lambda key: (key, lambda v: signed(v, 2) + " s")  # noqa: E731
    ms = lambda key: (key, lambda v: signed(v, 0) + " ms")  # noqa: E731
    mibs = lambda key: (key, lambda v: signed(v, 1) + " MiB")  # noqa: E731

    n, later = a.runs, a.runs * a.later
    rows = [
        row("archive", lambda f: f"{f['archive_bytes']:,} bytes, {f['entries']:,} files"),
        row(f"embed step: `cmake --build <dir> --target launcher --parallel 2` after touching the archive, median of {n}",
            lambda f: f["cells"]["embed"], "", secs("embed_s")),
        row(f"first start, empty folder: spawn to the game's first record line, median of {n}",
            lambda f: f["cells"]["first"], "", secs("first_s")),
        row(f"miniunz -x -o on the same archive: spawn to exit, median of {n}",
            lambda f: f["cells"]["miniunz"], "", secs("miniunz_s")),
        row("first start / miniunz", lambda f: f"{f['ratio']:.2f}"),
        row(f"peak memory of a first start (GNU time's maximum resident set size of `wine launcher.exe`), median of {n}",
            lambda f: f"{f['first_mib']:.1f} MiB", "", mibs("first_mib")),
        row(f"later start: spawn to the game's first record line, median of {later}",
            lambda f: f["cells"]["later"], "", ms("later_ms")),
        row(f"vant.exe started directly there: spawn to its first record line, median of {later}",
            lambda f: f["cells"]["direct"], "", ms("direct_ms")),
        row("later start minus the game started directly",
            lambda f: f"{signed(f['later_diff_ms'], 0)} ms ({mark(f['later_diff_ms'] <= 50)})", "≤ 50 ms",
            ms("later_diff_ms")),
        row(f"peak memory of a later start (as above), median of {n}",
            lambda f: f"{f['later_mib']:.1f} MiB", "", mibs("later_mib")),
        row(f"peak memory of `wine vant.exe` started directly, median of {n}",
            lambda f: f"{f['direct_mib']:.1f} MiB", "", mibs("direct_mib")),
        row("later start's memory minus the game's",
            lambda f: f"{signed(f['later_diff_mib'], 1)} MiB ({mark(f['later_diff_mib'] <= 10)})", "≤ 10 MiB",
            mibs("later_diff_mib")),
        row("launcher.exe minus the archive",
            lambda f: f"{f['weight']:,} bytes ({mark(f['weight'] <= MiB)})", "≤ 1 MiB (1,048,576 bytes)",
            ("weight", lambda v: f"{v:+,.0f} bytes")),
    ]
    head = ["", *(benchlib.spaced(s.label) for s in sizes), "per 100 MB more archive", "goal"]
    text = (f"# The launcher at several payload sizes, under Wine\n\n"
            f"Launcher built from {a.source}. Load average at the start: {load[0]}, at the end: {load[1]}."
            f" Times: the median (min–max) of the runs. Growth per 100 MB: the least-squares slope"
            f" over the sizes' medians.\n\n" + benchlib.markdown(head, rows))
    return text, fs


def run(a):
    sizes = [Size(label, Path(z).resolve(), Path(b).resolve(), a) for label, z, b in a.size]
    load = [benchlib.load_average()]
    results = run_rounds(a, sizes)
    load.append(benchlib.load_average())
    dump = {"runs": a.runs, "later_per_round": a.later, "source": a.source, "load": load,
            "sizes": {s.label: {"results": results[s.label]} for s in sizes}}
    benchlib.save_runs(a, dump)
    text, fs = table(a, sizes, results, load)
    for s, f in zip(sizes, fs):
        del f["cells"]
        dump["sizes"][s.label]["figures"] = f
    benchlib.save_runs(a, dump)
    benchlib.show_table(a, text)
    for s in sizes:
        shutil.rmtree(s.bench.a.out)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="what", required=True)
    ar = benchlib.archive_arguments(sub)
    ar.add_argument("--bytes", type=int, required=True)
    ru = sub.add_parser("run")
    benchlib.run_arguments(ru, 3, "game", "miniunz")
    ru.add_argument("--later", type=int, default=4, help="later starts of each kind per round")
    ru.add_argument("--size", nargs=3, action="append", required=True, metavar=("LABEL", "ZIP", "BUILD_DIR"))
    ru.add_argument("--gnu-time", default="/usr/bin/time")
    a = p.parse_args()
    if a.what == "archive":
        make_archive(a)
    else:
        run(a)


if __name__ == "__main__":
    main()
