#!/usr/bin/env python3
"""The two halves of bench/scale: the archives of several sizes it builds
launchers around, and the rounds under Wine that time and check them.

    scale.py archive (--bytes N | --small-files) [--folder DIR] --game-exe FILE OUT_ZIP
    scale.py run --runs N --out DIR --wine WINE --miniunz EXE --game EXE
                 --size LABEL ZIP BUILD_DIR [--size ...]
                 [--before LABEL BUILD_DIR --before-source TEXT] --md FILE --json FILE

--before: the launcher of an earlier tree around the archive of the size
LABEL, built in BUILD_DIR, timed beside that size's as the build after the
archive changed, its first and later starts and their memory.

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
import zlib
from pathlib import Path

sys.dont_write_bytecode = True
import benchlib  # noqa: E402
from benchlib import DATA, MiB, mark, median, spread  # noqa: E402

sys.path.insert(0, str(benchlib.ROOT / "payload"))
from pack import ATTR_ARCHIVE, DOS_DATE, DOS_TIME, VERSION  # noqa: E402
from zip_format import (  # noqa: E402
    CENTRAL, CENTRAL_SIG, END, END_SIG, LOCAL, LOCAL_SIG, MAX_ARCHIVE, STORED, EndRecord)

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


def noise(name, size):
    """A track's bytes: noise in a file the packer stores (.ogg), so that its
    size in the archive is exact."""
    data = random.Random(f"{SEED} {name}").randbytes(size)
    return b"OggS" + data[4:]


def append_stored(zip_path, tracks):
    """The tracks appended to the archive pack.py wrote, as stored entries,
    and its central directory and end record written again after them: the
    bytes pack.py writes for the whole folder where it takes the size, and
    the same records past the size it takes."""
    with open(zip_path, "r+b") as f:
        f.seek(-END.size, os.SEEK_END)
        end = EndRecord._make(END.unpack(f.read(END.size)))
        f.seek(end.cd_start)
        central = bytearray(f.read(end.cd_size))
        f.seek(end.cd_start)
        f.truncate()
        for name, size in tracks:
            data, raw, offset = noise(name, size), name.encode(), f.tell()
            crc = zlib.crc32(data)
            f.write(LOCAL.pack(LOCAL_SIG, VERSION, 0, STORED, DOS_TIME, DOS_DATE, crc, size, size, len(raw), 0) + raw)
            f.write(data)
            central += CENTRAL.pack(CENTRAL_SIG, VERSION, VERSION, 0, STORED, DOS_TIME, DOS_DATE, crc, size, size,
                                    len(raw), 0, 0, 0, 0, ATTR_ARCHIVE, offset) + raw
        count, start = end.entries + len(tracks), f.tell()
        f.write(central)
        f.write(END.pack(END_SIG, 0, 0, count, count, len(central), start, 0))
        return f.tell()


def make_archive(a):
    """The archive of about a.bytes: packed once without the noise to learn
    what the small files take, then again with it. Past what pack.py takes
    (payload/zip_format.py's MAX_ARCHIVE) the noise is appended to the
    first pack instead; that folder keeps no noise then."""
    src = a.folder or a.out.with_name(a.out.name + ".src")
    shutil.rmtree(src, ignore_errors=True)
    write_game(src, a.game_exe)
    base = benchlib.pack(src, a.out)
    if a.small_files:
        made = base
    elif base >= a.bytes:
        sys.exit(f"scale: the small files alone take {base:,} bytes, more than {a.bytes:,}")
    elif a.bytes > MAX_ARCHIVE:
        if a.folder:
            sys.exit(f"scale: pack.py takes no folder of {a.bytes:,} bytes: no --folder past {MAX_ARCHIVE:,}")
        made = append_stored(a.out, track_sizes(a.bytes - base))
    else:
        for name, size in track_sizes(a.bytes - base):
            (src / name).write_bytes(noise(name, size))
        made = benchlib.pack(src, a.out)
    if not a.folder:
        shutil.rmtree(src)
    print(f"scale: {a.out.name}: {made:,} bytes")


# -- the rounds --

class Size:
    """One payload size: its archive, its build and the starts of its launcher.
    of: the size whose archive an earlier tree's launcher carries, or None."""

    def __init__(self, label, zip_path, build, a, of=None):
        self.label = label
        self.of = of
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

    def rebuild(self):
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
        """(name, measure) of each start a round, in the same places for
        every size; an earlier tree's launcher leaves out, as None, what
        does not depend on the launcher (miniunz, the game started directly)."""
        b = self.bench
        own = self.of is None
        return ([("rebuild", self.rebuild), ("first", b.launcher_install), ("miniunz", own and b.miniunz),
                 ("first_memory", b.memory_launcher), ("later_memory", self.later_memory),
                 ("direct_memory", own and b.memory_direct)]
                + [("later", self.later), ("direct", own and b.fast_direct)] * later)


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
                      for s, (name, measure) in zip(sizes, kinds) if measure]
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
    """Per size, the medians and the cells of the table; an earlier tree's
    launcher has no miniunz or direct figures of its own."""
    out = []
    for s in sizes:
        r = results[s.label]
        archive = s.zip.stat().st_size
        mib = lambda name: median(r[name], "max_rss_kb") / 1024  # noqa: E731
        f = {
            "archive_bytes": archive,
            "entries": len(s.bench.expected),
            "rebuild_s": median(r["rebuild"], "seconds"),
            "first_s": median(r["first"], "first_line"),
            "first_mib": mib("first_memory"),
            "later_mib": mib("later_memory"),
            "later_ms": median(r["later"], "first_line") * 1000,
            "weight": s.launcher.stat().st_size - archive,
        }
        f["cells"] = {
            "rebuild": spread(r["rebuild"], "seconds"),
            "first": spread(r["first"], "first_line"),
            "later": spread(r["later"], "first_line", 1000, 0, " ms"),
        }
        if s.of is None:
            f.update(miniunz_s=median(r["miniunz"], "exit"), direct_mib=mib("direct_memory"),
                     direct_ms=median(r["direct"], "first_line") * 1000)
            f["ratio"] = f["first_s"] / f["miniunz_s"]
            f["later_diff_ms"] = f["later_ms"] - f["direct_ms"]
            f["later_diff_mib"] = f["later_mib"] - f["direct_mib"]
            f["cells"].update(miniunz=spread(r["miniunz"], "exit"),
                              direct=spread(r["direct"], "first_line", 1000, 0, " ms"))
        out.append(f)
    return out


def table(a, sizes, results, load):
    fs = figures(sizes, results)
    own = [(s, f) for s, f in zip(sizes, fs) if s.of is None]
    text = sizes_table(a, [s for s, _ in own], [f for _, f in own], load)
    earlier = [(s, f) for s, f in zip(sizes, fs) if s.of is not None]
    if earlier:
        text += "\n" + before_table(a, own, earlier)
    return text, fs


def sizes_table(a, sizes, fs, load):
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
        row(f"build after the archive changed: `cmake --build <dir> --target launcher --parallel 2` after touching it,"
            f" median of {n}", lambda f: f["cells"]["rebuild"], "", secs("rebuild_s")),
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
    return (f"# The launcher at several payload sizes, under Wine\n\n"
            f"Launcher built from {a.source}. Load average at the start: {load[0]}, at the end: {load[1]}."
            f" Times: the median (min–max) of the runs. Growth per 100 MB: the least-squares slope"
            f" over the sizes' medians.\n\n" + benchlib.markdown(head, rows))


def before_table(a, own, earlier):
    """Each earlier tree's launcher against this tree's around the same
    archive, from the same rounds."""
    by_label = {s.label: f for s, f in own}
    n, later = a.runs, a.runs * a.later
    out = []
    for s, was in earlier:
        now = by_label[s.of]
        ratio = lambda key: benchlib.ratio(now[key], was[key])  # noqa: E731
        first_ok = now["first_s"] <= was["first_s"]
        rows = [
            [f"build after the archive changed, median of {n}", was["cells"]["rebuild"], now["cells"]["rebuild"],
             ratio("rebuild_s"), ""],
            [f"first start, empty folder, to the game's first line, median of {n}", was["cells"]["first"],
             now["cells"]["first"], f"{ratio('first_s')} ({mark(first_ok)})", "≤ 1.00 (no slower)"],
            [f"peak memory of a first start, median of {n}", f"{was['first_mib']:.1f} MiB",
             f"{now['first_mib']:.1f} MiB", ratio("first_mib"), ""],
            [f"later start, to the game's first line, median of {later}", was["cells"]["later"],
             now["cells"]["later"], ratio("later_ms"), ""],
            [f"peak memory of a later start, median of {n}", f"{was['later_mib']:.1f} MiB",
             f"{now['later_mib']:.1f} MiB", ratio("later_mib"), ""],
            ["launcher.exe minus the archive", f"{was['weight']:,} bytes", f"{now['weight']:,} bytes",
             ratio("weight"), ""],
        ]
        # The commits by their short hashes: the text above names this one in full.
        head = ["", f"{benchlib.spaced(s.of)}, before: {a.before_source.split()[0]}",
                f"{benchlib.spaced(s.of)}, now: {a.source.split()[0]}", "now / before", "goal"]
        out.append(f"## {benchlib.spaced(s.of)}: this launcher against the earlier tree's, same archive, same rounds\n\n"
                   f"Earlier tree: {a.before_source}.\n\n" + benchlib.markdown(head, rows))
    return "\n".join(out)


def run(a):
    sizes = [Size(label, Path(z).resolve(), Path(b).resolve(), a) for label, z, b in a.size]
    zips = {s.label: s.zip for s in sizes}
    for of, build in a.before or []:
        if of not in zips:
            sys.exit(f"scale: --before {of}: no --size of that label")
        sizes.append(Size(f"{of}-before", zips[of], Path(build).resolve(), a, of))
    load = [benchlib.load_average()]
    results = run_rounds(a, sizes)
    load.append(benchlib.load_average())
    dump = {"runs": a.runs, "later_per_round": a.later, "source": a.source, "before_source": a.before_source,
            "load": load,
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
    size = ar.add_mutually_exclusive_group(required=True)
    size.add_argument("--bytes", type=int)
    size.add_argument("--small-files", action="store_true",
                      help="the game, its map and the small files alone: what a size past the configure's limit is "
                           "configured on")
    ar.add_argument("--folder", type=lambda s: Path(s).resolve(),
                    help="keep the game folder here (for a packager's build of it)")
    ru = sub.add_parser("run")
    benchlib.run_arguments(ru, 3, "game", "miniunz")
    ru.add_argument("--later", type=int, default=4, help="later starts of each kind per round")
    ru.add_argument("--size", nargs=3, action="append", required=True, metavar=("LABEL", "ZIP", "BUILD_DIR"))
    ru.add_argument("--before", nargs=2, action="append", metavar=("LABEL", "BUILD_DIR"))
    ru.add_argument("--before-source", default="an earlier tree")
    ru.add_argument("--gnu-time", default="/usr/bin/time")
    a = p.parse_args()
    if a.what == "archive":
        make_archive(a)
    else:
        run(a)


if __name__ == "__main__":
    main()
